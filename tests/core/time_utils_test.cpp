/*
 * Checks the conversion between seconds since 1970 and ISO text in both directions, then the
 * splitting of text into lines and SHA-256 digests.
 */
#include "app/core/time_utils.h"

#include <gtest/gtest.h>

#include <cmath>

#include "app/core/digest.h"
#include "app/core/text.h"

namespace ovira::core {
namespace {

TEST(IsoTime, FormatsUtcWithMicrosecondsAndOffset) {
  EXPECT_EQ(iso_utc_from_seconds(0.0), "1970-01-01T00:00:00.000000+00:00");
  EXPECT_EQ(iso_utc_from_seconds(1781493646.123456), "2026-06-15T03:20:46.123456+00:00");
  // A time before 1970 rounds down to the earlier second: -0.5 is second -1 plus 500000
  // microseconds, hence 23:59:59.5.
  EXPECT_EQ(iso_utc_from_seconds(-0.5), "1969-12-31T23:59:59.500000+00:00");
}

TEST(IsoTime, ParsesOffsetsAndForms) {
  struct Case {
    const char* text;
    std::optional<double> expected;
  };
  // The offset is subtracted: 08:50:46 less 5:30 is 03:20:46, and 19:20:46 plus 8 hours is
  // 03:20:46 on the next day. Text without an offset is read as UTC, and a bare date as midnight.
  const Case cases[] = {
      {"2026-06-15T03:20:46.123456+00:00", 1781493646.123456},
      {"2026-06-15T03:20:46Z", 1781493646.0},
      {"2026-06-15T08:50:46+05:30", 1781493646.0},
      {"2026-06-14T19:20:46-0800", 1781493646.0},
      {"2026-06-15 03:20:46", 1781493646.0},
      {"2026-06-15", 1781481600.0},
      {"  2026-06-15T03:20:46.5Z  ", 1781493646.5},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"yesterday", std::nullopt},
      {"2026-06-15T03:20:46+", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_iso_seconds(c.text);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_NEAR(*got, *c.expected, 1e-6);
    }
  }
}

TEST(IsoTime, RoundTripsThroughText) {
  for (double t : {0.0, 1.000001, 1781493646.999999, 4102444800.25}) {
    const auto back = parse_iso_seconds(iso_utc_from_seconds(t));
    ASSERT_TRUE(back);
    // Doubles near 1.78e9 lie about 2.4e-7 apart, so exact equality cannot be expected.
    EXPECT_NEAR(*back, t, 1e-6);
  }
}

TEST(Text, SplitLinesHandlesEveryLineEnd) {
  EXPECT_EQ(split_lines("a\r\nb\rc\nd"), (std::vector<std::string>{"a", "b", "c", "d"}));
  // Two line ends in a row give an empty line, while a last one adds nothing.
  EXPECT_EQ(split_lines("a\n\nb\n"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(split_lines("").empty());
}

}  // namespace
}  // namespace ovira::core

namespace ovira::core {
namespace {

TEST(Digest, Sha256OfKnownTexts) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace ovira::core
