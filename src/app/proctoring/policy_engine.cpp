/*
 * Decides what happens for each detected event. An engine starts from a preset's rules and flags,
 * then takes the exam's settings and rule overrides. evaluate() finds the rule, drops events that
 * are disabled or too uncertain, adjusts the action step by step and returns a decision with a
 * pipeline of named text entries. keep_for_review_only() may then soften that decision, and
 * stamp_decision() writes it into the event; both find their values by the pipeline's key names.
 * evaluate() changes the strike and event counters, so each event should pass through it once and
 * in order.
 */
#include "app/proctoring/policy_engine.h"

#include <algorithm>
#include <cmath>

#include "app/config/settings.h"
#include "app/core/lists.h"
#include "app/proctoring/catalog.h"
#include "app/proctoring/severity.h"
#include "app/proctoring/warnings.h"

namespace ovira::proctoring {

namespace {

namespace ev = events;

enum class Kind { Boolean, Number };

// Both bounds are inclusive and apply to numbers; for a Boolean entry they are unused and stay 0.
struct SettingLimit {
  std::string_view key;
  Kind kind;
  double low;
  double high;
};

// The per-exam settings that an exam's policy may carry, in their order.
constexpr SettingLimit EXAM_SETTING_LIMITS[] = {
    {"multi_face_logout", Kind::Boolean, 0, 0},
    {"multi_face_lockout_confidence", Kind::Number, 0.5, 0.98},
    {"phone_logout", Kind::Boolean, 0, 0},
    {"phone_lockout_confidence", Kind::Number, 0.5, 0.98},
    {"face_hidden_logout", Kind::Boolean, 0, 0},
    {"face_hidden_lockout_seconds", Kind::Number, 10, 600},
    {"camera_black_logout", Kind::Boolean, 0, 0},
    {"camera_black_lockout_seconds", Kind::Number, 10, 600},
    {"absence_warning_interval_seconds", Kind::Number, 5, 300},
    {"keyboard_logout_after", Kind::Number, 1, 20},
    {"focus_logout_after", Kind::Number, 1, 20},
    {"focus_grace_seconds", Kind::Number, 0, 60},
    {"remote_desktop_allowed", Kind::Boolean, 0, 0},
};

// The rule for a type that neither the engine nor the catalog knows. It only logs, and it needs a
// confidence of 0.7, so an unknown detector reporting 0.69 is dropped as below_confidence.
const RestrictionRule& unregistered_rule() {
  static const RestrictionRule rule = [] {
    RestrictionRule r;
    r.enabled = true;
    r.action = std::string(ev::ACTION_LOG_ONLY);
    r.severity = std::string(ev::SEVERITY_LOW);
    r.evidence_policy = std::string(ev::EVIDENCE_METADATA);
    r.review_required = false;
    r.ambiguous_ai = true;
    r.confidence_threshold = 0.7;
    r.notes = "Unregistered detector \u2014 default LOG_ONLY.";
    // Runs after the fields are set, so the invariants are applied to the finished rule.
    r.apply_invariants();
    return r;
  }();
  return rule;
}

std::string metadata_text(const Json& metadata, std::string_view key) {
  if (!metadata.is_object()) return "";
  const auto it = metadata.find(std::string(key));
  if (it == metadata.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Only a real JSON true counts; the string "true" or the number 1 reads as false.
bool metadata_true(const Json& metadata, std::string_view key) {
  if (!metadata.is_object()) return false;
  const auto it = metadata.find(std::string(key));
  return it != metadata.end() && it->is_boolean() && it->get<bool>();
}

// The rule's own text still passes the forbidden-phrase filter: a text
// supplied through an override must not accuse either.
std::string neutral(std::string text) {
  // The whole text is replaced, not just the phrase that matched.
  if (contains_forbidden_phrase(text)) return std::string(GENERIC_WARNING);
  return text;
}

}  // namespace

// The two focus types share one counter, so one event of each makes two strikes. Names are
// compared exactly, so an alias belongs to no group here.
std::optional<std::string_view> strike_group(std::string_view event_type) {
  if (event_type == "DISALLOWED_KEYBOARD_INPUT") return STRIKE_KEYBOARD;
  if (event_type == "APPLICATION_FOCUS_LOST" || event_type == "SCREEN_FOCUS_LOST")
    return STRIKE_FOCUS;
  return std::nullopt;
}

// This and the functions below read application-wide values. The engine turns to them when the
// exam's own settings do not carry the value.
double face_hidden_warning_seconds() {
  return setting_or(&config::Settings::proctoring_face_hidden_warning_seconds,
                    FACE_HIDDEN_WARNING_SECONDS);
}
double face_hidden_lockout_seconds() {
  return setting_or(&config::Settings::proctoring_face_hidden_lockout_seconds,
                    FACE_HIDDEN_LOCKOUT_SECONDS);
}
double camera_black_warning_seconds() {
  return setting_or(&config::Settings::proctoring_camera_black_warning_seconds,
                    CAMERA_BLACK_WARNING_SECONDS);
}
double camera_black_lockout_seconds() {
  return setting_or(&config::Settings::proctoring_camera_black_lockout_seconds,
                    CAMERA_BLACK_LOCKOUT_SECONDS);
}
double critical_multi_face_confidence() {
  return setting_or(&config::Settings::proctoring_critical_multi_face_confidence,
                    MULTIPLE_FACES_LOCKOUT_CONFIDENCE);
}
double critical_phone_confidence() {
  return setting_or(&config::Settings::proctoring_critical_phone_confidence,
                    PHONE_LOCKOUT_CONFIDENCE);
}
long long repeated_violation_threshold() {
  return setting_or(&config::Settings::proctoring_repeated_violation_threshold, 3LL);
}

// Reads the application-wide value only; absence_lockout_seconds_for() is the one that respects
// the exam's settings. Types other than FACE_ABSENT get the camera value.
double black_screen_lockout_seconds(std::string_view event_type) {
  return canonicalize(event_type) == "FACE_ABSENT" ? face_hidden_lockout_seconds()
                                                   : camera_black_lockout_seconds();
}

// Copies only known keys with the right type and a value in range. A bad value is dropped rather
// than clamped: face_hidden_lockout_seconds of 5 is under the minimum of 10, so the exam behaves
// as if it had not been set.
Json sanitize_exam_settings(const Json& raw) {
  Json out = Json::object();
  if (!raw.is_object()) return out;
  for (const auto& limit : EXAM_SETTING_LIMITS) {
    const auto it = raw.find(std::string(limit.key));
    if (it == raw.end()) continue;
    if (limit.kind == Kind::Boolean) {
      if (it->is_boolean()) out[std::string(limit.key)] = it->get<bool>();
      continue;
    }
    if (!it->is_number()) continue;  // JSON booleans are not numbers here
    const double value = it->get<double>();
    // The finite check is needed because comparisons with NaN are false, so NaN would otherwise
    // pass both range tests.
    if (!std::isfinite(value) || value < limit.low || value > limit.high) continue;
    out[std::string(limit.key)] = value;
  }
  return out;
}

PolicyEngine::PolicyEngine() : PolicyEngine(events::DEFAULT_PRESET) {}

// Members are initialised in the order the class declares them, so preset must be declared before
// rules and flags, which are built from its normalised value.
PolicyEngine::PolicyEngine(std::string_view preset_name)
    : preset(normalize_preset(preset_name)),
      rules(rules_for_preset(preset)),
      flags(flags_for_preset(preset)),
      detector_thresholds(proctoring::detector_thresholds()) {}

// Reads two things from one JSON object: the exam settings under their reserved key, and rule
// overrides under the rest. Settings dropped by sanitize_exam_settings() are not reported in
// rejected_fields.
PolicyEngine PolicyEngine::from_preset(std::string_view preset_name, const Json& overrides,
                                       bool logout_on_violation,
                                       std::vector<std::string>* rejected_fields) {
  PolicyEngine engine(preset_name);
  engine.logout_on_violation = logout_on_violation;
  if (overrides.is_object()) {
    Json rule_overrides = overrides;
    const auto it = rule_overrides.find(std::string(EXAM_SETTINGS_KEY));
    if (it != rule_overrides.end()) {
      engine.exam_settings = sanitize_exam_settings(*it);
      // Removed so that the settings are not handed on as if they were a rule override; that is
      // why the function works on a copy of the overrides.
      rule_overrides.erase(it);
    }
    apply_rule_overrides(engine.rules, rule_overrides, rejected_fields);
  }
  return engine;
}

// Finds a rule without copying it. The order is the engine's own row, the row of the canonical
// type, the catalog, and last the default for unknown types. The result may refer to the engine's
// table, the shared catalog or the scratch, so the scratch must outlive it and the table must not
// change while it is in use.
const RestrictionRule& PolicyEngine::rule_ref(std::string_view event_type,
                                              RestrictionRule& scratch) const {
  if (const auto* rule = rules.find(event_type)) return *rule;
  if (is_alias(event_type)) {
    if (const auto* rule = rules.find(canonicalize(event_type))) return *rule;
  }
  if (const auto* rule = catalog_rule(event_type)) return *rule;
  // Only this case fills the scratch, because the shared default cannot carry the name of the
  // event being looked up.
  scratch = unregistered_rule();
  scratch.event_type = std::string(event_type);
  return scratch;
}

// Returns a copy because the reference may point at the local scratch.
RestrictionRule PolicyEngine::rule_for(std::string_view event_type) const {
  RestrictionRule scratch;
  return rule_ref(event_type, scratch);
}

// Takes effect at the next lookup, ahead of the catalog, because rule_ref() searches this table
// first.
void PolicyEngine::register_rule(RestrictionRule rule) {
  rules.set(std::move(rule));
}

// nullopt means the exam says nothing or holds another type, which lets callers tell an explicit
// false from a missing setting.
std::optional<bool> PolicyEngine::setting_bool(std::string_view key) const {
  const auto it = exam_settings.find(std::string(key));
  if (it == exam_settings.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<double> PolicyEngine::setting_number(std::string_view key) const {
  const auto it = exam_settings.find(std::string(key));
  if (it == exam_settings.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

bool PolicyEngine::remote_desktop_allowed() const {
  return setting_bool("remote_desktop_allowed").value_or(false);
}

// nullopt means that confidence alone never locks out. Otherwise the exam's threshold wins over
// the application-wide one.
std::optional<double> PolicyEngine::multi_face_lockout_confidence() const {
  if (!setting_bool("multi_face_logout").value_or(true)) return std::nullopt;
  if (auto v = setting_number("multi_face_lockout_confidence")) return v;
  return critical_multi_face_confidence();
}

std::optional<double> PolicyEngine::phone_lockout_confidence() const {
  if (!setting_bool("phone_logout").value_or(true)) return std::nullopt;
  if (auto v = setting_number("phone_lockout_confidence")) return v;
  return critical_phone_confidence();
}

// How many strikes it takes to log out; types without a strike group need just one.
long long PolicyEngine::logout_after(std::string_view event_type) const {
  const auto group = strike_group(event_type);
  if (!group) return 1;
  const auto key = *group == STRIKE_KEYBOARD ? "keyboard_logout_after" : "focus_logout_after";
  const double value = setting_number(key).value_or(static_cast<double>(DEFAULT_LOGOUT_AFTER));
  // A fraction is cut off, so 2.7 means 2 strikes. The lower bound of 1 keeps a smaller stored
  // value from giving a count of zero.
  return std::max(1LL, static_cast<long long>(std::trunc(value)));
}

double PolicyEngine::focus_grace_seconds() const {
  return std::max(0.0, setting_number("focus_grace_seconds").value_or(DEFAULT_FOCUS_GRACE_SECONDS));
}

// Looks ahead without counting. With a limit of 3 and 2 strikes so far, 2 + 1 >= 3 gives true. It
// considers the count alone, not whether the rule's action is a lockout.
bool PolicyEngine::next_strike_logs_out(std::string_view event_type) const {
  const auto group = strike_group(event_type);
  if (!group) return true;
  const auto it = strikes.find(*group);
  const long long current = it == strikes.end() ? 0 : it->second;
  return current + 1 >= logout_after(event_type);
}

// Seconds after which a lasting absence locks out, or nullopt when this type has no such limit or
// the exam switched it off. Face and camera each have their own switch and their own default for
// it.
std::optional<double> PolicyEngine::absence_lockout_seconds_for(std::string_view event_type) const {
  if (canonicalize(event_type) == "FACE_ABSENT") {
    if (!setting_bool("face_hidden_logout").value_or(DEFAULT_FACE_HIDDEN_LOGOUT))
      return std::nullopt;
    return setting_number("face_hidden_lockout_seconds").value_or(face_hidden_lockout_seconds());
  }
  // Checks the given name and its canonical type, so an alias is recognised even if the list holds
  // only the canonical name.
  if (core::contains(BLACK_SCREEN_EVENTS, event_type) ||
      core::contains(BLACK_SCREEN_EVENTS, canonicalize(event_type))) {
    if (!setting_bool("camera_black_logout").value_or(true)) return std::nullopt;
    return setting_number("camera_black_lockout_seconds").value_or(camera_black_lockout_seconds());
  }
  return std::nullopt;
}

// The rule's cooldown comes first, even ahead of the exam's interval, and 0 there means not set.
// Next comes the exam's interval, then the application-wide value for the face or the camera;
// without a type the camera value is used.
double PolicyEngine::absence_warning_interval(std::optional<std::string_view> event_type) const {
  if (event_type) {
    RestrictionRule scratch;
    const double cooldown = rule_ref(*event_type, scratch).cooldown_seconds;
    if (cooldown != 0.0) return cooldown;
  }
  if (auto v = setting_number("absence_warning_interval_seconds")) return *v;
  if (event_type && canonicalize(*event_type) == "FACE_ABSENT")
    return face_hidden_warning_seconds();
  return camera_black_warning_seconds();
}

// Judges the rule's configured action only. Lockouts that evaluate() adds for high confidence or
// long absence, and strikes that turn a lockout into a warning, are not considered.
bool PolicyEngine::forces_lockout(std::string_view event_type) const {
  RestrictionRule scratch;
  const auto& rule = rule_ref(event_type, scratch);
  return rule.enabled && rule.action == ev::ACTION_LOCKOUT &&
         (core::contains(ALWAYS_LOCKOUT_EVENTS, event_type) || logout_on_violation);
}

std::map<std::string, double, std::less<>> PolicyEngine::risk_weights() const {
  std::map<std::string, double, std::less<>> out;
  for (const auto& rule : rules) out[rule.event_type] = rule.risk_contribution;
  return out;
}

std::map<std::string, double, std::less<>> PolicyEngine::max_contributions() const {
  std::map<std::string, double, std::less<>> out;
  for (const auto& rule : rules) {
    // A missing cap and a cap of 0 both mean that the size of the rule's own risk is the cap, so a
    // risk of -2.0 without a cap gives 2.0. evaluate() derives its cap the same way.
    const double cap = rule.max_contribution.value_or(0.0);
    out[rule.event_type] = cap != 0.0 ? cap : std::fabs(rule.risk_contribution);
  }
  return out;
}

// The steps build on each other: rule action, downgrades, confidence and absence lockouts,
// strikes, then level, message and pipeline from the final action. Rejected events return before
// the counters, so they add neither a count nor a strike.
PolicyDecision PolicyEngine::evaluate(const events::ProctorEvent& event) {
  const std::string& type = event.event_type;
  RestrictionRule scratch;
  const RestrictionRule& rule = rule_ref(type, scratch);

  PolicyDecision decision;
  decision.event_type = type;
  if (!rule.enabled) {
    decision.reason = "disabled";
    return decision;
  }
  // A confidence equal to the threshold is accepted.
  if (event.confidence < rule.confidence_threshold) {
    decision.reason = "below_confidence";
    return decision;
  }

  const bool practice = preset == ev::PRESET_PRACTICE;
  std::string action = rule.action;
  // Termination survives only outside practice, with the preset's flag on and a rule that is not
  // marked ambiguous; otherwise it becomes a warning.
  if (action == ev::ACTION_TERMINATE &&
      (practice || !flags.automatic_termination || rule.ambiguous_ai)) {
    action = std::string(ev::ACTION_WARN);
  }
  // Must come before the strikes: a lockout turned into a warning here no longer counts as one.
  if (!logout_on_violation && action == ev::ACTION_LOCKOUT &&
      !core::contains(ALWAYS_LOCKOUT_EVENTS, type)) {
    action = std::string(ev::ACTION_WARN);
  }

  // Confidence lockouts.
  if (!practice && logout_on_violation) {
    std::optional<double> threshold;
    if (type == "MULTIPLE_FACES")
      threshold = multi_face_lockout_confidence();
    else if (type == "PHONE_DETECTED")
      threshold = phone_lockout_confidence();
    // Strictly greater: with a threshold of 0.9, a confidence of 0.9 keeps the rule's action and
    // 0.91 locks out, even if the rule itself only warns.
    if (threshold && event.confidence > *threshold) action = std::string(ev::ACTION_LOCKOUT);
  }

  // Absence lockout: the incident has lasted the exam's logout time.
  bool absence_lockout = false;
  if (!practice && logout_on_violation && core::contains(ABSENCE_LOCKOUT_EVENTS, type)) {
    if (auto seconds = absence_lockout_seconds_for(type)) {
      // The limit is in seconds and the duration in milliseconds, so a limit of 30 is reached at
      // 30000 ms, that value included.
      if (static_cast<double>(event.duration_ms) >= *seconds * 1000.0) {
        action = std::string(ev::ACTION_LOCKOUT);
        absence_lockout = true;
      }
    }
  }

  // Strikes of the keyboard and focus rules.
  std::optional<std::string> strike_text;
  bool strike_warned = false;
  long long strike_count = 0;
  long long strike_needed = 0;
  const auto group = strike_group(type);
  if (group && action == ev::ACTION_LOCKOUT) {
    strike_needed = logout_after(type);
    // Creates the counter at zero on first use. Being a reference, it lets the assignments below
    // update the stored strikes.
    long long& current = strikes[std::string(*group)];
    // A long absence skips the count: the lockout stands, the counter starts over and no strike
    // entry is written to the pipeline.
    if (metadata_true(event.metadata, "away_too_long")) {
      current = 0;
    } else {
      // With a limit of 3, the first two events give 1/3 and 2/3 and become warnings. The third
      // gives 3/3, keeps the lockout and resets the counter, so the candidate starts from zero
      // afterwards.
      strike_count = current + 1;
      if (strike_count >= strike_needed) {
        current = 0;
      } else {
        current = strike_count;
        action = std::string(ev::ACTION_WARN);
        strike_warned = true;
      }
      // Built from strike_count because the stored counter is already 0 after the last strike.
      strike_text = std::to_string(strike_count) + "/" + std::to_string(strike_needed);
    }
  }

  // Counts accepted events, this one included, under the exact name received, so an alias has a
  // count of its own.
  const long long count = ++event_counts[type];
  const std::string level =
      classify_proctoring_level(type, action, count, repeated_violation_threshold());

  const std::string software = metadata_text(event.metadata, "software");
  // The rule's own text is the starting point, or the standard text if it has none. The cases
  // below can overwrite it, and the last one that applies wins.
  std::string message = !rule.candidate_warning.empty() ? neutral(rule.candidate_warning)
                                                        : candidate_warning(type, "", software);
  if (type == "SCREEN_SHARE_DETECTED" && !software.empty()) {
    message = candidate_warning(type, "", software);
  }
  if (type == "MULTIPLE_FACES" && action == ev::ACTION_LOCKOUT)
    message = candidate_warning("MULTIPLE_FACES");
  if (absence_lockout) {
    message = candidate_warning(canonicalize(type) == "FACE_ABSENT" ? FACE_HIDDEN_LOCKOUT
                                                                    : CAMERA_BLACK_SCREEN_LOCKOUT);
  }
  // Set only inside the strike block, so the group is known to have a value here. Only focus
  // warnings also pass on the grace time.
  if (strike_warned) {
    message = strike_warning(
        *group, strike_count, strike_needed,
        *group == STRIKE_FOCUS ? std::optional<double>(focus_grace_seconds()) : std::nullopt);
  } else if (group && rule.candidate_warning.empty() && action != ev::ACTION_LOCKOUT &&
             action != ev::ACTION_TERMINATE) {
    // The type's own text announces a logout; a warning must not claim one.
    message = strike_group_warning(*group);
  }

  const std::string label = action_taken_label(action, level);
  Pipeline pipeline = never_cheating_pipeline(event.source, type, action);
  // The key names are a contract: stamp_decision() looks up these three, and
  // keep_for_review_only() rewrites the first two.
  pipeline.emplace_back("severity_level", level);
  pipeline.emplace_back("action_taken", label);
  pipeline.emplace_back("event_count", std::to_string(count));
  if (strike_text) pipeline.emplace_back("strike", *strike_text);

  decision.accepted = true;
  decision.reason = "accepted";
  // The rule's fixed severity. The computed level, which depends on action and count, travels
  // separately in the pipeline.
  decision.severity = rule.severity;
  decision.action = action;
  // Stays unset when the action has no counterpart in the window.
  if (auto ui = ev::action_to_ui(action)) decision.ui_action = std::string(*ui);
  decision.evidence_policy = rule.evidence_policy;
  decision.risk_contribution = rule.risk_contribution;
  const double cap = rule.max_contribution.value_or(0.0);
  decision.max_contribution = cap != 0.0 ? cap : std::fabs(rule.risk_contribution);
  decision.review_required = rule.review_required;
  decision.candidate_message = std::move(message);
  decision.pipeline = std::move(pipeline);
  return decision;
}

// Describes the configuration only; the strike and event counters are not included.
Json PolicyEngine::to_dict() const {
  Json out = Json::object();
  out["preset"] = preset;
  out["flags"] = flags.to_dict();
  out["logout_on_violation"] = logout_on_violation;
  out["exam_settings"] = exam_settings;
  Json thresholds = Json::object();
  for (const auto& [name, value] : detector_thresholds) thresholds[name] = value;
  out["detector_thresholds"] = thresholds;
  out["rules"] = rules.to_dict();
  out["decision_model"] = pipeline_to_json(never_cheating_pipeline());
  return out;
}

// True only for the loss of a device that this exam does not require: with microphone_required
// false, AUDIO_MUTED gives true. If the device is required, or the type is another one, the result
// is false.
bool is_device_loss(std::string_view event_type, bool microphone_required,
                    bool secondary_camera_required) {
  const std::string type = canonicalize(event_type);
  if (type == "AUDIO_DISCONNECTED" || type == "AUDIO_MUTED") return !microphone_required;
  if (type == "SECONDARY_CAMERA_DISCONNECTED" || type == "SECONDARY_CAMERA_STREAM_FAILURE")
    return !secondary_camera_required;
  return false;
}

// Turns an accepted decision into a plain log entry with no risk and no window action; a rejected
// one stays as it is. Severity, evidence policy and candidate message are kept, and strikes
// already counted by evaluate() are not taken back.
void keep_for_review_only(PolicyDecision& decision, std::string_view why) {
  if (!decision.accepted) return;
  decision.action = std::string(ev::ACTION_LOG_ONLY);
  decision.ui_action.reset();
  decision.risk_contribution = 0.0;
  decision.max_contribution = 0.0;
  decision.review_required = false;
  // Computed after the action is replaced, and with a count of 1, so earlier repeats do not enter
  // into the new level.
  const std::string level = classify_proctoring_level(decision.event_type, decision.action, 1);
  // Entries are edited in place, which keeps their order and leaves event_count and strike as they
  // were.
  for (auto& [key, value] : decision.pipeline) {
    if (key == "policy_action") value = decision.action;
    if (key == "human_review") value = "OPTIONAL";
    if (key == "severity_level") value = level;
    if (key == "action_taken") value = action_taken_label(decision.action, level);
  }
  decision.pipeline.emplace_back("reason", std::string(why));
}

// Copies the decision into the event's fields and metadata. Values missing from the pipeline, as
// in a rejected decision, are worked out again from the type and action.
void stamp_decision(events::ProctorEvent& event, const PolicyDecision& decision,
                    std::string_view preset, std::optional<std::string_view> camera_status,
                    std::optional<std::string_view> microphone_status) {
  std::string level = pipeline_value(decision.pipeline, "severity_level").value_or("");
  std::string label = pipeline_value(decision.pipeline, "action_taken").value_or("");
  long long count = 1;
  if (auto text = pipeline_value(decision.pipeline, "event_count")) {
    try {
      count = std::stoll(*text);
    } catch (const std::exception&) {
      count = 1;
    }
  }
  // The level has to be settled first because the label is derived from it.
  if (level.empty()) level = classify_proctoring_level(decision.event_type, decision.action, 1);
  if (label.empty()) label = action_taken_label(decision.action, level);

  event.severity = decision.severity;
  // The event carries the label; the raw action is kept in the metadata as policy_action.
  event.action = label;
  event.evidence_policy = decision.evidence_policy;
  event.review_required = decision.review_required;
  // Assigning by key throws on a JSON array or string, so metadata of another type is replaced,
  // and what it held is lost.
  if (!event.metadata.is_object()) event.metadata = Json::object();
  event.metadata["policy_preset"] = std::string(preset);
  event.metadata["pipeline"] = pipeline_to_json(decision.pipeline);
  // Fixed at false whatever the decision, since an event is a signal for a reviewer and not a
  // verdict.
  event.metadata["cheating"] = false;
  event.metadata["severity_band"] = level;
  event.metadata["action_taken"] = label;
  event.metadata["event_count"] = count;
  // Written only when given, so without a status any earlier value under the key stays.
  if (camera_status) event.metadata["camera_status"] = std::string(*camera_status);
  if (microphone_status) event.metadata["microphone_status"] = std::string(*microphone_status);
  event.metadata["catalog_severity"] = decision.severity;
  event.metadata["policy_action"] = decision.action;
}

// With a grace of 30 seconds, 29.9 gives WARN and 30 applies the mode. An elapsed time of zero or
// less gives WARN even without a grace period, and so does a mode other than the two named here.
std::string action_for_disconnect(double elapsed_seconds, const DisconnectPolicy& policy) {
  if (elapsed_seconds <= 0 || elapsed_seconds < static_cast<double>(policy.grace_seconds))
    return "WARN";
  if (policy.mode == "TERMINATE") return "TERMINATE";
  if (policy.mode == "PAUSE") return "PAUSE";
  return "WARN";
}

}  // namespace ovira::proctoring
