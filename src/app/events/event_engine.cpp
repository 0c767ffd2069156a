/*
 * Folds repeated observations into incidents and decides which of them become events. ingest finds
 * the state for each source and kind, and step runs that state through the rule's threshold, the
 * wait, the upgrade to a prolonged look, the escalation and the cooldown, in that order. Once the
 * observations are handled, ingest sweeps the stored states and closes the stale ones.
 * emit_immediate bypasses all of this and touches no engine state.
 */
#include "app/events/event_engine.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "app/core/lists.h"
#include "app/core/time_utils.h"
#include "app/events/vocabulary.h"
#include "app/proctoring/catalog.h"
#include "app/proctoring/policy_engine.h"

namespace ovira::events {

namespace {

constexpr std::array<std::string_view, 5> LOOKING_KINDS = {
    "LOOKING_UP", "LOOKING_AWAY", "LOOKING_DOWN", "LOOKING_LEFT", "LOOKING_RIGHT"};
constexpr std::array<std::string_view, 4> AUDIO_KINDS = {
    "UNUSUAL_AUDIO", "VOICE_ACTIVITY", "SUSTAINED_SPEECH", "POSSIBLE_CONVERSATION"};
constexpr std::array<std::string_view, 4> ABSENCE_KINDS = {"FACE_ABSENT", "PRIMARY_CAMERA_BLOCKED",
                                                           "PRIMARY_CAMERA_COVERED",
                                                           "PRIMARY_CAMERA_BLACK_FRAME"};
constexpr std::string_view PROLONGED = "PROLONGED_LOOKING_AWAY";

// Without a policy engine every kind qualifies on the default threshold,
// with no wait and no cooldown of its own.
const proctoring::RestrictionRule& policy_less_rule() {
  // Built once, on first use. With its zero cooldown, the debounce time alone spaces out events,
  // and audio kinds get no spacing at all.
  static const proctoring::RestrictionRule rule = [] {
    proctoring::RestrictionRule r;
    r.cooldown_seconds = 0.0;
    r.apply_invariants();
    return r;
  }();
  return rule;
}

}  // namespace

EventEngine::EventEngine(double debounce_seconds, double prolonged_looking_away_seconds,
                         std::shared_ptr<proctoring::PolicyEngine> policy_engine)
    : policy(std::move(policy_engine)),
      debounce_seconds_(debounce_seconds),
      prolonged_looking_away_seconds_(prolonged_looking_away_seconds) {}

std::vector<ProctorEvent> EventEngine::ingest(const std::vector<Observation>& observations,
                                              std::string_view session_id,
                                              std::optional<double> now_opt) {
  const double now = now_opt ? *now_opt : core::monotonic_seconds();
  // Numbers this call so that the sweep below can tell which keys were observed in it, without
  // clearing a flag on each state first.
  const std::uint64_t call = ++call_;
  std::vector<ProctorEvent> out;
  std::string key;
  for (const auto& observation : observations) {
    const std::string kind = proctoring::canonicalize(observation.kind);
    key.assign(observation.source);
    // The separator keeps pairs apart that would otherwise join to the same text, such as "ab" +
    // "c" and "a" + "bc".
    key.push_back('\x1f');
    key.append(kind);
    KeyState& state = keys_[key];
    // Set before step applies the threshold, so even an observation too weak to count spares its
    // incident from this call's sweep.
    state.active_call = call;
    if (auto event = step(observation, kind, state, session_id, now))
      out.push_back(std::move(*event));
  }
  for (auto& [name, state] : keys_) {
    if (state.open && state.active_call != call &&
        now - state.last_seen > INCIDENT_HOLD_OPEN_SECONDS) {
      // last_emit and last_type are left alone on purpose of the cooldown: it carries over to the
      // next incident of the same key, so a quick reopening does not emit early.
      state.open = false;
      state.open_time = 0.0;
      state.incident_id.clear();
      state.peak = 0.0;
      state.last_seen = 0.0;
      state.escalated = false;
    }
  }
  return out;
}

std::optional<ProctorEvent> EventEngine::step(const Observation& observation,
                                              const std::string& kind, KeyState& state,
                                              std::string_view session_id, double now) {
  proctoring::RestrictionRule scratch;
  const proctoring::RestrictionRule& rule =
      policy ? policy->rule_ref(kind, scratch) : policy_less_rule();
  // Returns before the state is touched: a weak observation neither opens an incident nor
  // refreshes last_seen.
  if (!rule.enabled || observation.confidence < rule.confidence_threshold) return std::nullopt;

  if (!state.open) {
    state.open = true;
    state.open_time = now;
    state.incident_id = new_uuid();
    state.peak = observation.confidence;
    state.escalated = false;
  } else {
    state.peak = std::max(state.peak, observation.confidence);
  }
  state.last_seen = now;

  // Measured from the opening, so the first observation has duration 0 and can pass only a rule
  // with no wait.
  const double duration = now - state.open_time;
  if (duration < rule.effective_wait_seconds()) return std::nullopt;

  std::string event_type = kind;
  if (core::contains(LOOKING_KINDS, kind)) {
    double prolonged = 0.0;
    if (policy) prolonged = policy->rule_ref(PROLONGED, scratch).duration_threshold_seconds;
    // Zero counts as "not set" and falls back to the constructor's value, 8 seconds by default.
    if (prolonged == 0.0) prolonged = prolonged_looking_away_seconds_;
    if (duration >= prolonged) event_type = std::string(PROLONGED);
  }

  bool escalation_due = false;
  // Only reached once the rule's wait is over. The escalated flag limits this to once per
  // incident, and an empty logout time from the policy means no escalation.
  if (core::contains(ABSENCE_KINDS, kind) && !state.escalated) {
    const std::optional<double> logout_time =
        policy ? policy->absence_lockout_seconds_for(kind)
               : std::optional<double>(proctoring::black_screen_lockout_seconds(kind));
    escalation_due = logout_time && duration >= *logout_time;
  }

  // Audio kinds skip the debounce floor: with a debounce of 1.5 and a rule cooldown of 0.5,
  // UNUSUAL_AUDIO waits 0.5 seconds but FACE_ABSENT waits 1.5.
  const double cooldown = core::contains(AUDIO_KINDS, kind)
                              ? rule.cooldown_seconds
                              : std::max(debounce_seconds_, rule.cooldown_seconds);
  bool in_cooldown = state.last_emit && now - *state.last_emit < cooldown;
  // The change to a prolonged look goes out at once, even just after a plain looking event. Later
  // prolonged events find last_type already set and obey the cooldown.
  if (event_type == PROLONGED && state.last_type != PROLONGED) in_cooldown = false;
  if (in_cooldown && !escalation_due) return std::nullopt;
  if (escalation_due) state.escalated = true;

  // Looked up by the final type, so an upgraded look takes the severity of PROLONGED_LOOKING_AWAY,
  // not that of its original kind.
  std::string severity = policy ? policy->rule_ref(event_type, scratch).severity
                                : proctoring::default_severity_for(event_type);

  state.last_emit = now;
  state.last_type = event_type;

  ProctorEvent event;
  event.event_type = std::move(event_type);
  event.source = observation.source;
  // Reports the incident's highest qualifying confidence, not the current one: after 0.6, 0.9 and
  // 0.7 the event carries 0.9.
  event.confidence = state.peak;
  event.severity = std::move(severity);
  // Fractions of a millisecond are dropped: 1.2345 seconds gives 1234.
  event.duration_ms = static_cast<std::int64_t>(std::trunc(duration * 1000.0));
  // Anything but an object is replaced by an empty one, because the next line writes by key; a
  // peak_confidence sent by the observer is overwritten.
  event.metadata = observation.metadata.is_object() ? observation.metadata : Json::object();
  event.metadata["peak_confidence"] = state.peak;
  event.session_id = std::string(session_id);
  event.incident_id = state.incident_id;
  return event;
}

ProctorEvent EventEngine::emit_immediate(std::string_view event_type, std::string_view source,
                                         double confidence, std::string_view session_id,
                                         Json metadata, std::int64_t duration_ms,
                                         std::string_view incident_id) {
  ProctorEvent event;
  event.event_type = std::string(event_type);
  event.source = std::string(source);
  event.confidence = confidence;
  // Being static, this has no policy to ask, so the severity is the default for the type even when
  // an engine's policy sets another.
  event.severity = proctoring::default_severity_for(event_type);
  event.duration_ms = duration_ms;
  event.metadata = metadata.is_object() ? std::move(metadata) : Json::object();
  event.session_id = std::string(session_id);
  event.incident_id = std::string(incident_id);
  return event;
}

bool EventEngine::is_high_severity(const ProctorEvent& event) {
  return is_high_severity_word(event.severity);
}

}  // namespace ovira::events
