#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "app/config/settings.h"
#include "app/logging/log.h"
#include "support/test_support.h"

namespace ovira::logging {
namespace {

using testing::EnvGuard;
using testing::TempDir;

TEST(Masking, HidesSecretWordsAndTheirValues) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"login token=abc123 ok", "login *** ok"},
      {"token: abc123, next", "***, next"},
      {"token = abc123;rest", "***;rest"},
      {"PassWord alone", "*** alone"},
      // A quoted value is masked with its quotes: a secret never survives.
      {"password=\"hunter 2\" tail", "*** tail"},
      {"secret='s3' ok", "*** ok"},
      {"apikey=1 api_key=2 api-key=3", "*** *** ***"},
      {"API_KEY missing", "*** missing"},
      {"private_key private-key privatekey", "*** *** ***"},
      {"secret credential passwd", "*** *** ***"},
      {"tokens expired", "***s expired"},
      {"sync done synced=3 waiting=0", "sync done synced=3 waiting=0"},
      {"key=value is a plain word", "key=value is a plain word"},
      {"the secret word", "the *** word"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(mask_secrets(c.in), c.out);
  }
}

// Settings and headers that hold a secret, in the spellings they take in
// environment lines, .env files, JSON bodies, headers and addresses.
TEST(Masking, SecretSettingsHeadersAndAddressesInEverySpelling) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"LOCAL_STORE_KEY=hunter2", "LOCAL_STORE_KEY=***"},
      {"local_store_key = hunter2 next", "local_store_key = *** next"},
      {"Local-Store-Key: 'hunter 2' next", "Local-Store-Key: '***' next"},
      {"secret_key=abc", "***"},
      {"client_token=abc rest", "*** rest"},
      {R"({"token": "abc", "id": 7})", R"({"***": "***", "id": 7})"},
      {R"({"access_token":"a\"b","x":1})", R"({"***":"***","x":1})"},
      {R"({"password": "p"})", R"({"***": "***"})"},
      {"Authorization: Bearer eyJhbGciOi.x.y", "Authorization: Bearer ***"},
      {"authorization=Basic dXNlcjpwYXNz, next", "authorization=Basic ***, next"},
      {R"({"Authorization": "Bearer abc"})", R"({"Authorization": "***"})"},
      {"sent Bearer abc.def to server", "sent Bearer *** to server"},
      {"Cookie: session=abc", "Cookie: ***"},
      {"https://st.example/e/1?exp=99&sig=0a1b2c", "https://st.example/e/1?exp=99&sig=***"},
      {"https://st.example/e?sig=0a&exp=9#f", "https://st.example/e?sig=***&exp=9#f"},
      {"/e?X-Amz-Signature=ab&X-Amz-Credential=k/1&x=1", "/e?X-Amz-Signature=***&***&x=1"},
      {"signature=ab&cd e", "signature=*** e"},
      {"https://user:pa55@host:8443/p", "https://user:***@host:8443/p"},
      {"mysql://root:@127.0.0.1:3306/ovira", "mysql://root:***@127.0.0.1:3306/ovira"},
      {"ADMIN_DATABASE_URL=mysql://a:b@h/o", "ADMIN_DATABASE_URL=***"},
      // Not secrets: ports, plain keys, idempotency keys, addresses.
      {"http://127.0.0.1:8080/api/x?id=1", "http://127.0.0.1:8080/api/x?id=1"},
      {"mailto:someone@example.org", "mailto:someone@example.org"},
      {"idempotency_key=a:1 signed=3", "idempotency_key=a:1 signed=3"},
      {"design: ok", "design: ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(mask_secrets(c.in), c.out);
  }
}

// Hostile shapes: a value of any length, unclosed quotes, deep repetition.
// Linear cost: a megabyte-long line is masked in well under a second even
// under the sanitizers, without touching the stack.
TEST(Masking, LongAndHostileTextsAreMaskedWithoutCrashing) {
  const std::string long_value(1u << 20, 'a');
  EXPECT_EQ(mask_secrets("token=" + long_value + " tail"), "*** tail");
  EXPECT_EQ(mask_secrets("password=\"" + long_value), "***");
  std::string repeated;
  for (int i = 0; i < 20000; ++i) repeated += "token=x&";
  const std::string masked = mask_secrets(repeated);
  EXPECT_EQ(masked.find("x&"), std::string::npos);
  std::string schemes;
  for (int i = 0; i < 20000; ++i) schemes += "a://b:c";
  EXPECT_EQ(mask_secrets(schemes), schemes);
}

