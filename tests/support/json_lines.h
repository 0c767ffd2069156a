#pragma once

// The JSON lines a tool printed, one object per non-empty line.

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace ovira::testing {

inline std::vector<nlohmann::ordered_json> json_lines(const std::string& text) {
  std::vector<nlohmann::ordered_json> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(nlohmann::ordered_json::parse(line));
  }
  return out;
}

}  // namespace ovira::testing
