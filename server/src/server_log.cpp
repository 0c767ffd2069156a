/*
 * Formats an entry as one escaped line and writes it to standard error under a process-wide lock.
 */
#include "server_log.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

#include "app/core/time_utils.h"

namespace ovira::server {

std::string log_safe(std::string_view text, std::size_t max_length) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  out.reserve(std::min(text.size(), max_length) + 16);
  for (char ch : text) {
    // Tested before each character, so an escape begun one short of the limit ends three
    // characters past it.
    if (out.size() >= max_length) {
      out += "...";
      break;
    }
    // A signed char could index HEX with a negative number; a newline (0x0A) comes out as \x0A.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

void log_line(std::string_view level, std::string_view message) {
  static std::mutex mutex;
  std::string line = ovira::core::iso_utc_now() + " " + std::string(level) + " " +
                     log_safe(message, MAX_LOG_MESSAGE) + "\n";
  std::lock_guard<std::mutex> lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace ovira::server
