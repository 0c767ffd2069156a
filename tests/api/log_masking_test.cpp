// Secrets in log lines that real requests and real settings produce: a
// hostile server's replies over loopback, an address with a password in it,
// and the configuration lines of a .env file. None of the secret values may
// reach the log file, and the client must survive every reply.
#include <gtest/gtest.h>

#include <functional>

#include "app/api/api_client.h"
#include "app/config/dotenv.h"
#include "app/config/settings.h"
#include "app/logging/log.h"
#include "support/loopback_http_server.h"
#include "support/test_support.h"

namespace ovira::api {
namespace {

using testing::LoopbackHttpServer;
using testing::LoopbackRequest;
using testing::LoopbackResponse;

class LoggedSecrets : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("LOG_DIR", (dir_.path() / "logs").string());
    env_.set("LOG_LEVEL", "DEBUG");
    config::reset_settings_cache();
    logging::reset_logging_for_tests();
  }
  void TearDown() override {
    logging::reset_logging_for_tests();
    config::reset_settings_cache();
  }
  std::string log_text() const { return testing::read_text(dir_.path() / "logs/ovira.log"); }

  testing::EnvGuard env_;
  testing::TempDir dir_;
};

void expect_api_error(const std::function<void()>& call) {
  try {
    call();
    ADD_FAILURE() << "no ApiError";
  } catch (const ApiError& e) {
    // What every screen does with a failure: this logs hidden texts.
    student_error_text(e);
  }
}

TEST_F(LoggedSecrets, HostileRepliesAndAddressesLeaveNoSecretInTheLog) {
  const std::string huge_token(30000, 'Q');
  LoopbackHttpServer server([&](const LoopbackRequest& q) {
    LoopbackResponse r;
    if (q.path == "/api/auth/login") {
      // An error text of the shape that overflowed a backtracking matcher.
      r.status = 400;
      r.body = nlohmann::json{{"error", "Traceback token=" + huge_token}}.dump();
    } else if (q.path == "/api/student/me") {
      r.status = 500;
      r.content_type = "text/html";
      r.body = "<html>Authorization: Bearer SECRET-B1 secret_key=SECRET-B2</html>";
    } else if (q.path == "/api/student/exams/5") {
      // 200,000 word characters after "type must be ": a backtracking check
      // of "looks technical" overflowed the stack on this.
      r.status = 400;
      r.body = nlohmann::json{{"error", "type must be " + std::string(200000, 'w')}}.dump();
    } else if (q.path == "/api/student/exams") {
      r.body = R"({"token": "SECRET-J1", "refresh_token":"SECRET-J2", )";  // cut JSON
    } else {
      r.status = 401;
      r.body = R"({"error": "Exception: password=SECRET-E1 expired"})";
    }
    return r;
  });
  ApiClient client(server.url());
  expect_api_error([&] { client.login("asha", "SECRET-PASSWORD"); });
  expect_api_error([&] { client.me(); });
  expect_api_error([&] { client.list_exams(); });
  expect_api_error([&] { client.get_paper(3); });
  expect_api_error([&] { client.get_exam(5); });

  // A configured address that carries a password, to a closed port.
  ApiClient with_userinfo("http://ops:SECRET-U1@127.0.0.1:" +
                          std::to_string(LoopbackHttpServer::unused_port()));
  expect_api_error([&] { with_userinfo.me(); });

  const std::string log = log_text();
  ASSERT_FALSE(log.empty());
  for (const char* secret : {"SECRET-B1", "SECRET-B2", "SECRET-J1", "SECRET-J2", "SECRET-E1",
                             "SECRET-U1", "SECRET-PASSWORD", "QQQQ"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  // The lines are still there, with their non-secret words.
  EXPECT_NE(log.find("Hidden from student: Traceback ***"), std::string::npos);
  EXPECT_NE(log.find("returned 500"), std::string::npos);
  EXPECT_NE(log.find("ops:***@127.0.0.1"), std::string::npos);
}

TEST_F(LoggedSecrets, ConfigurationLinesOfTheSecretSettings) {
  // The client's secret settings as a .env file writes them, in the
  // spellings the settings loader accepts; logged one line at a time the way
  // a support dump of the configuration would.
  const std::string env_text =
      "LOCAL_STORE_KEY=SECRET-S1\n"
      "local_store_key=\"SECRET-S2\"\n"
      "Admin_Database_Url=mysql://ovira_admin:SECRET-S3@db:3306/ovira\n"
      "MIGRATION_DATABASE_URL=mysql://root:SECRET-S4@db/ovira\n"
      "secret_key=SECRET-S5\n"
      "API_BASE_URL=https://exams.example\n";
  testing::write_text(dir_.path() / ".env", env_text);
  auto log = logging::get_logger("main");
  for (const auto& [name, value] : config::parse_dotenv(env_text)) {
    log->info("configuration {}={}", name, value);
  }
  // And the values as the settings object holds them.
  env_.set("LOCAL_STORE_KEY", "SECRET-S6");
  config::reset_settings_cache();
  const auto settings = config::get_settings();
  log->info("store opened with LOCAL_STORE_KEY={} url={}", settings->local_store_key,
            "https://storage.example/e/1?exp=9&sig=SECRET-S7");

  const std::string text = log_text();
  for (const char* secret : {"SECRET-S1", "SECRET-S2", "SECRET-S3", "SECRET-S4", "SECRET-S5",
                             "SECRET-S6", "SECRET-S7"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(text.find("configuration API_BASE_URL=https://exams.example"), std::string::npos);
  EXPECT_NE(text.find("LOCAL_STORE_KEY=***"), std::string::npos);
  EXPECT_NE(text.find("exp=9&sig=***"), std::string::npos);
}

}  // namespace
}  // namespace ovira::api
