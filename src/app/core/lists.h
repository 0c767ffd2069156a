#pragma once

#include <algorithm>
#include <iterator>

namespace ovira::core {

// True when `value` is one of `items` (a fixed word list, usually).
template <typename Container, typename Value>
bool contains(const Container& items, const Value& value) {
  return std::find(std::begin(items), std::end(items), value) != std::end(items);
}

}  // namespace ovira::core
