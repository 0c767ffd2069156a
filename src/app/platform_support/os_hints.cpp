/*
 * Picks help texts by operating system and works out the name under which the user will find the
 * program. Each hint function holds a table keyed by the three system names and hands it to pick,
 * which uses the caller's `os` or else current_os(); an unknown key gets the OTHER text. The
 * tables are built on the first call and then kept, while the system is determined anew whenever
 * no `os` is given.
 */
#include "app/platform_support/os_hints.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/config/constants.h"
#include "app/config/paths.h"
#include "app/core/text.h"

namespace ovira::platform_support {

namespace {

using Texts = std::map<std::string, std::string, std::less<>>;

// The host process's name in a development run (the program itself here,
// since it is not run through an interpreter).
std::string host_process_name() {
#if defined(__linux__)
  // The kernel keeps at most 15 characters of the name here, so a longer program name comes back
  // shortened.
  std::ifstream comm("/proc/self/comm");
  std::string name;
  if (std::getline(comm, name) && !name.empty()) return name;
#endif
  // Reached when comm gave no name. The error_code overload keeps a missing link, as on systems
  // without /proc, from throwing; the brand name is then used.
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return exe.filename().string();
  return std::string(config::BRAND_DISPLAY_NAME);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a `to` that itself contains `from` is not
  // replaced again.
  for (size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

}  // namespace

std::string system_os() {
#if defined(__APPLE__)
  return std::string(MACOS);
#elif defined(_WIN32)
  return std::string(WINDOWS);
#else
  return std::string(OTHER);
#endif
}

std::string current_os() {
  if (const char* v = std::getenv("OVIRA_UI_OS")) {
    const std::string os = core::to_lower(core::trim(v));
    // Any other value, an empty one included, is ignored and the build's own system is used.
    if (os == MACOS || os == WINDOWS || os == OTHER) return os;
  }
  return system_os();
}

std::string app_display_name() {
  // If is_packaged() throws a std::exception, the answer is the brand name, the same as for a
  // packaged run.
  try {
    if (config::is_packaged()) return std::string(config::BRAND_DISPLAY_NAME);
  } catch (const std::exception&) {
    return std::string(config::BRAND_DISPLAY_NAME);
  }
  const std::string host = host_process_name();
  // macOS tends to list a program started from a terminal under that terminal, so both names are
  // offered: a host called demo gives "Terminal (or demo)".
  if (current_os() == MACOS) return "Terminal (or " + host + ")";
  return host;
}

std::string camera_fix_hint(std::optional<std::string_view> os) {
  static const Texts texts = {
      {std::string(MACOS),
       "On this Mac: System Settings \u2192 Privacy & Security \u2192 Camera, turn on {name}. Quit "
       "FaceTime, Photo Booth, Zoom or Teams if they are using the camera, then click Retry "
       "camera."},
      {std::string(WINDOWS),
       "On Windows: Settings \u2192 Privacy & security \u2192 Camera, turn on Camera access and "
       "Let "
       "desktop apps access your camera. Close the Camera app, Zoom, Teams or Skype, open the "
       "camera privacy shutter if your laptop has one, then click Retry camera."},
      {std::string(OTHER),
       "Allow camera access for this app in your system settings, then click Retry camera."},
  };
  // The placeholder is filled in on a copy after the choice, since the static table is shared by
  // later calls and must keep "{name}".
  return replace_all(pick(texts, texts.at(std::string(OTHER)), os), "{name}", app_display_name());
}

std::string display_fix_hint(std::optional<std::string_view> os) {
  static const Texts texts = {
      {std::string(MACOS),
       "Turn off Screen Mirroring / AirPlay / Sidecar in Control Centre and unplug extra "
       "monitors."},
      {std::string(WINDOWS),
       "Press Win+P and choose \"PC screen only\", and unplug extra monitors."},
      {std::string(OTHER), "Unplug extra monitors so only one display is attached."},
  };
  return pick(texts, texts.at(std::string(OTHER)), os);
}

std::string share_close_hint(std::optional<std::string_view> os) {
  static const Texts texts = {
      {std::string(MACOS),
       "Stop sharing in Zoom, Teams or Meet, stop any recording with the stop button in the menu "
       "bar, and turn off Screen Sharing in System Settings \u2192 General \u2192 Sharing."},
      {std::string(WINDOWS),
       "Stop sharing in Zoom, Teams or Meet, close AnyDesk, TeamViewer, Quick Assist, OBS or Xbox "
       "Game Bar (check the system tray next to the clock), and disconnect Remote Desktop."},
      {std::string(OTHER), "Stop sharing and close that program."},
  };
  return pick(texts, texts.at(std::string(OTHER)), os);
}

std::string network_fix_hint(std::optional<std::string_view> os) {
  static const Texts texts = {
      {std::string(MACOS),
       "Click the Wi-Fi icon at the top-right of the menu bar and reconnect, or plug in a network "
       "cable."},
      {std::string(WINDOWS),
       "Click the network icon at the bottom-right of the taskbar (next to the clock) and "
       "reconnect, or plug in a network cable."},
      {std::string(OTHER), "Reconnect to Wi-Fi or plug in a network cable."},
  };
  return pick(texts, texts.at(std::string(OTHER)), os);
}

}  // namespace ovira::platform_support
