#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/events/records.h"
#include "app/proctoring/presets.h"
#include "app/proctoring/rules.h"

namespace ovira::proctoring {

// A LOCKOUT of these survives an exam that does not log out on violations.
inline constexpr std::array<std::string_view, 7> ALWAYS_LOCKOUT_EVENTS = {
    "DISPLAY_ADDED",
    "SCREEN_FOCUS_LOST",
    "APPLICATION_FOCUS_LOST",
    "REMOTE_ADDON_MISSING",
    "SCREEN_SHARE_DETECTED",
    "DISALLOWED_KEYBOARD_INPUT",
    "MULTIPLE_DISPLAY_DETECTED"};
inline constexpr std::array<std::string_view, 4> BLACK_SCREEN_EVENTS = {
    "CAMERA_BLOCKED", "PRIMARY_CAMERA_BLOCKED", "PRIMARY_CAMERA_COVERED",
    "PRIMARY_CAMERA_BLACK_FRAME"};
inline constexpr std::array<std::string_view, 1> FACE_HIDDEN_EVENTS = {"FACE_ABSENT"};
inline constexpr std::array<std::string_view, 5> ABSENCE_LOCKOUT_EVENTS = {
    "CAMERA_BLOCKED", "PRIMARY_CAMERA_BLOCKED", "PRIMARY_CAMERA_COVERED",
    "PRIMARY_CAMERA_BLACK_FRAME", "FACE_ABSENT"};

inline constexpr double MULTIPLE_FACES_LOCKOUT_CONFIDENCE = 0.95;
inline constexpr double PHONE_LOCKOUT_CONFIDENCE = 0.95;
inline constexpr double FACE_HIDDEN_WARNING_SECONDS = 60.0;
inline constexpr double FACE_HIDDEN_LOCKOUT_SECONDS = 120.0;
inline constexpr double CAMERA_BLACK_WARNING_SECONDS = 30.0;
inline constexpr double CAMERA_BLACK_LOCKOUT_SECONDS = 60.0;
inline constexpr std::string_view EXAM_SETTINGS_KEY = "_settings";
inline constexpr long long DEFAULT_LOGOUT_AFTER = 3;
inline constexpr double DEFAULT_FOCUS_GRACE_SECONDS = 15.0;
inline constexpr bool DEFAULT_FACE_HIDDEN_LOGOUT = false;

// STRIKE_GROUPS: the strike group of a type, or nothing.
std::optional<std::string_view> strike_group(std::string_view event_type);

// Deployment-wide values, read from the settings at each call (fallbacks
// when the settings cannot be read).
double face_hidden_warning_seconds();
double face_hidden_lockout_seconds();
double camera_black_warning_seconds();
double camera_black_lockout_seconds();
double critical_multi_face_confidence();
double critical_phone_confidence();
long long repeated_violation_threshold();
// The face-hidden lockout time for a canonical FACE_ABSENT, else the
// camera-black lockout time.
double black_screen_lockout_seconds(std::string_view event_type = "PRIMARY_CAMERA_BLACK_FRAME");

// Keeps only the known per-exam settings with the right kind and within
// their ranges (out-of-range values are dropped, not clamped), in the fixed
// key order. Kept numbers are doubles.
Json sanitize_exam_settings(const Json& raw);

// Judges every event of one exam attempt. Never concludes cheating. Not
// thread-safe: calls are serialised with the rest of event handling.
class PolicyEngine {
 public:
  std::string preset = std::string(events::DEFAULT_PRESET);
  RuleTable rules;
  PresetExamFlags flags;
  std::vector<std::pair<std::string, double>> detector_thresholds;
  bool logout_on_violation = true;
  std::map<std::string, long long, std::less<>> event_counts;
  Json exam_settings = Json::object();
  std::map<std::string, long long, std::less<>> strikes;

  PolicyEngine();

  // The preset's rules with the exam's overrides; the `_settings` entry of
  // the overrides is the exam's settings block. Override fields rejected for
  // their kind are named in `rejected_fields` when given.
  static PolicyEngine from_preset(std::string_view preset_name, const Json& overrides = Json(),
                                  bool logout_on_violation = true,
                                  std::vector<std::string>* rejected_fields = nullptr);

  PolicyDecision evaluate(const events::ProctorEvent& event);

  // The rule for the exact name, its canonical name, the catalog, or a
  // default LOG_ONLY rule.
  RestrictionRule rule_for(std::string_view event_type) const;
  // Like rule_for, without copying when the rule is stored; `scratch` holds
  // the default rule otherwise.
  const RestrictionRule& rule_ref(std::string_view event_type, RestrictionRule& scratch) const;
  void register_rule(RestrictionRule rule);

  bool remote_desktop_allowed() const;
  std::optional<double> multi_face_lockout_confidence() const;
  std::optional<double> phone_lockout_confidence() const;
  long long logout_after(std::string_view event_type) const;
  double focus_grace_seconds() const;
  bool next_strike_logs_out(std::string_view event_type) const;
  std::optional<double> absence_lockout_seconds_for(std::string_view event_type) const;
  double absence_warning_interval(std::optional<std::string_view> event_type = std::nullopt) const;
  bool forces_lockout(std::string_view event_type) const;
  std::map<std::string, double, std::less<>> risk_weights() const;
  std::map<std::string, double, std::less<>> max_contributions() const;

  Json to_dict() const;

 private:
  explicit PolicyEngine(std::string_view preset_name);
  std::optional<bool> setting_bool(std::string_view key) const;
  std::optional<double> setting_number(std::string_view key) const;
};

// Adds the decision to an accepted event as live proctoring records it:
// severity, the action-taken label, evidence policy, review flag and the
// metadata stamp (policy_preset, pipeline, cheating, severity_band,
// action_taken, event_count, the device states when given, catalog_severity,
// policy_action).
void stamp_decision(events::ProctorEvent& event, const PolicyDecision& decision,
                    std::string_view preset,
                    std::optional<std::string_view> camera_status = std::nullopt,
                    std::optional<std::string_view> microphone_status = std::nullopt);

// The loss of a device the exam does not ask for (a microphone, an optional
// phone camera): true for those event types.
bool is_device_loss(std::string_view event_type, bool microphone_required,
                    bool secondary_camera_required);
// Makes an accepted decision a record for review only: no action, nothing
// shown to the student, no risk; the pipeline says why.
void keep_for_review_only(PolicyDecision& decision, std::string_view why);

// The older rule for a required phone camera that stays disconnected.
struct DisconnectPolicy {
  std::string mode = "PAUSE";  // WARN, PAUSE or TERMINATE
  long long grace_seconds = 30;
  bool pause_timer = false;
};

// WARN within the grace; afterwards TERMINATE or PAUSE by mode, else WARN.
std::string action_for_disconnect(double elapsed_seconds, const DisconnectPolicy& policy);

}  // namespace ovira::proctoring
