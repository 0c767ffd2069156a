// `cmake --install` into a temporary prefix, then the installed layout as
// the installed program sees it: the Haar cascades it loads are beside it
// (a computer with only OpenCV's run-time libraries has no opencv-data), and
// the model folder with its OCR sub-folder is there to seed the data folder.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/ai/adapters/opencv_face.h"
#include "app/ai/cascades.h"
#include "app/config/paths.h"
#include "support/test_support.h"

namespace ovira {
namespace {

namespace fs = std::filesystem;

class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prefix_ = new testing::TempDir();
    const auto r = testing::run_process(
        OVIRA_CMAKE_COMMAND, {"--install", OVIRA_BUILD_DIR, "--prefix", prefix_->path().string()},
        {}, 600.0);
    install_status_ = r.exit_status;
    install_output_ = r.out + r.err;
  }
  static void TearDownTestSuite() {
    delete prefix_;
    prefix_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(install_status_, 0) << install_output_; }
  void TearDown() override {
    ai::set_cascade_search_dirs_for_tests(std::nullopt);
    config::set_folder_overrides(std::nullopt);
  }
  static fs::path program_dir() { return prefix_->path() / "ovira"; }

  static inline testing::TempDir* prefix_ = nullptr;
  static inline int install_status_ = -1;
  static inline std::string install_output_;
};

TEST_F(Installed, ProgramFindsItsOwnHaarCascades) {
  EXPECT_TRUE(fs::is_regular_file(program_dir() / "ovira"));
  EXPECT_TRUE(fs::is_regular_file(program_dir() / config::PACKAGED_MARKER_FILE));
  for (const char* name : {ai::CASCADE_NAME, ai::ALT_CASCADE_NAME, ai::EYE_CASCADE_NAME}) {
    const fs::path p = program_dir() / "app/ai/data" / name;
    ASSERT_TRUE(fs::is_regular_file(p)) << p;
    EXPECT_GT(fs::file_size(p), 1000u) << p;
  }

  // The installed program's own search folders, without the system's OpenCV
  // data folders: what a computer without opencv-data offers.
  config::set_folder_overrides(
      config::FolderOverrides{true, program_dir(), program_dir(), prefix_->path() / "home"});
  std::vector<fs::path> own;
  for (const auto& dir : ai::cascade_search_dirs()) {
    if (dir.string().rfind(prefix_->path().string(), 0) == 0) own.push_back(dir);
  }
  ASSERT_FALSE(own.empty());
  ai::set_cascade_search_dirs_for_tests(own);
  const auto found = ai::cascade_path(ai::CASCADE_NAME);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->parent_path(), program_dir() / "app/ai/data");

  ai::OpenCVFaceFallback haar;
  EXPECT_TRUE(haar.has_main_cascade());
  EXPECT_TRUE(haar.has_eye_cascade());
  const cv::Mat photo = cv::imread("/usr/lib/python3/dist-packages/skimage/data/astronaut.png");
  if (photo.empty()) GTEST_SKIP() << "astronaut photo (python3-skimage) not installed";
  cv::Mat gray;
  cv::cvtColor(photo, gray, cv::COLOR_BGR2GRAY);
  cv::resize(gray, gray, {}, 0.7, 0.7);
  EXPECT_EQ(haar.find_faces(gray).size(), 1u);
}

TEST_F(Installed, ModelFolderKeepsItsOcrSubFolder) {
  // Whatever model files the source tree has (CI fetches them), the same
  // relative paths are installed, sub-folders included.
  const fs::path source = fs::path(OVIRA_SOURCE_DIR) / "models";
  int checked = 0;
  for (const auto& entry : fs::recursive_directory_iterator(source)) {
    if (!entry.is_regular_file()) continue;
    const auto ext = entry.path().extension().string();
    if (ext != ".onnx" && ext != ".txt" && ext != ".dat") continue;
    const fs::path rel = fs::relative(entry.path(), source);
    EXPECT_TRUE(fs::is_regular_file(program_dir() / "models" / rel)) << rel;
    ++checked;
  }
  if (checked == 0) GTEST_SKIP() << "no model files in " << source << " (scripts/fetch-models.sh)";
}

}  // namespace
}  // namespace ovira
