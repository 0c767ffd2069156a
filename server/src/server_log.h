#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace ovira::server {

// Longest message a log line keeps; the rest is cut and marked "...".
constexpr std::size_t MAX_LOG_MESSAGE = 2000;

// `text` with control characters written as \xNN (so that request data can
// never start a forged line) and cut to `max_length` characters.
std::string log_safe(std::string_view text, std::size_t max_length);

// One line on standard error: "<UTC time> <LEVEL> <message>", the message
// passed through log_safe. The serving process's standard output carries
// only its JSON status lines.
void log_line(std::string_view level, std::string_view message);

template <typename... Args>
void log_info(fmt::format_string<Args...> f, Args&&... args) {
  log_line("INFO", fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void log_warning(fmt::format_string<Args...> f, Args&&... args) {
  log_line("WARNING", fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void log_error(fmt::format_string<Args...> f, Args&&... args) {
  log_line("ERROR", fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace ovira::server
