#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "db.h"

namespace ovira::server {

// Adds the demo student ("demo") and the two demo exams when missing. With a
// password the student's password is set to it; a new student without one
// gets a generated password, returned once in "password" (never stored in
// the clear). Running it again changes nothing else.
nlohmann::ordered_json seed_demo(Db& db, const std::optional<std::string>& password);

}  // namespace ovira::server
