// The window's server calls on their worker threads: the Terms acceptance's
// tries against a peer that refuses or fails, and the sign-in's extras.

#include "app/ui/server_calls.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "support/loopback_http_server.h"
#include "ui/window/window_fixture.h"

namespace ovira::ui::testing {
namespace {

using ovira::testing::json_reply;
using ovira::testing::LoopbackHttpServer;
using ovira::testing::LoopbackRequest;

// Runs `work` on a ServerCall against `url` and returns the failure, if any.
std::optional<CallFailure> run_call(const std::string& url, ServerCall::Work work,
                                    Json* reply = nullptr) {
  ServerCall call("TestCall", api::ApiClient(url, "token", 5.0), std::move(work));
  std::optional<CallFailure> failure;
  // Both handlers are connected before start(), so an outcome that arrives at once is not missed.
  QObject::connect(&call, &ServerCall::failed, [&](const CallFailure& f) { failure = f; });
  QObject::connect(&call, &ServerCall::succeeded, [&](const Json& r) {
    if (reply) *reply = r;
  });
  call.start();
  EXPECT_TRUE(wait_for([&] { return call.isFinished(); }, 30));
  // Handles events still queued on this thread before the outcome is read.
  QCoreApplication::processEvents();
  // Empty means only that no failure was signalled: a call that never reported looks the same, so
  // a test of success must check `reply` as well.
  return failure;
}

TEST(TermsAcceptCall, RefusalsAreNotRetriedFailuresAreTriedTwice) {
  struct Case {
    int status;
    const char* code;
    // Requests the server must have counted by the end, the first included.
    std::size_t tries;
    bool superseded;
  };
  const Case cases[] = {
      {422, "UNPROCESSABLE", 1, false},
      {409, "TERMS_CHANGED", 1, false},
      {401, "SESSION_SUPERSEDED", 1, true},
      {503, "BUSY", 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A new server for each case starts the request count from zero.
    LoopbackHttpServer server([&](const LoopbackRequest&) {
      return json_reply({{"error", "Refused for the test."}, {"code", c.code}}, c.status);
    });
    const auto failure = run_call(
        server.url(), terms_accept_work({{"revision_id", 1}, {"signature", "AA=="}}, 0.01, 0.01));
    // Fatal, because the checks below dereference `failure`.
    ASSERT_TRUE(failure);
    EXPECT_EQ(server.request_count(), c.tries);
    EXPECT_EQ(failure->status, c.status);
    EXPECT_EQ(failure->code.toStdString(), c.code);
    EXPECT_EQ(failure->superseded, c.superseded);
    EXPECT_FALSE(failure->text.isEmpty());
  }
}

TEST(TermsAcceptCall, ASecondTryCanSucceed) {
  int seen = 0;
  LoopbackHttpServer server([&](const LoopbackRequest&) {
    // Request 1 makes `seen` 1 and gets the 502; request 2 makes it 2 and gets the terms.
    return ++seen == 1 ? json_reply({{"error", "busy"}}, 502)
                       : json_reply({{"terms", {{"accept_at_login", false}}}});
  });
  Json reply;
  EXPECT_FALSE(
      run_call(server.url(), terms_accept_work({{"signature", "AA=="}}, 0.01, 0.01), &reply));
  // Proves that the success arrived: with no reply this would compare null with false and fail.
  EXPECT_EQ(reply["terms"]["accept_at_login"], false);
}

TEST(LoginCall, CopyFailureIsSkippedAndExamsOnlyForStudents) {
  for (const char* role : {"student", "admin"}) {
    SCOPED_TRACE(role);
    LoopbackHttpServer server([&](const LoopbackRequest& r) {
      // Any path that is neither the login nor the copy gets the one exam, whatever the role, so
      // an admin's empty list comes from login_work and not from the server.
      if (r.path.find("/auth/login") != std::string::npos) {
        return json_reply({{"token", "t-123"}, {"role", role}, {"candidate", {{"id", 4}}}});
      }
      if (r.path.find("ui-copy") != std::string::npos) return json_reply({{"error", "x"}}, 500);
      return json_reply({{"exams", {{{"id", 1}, {"name", "A"}}}}});
    });
    Json reply;
    EXPECT_FALSE(run_call(server.url(), login_work("asha", "pw"), &reply));
    EXPECT_EQ(reply["_token"], "t-123");
    // Holds for a missing key too, since operator[] adds it as null.
    EXPECT_TRUE(reply["_ui_copy"].is_null());
    // size() is 0 for null as well as for an empty list.
    EXPECT_EQ(reply["_exams"].size(), std::string(role) == "student" ? 1u : 0u);
  }
}

}  // namespace
}  // namespace ovira::ui::testing
