#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ovira::core {

std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
std::string_view trim(std::string_view s);
bool iequals(std::string_view a, std::string_view b);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
std::vector<std::string> split_lines(std::string_view text);

// Reads a whole file as bytes; throws std::runtime_error naming the path on failure.
std::string read_file(const std::string& path);
// Writes a whole file (truncating); throws std::runtime_error naming the path on failure.
void write_file(const std::string& path, std::string_view data);

}  // namespace ovira::core
