/*
 * Reads loosely typed JSON values as flags, integers, decimals and text without throwing on a
 * wrong type. The read functions look a key up first, treating null like an absent key, then
 * convert the value and use the fallback if either step yields nothing. The conversions can also
 * be used alone, where an empty optional means the value could not be read.
 */
#include "app/exam/json_values.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace ovira::exam::json_values {

const Json* find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      // Only emptiness counts for text, so "0" and "false" both read as true.
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
      return !value.empty();
  }
  return false;
}

bool read_flag(const Json& obj, std::string_view key, bool fallback) {
  const Json* v = find(obj, key);
  return v ? truthy(*v) : fallback;
}

namespace {

// The result is a view into the caller's text. The casts matter because isspace is undefined for
// negative char values.
std::string_view strip(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::int64_t> as_int(const Json& value) {
  if (value.is_number_integer()) {
    // The library also reports unsigned numbers as integers. Those above 9223372036854775807 are
    // refused, since they would not fit the signed result.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Converting a double outside the int64 range is undefined, so the limit sits slightly below
    // 2^63, about 9.22e18. Within it the cast drops the fraction: 2.9 gives 2 and -2.9 gives -2.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (value.is_string()) {
    const std::string text(strip(value.get_ref<const std::string&>()));
    if (text.empty()) return std::nullopt;
    // strtoll sets errno on overflow but does not reset it on success, so an old value would look
    // like a failure.
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    // The whole text must be used up: "12" is read, while "12abc" and "3.5" are refused, although
    // the JSON number 3.5 gives 3.
    if (errno != 0 || end != text.c_str() + text.size()) return std::nullopt;
    return static_cast<std::int64_t>(parsed);
  }
  return std::nullopt;
}

std::int64_t read_int(const Json& obj, std::string_view key, std::int64_t fallback) {
  const Json* v = find(obj, key);
  if (!v) return fallback;
  return as_int(*v).value_or(fallback);
}

std::optional<double> as_double(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string text(strip(value.get_ref<const std::string&>()));
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    // The finite check refuses "inf" and "nan", which strtod accepts, and texts too large for a
    // double.
    if (end != text.c_str() + text.size() || !std::isfinite(parsed)) return std::nullopt;
    return parsed;
  }
  return std::nullopt;
}

double read_double(const Json& obj, std::string_view key, double fallback) {
  const Json* v = find(obj, key);
  if (!v) return fallback;
  return as_double(*v).value_or(fallback);
}

std::optional<std::string> as_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null() || value.is_structured() || value.is_binary()) return std::nullopt;
  // Numbers and booleans become their JSON text, so 5 gives "5" and true gives "true".
  return value.dump();
}

std::string read_text(const Json& obj, std::string_view key, std::string_view fallback) {
  const Json* v = find(obj, key);
  if (!v) return std::string(fallback);
  auto text = as_text(*v);
  // An empty string is a readable value and is returned as it is, not replaced by the fallback.
  return text ? std::move(*text) : std::string(fallback);
}

}  // namespace ovira::exam::json_values
