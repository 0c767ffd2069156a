#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/config/constants.h"

namespace ovira::config {

namespace fs = std::filesystem;

// Name given to the earlier product's log file when it is moved.
inline constexpr std::string_view LEGACY_LOG_NEW_NAME = "ovira-before-update.log";

// Prepares the data folder (legacy move, sub-folders, `.env` seeding, the
// installed-build address correction, model seeding) and returns its path.
fs::path prepare_runtime();

// Loads every existing file of env_file_paths() into the environment,
// without overriding; for each name the first file that has it wins.
void load_env_files();

// Moves the legacy folder's content into the data folder by the merge rule.
// True when a legacy folder was found (and differs from the data folder).
// Never throws.
bool migrate_legacy_data(std::optional<fs::path> old_dir = std::nullopt,
                         std::optional<fs::path> new_dir = std::nullopt);

// Maps a path saved by an earlier build inside the legacy folder to the same
// relative path in the data folder, when the file is there now.
fs::path relocate_legacy_path(const fs::path& path);

bool api_url_needs_default(std::string_view address,
                           std::string_view default_address = DEFAULT_API_BASE_URL);
std::string apply_default_api_url(std::string_view file_text,
                                  std::string_view address = DEFAULT_API_BASE_URL);
bool ensure_installed_api_url(const fs::path& file,
                              std::string_view address = DEFAULT_API_BASE_URL);

// Copies model files larger than this many bytes; smaller ones are
// placeholders kept in the repository.
inline constexpr std::uintmax_t MODEL_PLACEHOLDER_MAX_BYTES = 1000;

}  // namespace ovira::config
