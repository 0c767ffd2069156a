#include "server_log.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "app/core/time_utils.h"

namespace ovira::server {

void log_line(std::string_view level, std::string_view message) {
  static std::mutex mutex;
  std::string line =
      ovira::core::iso_utc_now() + " " + std::string(level) + " " + std::string(message) + "\n";
  std::lock_guard<std::mutex> lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace ovira::server
