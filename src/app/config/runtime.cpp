#include "app/config/runtime.h"

#include <vector>

#include "app/config/dotenv.h"
#include "app/config/paths.h"
#include "app/core/text.h"

namespace ovira::config {

namespace {

// The earlier product's log file name: the legacy folder name, lower case,
// with ".log".
std::string legacy_log_name() {
  return core::to_lower(LEGACY_DATA_FOLDER_NAME) + ".log";
}

fs::path renamed_destination(const fs::path& dst) {
  if (dst.filename().string() == legacy_log_name()) {
    return dst.parent_path() / std::string(LEGACY_LOG_NEW_NAME);
  }
  return dst;
}

// One entry of the legacy folder into the data folder. A file already in the
// data folder (written by the new build) wins; the old one stays behind.
void merge_entry(const fs::path& src, const fs::path& raw_dst) {
  const fs::path dst = renamed_destination(raw_dst);
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(src, ec))) {
    if (fs::exists(fs::symlink_status(dst, ec)) && !fs::is_directory(fs::symlink_status(dst, ec))) {
      return;
    }
    fs::create_directories(dst, ec);
    if (ec) return;
    std::vector<fs::path> children;
    for (fs::directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec)) {
      children.push_back(it->path());
    }
    for (const auto& child : children) merge_entry(child, dst / child.filename());
    if (fs::is_empty(src, ec) && !ec) fs::remove(src, ec);
    return;
  }
  if (fs::exists(fs::symlink_status(dst, ec))) return;
  fs::rename(src, dst, ec);
  if (ec) {
    // Across file systems a rename fails; copy then remove instead.
    std::error_code copy_ec;
    fs::copy(src, dst, fs::copy_options::copy_symlinks, copy_ec);
    if (!copy_ec) {
      fs::remove(src, copy_ec);
    }
  }
}

std::string current_api_url(std::string_view text) {
  for (const auto& line : core::split_lines(text)) {
    if (!line.starts_with("API_BASE_URL=")) continue;
    std::string_view v = core::trim(std::string_view(line).substr(13));
    while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
    return std::string(v);
  }
  return {};
}

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string bare_address(std::string_view address) {
  std::string s = core::to_lower(core::trim(address));
  if (s.starts_with("https://")) {
    s.erase(0, 8);
  } else if (s.starts_with("http://")) {
    s.erase(0, 7);
  }
  return strip_trailing_slashes(s);
}

// Copies the model files of `source_dir` into `target_dir`, keeping its
// sub-folders (the OCR models live in models/ocr): a file is copied only
// when the target has none of that name and it is larger than a placeholder.
void seed_models(const fs::path& source_dir, const fs::path& target_dir) {
  std::error_code ec;
  if (!fs::is_directory(source_dir, ec)) return;
  for (const auto& entry : fs::directory_iterator(source_dir)) {
    const fs::path target = target_dir / entry.path().filename();
    if (entry.is_directory() && !entry.is_symlink()) {
      fs::create_directories(target);
      seed_models(entry.path(), target);
      continue;
    }
    if (!entry.is_regular_file()) continue;
    if (fs::exists(target)) continue;
    if (entry.file_size() <= MODEL_PLACEHOLDER_MAX_BYTES) continue;
    fs::copy_file(entry.path(), target, fs::copy_options::none);
  }
}

}  // namespace

bool migrate_legacy_data(std::optional<fs::path> old_dir, std::optional<fs::path> new_dir) {
  try {
    const std::optional<fs::path> legacy = old_dir ? old_dir : legacy_data_dir();
    if (!legacy) return false;
    std::error_code ec;
    if (!fs::is_directory(*legacy, ec)) return false;
    const fs::path target = new_dir ? *new_dir : user_data_dir();
    if (fs::exists(target, ec) && fs::equivalent(*legacy, target, ec)) return false;
    if (fs::weakly_canonical(*legacy, ec) == fs::weakly_canonical(target, ec)) return false;
    fs::create_directories(target, ec);
    if (ec) return true;  // nothing could move; the legacy folder stays as it is
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(*legacy, ec), end; !ec && it != end; it.increment(ec)) {
      entries.push_back(it->path());
    }
    for (const auto& entry : entries) {
      try {
        merge_entry(entry, target / entry.filename());
      } catch (const std::exception&) {
        // This entry stays where it is; the others still move.
      }
    }
    fs::remove(*legacy, ec);  // only succeeds when it ended up empty
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

fs::path relocate_legacy_path(const fs::path& path) {
  std::error_code ec;
  if (path.empty() || fs::exists(path, ec)) return path;
  const auto legacy = legacy_data_dir();
  if (!legacy) return path;
  const fs::path rel = path.lexically_normal().lexically_relative(legacy->lexically_normal());
  if (rel.empty() || rel.native().starts_with("..")) return path;
  const fs::path moved = user_data_dir() / rel;
  return fs::exists(moved, ec) ? moved : path;
}

bool api_url_needs_default(std::string_view address, std::string_view default_address) {
  const std::string lower = core::to_lower(core::trim(address));
  if (lower.empty()) return true;
  const std::string no_slash = strip_trailing_slashes(lower);
  for (auto retired : RETIRED_API_BASE_URLS) {
    if (no_slash == strip_trailing_slashes(core::to_lower(retired))) return true;
  }
  const std::string bare = bare_address(lower);
  for (auto ours : OUR_SERVER_ADDRESSES) {
    if (bare == core::to_lower(ours) && bare != bare_address(default_address)) return true;
  }
  for (auto marker : {"127.0.0.1", "localhost", "0.0.0.0", "192.168.1.10"}) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::string apply_default_api_url(std::string_view file_text, std::string_view address) {
  std::vector<std::string> lines = core::split_lines(file_text);
  const std::string replacement = "API_BASE_URL=" + std::string(address);
  bool replaced = false;
  for (auto& line : lines) {
    if (line.starts_with("API_BASE_URL=")) {
      line = replacement;
      replaced = true;
    }
  }
  if (!replaced) {
    if (!lines.empty() && !lines.back().empty()) lines.emplace_back();
    lines.push_back(replacement);
  }
  std::string out;
  for (const auto& line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

bool ensure_installed_api_url(const fs::path& file, std::string_view address) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return false;
  const std::string text = core::read_file(file.string());
  if (!api_url_needs_default(current_api_url(text), address)) return false;
  core::write_file(file.string(), apply_default_api_url(text, address));
  return true;
}

fs::path prepare_runtime() {
  migrate_legacy_data();
  const fs::path data = user_data_dir();
  for (const char* sub : {"data", "data/evidence", "data/reports", "logs", "models", "certs"}) {
    fs::create_directories(data / sub);
  }

  const fs::path data_env = data / ".env";
  if (!fs::exists(data_env)) {
    for (const fs::path& source :
         {install_dir() / ".env", bundle_dir() / ".env", install_dir() / "student.env.example",
          bundle_dir() / "student.env.example"}) {
      if (fs::is_regular_file(source)) {
        core::write_file(data_env.string(), core::read_file(source.string()));
        break;
      }
    }
  }

  if (is_packaged()) {
    for (const fs::path& env : {data_env, install_dir() / ".env"}) {
      try {
        ensure_installed_api_url(env);
      } catch (const std::exception&) {
        // A read-only install folder: the data folder's copy is read first
        // and is the one that counts.
      }
    }
  }

  seed_models(install_dir() / "models", data / "models");
  if (bundle_dir() != install_dir()) seed_models(bundle_dir() / "models", data / "models");
  return data;
}

void load_env_files() {
  for (const auto& path : env_file_paths()) load_env_file(path);
}

}  // namespace ovira::config
