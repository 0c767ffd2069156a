// `cmake --install` into a temporary prefix, then the installed layout as
// the installed program sees it: the Haar cascades it loads are beside it
// (a computer with only OpenCV's run-time libraries has no opencv-data), and
// the model folder with its OCR sub-folder is there to seed the data folder.
#include <gtest/gtest.h>

#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <set>
#include <sstream>

#include "app/ai/adapters/opencv_face.h"
#include "app/ai/cascades.h"
#include "app/config/paths.h"
#include "app/mobile/mobile_gateway.h"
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
  static fs::path program_dir() { return prefix_->path() / OVIRA_INSTALL_SUBDIR; }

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

TEST_F(Installed, ProgramFindsThePhonePage) {
  config::set_folder_overrides(
      config::FolderOverrides{true, program_dir(), program_dir(), prefix_->path() / "home"});
  const fs::path page = mobile::default_static_dir() / mobile::PAIR_PAGE_NAME;
  EXPECT_EQ(page, program_dir() / "app/mobile/static/pair.html");
  ASSERT_TRUE(fs::is_regular_file(page));
  const std::string html = testing::read_text(page);
  EXPECT_NE(html.find("{{TOKEN}}"), std::string::npos);
  EXPECT_NE(html.find("getUserMedia"), std::string::npos) << "the page that opens the camera";
}

// The model files packaging/models.txt lets an install carry: the first
// word of every line that is not a comment.
std::set<std::string> carried_models() {
  std::ifstream in(fs::path(OVIRA_SOURCE_DIR) / "packaging/models.txt");
  std::set<std::string> names;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string name;
    if (words >> name) names.insert(name);
  }
  return names;
}

TEST_F(Installed, CarriesOnlyTheModelsWhoseLicenceAllowsIt) {
  // Whatever model files the source tree has (CI fetches them): the listed
  // ones are installed at the same relative path, sub-folders included; any
  // other file in models/ stays out.
  const auto carried = carried_models();
  ASSERT_GE(carried.size(), 3u);
  EXPECT_TRUE(carried.count("ocr/ch_PP-OCRv4_rec_opencv.onnx"));
  const fs::path source = fs::path(OVIRA_SOURCE_DIR) / "models";
  int listed = 0;
  if (fs::is_directory(source)) {
    for (const auto& entry : fs::recursive_directory_iterator(source)) {
      if (!entry.is_regular_file()) continue;
      const std::string rel = fs::relative(entry.path(), source).generic_string();
      const bool installed = fs::is_regular_file(program_dir() / "models" / rel);
      if (carried.count(rel)) {
        EXPECT_TRUE(installed) << rel;
        ++listed;
      } else {
        EXPECT_FALSE(installed) << rel << " is not listed in packaging/models.txt";
      }
    }
  }
  if (listed == 0) GTEST_SKIP() << "no model files in " << source << " (scripts/fetch-models.sh)";
}

TEST_F(Installed, ProgramsAreLinkedFromBinAndTheDesktopFindsThem) {
  const fs::path bin = prefix_->path() / "bin";
  for (const char* name : {"ovira", "ovira-policy", "ovira-vision"}) {
    ASSERT_TRUE(fs::is_symlink(bin / name)) << name;
    // A relative link, so the install can move with its prefix.
    EXPECT_TRUE(fs::read_symlink(bin / name).is_relative()) << name;
    EXPECT_EQ(fs::canonical(bin / name), fs::canonical(program_dir() / name)) << name;
  }
  const fs::path fetch = bin / "ovira-fetch-models";
  ASSERT_TRUE(fs::is_regular_file(fetch));
  const auto help = testing::run_process(fetch.string(), {"--help"}, {}, 30.0);
  EXPECT_EQ(help.exit_status, 0) << help.err;
  EXPECT_NE(help.out.find("Quorvane Ovira/models"), std::string::npos) << help.out;
  EXPECT_TRUE(fs::is_regular_file(program_dir() / "scripts/fetch-models.sh"));

  const fs::path share = prefix_->path() / "share";
  const std::string desktop = testing::read_text(share / "applications/com.quorvane.Ovira.desktop");
  EXPECT_NE(desktop.find("\nExec=ovira\n"), std::string::npos) << desktop;
  EXPECT_NE(desktop.find("\nIcon=com.quorvane.Ovira\n"), std::string::npos) << desktop;
  EXPECT_TRUE(fs::is_regular_file(share / "icons/hicolor/scalable/apps/com.quorvane.Ovira.svg"));
  EXPECT_TRUE(fs::is_regular_file(share / "metainfo/com.quorvane.Ovira.metainfo.xml"));
}

TEST_F(Installed, ServerSettingsStayInsideATestPrefix) {
  // Only the prefix /usr puts the server's settings in /etc; a temporary
  // prefix keeps them, and the unit's paths, inside itself.
  const fs::path unit = prefix_->path() / "lib/systemd/system/ovira-exam-server.service";
  ASSERT_TRUE(fs::is_regular_file(unit));
  const std::string text = testing::read_text(unit);
  EXPECT_NE(text.find("User=ovira-exam-server"), std::string::npos);
  EXPECT_EQ(text.find("@OVIRA"), std::string::npos) << "unreplaced placeholder in the unit";
  EXPECT_TRUE(fs::is_regular_file(prefix_->path() / "etc/ovira-exam-server/ovira-exam-server.env"));
  EXPECT_TRUE(
      fs::is_regular_file(prefix_->path() / "share/ovira-exam-server/sql/schema.mysql.sql"));
}

}  // namespace
}  // namespace ovira
