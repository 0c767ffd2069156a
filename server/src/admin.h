#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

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
Json reopen_attempt(Db& db, const std::string& attempt_uuid);
Json close_attempt(Db& db, const std::string& attempt_uuid, const std::string& reason, const std::string& message);
Json reset_attempt(Db& db, const std::string& attempt_uuid);
Json set_policy(Db& db, std::int64_t exam_id, const std::string& preset, const std::optional<std::string>& policy_json,
                std::optional<bool> logout_on_violation);
Json release_paper(Db& db, std::int64_t exam_id, const std::string& kind, const std::string& pdf_path,
                   const std::optional<std::string>& file_name);
Json list_attempts(Db& db, std::optional<std::int64_t> exam_id);
// Creates or updates a user; the password is stored only as a salted hash.
std::int64_t upsert_user(Db& db, const std::string& username, const std::string& password, const std::string& role);

}  // namespace ovira::server
