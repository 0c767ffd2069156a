#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ovira::testing {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with its
// content when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& p) const { return path_ / p; }

 private:
  fs::path path_;
};

// Sets (or unsets) environment variables and restores them when destroyed.
class EnvGuard {
 public:
  EnvGuard() = default;
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

void write_text(const fs::path& path, const std::string& text);
std::string read_text(const fs::path& path);

// Result of a child process run to completion.
struct ProcessResult {
  int exit_status = -1;  // -1 when it did not exit normally (killed, timed out)
  int term_signal = 0;
  std::string out;
  std::string err;
};

// Runs a program with arguments and extra environment, waiting at most
// `timeout_seconds`; a child still running then is killed.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env = {},
                          double timeout_seconds = 60.0);

// A child process started in the background with its output sent to files.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, const fs::path& out_file,
               const fs::path& err_file);
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  int pid() const { return pid_; }
  void send_signal(int sig);
  // Waits for the end; nothing when it is still running after the time-out.
  std::optional<ProcessResult> wait(double timeout_seconds);

 private:
  int pid_ = -1;
  bool reaped_ = false;
};

// Polls `predicate` every 50 ms for up to `timeout_seconds`.
bool wait_until(const std::function<bool()>& predicate, double timeout_seconds);

// Splits a file's content into lines.
std::vector<std::string> read_lines(const fs::path& path);

}  // namespace ovira::testing
