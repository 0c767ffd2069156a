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
