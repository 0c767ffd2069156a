#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/events/records.h"

namespace ovira::proctoring {
class PolicyEngine;
}

namespace ovira::events {

// An incident survives gaps in its observations up to this long.
inline constexpr double INCIDENT_HOLD_OPEN_SECONDS = 2.5;

// Turns the stream of per-frame observations into duration-based events: one
// incident per (source, canonical kind), a first event once the incident has
// lasted the rule's wait, then at most one per cooldown while it lasts. A
// hidden-face or black-camera incident is let through once at its logout
// time whatever the cooldown. Not thread-safe.
class EventEngine {
 public:
  explicit EventEngine(double debounce_seconds = 1.5, double prolonged_looking_away_seconds = 8.0,
                       std::shared_ptr<proctoring::PolicyEngine> policy = nullptr);

  // May be replaced at any time; open incidents keep their open times.
  std::shared_ptr<proctoring::PolicyEngine> policy;

  // The events due now, in the order of the observations that caused them.
  // Also closes incidents not seen in this call for more than the hold-open
  // time. `now` is monotonic seconds (the clock when absent).
  std::vector<ProctorEvent> ingest(const std::vector<Observation>& observations,
                                   std::string_view session_id,
                                   std::optional<double> now = std::nullopt);

  // An event made directly by a trusted source: no alias resolution, no
  // incident, no confidence check, no cooldown.
  static ProctorEvent emit_immediate(std::string_view event_type, std::string_view source,
                                     double confidence = 1.0, std::string_view session_id = {},
                                     Json metadata = Json::object(), std::int64_t duration_ms = 0,
                                     std::string_view incident_id = {});

  static bool is_high_severity(const ProctorEvent& event);

  double debounce_seconds() const { return debounce_seconds_; }
  double prolonged_looking_away_seconds() const { return prolonged_looking_away_seconds_; }

 private:
  struct KeyState {
    bool open = false;
    double open_time = 0.0;
    std::string incident_id;
    double peak = 0.0;
    double last_seen = 0.0;
    bool escalated = false;
    std::optional<double> last_emit;
    std::string last_type;
    std::uint64_t active_call = 0;
  };

  std::optional<ProctorEvent> step(const Observation& observation, const std::string& kind,
                                   KeyState& state, std::string_view session_id, double now);

  double debounce_seconds_;
  double prolonged_looking_away_seconds_;
  std::unordered_map<std::string, KeyState> keys_;
  std::uint64_t call_ = 0;
};

}  // namespace ovira::events
