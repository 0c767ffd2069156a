#include "app/logging/log.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <typeinfo>

#include "app/config/settings.h"
#include "app/core/text.h"
#include "app/core/time_utils.h"

namespace ovira::logging {

namespace {

struct State {
  std::mutex mutex;  // guards configuration, the file and the console writes
  bool configured = false;
  int fd = -1;
  std::string file_path;
  std::atomic<int> root_level{static_cast<int>(Level::INFO)};
  std::map<std::string, std::shared_ptr<Logger>, std::less<>> loggers;
};

State& state() {
  static State* s = new State();  // never destroyed: loggers run until exit
  return *s;
}

std::string console_time() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d},{:03d}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = (status == 0 && out) ? out : name;
  std::free(out);
  return result;
}

std::string describe_exception(const std::exception& e) {
  return demangle(typeid(e).name()) + ": " + e.what();
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::DEBUG:
      return "DEBUG";
    case Level::INFO:
      return "INFO";
    case Level::WARNING:
      return "WARNING";
    case Level::ERROR:
      return "ERROR";
    case Level::CRITICAL:
      return "CRITICAL";
  }
  return "INFO";
}

Level parse_level(std::string_view word) {
  const std::string w = core::to_upper(core::trim(word));
  if (w == "DEBUG") return Level::DEBUG;
  if (w == "INFO") return Level::INFO;
  if (w == "WARNING" || w == "WARN") return Level::WARNING;
  if (w == "ERROR") return Level::ERROR;
  if (w == "CRITICAL" || w == "FATAL") return Level::CRITICAL;
  return Level::INFO;
}

void configure_logging() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.configured) return;
  const auto settings = config::get_settings();
  std::filesystem::create_directories(settings->log_dir);
  s.root_level.store(static_cast<int>(parse_level(settings->log_level)));
  if (s.fd >= 0) ::close(s.fd);
  s.file_path = (settings->log_dir / "ovira.log").string();
  s.fd = ::open(s.file_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  s.configured = true;
}

void configure_fallback_logging(const std::filesystem::path& log_dir) noexcept {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.configured) return;
  std::error_code ec;
  std::filesystem::create_directories(log_dir, ec);
  s.root_level.store(static_cast<int>(Level::INFO));
  if (s.fd >= 0) ::close(s.fd);
  s.file_path = (log_dir / "ovira.log").string();
  s.fd = ::open(s.file_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (s.fd < 0) s.file_path.clear();
  s.configured = true;
}

void reset_logging_for_tests() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  s.file_path.clear();
  s.configured = false;
}

std::string current_log_file() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.file_path;
}

std::shared_ptr<Logger> get_logger(std::string_view short_name) {
  configure_logging();
  State& s = state();
  std::lock_guard lock(s.mutex);
  const std::string full = "ovira." + std::string(short_name);
  auto it = s.loggers.find(full);
  if (it != s.loggers.end()) return it->second;
  auto logger = std::make_shared<Logger>(full);
  s.loggers.emplace(full, logger);
  return logger;
}

bool Logger::enabled_for(Level level) const {
  return static_cast<int>(level) >= state().root_level.load(std::memory_order_relaxed);
}

void Logger::exception(std::string_view message, const std::exception& e, Level level) {
  log(level, message, describe_exception(e));
}

void Logger::exception(std::string_view message, std::exception_ptr e, Level level) {
  std::string exc = "unknown exception";
  if (e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      exc = describe_exception(ex);
    } catch (...) {
      // Not derived from std::exception: the generic description stands.
    }
  }
  log(level, message, exc);
}

void Logger::log(Level level, std::string_view message, std::optional<std::string> exc) {
  if (!enabled_for(level)) return;
  const std::string masked = mask_secrets(bounded_log_text(message));
  nlohmann::ordered_json record;
  record["ts"] = core::iso_utc_now();
  record["level"] = level_name(level);
  record["logger"] = name_;
  record["message"] = masked;
  if (exc) exc = mask_secrets(bounded_log_text(*exc));
  if (exc) record["exc"] = *exc;
  const std::string json_line =
      record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  std::string console =
      fmt::format("{} {} [{}] {}\n", console_time(), level_name(level), name_, masked);
  if (exc) console += *exc + "\n";

  State& s = state();
  std::lock_guard lock(s.mutex);
  write_all(STDOUT_FILENO, console);
  if (s.fd >= 0) write_all(s.fd, json_line);
}

}  // namespace ovira::logging
