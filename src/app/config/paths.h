#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace ovira::config {

namespace fs = std::filesystem;

// The name of the marker file that the install rules place beside the
// installed executable. Its presence is the one test that tells an installed
// build from a development run out of the build tree.
inline constexpr const char* PACKAGED_MARKER_FILE = "ovira.installed";

// True when running as the installed program.
bool is_packaged();

// The folder holding the executable in an installed build; the source tree
// root in a development run.
fs::path install_dir();

// Where bundled resources live. Our installer does not unpack anything, so
// this is the install folder; it stays a separate notion because the folder
// rules ask for it.
fs::path bundle_dir();

// Per-user root of application data for this system.
fs::path data_root();

// The writable data folder: data_root()/DATA_FOLDER_NAME installed, the
// install folder in a development run.
fs::path user_data_dir();

// The folder an earlier build of the product used; none in a development run.
std::optional<fs::path> legacy_data_dir();

// The executable's own folder.
fs::path executable_dir();

// Candidate configuration files, in the order they are read.
std::vector<fs::path> env_file_paths();

// Test seam: replaces the answers above for the life of the guard's scope.
// Fields left empty keep their normal value.
struct FolderOverrides {
  std::optional<bool> packaged;
  std::optional<fs::path> install_dir;
  std::optional<fs::path> bundle_dir;
  std::optional<fs::path> data_root;
};
void set_folder_overrides(std::optional<FolderOverrides> overrides);

}  // namespace ovira::config
