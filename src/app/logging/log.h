#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ovira::logging {

enum class Level : int { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

std::string_view level_name(Level level);
// "DEBUG", "info", ... to a level; INFO for an unknown word.
Level parse_level(std::string_view word);

// One named logger of the "ovira" tree. Records at or above the root level
// go to standard output as a readable line and to logs/ovira.log as one JSON
// object per line, both after secret masking. Thread-safe.
class Logger {
 public:
  explicit Logger(std::string full_name) : name_(std::move(full_name)) {}

  const std::string& name() const { return name_; }
  bool enabled_for(Level level) const;

  template <typename... Args>
  void debug(fmt::format_string<Args...> f, Args&&... args) {
    format_and_log(Level::DEBUG, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void info(fmt::format_string<Args...> f, Args&&... args) {
    format_and_log(Level::INFO, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void warning(fmt::format_string<Args...> f, Args&&... args) {
    format_and_log(Level::WARNING, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void error(fmt::format_string<Args...> f, Args&&... args) {
    format_and_log(Level::ERROR, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void critical(fmt::format_string<Args...> f, Args&&... args) {
    format_and_log(Level::CRITICAL, f, std::forward<Args>(args)...);
  }

  // An error record carrying the exception's type and text in "exc".
  void exception(std::string_view message, const std::exception& e, Level level = Level::ERROR);
  void exception(std::string_view message, std::exception_ptr e, Level level = Level::ERROR);

  // Writes a finished message (masked on the way out).
  void log(Level level, std::string_view message, std::optional<std::string> exc = std::nullopt);

 private:
  template <typename... Args>
  void format_and_log(Level level, fmt::format_string<Args...> f, Args&&... args) {
    if (!enabled_for(level)) return;
    log(level, fmt::format(f, std::forward<Args>(args)...));
  }

  std::string name_;
};

// Sets logging up once per process (log folder from LOG_DIR, root level from
// LOG_LEVEL); later calls do nothing.
void configure_logging();

// Sets logging up in `log_dir` at info level without reading the settings:
// for reporting a start-up failure when the settings themselves cannot be
// read. Does nothing when logging is already set up; never throws (a folder
// that cannot be written leaves the console alone).
void configure_fallback_logging(const std::filesystem::path& log_dir) noexcept;

// The logger "ovira.<short_name>"; configures logging on first use.
std::shared_ptr<Logger> get_logger(std::string_view short_name);

// Longest message (and exception text) a record carries; the rest is cut
// before masking, so a hostile peer's text cannot make a record huge.
inline constexpr std::size_t MAX_LOG_MESSAGE_BYTES = 16384;

// Masks every secret a log text can carry, in one pass of linear cost:
// - words that announce a secret ("password", "passwd", "secret", "token",
//   "credential", "api key", "private key" in any case, anywhere) become
//   "***", and with "=" or ":" and a value after them, word and value together
//   become "***" ("token=abc" -> "***"; JSON `"token": "abc"` -> `"***": "***"`);
// - a name that holds one (such as `secret_key` or `client_token`) masks its
//   value too;
// - settings and headers that hold a secret without saying so (the store
//   key, the database addresses, Authorization, Cookie, the `sig` of signed
//   links), in any spelling of case, "_" or "-", keep their name and lose
//   their value ("LOCAL_STORE_KEY=***", "Authorization: Bearer ***");
// - a bare "Bearer abc" loses the credential, and "scheme://user:pass@host"
//   loses the password.
// A value runs to the next blank, comma, semicolon or quote; a quoted value
// to its closing quote.
std::string mask_secrets(std::string_view message);

// The text cut to at most `max_bytes` (never inside a UTF-8 sequence), with a
// note of how much was cut.
std::string bounded_log_text(std::string_view text, std::size_t max_bytes = MAX_LOG_MESSAGE_BYTES);

// Tests only: drop the configuration so the next call reads the settings
// again (a new LOG_DIR or LOG_LEVEL), closing the current file.
void reset_logging_for_tests();

// The log file currently written, empty before configuration.
std::string current_log_file();

}  // namespace ovira::logging
