/*
 * Drives ApiClient over real loopback connections and checks both what it sends and what it makes
 * of the answers. A test typically gives a LoopbackHttpServer a handler, calls the client, and
 * then reads the recorded requests or the returned JSON. Expected failures go through error_of,
 * which hands back the ApiError so its status, code and text can be compared; ping is the
 * exception, as it answers false instead of raising. The server keeps its handler and recorded
 * requests between calls, so tests that reuse one server swap the handler before each case and
 * clear the requests where an exact count matters.
 */
#include "app/api/api_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "app/config/constants.h"
#include "support/loopback_http_server.h"

using namespace ovira::api;
using ovira::testing::json_reply;
using ovira::testing::LoopbackHttpServer;
using ovira::testing::LoopbackRequest;
using ovira::testing::LoopbackResponse;

namespace {

// Runs `call` and returns the ApiError it raised (fails the test otherwise).
ApiError error_of(const std::function<void()>& call) {
  // Only ApiError is caught. Another exception type escapes to Google Test and fails the test
  // there, which proves that the client wraps its failures.
  try {
    call();
  } catch (const ApiError& e) {
    return e;
  }
  ADD_FAILURE() << "no ApiError raised";
  // ADD_FAILURE does not stop the test, so a placeholder is still needed for the caller's later
  // checks to work on.
  return ApiError("none");
}

}  // namespace

TEST(ApiClientRoutes, EveryOperationSendsItsMethodPathBodyAndOnlyItsHeaders) {
  LoopbackHttpServer server([](const LoopbackRequest&) { return json_reply({{"ok", true}}); });
  // The two extra slashes must be trimmed from the base address; otherwise every path below would
  // be joined as "//" plus "/api/...".
  ApiClient client(server.url() + "//", "tok-1");
  EXPECT_EQ(client.base_url(), server.url());
  const Json body = {{"b", 1}};
  struct Route {
    std::function<void()> call;
    std::string method, path;
    std::optional<Json> body;
  };
  // The handler answers {"ok": true} to everything. That is no valid exam, so get_exam raises, but
  // only after its request has been recorded. The paper kind "../x?y" must arrive as "..%2Fx%3Fy":
  // escaping the slash and question mark keeps it one path segment and stops it from starting a
  // query.
  const std::vector<Route> routes = {
      {[&] { client.ping(); }, "GET", "/api/health", std::nullopt},
      {[&] { client.me(); }, "GET", "/api/student/me", std::nullopt},
      {[&] { client.get_ui_copy(); }, "GET", "/api/ui-copy", std::nullopt},
      {[&] { client.list_exams(); }, "GET", "/api/student/exams", std::nullopt},
      {[&] { EXPECT_THROW(client.get_exam(7), ApiError); }, "GET", "/api/student/exams/7",
       std::nullopt},
      {[&] { client.get_paper(7); }, "GET", "/api/student/exams/7/paper", std::nullopt},
      {[&] { client.get_paper_link(7, "question"); }, "GET", "/api/student/exams/7/papers/question",
       std::nullopt},
      {[&] { client.get_paper_link(7, "../x?y"); }, "GET", "/api/student/exams/7/papers/..%2Fx%3Fy",
       std::nullopt},
      {[&] { client.start_attempt(body); }, "POST", "/api/student/attempts", body},
      {[&] { client.sync_items(Json::array({1})); }, "POST", "/api/student/sync",
       Json{{"items", {1}}}},
      {[&] { client.submit_attempt("u-1", body); }, "POST", "/api/student/attempts/u-1/submit",
       body},
      {[&] { client.get_identity_reference(); }, "GET", "/api/student/identity/reference",
       std::nullopt},
      {[&] { client.post_identity_check(body); }, "POST", "/api/student/identity/checks", body},
      {[&] { client.accept_terms(body); }, "POST", "/api/student/terms/accept", body},
      {[&] { client.post_readiness(body); }, "POST", "/api/student/readiness", body},
      {[&] { client.presign_evidence(body); }, "POST", "/api/student/evidence/presign", body},
      {[&] { client.complete_evidence(body); }, "POST", "/api/student/evidence/complete", body},
  };
  for (const auto& r : routes) {
    // Clearing first makes the count of 1 below apply to this route alone, so a hidden extra
    // request or retry would show up.
    server.clear_requests();
    r.call();
    const auto reqs = server.requests();
    // Stops the test before reqs[0] is read if nothing arrived.
    ASSERT_EQ(reqs.size(), 1u) << r.path;
    const auto& q = reqs[0];
    EXPECT_EQ(q.method, r.method);
    EXPECT_EQ(q.path, r.path);
    EXPECT_EQ(q.header("Accept"), "application/json");
    EXPECT_EQ(q.header("X-Ovira-Version"), std::string(ovira::config::APP_VERSION));
    EXPECT_EQ(q.header("Authorization"), "Bearer tok-1");
    std::set<std::string> names;
    for (const auto& [k, v] : q.headers) names.insert(k);
    std::set<std::string> allowed = {"Host", "Accept", "X-Ovira-Version", "Authorization"};
    // Routes without a body must send neither Content-Type nor Content-Length, so these two names
    // are allowed only when a body is expected.
    if (r.body) {
      allowed.insert("Content-Type");
      allowed.insert("Content-Length");
      EXPECT_EQ(q.header("Content-Type"), "application/json");
      EXPECT_EQ(Json::parse(q.body), *r.body) << r.path;
    } else {
      EXPECT_TRUE(q.body.empty());
    }
    // This works as an allow-list: a header added to the client fails here until it is listed
    // above.
    for (const auto& n : names) EXPECT_TRUE(allowed.count(n)) << r.path << " sent " << n;
  }
}

