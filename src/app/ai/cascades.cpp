/*
 * Finds Haar cascade files on disk and turns them into OpenCV classifiers. load_cascade() asks
 * cascade_path() for a file, which walks the folders of cascade_search_dirs() in order and stops
 * at the first usable one. A test override, guarded by a mutex, replaces that list as a whole. A
 * cascade that is missing or that OpenCV rejects comes back as null.
 */
#include "app/ai/cascades.h"

#include <mutex>
#include <opencv2/objdetect.hpp>
#include <system_error>

#include "app/config/paths.h"

namespace ovira::ai {

namespace fs = std::filesystem;

namespace {
std::mutex g_override_mutex;
std::optional<std::vector<fs::path>> g_override_dirs;

// Haar folders of OpenCV installations: Debian/Ubuntu packages, a source
// build under /usr/local, Homebrew.
const char* const SYSTEM_HAAR_DIRS[] = {
    "/usr/share/opencv4/haarcascades",
    "/usr/local/share/opencv4/haarcascades",
    "/opt/homebrew/share/opencv4/haarcascades",
    "/usr/share/opencv/haarcascades",
};
}  // namespace

std::vector<fs::path> cascade_search_dirs() {
  {
    std::lock_guard lock(g_override_mutex);
    // An override set to an empty list also counts, so every lookup then finds nothing.
    if (g_override_dirs) return *g_override_dirs;
  }
  std::vector<fs::path> dirs;
  const fs::path install = config::install_dir();
  const fs::path bundle = config::bundle_dir();
  dirs.push_back(install / "src" / "app" / "ai" / "data");  // development run
  dirs.push_back(bundle / "app" / "ai" / "data");
  dirs.push_back(bundle / "opencv4" / "haarcascades");
  for (const char* d : SYSTEM_HAAR_DIRS) dirs.emplace_back(d);
  return dirs;
}

std::optional<fs::path> cascade_path(const std::string& name) {
  for (const auto& dir : cascade_search_dirs()) {
    const fs::path p = dir / name;
    std::error_code ec;
    // On an error file_size() returns the largest possible value, which would pass the size test;
    // the check of ec after it rejects that case.
    if (fs::is_regular_file(p, ec) && fs::file_size(p, ec) > 1000 && !ec) return p;
  }
  return std::nullopt;
}

std::shared_ptr<cv::CascadeClassifier> load_cascade(const std::string& name) {
  const auto path = cascade_path(name);
  if (!path) return nullptr;
  auto classifier = std::make_shared<cv::CascadeClassifier>();
  try {
    if (!classifier->load(path->string()) || classifier->empty()) return nullptr;
  } catch (const cv::Exception&) {
    return nullptr;
  }
  return classifier;
}

void set_cascade_search_dirs_for_tests(std::optional<std::vector<fs::path>> dirs) {
  std::lock_guard lock(g_override_mutex);
  g_override_dirs = std::move(dirs);
}

}  // namespace ovira::ai
