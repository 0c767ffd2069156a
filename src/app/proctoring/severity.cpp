/*
 * Ranks an accepted event as MINOR, REPEATED or CRITICAL, then reduces action and level to one
 * label. No state is kept: the event count comes in as an argument, and the label function takes
 * the level as its input.
 */
#include "app/proctoring/severity.h"

#include <algorithm>

#include "app/core/lists.h"
#include "app/events/vocabulary.h"

namespace ovira::proctoring {

namespace {
bool is_device_action(std::string_view action) {
  return action == events::ACTION_ESCALATE || action == events::ACTION_PAUSE_EXAM ||
         action == events::ACTION_REQUIRE_RECONNECT;
}
}  // namespace

std::string classify_proctoring_level(std::string_view event_type, std::string_view action,
                                      long long event_count, long long repeated_threshold) {
  // Clamped so a first event cannot reach REPEATED by count: a threshold of 0 or 1 acts as 2.
  const long long n = std::max(2LL, repeated_threshold);
  if (action == events::ACTION_LOCKOUT || action == events::ACTION_TERMINATE) {
    return std::string(LEVEL_CRITICAL);
  }
  const bool minor_type = core::contains(MINOR_EVENT_TYPES, event_type);
  if (minor_type || action == events::ACTION_LOG_ONLY || action == events::ACTION_WARN) {
    if (core::contains(REPEATED_CANDIDATE_EVENTS, event_type) && event_count >= n)
      return std::string(LEVEL_REPEATED);
    if (minor_type && event_count >= n) return std::string(LEVEL_REPEATED);
    // Only minor types get here, as log-only and warn are not device actions. With threshold 5, a
    // paused FULLSCREEN_EXIT is MINOR at count 1 and REPEATED at 2.
    if (is_device_action(action)) {
      return std::string(event_count >= 2 ? LEVEL_REPEATED : LEVEL_MINOR);
    }
    return std::string(LEVEL_MINOR);
  }
  if (is_device_action(action)) return std::string(LEVEL_REPEATED);
  return std::string(LEVEL_MINOR);
}

std::string action_taken_label(std::string_view action, std::string_view level) {
  if (action == events::ACTION_LOCKOUT || action == events::ACTION_TERMINATE) return "LOCKOUT";
  if (action == events::ACTION_PAUSE_EXAM) return "PAUSE";
  if (action == events::ACTION_REQUIRE_RECONNECT) return "REQUIRE_RECONNECT";
  // Checked before log-only, so a repeated log-only event is labelled WARNING_REPEATED, not
  // LOGGED.
  if (level == LEVEL_REPEATED) return "WARNING_REPEATED";
  if (action == events::ACTION_LOG_ONLY) return "LOGGED";
  return "WARNING";
}

}  // namespace ovira::proctoring
