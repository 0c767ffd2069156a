#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace ovira::server {

// Slows down password guessing: after a few failed sign-ins for one user
// name, or many from one address, further attempts are refused for a short
// delay that doubles with every further failure up to a minute. The delays
// stay short so that someone guessing at a student's name cannot lock the
// student out for long; failures are forgotten after a quiet quarter hour.
// Thread-safe: the request workers of one process share it.
class LoginThrottle {
 public:
  struct Limits {
    int free_failures_per_name = 5;
    int free_failures_per_address = 50;
    double first_delay_seconds = 1.0;
    double max_delay_seconds = 60.0;
    double forget_after_seconds = 15 * 60.0;
    std::size_t max_entries = 50'000;
  };

  LoginThrottle() = default;
  explicit LoginThrottle(Limits limits) : limits_(limits) {}

  // Seconds the caller must still wait before a sign-in for this name from
  // this address is looked at; 0 when it may go ahead.
  double wait_seconds(const std::string& name, const std::string& address, double now);
  void record_failure(const std::string& name, const std::string& address, double now);
  // A correct password: the name starts afresh (the address does not, so a
  // guesser cannot reset it with an account of their own).
  void record_success(const std::string& name);

 private:
  struct Entry {
    int failures = 0;
    double last_failure = 0.0;
    double blocked_until = 0.0;
  };
  using Map = std::unordered_map<std::string, Entry>;
  void fail(Map& map, const std::string& key, int free_failures, double now);
  double remaining(Map& map, const std::string& key, double now) const;
  void prune(Map& map, double now);

  Limits limits_;
  std::mutex mutex_;
  Map names_, addresses_;
};

}  // namespace ovira::server