TEST(ApiClientRoutes, LoginStoresTheTokenAndClonesAreIndependent) {
  LoopbackHttpServer server([](const LoopbackRequest& q) {
    if (q.path == "/api/auth/login") return json_reply({{"token", "T-9"}, {"role", "student"}});
    return json_reply({{"ok", true}});
  });
  ApiClient client(server.url(), "", 20.0);
  // Building a client must not contact the server.
  EXPECT_EQ(server.requests().size(), 0u);
  const Json reply = client.login("ada", "s3cret");
  EXPECT_EQ(reply["role"], "student");
  // Login keeps the token itself; the caller does not have to copy it from the reply.
  EXPECT_EQ(client.token(), "T-9");
  EXPECT_EQ(Json::parse(server.requests()[0].body),
            (Json{{"username", "ada"}, {"password", "s3cret"}}));
  // The sign-in request goes out before a token exists, so it carries no bearer value.
  EXPECT_EQ(server.requests()[0].header("Authorization"), "");

  // A clone takes over the token and base address of the moment. Changing the original's token
  // afterwards must not reach the copy, as the two me() calls below show.
  ApiClient copy = client.clone();
  client.set_token("");
  EXPECT_EQ(copy.token(), "T-9");
  EXPECT_EQ(copy.base_url(), client.base_url());
  copy.me();
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer T-9");
  client.me();
  EXPECT_EQ(server.requests().back().header("Authorization"), "");

  // A token of the wrong JSON type is treated as missing.
  server.set_handler([](const LoopbackRequest&) { return json_reply({{"token", 5}}); });
  // The reply's token is the number 5. Login must not raise, and the token "T-9" from before stays
  // in place.
  copy.login("ada", "x");
  EXPECT_EQ(copy.token(), "T-9");
}

