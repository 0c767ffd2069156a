#include "app/config/settings.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "app/config/constants.h"
#include "app/config/dotenv.h"
#include "app/config/paths.h"
#include "app/core/text.h"

extern char** environ;

namespace ovira::config {

namespace {

using Field = std::variant<std::string Settings::*, bool Settings::*, long long Settings::*,
                           double Settings::*, std::filesystem::path Settings::*>;

struct Descriptor {
  const char* name;
  Field field;
};

const std::vector<Descriptor>& descriptors() {
  static const std::vector<Descriptor> d = {
      {"APP_NAME", &Settings::app_name},
      {"SIMULATION_MODE", &Settings::simulation_mode},
      {"API_BASE_URL", &Settings::api_base_url},
      {"ADMIN_DATABASE_URL", &Settings::admin_database_url},
      {"MIGRATION_DATABASE_URL", &Settings::migration_database_url},
      {"LOCAL_STORE_PATH", &Settings::local_store_path},
      {"LOCAL_STORE_KEY", &Settings::local_store_key},
      {"EVIDENCE_DIR", &Settings::evidence_dir},
      {"EVIDENCE_PRE_SECONDS", &Settings::evidence_pre_seconds},
      {"EVIDENCE_POST_SECONDS", &Settings::evidence_post_seconds},
      {"AI_MODELS_DIR", &Settings::ai_models_dir},
      {"AI_SAMPLE_FPS_HIGH", &Settings::ai_sample_fps_high},
      {"AI_SAMPLE_FPS_MEDIUM", &Settings::ai_sample_fps_medium},
      {"AI_SAMPLE_FPS_LOW", &Settings::ai_sample_fps_low},
      {"MOBILE_BIND_HOST", &Settings::mobile_bind_host},
      {"MOBILE_PORT", &Settings::mobile_port},
      {"MOBILE_PUBLIC_HOST", &Settings::mobile_public_host},
      {"PAIRING_TOKEN_TTL_SECONDS", &Settings::pairing_token_ttl_seconds},
      {"ENABLE_MDNS", &Settings::enable_mdns},
      {"LOG_LEVEL", &Settings::log_level},
      {"LOG_DIR", &Settings::log_dir},
      {"SYNC_INTERVAL_SECONDS", &Settings::sync_interval_seconds},
      {"SYNC_BATCH_LIMIT", &Settings::sync_batch_limit},
      {"CONNECTIVITY_POLL_SECONDS", &Settings::connectivity_poll_seconds},
      {"CONNECTIVITY_OFFLINE_BLOCK_SECONDS", &Settings::connectivity_offline_block_seconds},
      {"PROCTORING_WARNING_COOLDOWN_SECONDS", &Settings::proctoring_warning_cooldown_seconds},
      {"EVIDENCE_TRICKLE_SECONDS", &Settings::evidence_trickle_seconds},
      {"PROCTORING_MINOR_FACE_DURATION_SECONDS", &Settings::proctoring_minor_face_duration_seconds},
      {"PROCTORING_FACE_WARNING_REPEAT_SECONDS", &Settings::proctoring_face_warning_repeat_seconds},
      {"PROCTORING_REPEATED_VIOLATION_THRESHOLD",
       &Settings::proctoring_repeated_violation_threshold},
      {"PROCTORING_CRITICAL_MULTI_FACE_CONFIDENCE",
       &Settings::proctoring_critical_multi_face_confidence},
      {"PROCTORING_CRITICAL_PHONE_CONFIDENCE", &Settings::proctoring_critical_phone_confidence},
      {"PROCTORING_FACE_HIDDEN_WARNING_SECONDS", &Settings::proctoring_face_hidden_warning_seconds},
      {"PROCTORING_FACE_HIDDEN_LOCKOUT_SECONDS", &Settings::proctoring_face_hidden_lockout_seconds},
      {"PROCTORING_CAMERA_BLACK_WARNING_SECONDS",
       &Settings::proctoring_camera_black_warning_seconds},
      {"PROCTORING_CAMERA_BLACK_LOCKOUT_SECONDS",
       &Settings::proctoring_camera_black_lockout_seconds},
      {"AUDIO_MIN_VOICE_SECONDS", &Settings::audio_min_voice_seconds},
      {"AUDIO_MARGIN_DB", &Settings::audio_margin_db},
      {"AUDIO_CLIP_COOLDOWN_SECONDS", &Settings::audio_clip_cooldown_seconds},
      {"AUDIO_CAPTURE_BACKEND", &Settings::audio_capture_backend},
      {"FACE_MATCH_THRESHOLD", &Settings::face_match_threshold},
      {"FACE_VERIFICATION_INTERVAL_SECONDS", &Settings::face_verification_interval_seconds},
      {"FACE_MISMATCH_ESCALATION_THRESHOLD", &Settings::face_mismatch_escalation_threshold},
      {"FACE_WARNING_COOLDOWN_SECONDS", &Settings::face_warning_cooldown_seconds},
  };
  return d;
}

// Lower-cased name -> value. An upper-case spelling in the environment wins
// over other spellings of the same name; the working-folder `.env` fills in
// only names the environment lacks.
std::map<std::string, std::string> gather_sources() {
  std::map<std::string, std::string> values;
  std::map<std::string, bool> exact_upper;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string raw_name(entry.substr(0, eq));
    const std::string key = core::to_lower(raw_name);
    const bool upper = raw_name == core::to_upper(raw_name);
    if (values.count(key) && (exact_upper[key] || !upper)) continue;
    values[key] = std::string(entry.substr(eq + 1));
    exact_upper[key] = upper;
  }
  std::error_code ec;
  const auto cwd_env = std::filesystem::current_path(ec) / ".env";
  if (!ec && std::filesystem::is_regular_file(cwd_env, ec)) {
    try {
      for (const auto& [name, value] : parse_dotenv(core::read_file(cwd_env.string()))) {
        values.emplace(core::to_lower(name), value);
      }
    } catch (const std::exception&) {
      // An unreadable working-folder file is only the lowest-precedence
      // source; the environment and defaults still make a complete object.
    }
  }
  return values;
}

[[noreturn]] void fail(const char* name, const char* kind) {
  throw SettingsError(std::string("Setting ") + name + " must be " + kind +
                      "; the value given cannot be read as one");
}

long long parse_integer(const char* name, const std::string& raw) {
  const auto text = std::string(core::trim(raw));
  if (text.empty()) fail(name, "a whole number");
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end != text.c_str() + text.size()) fail(name, "a whole number");
  return v;
}

