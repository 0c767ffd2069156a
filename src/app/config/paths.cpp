#include "app/config/paths.h"

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "app/config/constants.h"

#ifndef OVIRA_SOURCE_ROOT
#error "OVIRA_SOURCE_ROOT must name the source tree root"
#endif

namespace ovira::config {

namespace {

std::mutex g_overrides_mutex;
std::optional<FolderOverrides> g_overrides;

std::optional<FolderOverrides> overrides() {
  std::lock_guard lock(g_overrides_mutex);
  return g_overrides;
}

fs::path env_path(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? fs::path(v) : fs::path();
}

fs::path home_dir() {
  fs::path home = env_path("HOME");
  if (home.empty()) home = env_path("USERPROFILE");
  return home;
}

}  // namespace

void set_folder_overrides(std::optional<FolderOverrides> o) {
  std::lock_guard lock(g_overrides_mutex);
  g_overrides = std::move(o);
}

fs::path executable_dir() {
  std::error_code ec;
#if defined(__linux__)
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) return exe.parent_path();
#endif
  return fs::current_path(ec);
}

bool is_packaged() {
  if (auto o = overrides(); o && o->packaged) return *o->packaged;
  std::error_code ec;
  return fs::is_regular_file(executable_dir() / PACKAGED_MARKER_FILE, ec);
}

fs::path install_dir() {
  if (auto o = overrides(); o && o->install_dir) return *o->install_dir;
  if (is_packaged()) return executable_dir();
  return fs::path(OVIRA_SOURCE_ROOT);
}

fs::path bundle_dir() {
  if (auto o = overrides(); o && o->bundle_dir) return *o->bundle_dir;
  return install_dir();
}

fs::path data_root() {
  if (auto o = overrides(); o && o->data_root) return *o->data_root;
#if defined(_WIN32)
  fs::path local = env_path("LOCALAPPDATA");
  return local.empty() ? home_dir() / "AppData" / "Local" : local;
#elif defined(__APPLE__)
  return home_dir() / "Library" / "Application Support";
#else
  fs::path xdg = env_path("XDG_DATA_HOME");
  return xdg.empty() ? home_dir() / ".local" / "share" : xdg;
#endif
}

fs::path user_data_dir() {
  if (is_packaged()) return data_root() / std::string(DATA_FOLDER_NAME);
  return install_dir();
}

std::optional<fs::path> legacy_data_dir() {
  if (!is_packaged()) return std::nullopt;
  return data_root() / std::string(LEGACY_DATA_FOLDER_NAME);
}

std::vector<fs::path> env_file_paths() {
  return {user_data_dir() / ".env", install_dir() / ".env", install_dir() / "student.env.example"};
}

}  // namespace ovira::config
