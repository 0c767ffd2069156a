/*
 * Checks that settings are read from the environment first, then from a `.env` in the working
 * folder, then from built-in defaults, and that the result is cached. load_settings reads the
 * sources afresh, while get_settings shares one object until reset_settings_cache is called. Both
 * depend on state of the whole process, namely the working folder, the folder overrides and the
 * environment, so the fixture sets these up and undoes them around each test.
 */
#include "app/config/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "app/config/constants.h"
#include "app/config/paths.h"
#include "support/test_support.h"

namespace ovira::config {
namespace {

using testing::EnvGuard;
using testing::TempDir;

// Runs each test in its own working folder with a packaged layout under a
// temporary data root, so path settings and the working-folder `.env` are the
// test's own.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    old_cwd_ = getcwd(buf, sizeof buf) ? buf : "/";
    // A failed chdir ends the set-up, because the tests would otherwise read whatever `.env` the
    // starting folder holds.
    ASSERT_EQ(chdir(cwd_.path().c_str()), 0);
    set_folder_overrides(FolderOverrides{true, install_.path(), std::nullopt, root_.path()});
    reset_settings_cache();
  }
  // Runs before the members are destroyed, so the process has left cwd_ by the time that folder's
  // object goes away. The cache is cleared so that no later test receives settings made for these
  // folders.
  void TearDown() override {
    set_folder_overrides(std::nullopt);
    reset_settings_cache();
    [[maybe_unused]] int rc = chdir(old_cwd_.c_str());
  }
  fs::path data_dir() const { return root_.path() / "Quorvane Ovira"; }

  TempDir cwd_, install_, root_;
  EnvGuard env_;
  std::string old_cwd_;
};

TEST_F(SettingsTest, DefaultsWhenNothingIsSet) {
  const Settings s = load_settings();
  EXPECT_EQ(s.app_name, "Quorvane Ovira");
  EXPECT_FALSE(s.simulation_mode);
  EXPECT_EQ(s.api_base_url, DEFAULT_API_BASE_URL);
  EXPECT_EQ(s.local_store_path, data_dir() / "data/local_state.db");
  EXPECT_EQ(s.evidence_dir, data_dir() / "data/evidence");
  EXPECT_EQ(s.ai_models_dir, data_dir() / "models");
  EXPECT_EQ(s.log_dir, data_dir() / "logs");
  EXPECT_EQ(s.evidence_pre_seconds, 15);
  EXPECT_EQ(s.ai_sample_fps_high, 5);
  EXPECT_EQ(s.ai_sample_fps_medium, 2);
  EXPECT_EQ(s.ai_sample_fps_low, 1);
  EXPECT_EQ(s.mobile_bind_host, "0.0.0.0");
  EXPECT_EQ(s.mobile_port, 0);
  EXPECT_EQ(s.pairing_token_ttl_seconds, 180);
  EXPECT_TRUE(s.enable_mdns);
  EXPECT_EQ(s.log_level, "INFO");
  EXPECT_DOUBLE_EQ(s.sync_interval_seconds, 6.0);
  EXPECT_EQ(s.sync_batch_limit, 30);
  EXPECT_DOUBLE_EQ(s.connectivity_poll_seconds, 2.0);
  EXPECT_DOUBLE_EQ(s.connectivity_offline_block_seconds, 10.0);
  EXPECT_DOUBLE_EQ(s.proctoring_warning_cooldown_seconds, 25.0);
  EXPECT_DOUBLE_EQ(s.evidence_trickle_seconds, 20.0);
  EXPECT_DOUBLE_EQ(s.proctoring_minor_face_duration_seconds, 57.0);
  EXPECT_DOUBLE_EQ(s.proctoring_face_warning_repeat_seconds, 60.0);
  EXPECT_EQ(s.proctoring_repeated_violation_threshold, 3);
  EXPECT_DOUBLE_EQ(s.proctoring_critical_multi_face_confidence, 0.95);
  EXPECT_DOUBLE_EQ(s.proctoring_critical_phone_confidence, 0.95);
  // Each warning comes at half the time of its lockout: 60 against 120 seconds for a hidden face,
  // 30 against 60 for a black camera.
  EXPECT_DOUBLE_EQ(s.proctoring_face_hidden_warning_seconds, 60.0);
  EXPECT_DOUBLE_EQ(s.proctoring_face_hidden_lockout_seconds, 120.0);
  EXPECT_DOUBLE_EQ(s.proctoring_camera_black_warning_seconds, 30.0);
  EXPECT_DOUBLE_EQ(s.proctoring_camera_black_lockout_seconds, 60.0);
  EXPECT_DOUBLE_EQ(s.audio_min_voice_seconds, 0.55);
  EXPECT_DOUBLE_EQ(s.audio_margin_db, 18.0);
  EXPECT_DOUBLE_EQ(s.audio_clip_cooldown_seconds, 15.0);
  EXPECT_DOUBLE_EQ(s.face_match_threshold, 0.62);
  EXPECT_DOUBLE_EQ(s.face_verification_interval_seconds, 45.0);
  EXPECT_EQ(s.face_mismatch_escalation_threshold, 3);
  EXPECT_DOUBLE_EQ(s.face_warning_cooldown_seconds, 30.0);
}