TEST(Masking, BoundedTextCutsOnCharacterBoundaries) {
  EXPECT_EQ(bounded_log_text("short", 10), "short");
  EXPECT_EQ(bounded_log_text("abcdefghij", 4), "abcd [6 more bytes cut]");
  // "é" is two bytes: a cut after its first byte steps back before it.
  EXPECT_EQ(bounded_log_text("ab\xc3\xa9"
                             "cd",
                             3),
            "ab [4 more bytes cut]");
}

// Points logging at a fresh folder for one test.
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("LOG_DIR", (dir_.path() / "logs").string());
    env_.set("LOG_LEVEL", "INFO");
    config::reset_settings_cache();
    reset_logging_for_tests();
  }
  void TearDown() override {
    reset_logging_for_tests();
    config::reset_settings_cache();
  }
  std::vector<nlohmann::ordered_json> records() {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& line : testing::read_lines(dir_.path() / "logs/ovira.log")) {
      out.push_back(nlohmann::ordered_json::parse(line));
    }
    return out;
  }
  EnvGuard env_;
  TempDir dir_;
};

TEST_F(LogFileTest, WritesJsonRecordsWithKeysInOrder) {
  get_logger("sync")->info("sync done synced={} token={}", 3, "abc");
  const auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : recs[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "level", "logger", "message"}));
  EXPECT_EQ(recs[0]["level"], "INFO");
  EXPECT_EQ(recs[0]["logger"], "ovira.sync");
  EXPECT_EQ(recs[0]["message"], "sync done synced=3 ***");
  EXPECT_TRUE(std::regex_match(recs[0]["ts"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\+00:00)")));
}

TEST_F(LogFileTest, ExceptionRecordsCarryExc) {
  auto log = get_logger("api");
  try {
    throw std::runtime_error("boom password=hunter2");
  } catch (const std::exception& e) {
    log->exception("request failed", e);
  }
  log->error("plain error");
  const auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  ASSERT_TRUE(recs[0].contains("exc"));
  EXPECT_EQ(recs[0]["level"], "ERROR");
  EXPECT_NE(recs[0]["exc"].get<std::string>().find("std::runtime_error: boom ***"),
            std::string::npos);
  EXPECT_FALSE(recs[1].contains("exc"));
}

// A server's error text of 30,000 characters after "token=" (the shape that
// overflowed the stack of a backtracking matcher) is cut, masked and written.
TEST_F(LogFileTest, HugeRecordsAreCutBeforeMasking) {
  auto log = get_logger("api");
  log->warning("Hidden from student: token={} end", std::string(30000, 'q'));
  log->exception("failed", std::runtime_error("secret=" + std::string(40000, 'z')));
  const auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  const std::string message = recs[0]["message"];
  EXPECT_EQ(message.rfind("Hidden from student: ***", 0), 0u) << message.substr(0, 80);
  EXPECT_EQ(message.find('q'), std::string::npos);
  EXPECT_LE(message.size(), MAX_LOG_MESSAGE_BYTES + 40);
  const std::string exc = recs[1]["exc"];
  EXPECT_EQ(exc.find('z'), std::string::npos);
  EXPECT_LE(exc.size(), MAX_LOG_MESSAGE_BYTES + 40);
}

TEST_F(LogFileTest, ConfiguringTwiceWritesEachRecordOnce) {
  configure_logging();
  configure_logging();
  get_logger("main")->info("once");
  get_logger("main")->info("twice");
  EXPECT_EQ(records().size(), 2u);
}

TEST_F(LogFileTest, LevelWordsAndUnknownFallsBackToInfo) {
  struct Case {
    const char* level;
    bool debug_written;
    bool info_written;
  };
  for (const Case c :
       {Case{"verbose", false, true}, {"debug", true, true}, {"WARNING", false, false}}) {
    SCOPED_TRACE(c.level);
    env_.set("LOG_LEVEL", c.level);
    config::reset_settings_cache();
    reset_logging_for_tests();
    std::filesystem::remove(dir_.path() / "logs/ovira.log");
    auto log = get_logger("ui");
    log->debug("d");
    log->info("i");
    log->warning("w");
    size_t debug = 0, info = 0, warning = 0;
    for (const auto& r : records()) {
      debug += r["message"] == "d";
      info += r["message"] == "i";
      warning += r["message"] == "w";
    }
    EXPECT_EQ(debug, c.debug_written ? 1u : 0u);
    EXPECT_EQ(info, c.info_written ? 1u : 0u);
    EXPECT_EQ(warning, 1u);
  }
}

TEST_F(LogFileTest, LogDirFromEnvironmentIsCreated) {
  env_.set("LOG_DIR", (dir_.path() / "deep/er/logs").string());
  config::reset_settings_cache();
  reset_logging_for_tests();
  get_logger("main")->info("here");
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "deep/er/logs/ovira.log"));
}

}  // namespace
}  // namespace ovira::logging
