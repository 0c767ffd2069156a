/*
 * Counts failed sign-ins in two maps, one keyed by lower-cased name and one by address, and turns
 * the counts into waiting times. A caller asks wait_seconds first, then reports the outcome
 * through record_failure or record_success; both maps are touched only under the one mutex. All
 * times come from the caller's clock, in seconds.
 */
#include "login_throttle.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace ovira::server {

namespace {
std::string name_key(const std::string& name) {
  std::string k = name;
  for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return k;
}
}  // namespace

double LoginThrottle::remaining(Map& map, const std::string& key, double now) const {
  auto it = map.find(key);
  if (it == map.end()) return 0.0;
  if (now - it->second.last_failure > limits_.forget_after_seconds) {
    map.erase(it);
    return 0.0;
  }
  return std::max(0.0, it->second.blocked_until - now);
}

double LoginThrottle::wait_seconds(const std::string& name, const std::string& address,
                                   double now) {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::max(remaining(names_, name_key(name), now), remaining(addresses_, address, now));
}

void LoginThrottle::prune(Map& map, double now) {
  if (map.size() < limits_.max_entries) return;
  for (auto it = map.begin(); it != map.end();) {
    if (now - it->second.last_failure > limits_.forget_after_seconds)
      it = map.erase(it);
    else
      ++it;
  }
  // Still full (a flood of distinct names): start afresh rather than grow.
  if (map.size() >= limits_.max_entries) map.clear();
}

void LoginThrottle::fail(Map& map, const std::string& key, int free_failures, double now) {
  // Pruning must come before the lookup: it may erase entries or clear the map, which would leave
  // the reference below dangling.
  prune(map, now);
  Entry& e = map[key];
  if (e.failures > 0 && now - e.last_failure > limits_.forget_after_seconds) e = Entry{};
  ++e.failures;
  e.last_failure = now;
  const int over = e.failures - free_failures;
  // With 5 free failures and a first delay of 1 s, the fifth failure gives over = 0 and blocks for
  // 1 s, the sixth for 2 s, and the eleventh reaches 64 s, cut to 60. The exponent stops at 30.
  if (over >= 0) {
    const double delay = std::min(limits_.max_delay_seconds,
                                  limits_.first_delay_seconds * std::pow(2.0, std::min(over, 30)));
    e.blocked_until = now + delay;
  }
}

void LoginThrottle::record_failure(const std::string& name, const std::string& address,
                                   double now) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail(names_, name_key(name), limits_.free_failures_per_name, now);
  fail(addresses_, address, limits_.free_failures_per_address, now);
}

void LoginThrottle::record_success(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  names_.erase(name_key(name));
}

}  // namespace ovira::server
