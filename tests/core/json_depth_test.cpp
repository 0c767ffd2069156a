#include "app/core/json_depth.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using ovira::core::json_depth_within;

TEST(JsonDepth, CountsOnlyBracketsOutsideStrings) {
  struct Case {
    std::string text;
    int limit;
    bool within;
  } cases[] = {
      {"", 0, true},
      {"42", 0, true},
      {"[]", 0, false},
      {"[]", 1, true},
      {R"({"a":[{"b":[]}]})", 4, true},
      {R"({"a":[{"b":[]}]})", 3, false},
      {"[[],[],[]]", 2, true},  // siblings do not add up
      {R"(["[[[[", "{{{{"])", 1, true},
      {R"(["\"[[[["])", 1, true},     // an escaped quote does not end the string
      {R"(["\\", [[]]])", 2, false},  // an escaped backslash does
      {"]]]]][[", 2, true},
      {"]]]]][[", 1, false},  // stray closers never make room below zero
  };
  for (const auto& c : cases)
    EXPECT_EQ(json_depth_within(c.text, c.limit), c.within) << c.text << " limit " << c.limit;
}

TEST(JsonDepth, AMillionLevelsAreRefusedWithoutRecursion) {
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  EXPECT_FALSE(json_depth_within(deep, 256));
  EXPECT_TRUE(json_depth_within(deep, 1'000'000));
}

}  // namespace