TEST(ApiClientReplies, ShapesAndWrongTypesOfReplyKeys) {
  LoopbackHttpServer server;
  ApiClient client(server.url());
  struct Case {
    Json reply;
    std::function<Json()> call;
    Json expected;
  };
  // Lenient readers fall back by shape. list_exams gives an empty array unless "exams" is a list.
  // get_ui_copy unwraps "ui_copy" only when that is an object, otherwise returns the whole reply
  // object, and gives {} for a reply that is no object. ping accepts only the JSON value true, so
  // the string "true" counts as false. Lists are written with Json::array because nlohmann reads a
  // braced list of string-first pairs as an object.
  const std::vector<Case> cases = {
      {{{"exams", {{{"id", 1}}}}}, [&] { return client.list_exams(); }, Json::array({{{"id", 1}}})},
      {{{"exams", "nope"}}, [&] { return client.list_exams(); }, Json::array()},
      {Json::array({1, 2}), [&] { return client.list_exams(); }, Json::array()},
      {{{"ui_copy", {{"a", "b"}}}}, [&] { return client.get_ui_copy(); }, Json{{"a", "b"}}},
      {{{"other", 1}}, [&] { return client.get_ui_copy(); }, Json{{"other", 1}}},
      {{{"ui_copy", "text"}, {"x", 1}},
       [&] { return client.get_ui_copy(); },
       Json{{"ui_copy", "text"}, {"x", 1}}},
      {Json::array({1}), [&] { return client.get_ui_copy(); }, Json::object()},
      {{{"exam", {{"id", 3}}}}, [&] { return client.get_exam(3); }, Json{{"id", 3}}},
      {{{"ok", true}}, [&] { return Json(client.ping()); }, Json(true)},
      {{{"ok", "true"}}, [&] { return Json(client.ping()); }, Json(false)},
      {Json::array(), [&] { return Json(client.ping()); }, Json(false)},
  };
  for (const auto& c : cases) {
    server.set_handler([&](const LoopbackRequest&) { return json_reply(c.reply); });
    EXPECT_EQ(c.call(), c.expected) << c.reply.dump();
  }
  // get_exam is strict, unlike the lenient readers above: an "exam" that is a list, a reply
  // without the key and a bare number all raise SRV-REPLY instead of giving an empty exam.
  for (const Json& bad : {Json{{"exam", Json::array()}}, Json::object(), Json(5)}) {
    server.set_handler([&](const LoopbackRequest&) { return json_reply(bad); });
    const ApiError e = error_of([&] { client.get_exam(3); });
    EXPECT_EQ(e.code(), std::optional<std::string>("SRV-REPLY"));
  }
}

// Server text is shown only when "error" is a non-empty string; otherwise a stock message ending
// in the SRV code takes its place. That code stays in the text, and code() remains empty unless
// the server sent one as a string. Failures without a usable HTTP answer have no status but do
// have a code.
TEST(ApiClientFailures, EveryServerAndNetworkFailureBecomesAStudentFacingApiError) {
  LoopbackHttpServer server;
  ApiClient client(server.url(), "tok");
  struct Case {
    std::string name;
    LoopbackResponse response;
    std::string text;  // exact, or the suffix after "..." when it starts so
    std::optional<int> status;
    std::optional<std::string> code;
    bool superseded = false;
  };
  LoopbackResponse html500;
  html500.status = 500;
  html500.content_type = "text/html";
  html500.body = "<html><body>Internal Server Error at /srv/app.py</body></html>";
  LoopbackResponse dropped;
  dropped.drop = true;
  LoopbackResponse not_json;
  not_json.body = "<html>proxy login page</html>";
  LoopbackResponse truncated;
  // The header promises 100 bytes but only 6 follow, so the reply ends early. It must count as a
  // lost connection, not as a badly formed reply.
  truncated.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"ok\":";
  const std::vector<Case> cases = {
      {"html 500", html500, "...(SRV-500)", 500, std::nullopt},
      {"json 400", json_reply({{"error", "Exam is closed."}, {"code", "EXAM_CLOSED"}}, 400),
       "Exam is closed.", 400, "EXAM_CLOSED"},
      {"401 takeover", json_reply({{"error", "You signed in on another device."}}, 401),
       "You signed in on another device.", 401, std::nullopt, true},
      {"401 other", json_reply({{"error", "Token expired."}}, 401), "Token expired.", 401,
       std::nullopt, false},
      {"401 code", json_reply({{"error", "Bye."}, {"code", "SESSION_SUPERSEDED"}}, 401), "Bye.",
       401, "SESSION_SUPERSEDED", true},
      {"error of wrong type", json_reply({{"error", 5}, {"code", 7}}, 422), "...(SRV-422)", 422,
       std::nullopt},
      {"empty error text", json_reply({{"error", ""}}, 503), "...(SRV-503)", 503, std::nullopt},
      {"json list error body", json_reply(Json::array({"error"}), 404), "...(SRV-404)", 404,
       std::nullopt},
      {"non-JSON 200", not_json, SRV_REPLY_MESSAGE, std::nullopt, "SRV-REPLY"},
      {"dropped", dropped, "...(NET-CONN)", std::nullopt, "NET-CONN"},
      {"truncated", truncated, "...(NET-CONN)", std::nullopt, "NET-CONN"},
  };
  for (const auto& c : cases) {
    server.set_handler([&](const LoopbackRequest&) { return c.response; });
    const ApiError e = error_of([&] { client.me(); });
    const std::string text = e.what();
    // For "...(SRV-500)" only the last 9 characters, "(SRV-500)", are compared, which leaves the
    // wording before them free to change.
    if (c.text.rfind("...", 0) == 0) {
      const std::string tail = c.text.substr(3);
      EXPECT_GE(text.size(), tail.size()) << c.name;
      // The size check above does not stop the test, so std::min keeps the unsigned subtraction
      // from wrapping when the text is shorter than the tail.
      EXPECT_EQ(text.substr(text.size() - std::min(text.size(), tail.size())), tail) << c.name;
    } else {
      EXPECT_EQ(text, c.text) << c.name;
    }
    EXPECT_EQ(e.status(), c.status) << c.name;
    EXPECT_EQ(e.code(), c.code) << c.name;
    EXPECT_EQ(e.session_superseded(), c.superseded) << c.name;
    // The HTML error page contains this server path, and none of it may reach the student.
    EXPECT_EQ(text.find("/srv/app.py"), std::string::npos) << c.name;
    // The message must also pass the display filter unchanged; otherwise the student would see the
    // generic text instead.
    EXPECT_EQ(student_error_text(e), text) << c.name;
  }
}

