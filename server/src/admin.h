#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "db.h"

namespace ovira::server {

using Json = nlohmann::ordered_json;

// A refused administrator command, with a text fit for the terminal.
class AdminError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Administrator operations on the database. The serving process reads every
// value per request, so these take effect on the next request or sync.
Json grant_time(Db& db, const std::string& attempt_uuid, std::int64_t seconds);
// With `seconds` the reopened attempt has that much time left; otherwise what it
// had at its last heartbeat.
Json reopen_attempt(Db& db, const std::string& attempt_uuid,
                    std::optional<std::int64_t> seconds = std::nullopt);
Json close_attempt(Db& db, const std::string& attempt_uuid, const std::string& reason,
                   const std::string& message);
Json reset_attempt(Db& db, const std::string& attempt_uuid);
Json set_policy(Db& db, std::int64_t exam_id, const std::string& preset,
                const std::optional<std::string>& policy_json,
                std::optional<bool> logout_on_violation);
// What an exam asks of the student's devices; only the given fields change.
struct DeviceRequirements {
  std::optional<bool> primary_camera;
  std::optional<bool> secondary_camera;
  std::optional<bool> microphone;
  std::optional<std::string> secondary_disconnect_policy;  // WARN, PAUSE or TERMINATE
  std::optional<std::int64_t> secondary_grace_seconds;     // 1 or more
  std::optional<bool> pause_timer_on_policy_pause;
};
Json set_devices(Db& db, std::int64_t exam_id, const DeviceRequirements& devices);
Json release_paper(Db& db, std::int64_t exam_id, const std::string& kind,
                   const std::string& pdf_path, const std::optional<std::string>& file_name);
Json list_attempts(Db& db, std::optional<std::int64_t> exam_id);
// Replaces the UI copy the server hands out (a JSON object of texts).
Json set_ui_copy(Db& db, const std::string& json_text);
// Publishes a new Terms revision; every student accepts it again at sign-in.
Json set_terms(Db& db, const std::string& title, const std::string& body_html);
// One of the server's switches: identity_verify_at_login, identity_required
// (JSON booleans) or min_client_version (a JSON text such as "0.3.0").
Json set_setting(Db& db, const std::string& key, const std::string& json_value);
// A student account with its candidate row, assigned to the given exams.
// Without a password one is generated and returned once.
Json add_student(Db& db, const std::string& username, const std::optional<std::string>& password,
                 const std::string& full_name, const std::string& roll_number,
                 const std::vector<std::int64_t>& exams);
// Creates or updates a user; the password is stored only as a salted hash.
std::int64_t upsert_user(Db& db, const std::string& username, const std::string& password,
                         const std::string& role);

}  // namespace ovira::server
