#include <gtest/gtest.h>
#include <unistd.h>

#include <QGuiApplication>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

// The screen readers ask the GUI application for its screens. Qt's offscreen
// platform, given a configuration file with two screens, plays a computer
// with a second monitor plugged in.
int main(int argc, char** argv) {
  const auto config = std::filesystem::temp_directory_path() /
                      ("ovira-two-screens-" + std::to_string(::getpid()) + ".json");
  ovira::testing::write_text(config, R"({"screens": [
    {"name": "OviraLeft", "x": 0, "y": 0, "width": 1280, "height": 800,
     "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},
    {"name": "OviraRight", "x": 1280, "y": 0, "width": 1920, "height": 1080,
     "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
  const std::string platform = "offscreen:configfile=" + config.string();
  std::vector<char*> qt_args(argv, argv + argc);
  qt_args.insert(qt_args.begin() + 1,
                 {const_cast<char*>("-platform"), const_cast<char*>(platform.c_str())});
  int qt_argc = static_cast<int>(qt_args.size());
  QGuiApplication app(qt_argc, qt_args.data());
  std::filesystem::remove(config);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
