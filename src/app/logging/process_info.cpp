#include "app/logging/process_info.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#if defined(__linux__)
#include <cxxabi.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#endif

namespace ovira::logging {

#if defined(__linux__)

namespace {

constexpr int MAX_CAPTURE = 64;

// One capture at a time: the requesting thread fills in the target, signals
// it, and waits for `done`. The handler only calls backtrace(), which is
// warmed up before the first signal so it does not load anything inside it.
struct Capture {
  std::atomic<int> done{0};
  void* frames[MAX_CAPTURE];
  int depth = 0;
};

Capture g_capture;
std::mutex g_capture_mutex;
std::once_flag g_install_once;

int stack_signal() {
  return SIGRTMIN + 5;
}

void on_stack_signal(int) {
  const int saved_errno = errno;
  g_capture.depth = backtrace(g_capture.frames, MAX_CAPTURE);
  g_capture.done.store(1, std::memory_order_release);
  errno = saved_errno;
}

void install_handler() {
  std::call_once(g_install_once, [] {
    void* warm[2];
    backtrace(warm, 2);
    struct sigaction sa {};
    sa.sa_handler = on_stack_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(stack_signal(), &sa, nullptr);
  });
}

std::string demangle_symbol(const std::string& line) {
  // backtrace_symbols: "binary(mangled+0x1f) [0xaddr]"
  const auto open = line.find('(');
  const auto plus = line.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return line;
  const std::string mangled = line.substr(open + 1, plus - open - 1);
  int status = 0;
  char* out = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || !out) {
    std::free(out);
    return line;
  }
  std::string result = line.substr(0, open + 1) + out + line.substr(plus);
  std::free(out);
  return result;
}

std::string format_frames(void* const* frames, int depth, int skip, int max_frames) {
  std::string out;
  if (depth <= skip) return out;
  const int count = std::min(depth - skip, max_frames);
  char** symbols = backtrace_symbols(frames + skip, count);
  for (int i = 0; i < count; ++i) {
    out += fmt::format("  #{} {}\n", i, symbols ? demangle_symbol(symbols[i]) : "?");
  }
  std::free(symbols);
  return out;
}

std::string read_first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::vector<pid_t> thread_ids() {
  std::vector<pid_t> ids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    try {
      ids.push_back(static_cast<pid_t>(std::stol(it->path().filename().string())));
    } catch (const std::exception&) {
      // Not a thread entry.
    }
  }
  return ids;
}

std::string capture_thread(pid_t pid, pid_t tid, int max_frames) {
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  if (tid == self) {
    void* frames[MAX_CAPTURE];
    const int depth = backtrace(frames, MAX_CAPTURE);
    return format_frames(frames, depth, 2, max_frames);
  }
  std::lock_guard lock(g_capture_mutex);
  g_capture.done.store(0, std::memory_order_relaxed);
  g_capture.depth = 0;
  if (syscall(SYS_tgkill, pid, tid, stack_signal()) != 0) return {};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
  while (g_capture.done.load(std::memory_order_acquire) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      // A thread that blocks the signal never answers. Wait for a late
      // answer would race the next capture, so this one is given up for
      // good: its handler may still write, but only into frames no one
      // reads until the next capture resets the slot.
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Skip the handler and the signal trampoline.
  return format_frames(g_capture.frames, g_capture.depth, 2, max_frames);
}

}  // namespace

std::optional<long long> resident_memory_bytes() {
  std::ifstream statm("/proc/self/statm");
  long long size = 0, resident = 0;
  if (!(statm >> size >> resident)) return std::nullopt;
  return resident * sysconf(_SC_PAGESIZE);
}

int live_thread_count() {
  const auto ids = thread_ids();
  return ids.empty() ? 1 : static_cast<int>(ids.size());
}

std::string thread_stacks(int max_frames) {
  install_handler();
  const pid_t pid = getpid();
  const std::string main_comm = read_first_line("/proc/self/task/" + std::to_string(pid) + "/comm");
  std::vector<pid_t> ids = thread_ids();
  std::stable_partition(ids.begin(), ids.end(), [pid](pid_t t) { return t == pid; });
  std::string out;
  for (pid_t tid : ids) {
    std::string name;
    if (tid == pid) {
      name = "MainThread";
    } else {
      name = read_first_line("/proc/self/task/" + std::to_string(tid) + "/comm");
      // An unnamed thread inherits the process name; show its number instead.
      if (name.empty() || name == main_comm) name = std::to_string(tid);
    }
    if (!out.empty()) out += "\n";
    out += "--- thread " + name + " ---\n";
    out += capture_thread(pid, tid, max_frames);
  }
  return out;
}

#else  // no way to sample other threads here: memory unknown, blocks empty

std::optional<long long> resident_memory_bytes() {
  return std::nullopt;
}
int live_thread_count() {
  return 1;
}
std::string thread_stacks(int) {
  return "--- thread MainThread ---\n";
}

#endif

std::string resident_memory_mb_text() {
  const auto bytes = resident_memory_bytes();
  if (!bytes) return "?";
  return fmt::format("{:.1f}", static_cast<double>(*bytes) / 1'000'000.0);
}

}  // namespace ovira::logging