TEST_F(SettingsTest, NamesMatchWithoutRegardToCase) {
  for (const char* name : {"API_BASE_URL", "api_base_url", "Api_Base_Url"}) {
    SCOPED_TRACE(name);
    EnvGuard g;
    g.set(name, "https://one.example");
    EXPECT_EQ(load_settings().api_base_url, "https://one.example");
  }
}

TEST_F(SettingsTest, BooleanWords) {
  struct Case {
    const char* word;
    bool value;
  };
  // Only the first element names its type; that is enough for the compiler to settle the type of
  // the list, and the rest can be plain braces.
  for (const Case c : {Case{"true", true},
                       {"TRUE", true},
                       {"1", true},
                       {"yes", true},
                       {"On", true},
                       {"false", false},
                       {"False", false},
                       {"0", false},
                       {"no", false},
                       {"off", false}}) {
    SCOPED_TRACE(c.word);
    env_.set("ENABLE_MDNS", c.word);
    EXPECT_EQ(load_settings().enable_mdns, c.value);
  }
}

TEST_F(SettingsTest, UnreadableValueNamesTheVariable) {
  struct Case {
    const char* name;
    const char* value;
  };
  // A whole-number setting refuses both words and 3.5, and a number with trailing text such as 6s
  // is refused rather than cut to 6. An empty MOBILE_PORT is an error too, not a request for the
  // default.
  for (const Case c : {Case{"SYNC_BATCH_LIMIT", "thirty"},
                       {"SYNC_BATCH_LIMIT", "3.5"},
                       {"SYNC_INTERVAL_SECONDS", "6s"},
                       {"ENABLE_MDNS", "maybe"},
                       {"MOBILE_PORT", ""}}) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    EnvGuard g;
    g.set(c.name, c.value);
    try {
      load_settings();
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << "accepted an unreadable value";
    } catch (const SettingsError& e) {
      EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
    }
  }
}

TEST_F(SettingsTest, SecretValueNeverInErrorText) {
  env_.set("LOCAL_STORE_KEY", "fine-any-text-is-valid");
  // This is the value that fails to parse, as a lifetime in seconds must be a number; the store
  // key accepts free text and raises nothing.
  env_.set("PAIRING_TOKEN_TTL_SECONDS", "s3cr3t-value");
  try {
    load_settings();
    FAIL();
  } catch (const SettingsError& e) {
    EXPECT_EQ(std::string(e.what()).find("s3cr3t-value"), std::string::npos);
  }
}

TEST_F(SettingsTest, PathsResolveAgainstDataFolder) {
  env_.set("LOCAL_STORE_PATH", "store/x.db");
  env_.set("LOG_DIR", "/var/tmp/ovira-logs");
  const Settings s = load_settings();
  EXPECT_EQ(s.local_store_path, data_dir() / "store/x.db");
  EXPECT_EQ(s.log_dir, fs::path("/var/tmp/ovira-logs"));
}

TEST_F(SettingsTest, WorkingFolderEnvHasLowestPrecedence) {
  testing::write_text(cwd_.path() / ".env",
                      "log_level=debug\nAPP_NAME=From Dotenv\nSYNC_BATCH_LIMIT=7\n");
  // APP_NAME stands in both places and the environment wins, while the other two come from the
  // file, where the lower-case log_level is matched as well.
  env_.set("APP_NAME", "From Environment");
  const Settings s = load_settings();
  EXPECT_EQ(s.log_level, "debug");
  EXPECT_EQ(s.app_name, "From Environment");
  EXPECT_EQ(s.sync_batch_limit, 7);
}

TEST_F(SettingsTest, CacheHoldsUntilReset) {
  env_.set("APP_NAME", "First");
  // Kept to compare addresses: equal pointers show that the second call built nothing new,
  // although the variable had changed in between.
  const auto first = get_settings();
  env_.set("APP_NAME", "Second");
  EXPECT_EQ(get_settings()->app_name, "First");
  EXPECT_EQ(get_settings().get(), first.get());
  reset_settings_cache();
  EXPECT_EQ(get_settings()->app_name, "Second");
  EXPECT_EQ(first->app_name, "First");  // earlier holders keep a valid object
}

// A wrong answer costs 1 point in single choice, 2 in multiple choice and nothing in numerical
// questions.
TEST(DefaultMarking, MatchesTheSchemeTable) {
  const auto& m = default_jee_marking();
  EXPECT_DOUBLE_EQ(m["single_correct"]["correct"].get<double>(), 4.0);
  EXPECT_DOUBLE_EQ(m["single_correct"]["incorrect"].get<double>(), -1.0);
  EXPECT_EQ(m["multiple_correct"]["mode"], "jee_advanced_partial");
  EXPECT_DOUBLE_EQ(m["multiple_correct"]["all_correct"].get<double>(), 4.0);
  EXPECT_DOUBLE_EQ(m["multiple_correct"]["partial_per_correct"].get<double>(), 1.0);
  EXPECT_DOUBLE_EQ(m["multiple_correct"]["incorrect"].get<double>(), -2.0);
  EXPECT_DOUBLE_EQ(m["numerical"]["incorrect"].get<double>(), 0.0);
}

}  // namespace
}  // namespace ovira::config
