#pragma once

#include <string_view>

namespace ovira::core {

// True when `text` nests arrays and objects at most `limit` deep (brackets
// inside strings do not count). Linear and without recursion, so it is safe
// on hostile input of any depth; it says nothing about whether the text is
// valid JSON. Run it before parsing text from outside: nlohmann::json copies
// and frees values recursively, once per level, and a few hundred kilobytes
// of brackets exhaust the stack.
bool json_depth_within(std::string_view text, int limit);

}  // namespace ovira::core
