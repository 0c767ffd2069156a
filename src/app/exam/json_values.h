#pragma once

// Lenient readers for values in server and stored JSON. "Missing" is an absent
// key or null; readers fall back to the given default when the value cannot be
// read as the wanted type.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace ovira::exam::json_values {

using Json = nlohmann::ordered_json;

// The value at `key` of an object, or nullptr when absent, null, or `obj` is
// not an object.
const Json* find(const Json& obj, std::string_view key);

// Truth of a JSON value: null, false, 0, "" and empty containers are false.
bool truthy(const Json& value);
bool read_flag(const Json& obj, std::string_view key, bool fallback);

// Integers: JSON integers, finite numbers (fraction dropped) and decimal texts.
std::optional<std::int64_t> as_int(const Json& value);
std::int64_t read_int(const Json& obj, std::string_view key, std::int64_t fallback);

// Decimals: JSON numbers and numeric texts.
std::optional<double> as_double(const Json& value);
double read_double(const Json& obj, std::string_view key, double fallback);

// Text: strings as they are, other scalars in their JSON form.
std::optional<std::string> as_text(const Json& value);
std::string read_text(const Json& obj, std::string_view key, std::string_view fallback = {});

}  // namespace ovira::exam::json_values
