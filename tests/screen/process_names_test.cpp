#include "app/screen/process_names.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "app/core/text.h"

namespace ovira::screen {
namespace {

namespace fs = std::filesystem;

class ProcessNames : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ovira-proc-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// A copy of sleep named like a sharing program whose name is longer than the
// kernel's 15-character comm: found by its full name.
TEST_F(ProcessNames, RealProcessByExecutableName) {
  const fs::path program = dir_ / "teamviewer_desktop";
  fs::copy_file("/bin/sleep", program);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl(program.c_str(), "x", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Wait until exec has replaced the forked image (the exe link changes).
  const std::string proc = "/proc/" + std::to_string(child);
  for (int i = 0; i < 500 && process_name(proc) != "teamviewer_desktop"; ++i) ::usleep(2000);
  EXPECT_EQ(process_name(proc), "teamviewer_desktop");
  const auto names = list_process_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "teamviewer_desktop"), names.end());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// Folders shaped like /proc entries whose exe link cannot be read.
TEST_F(ProcessNames, FallsBackToArgvThenComm) {
  struct Case {
    const char* pid;
    std::string cmdline;
    std::string comm;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"10", std::string("/opt/any desk/AnyDesk\0--x\0", 26), "AnyDesk\n", "AnyDesk"},
      {"11", "", "obs\n", "obs"},
      {"12", std::string("zoom\x1b[31m\0", 10), "zoom\n", "zoom[31m"},
      {"13", "", "", ""},
      {"14", std::string("\0", 1), "vnc\x07server\n", "vncserver"},
  };
  for (const auto& c : cases) {
    const fs::path p = dir_ / c.pid;
    fs::create_directories(p);
    core::write_file((p / "cmdline").string(), c.cmdline);
    core::write_file((p / "comm").string(), c.comm);
    EXPECT_EQ(process_name(p.string()), c.want) << c.pid;
  }
  fs::create_directories(dir_ / "self-not-a-pid");
  auto names = list_process_names(dir_.string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"AnyDesk", "obs", "vncserver", "zoom[31m"}));
  EXPECT_TRUE(list_process_names((dir_ / "missing").string()).empty());
}

}  // namespace
}  // namespace ovira::screen
