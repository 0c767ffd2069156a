#pragma once

// Shared pieces of the window tests: the reference examination server on a
// free loopback port with the demo student, a private home and store, and
// screenshots at the size of a common school laptop.

#include <gtest/gtest.h>

#include <QString>
#include <QWidget>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace ovira::ui::testing {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

inline constexpr const char* DEMO_USER = "demo";
inline constexpr const char* DEMO_PASSWORD = "window-pass-2026";
inline constexpr int SHOT_WIDTH = 1366;
inline constexpr int SHOT_HEIGHT = 768;

// Saves `widget` (resized to 1366 x 768 when `resize`) as
// <build>/screenshots/<name>.png and returns the path.
fs::path save_screenshot(QWidget& widget, const std::string& name, bool resize = true);

// Polls the Qt event loop until `predicate` holds, for up to `seconds`.
bool wait_for(const std::function<bool()>& predicate, double seconds = 30.0);

// The examination server with demo data, and the environment a window needs:
// its address, a private home (papers land in its Downloads) and store.
class ExamServerFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the server on `port` ("0": a free one) and reads its address.
  void start_server(const std::string& port);
  // Stops the server (SIGTERM) and waits for it.
  void stop_server();
  // Stops the server and starts it again on the same address and database.
  void restart_server();
  // Runs an administrator command of the server against its database.
  Json admin(const std::vector<std::string>& args);
  // Rows of the server database, as JSON objects (read with sqlite3).
  std::vector<Json> server_rows(const std::string& sql);
  // Writes a small valid PDF and releases it for the exam.
  void release_paper(long long exam_id, const std::string& kind);

  // Extra server options (set before SetUp runs, e.g. "--storage").
  std::vector<std::string> server_args_;
  ovira::testing::TempDir dir_;
  ovira::testing::EnvGuard env_;
  std::unique_ptr<ovira::testing::ChildProcess> server_;
  std::string url_;
  std::string db_;
  int starts_ = 0;
};

}  // namespace ovira::ui::testing
