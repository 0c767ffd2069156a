#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ovira::platform_support {

inline constexpr std::string_view MACOS = "macos";
inline constexpr std::string_view WINDOWS = "windows";
inline constexpr std::string_view OTHER = "other";

// The student's system: OVIRA_UI_OS (trimmed, lower case) when it names one
// of the three, else the system this build runs on. Read on every call. Only
// for what the student is shown: OVIRA_UI_OS previews another system's copy.
std::string current_os();

// The system this build really runs on, whatever OVIRA_UI_OS says. Anything
// that calls into the system (native libraries, key codes) follows this one.
std::string system_os();

// The entry for `os` (or current_os()) in `by_os`, else `fallback`.
template <typename T>
T pick(const std::map<std::string, T, std::less<>>& by_os, T fallback,
       std::optional<std::string_view> os = std::nullopt) {
  const std::string key = os ? std::string(*os) : current_os();
  const auto it = by_os.find(key);
  return it == by_os.end() ? fallback : it->second;
}

// The name a student looks for in the system's privacy settings.
std::string app_display_name();

std::string camera_fix_hint(std::optional<std::string_view> os = std::nullopt);
std::string display_fix_hint(std::optional<std::string_view> os = std::nullopt);
std::string share_close_hint(std::optional<std::string_view> os = std::nullopt);
std::string network_fix_hint(std::optional<std::string_view> os = std::nullopt);

}  // namespace ovira::platform_support