double parse_decimal(const char* name, const std::string& raw) {
  const auto text = std::string(core::trim(raw));
  if (text.empty()) fail(name, "a number");
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (errno == ERANGE || end != text.c_str() + text.size()) fail(name, "a number");
  return v;
}

std::filesystem::path resolve_path(const std::filesystem::path& p) {
  if (p.is_absolute()) return p;
  return user_data_dir() / p;
}

std::mutex g_cache_mutex;
std::shared_ptr<const Settings> g_cache;

}  // namespace

Settings::Settings() : api_base_url(DEFAULT_API_BASE_URL) {}

std::optional<bool> parse_bool_word(std::string_view word) {
  const std::string w = core::to_lower(core::trim(word));
  if (w == "true" || w == "1" || w == "yes" || w == "on" || w == "t" || w == "y") return true;
  if (w == "false" || w == "0" || w == "no" || w == "off" || w == "f" || w == "n") return false;
  return std::nullopt;
}

Settings load_settings() {
  Settings s;
  const auto sources = gather_sources();
  for (const auto& d : descriptors()) {
    const auto it = sources.find(core::to_lower(d.name));
    if (it == sources.end()) continue;
    const std::string& raw = it->second;
    std::visit(
        [&](auto member) {
          using T = std::remove_reference_t<decltype(s.*member)>;
          if constexpr (std::is_same_v<T, std::string>) {
            s.*member = raw;
          } else if constexpr (std::is_same_v<T, bool>) {
            const auto b = parse_bool_word(raw);
            if (!b) fail(d.name, "true or false");
            s.*member = *b;
          } else if constexpr (std::is_same_v<T, long long>) {
            s.*member = parse_integer(d.name, raw);
          } else if constexpr (std::is_same_v<T, double>) {
            s.*member = parse_decimal(d.name, raw);
          } else {
            s.*member = std::filesystem::path(raw);
          }
        },
        d.field);
  }
  s.local_store_path = resolve_path(s.local_store_path);
  s.evidence_dir = resolve_path(s.evidence_dir);
  s.ai_models_dir = resolve_path(s.ai_models_dir);
  s.log_dir = resolve_path(s.log_dir);
  return s;
}

std::shared_ptr<const Settings> get_settings() {
  std::lock_guard lock(g_cache_mutex);
  if (!g_cache) g_cache = std::make_shared<const Settings>(load_settings());
  return g_cache;
}

void reset_settings_cache() {
  std::lock_guard lock(g_cache_mutex);
  g_cache.reset();
}

}  // namespace ovira::config