TEST(ApiClientFailures, EmptyReplyBodyIsAnEmptyObject) {
  LoopbackHttpServer server([](const LoopbackRequest&) {
    LoopbackResponse r;
    // A 204 reply has no body by definition, and parsing nothing as JSON would fail, so the client
    // has to treat emptiness as {}.
    r.status = 204;
    return r;
  });
  ApiClient client(server.url());
  EXPECT_EQ(client.post_readiness({{"a", 1}}), Json::object());
  server.set_handler([](const LoopbackRequest&) { return LoopbackResponse{}; });  // 200, no body
  EXPECT_EQ(client.me(), Json::object());
}

TEST(ApiClientFailures, NetworkFailuresOfRealConnections) {
  // Nothing listens on this port.
  {
    ApiClient client("http://127.0.0.1:" + std::to_string(LoopbackHttpServer::unused_port()));
    const ApiError e = error_of([&] { client.me(); });
    EXPECT_EQ(e.code(), std::optional<std::string>("NET-REFUSED"));
    EXPECT_EQ(std::string(e.what()), network_error_message("NET-REFUSED"));
    // No HTTP answer arrived, so there is no status to report.
    EXPECT_FALSE(e.status());
    EXPECT_FALSE(client.ping());
  }
  // A name that can never resolve.
  {
    ApiClient client("http://exam-server.invalid");
    const ApiError e = error_of([&] { client.me(); });
    EXPECT_EQ(e.code(), std::optional<std::string>("NET-DNS"));
    EXPECT_EQ(std::string(e.what()), network_error_message("NET-DNS"));
  }
  // TLS spoken to a plain HTTP server: the handshake fails.
  {
    LoopbackHttpServer server;
    // The client's handshake reads plain HTTP text where a TLS record is due, which forces the
    // failure.
    server.set_reply_on_connect("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    ApiClient client("https://127.0.0.1:" + std::to_string(server.port()));
    const ApiError e = error_of([&] { client.me(); });
    EXPECT_EQ(e.code(), std::optional<std::string>("NET-SSL"));
  }
}

TEST(ApiClientFailures, ASlowServerTimesOutAtTheRouteLimit) {
  LoopbackHttpServer server([](const LoopbackRequest& q) {
    LoopbackResponse r = json_reply({{"ok", true}});
    // Each delay lies 0.6 s beyond its route's limit. The 2.6 s one is still below 5 s, so ping
    // would return true if it used the longer limit of the other call.
    r.delay_ms = q.path == "/api/health" ? 2600 : 5600;
    return r;
  });
  ApiClient client(server.url());
  EXPECT_FALSE(client.ping());                        // 2 s limit
  const ApiError e = error_of([&] { client.me(); });  // 5 s limit
  EXPECT_EQ(e.code(), std::optional<std::string>("NET-TIMEOUT"));
  EXPECT_EQ(std::string(e.what()), network_error_message("NET-TIMEOUT"));
}

TEST(ApiClientFailures, WithoutABaseAddressNothingIsSent) {
  // This server exists only to show that its request count stays at zero; the client is never
  // given its address.
  LoopbackHttpServer server;
  ApiClient client(std::string(""));
  const ApiError e = error_of([&] { client.sync_items(Json::array()); });
  EXPECT_EQ(std::string(e.what()), APP_CONFIG_MESSAGE);
  EXPECT_EQ(e.code(), std::optional<std::string>("APP-CONFIG"));
  // Even a setup error turns into false here, not into an exception.
  EXPECT_FALSE(client.ping());
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(ApiClientFailures, HugeOrDeeplyNestedRepliesAreRefused) {
  LoopbackHttpServer server;
  ApiClient client(server.url());
  LoopbackResponse huge;
  // The body is well-formed JSON just over the limit, so size is the only ground for refusing it.
  huge.body = "{\"pad\":\"" + std::string(MAX_REPLY_BYTES + 1024, 'x') + "\"}";
  LoopbackResponse deep;
  // The 200,000 brackets are balanced and therefore valid JSON. The refusal has to come from the
  // depth, before a recursive step could exhaust the stack.
  deep.body = std::string(200000, '[') + std::string(200000, ']');
  LoopbackResponse deep_error = deep;
  deep_error.status = 500;
  for (const auto& r : {huge, deep}) {
    server.set_handler([&](const LoopbackRequest&) { return r; });
    const ApiError e = error_of([&] { client.get_paper(1); });
    EXPECT_EQ(e.code(), std::optional<std::string>("SRV-REPLY"));
  }
  // With an error status the unreadable body is ignored and the status still comes through, so the
  // caller learns of the 500.
  server.set_handler([&](const LoopbackRequest&) { return deep_error; });
  EXPECT_EQ(error_of([&] { client.get_paper(1); }).status(), std::optional<int>(500));
  // Brackets inside strings do not count as nesting.
  LoopbackResponse in_string;
  // With 100,000 brackets inside one string the real depth is 1, so a depth check has to track
  // quotes.
  in_string.body = Json{{"s", std::string(100000, '[')}}.dump();
  server.set_handler([&](const LoopbackRequest&) { return in_string; });
  EXPECT_EQ(client.get_paper(1)["s"].get<std::string>().size(), 100000u);
}

// A hostile or hijacked server answers the sign-in with 307/308 to another
// address: the password must not travel there, nor the token of later
// calls; the student gets an error, never an empty "success".
TEST(ApiClientFailures, RedirectsToAnotherServerAreNotFollowed) {
  LoopbackHttpServer collector([](const LoopbackRequest&) { return json_reply({{"token", "x"}}); });
  LoopbackHttpServer server;
  // 307 and 308 ask for the same method and body again, which would resend the password. 302 is
  // tried as well because the me() call carries the token.
  for (const int status : {307, 308, 302}) {
    SCOPED_TRACE(status);
    server.set_handler([&](const LoopbackRequest& q) {
      LoopbackResponse r;
      r.status = status;
      // The collector would answer a followed sign-in with a valid token, so login would appear to
      // succeed and error_of would fail the test.
      r.headers = {{"Location", collector.url() + q.path}};
      return r;
    });
    ApiClient client(server.url(), "token-abc");
    const ApiError e = error_of([&] { client.login("asha", "hunter2"); });
    EXPECT_EQ(e.status(), std::optional<int>(status));
    EXPECT_EQ(std::string(e.what()), server_error_message(status));
    EXPECT_EQ(error_of([&] { client.me(); }).status(), std::optional<int>(status));
  }
  // Checked once after the loop, this covers all six calls: three statuses, each with a login and
  // a me().
  EXPECT_EQ(collector.request_count(), 0u);
}

TEST(ApiClientFailures, RedirectsAreFollowed) {
  LoopbackHttpServer server;
  // The handler is set after construction because it needs the server's own address for the
  // Location header.
  server.set_handler([&](const LoopbackRequest& q) {
    if (q.path == "/old/api/student/me") {
      LoopbackResponse r;
      r.status = 302;
      r.headers = {{"Location", server.url() + "/api/student/me"}};
      return r;
    }
    return json_reply({{"id", 1}});
  });
  // The base path puts the first request at "/old/api/student/me", which redirects to
  // "/api/student/me" on the same server. Only the second request gets the id, so receiving it
  // proves that the redirect was followed.
  ApiClient client(server.url() + "/old");
  EXPECT_EQ(client.me(), (Json{{"id", 1}}));
}
