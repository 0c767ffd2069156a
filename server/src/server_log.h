#pragma once

#include <fmt/format.h>

#include <string_view>

namespace ovira::server {

// One line on standard error: "<UTC time> <LEVEL> <message>". The serving
// process's standard output carries only its JSON status lines.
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
