#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "db.h"

namespace ovira::server {

using Json = nlohmann::ordered_json;

// One row of a schema table as JSON, keys in column order, each value typed
// by its column (booleans as true/false, JSON columns parsed). Null when no
// row matches. `where_column` must be a column of the table.
Json row_json(Db& db, const std::string& table, const std::string& where_column,
              std::int64_t value);

// Deepest nesting of arrays and objects any JSON text the server reads may
// have. Deeper values are refused before parsing: copying or freeing them
// recurses once per level and a few hundred kilobytes of brackets would
// exhaust the stack (checked with ovira::core::json_depth_within).
constexpr int MAX_JSON_DEPTH = 64;

// Parses JSON text stored in a column; null for empty, invalid or too deeply
// nested text.
Json parse_stored_json(const std::string& text);

}  // namespace ovira::server
