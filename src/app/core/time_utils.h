#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ovira::core {

using WallClock = std::chrono::system_clock;

// Seconds on a clock that never goes backwards; every interval, time-out and
// duration is measured on it.
double monotonic_seconds();

// Wall time as seconds since the Unix epoch.
double wall_seconds();

// ISO 8601 in UTC with microseconds and an explicit "+00:00" offset,
// e.g. "2026-12-15T03:20:46.123456+00:00".
std::string iso_utc(WallClock::time_point when);
std::string iso_utc_now();
std::string iso_utc_from_seconds(double epoch_seconds);

// Parses ISO 8601 date-times with an offset ("Z", "+05:30", "-0800") or
// without one (read as UTC), with or without fractional seconds, with "T" or
// a blank between date and time. Returns epoch seconds, or nothing when the
// text is not such a time.
std::optional<double> parse_iso_seconds(std::string_view text);

}  // namespace ovira::core
