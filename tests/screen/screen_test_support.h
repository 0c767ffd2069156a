#pragma once

// A real running process with a chosen program name: a copy of /bin/sleep
// under that name, killed when the object goes.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app/screen/process_names.h"
#include "app/screen/share_programs.h"

namespace ovira::screen::testing {

class NamedProcess {
 public:
  NamedProcess(const std::filesystem::path& dir, const std::string& name) {
    program_ = dir / name;
    std::filesystem::copy_file("/bin/sleep", program_,
                               std::filesystem::copy_options::overwrite_existing);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(program_.c_str(), name.c_str(), "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Until exec has replaced the forked image, /proc shows the test's name
    // (up to 10 s on a loaded machine).
    const std::string proc = "/proc/" + std::to_string(pid_);
    for (int i = 0; i < 5000 && process_name(proc) != name; ++i) ::usleep(2000);
  }
  ~NamedProcess() { end(); }
  NamedProcess(const NamedProcess&) = delete;
  NamedProcess& operator=(const NamedProcess&) = delete;

  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  std::filesystem::path program_;
  pid_t pid_ = -1;
};

}  // namespace ovira::screen::testing

namespace ovira::screen::testing {

// The names of the running processes, read by the real reader, except
// sharing-program names of processes other than `own`: other tests on the
// machine may run such programs at the same moment, and the first match
// must be ours.
inline std::vector<std::string> running_names_except_other_sharing(pid_t own) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string name = process_name(it->path().string());
    if (name.empty()) continue;
    if (share_family_for_process(name) && pid != std::to_string(own)) continue;
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace ovira::screen::testing
