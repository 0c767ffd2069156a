#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ovira::config {

// Every tunable value of the client. Read from the environment (names match
// without regard to case), then from a `.env` in the working folder at the
// lowest precedence, then the defaults below. Read-only once built.
struct Settings {
  std::string app_name = "Quorvane Ovira";
  bool simulation_mode = false;
  std::string api_base_url;  // defaults to DEFAULT_API_BASE_URL
  // Server-side connection strings; the client never opens them. Their
  // defaults are development values that deployments replace.
  std::string admin_database_url = "mysql://ovira_admin:change-me@127.0.0.1:3306/ovira";
  std::string migration_database_url = "mysql://root@127.0.0.1:3306/ovira";
  std::filesystem::path local_store_path = "data/local_state.db";
  // Development pass phrase of the store's at-rest cipher; never logged.
  std::string local_store_key = "ovira-development-local-store-key";
  std::filesystem::path evidence_dir = "data/evidence";
  long long evidence_pre_seconds = 15;
  long long evidence_post_seconds = 15;
  std::filesystem::path ai_models_dir = "models";
  long long ai_sample_fps_high = 5;
  long long ai_sample_fps_medium = 2;
  long long ai_sample_fps_low = 1;
  std::string mobile_bind_host = "0.0.0.0";
  long long mobile_port = 0;
  std::string mobile_public_host;
  long long pairing_token_ttl_seconds = 180;
  bool enable_mdns = true;
  std::string log_level = "INFO";
  std::filesystem::path log_dir = "logs";
  double sync_interval_seconds = 6.0;
  long long sync_batch_limit = 30;
  double connectivity_poll_seconds = 2.0;
  double connectivity_offline_block_seconds = 10.0;
  double proctoring_warning_cooldown_seconds = 25.0;
  double evidence_trickle_seconds = 20.0;
  double proctoring_minor_face_duration_seconds = 57.0;
  double proctoring_face_warning_repeat_seconds = 60.0;
  long long proctoring_repeated_violation_threshold = 3;
  double proctoring_critical_multi_face_confidence = 0.95;
  double proctoring_critical_phone_confidence = 0.95;
  double proctoring_face_hidden_warning_seconds = 60.0;
  double proctoring_face_hidden_lockout_seconds = 120.0;
  double proctoring_camera_black_warning_seconds = 30.0;
  double proctoring_camera_black_lockout_seconds = 60.0;
  double audio_min_voice_seconds = 0.55;
  double audio_margin_db = 18.0;
  double audio_clip_cooldown_seconds = 15.0;
  // "qt" or "portaudio"; empty: Qt on Windows, PortAudio elsewhere.
  std::string audio_capture_backend;
  double face_match_threshold = 0.62;
  double face_verification_interval_seconds = 45.0;
  long long face_mismatch_escalation_threshold = 3;
  double face_warning_cooldown_seconds = 30.0;

  Settings();
};

// A value that cannot be converted to its setting's type. The text names the
// variable and the expected kind, never the value (it may be a secret).
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The one settings object, built on first use and cached until
// reset_settings_cache(). Throws SettingsError for an unreadable value.
std::shared_ptr<const Settings> get_settings();
void reset_settings_cache();

// Builds a settings object from the current environment without caching it.
Settings load_settings();

// Reads a boolean word ("true"/"false", "1"/"0", "yes"/"no", "on"/"off",
// "t"/"f", "y"/"n", any case); nothing for another word.
std::optional<bool> parse_bool_word(std::string_view word);

}  // namespace ovira::config
