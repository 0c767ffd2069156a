/*
 * Holds the built-in rules for proctoring events and answers lookups by event type. A constant
 * table of rows is expanded once into a RuleTable, and the severity map, risk weights and list of
 * names are all derived from that table plus a list of aliases. Each cached table is a
 * function-local static, built on first use and then handed out by const reference, so callers
 * share one read-only copy; clone_catalog gives a separate one to change. Lookups take an event's
 * own rule before its alias target, whereas canonicalize applies the alias straight away.
 */
#include "app/proctoring/catalog.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace ovira::proctoring {

namespace {

// One line of the rule table, kept as plain pointers and numbers so that the whole table can be
// constexpr. The rows are filled by position, so the order of these fields must follow the order
// of the columns: swapping two neighbouring doubles, say grace and cooldown, would still compile
// and silently exchange their values in every rule.
struct Row {
  const char* event_type;
  const char* category;
  const char* severity;
  // Ranges from 0.0 to 40.0 in the rows. Zero keeps the event in the catalog but leaves it out of
  // default_risk_weights.
  double risk;
  const char* action;
  double confidence;
  double duration;
  double grace;
  double cooldown;
  // The rows marked true all have confidence 1.0 and duration 0.0, though some still have a grace
  // period: PRIMARY_CAMERA_DISCONNECTED has 10 seconds. The reverse does not hold, as
  // INFERENCE_ERROR also has 1.0 and 0.0 but is not immediate.
  bool immediate;
};

// Columns: type, category, severity, risk, action, confidence threshold,
// duration, grace, cooldown (seconds), emitted directly by a trusted source.
// clang-format off
constexpr Row ROWS[] = {
    {"PRIMARY_CAMERA_DISCONNECTED", "primary_camera", "HIGH", 20.0, "REQUIRE_RECONNECT", 1.0, 0.0, 10.0, 5.0, true},
    {"PRIMARY_CAMERA_BLOCKED", "primary_camera", "HIGH", 20.0, "WARN", 0.8, 2.0, 2.0, 8.0, false},
    {"PRIMARY_CAMERA_COVERED", "primary_camera", "HIGH", 20.0, "WARN", 0.8, 2.0, 2.0, 8.0, false},
    {"PRIMARY_CAMERA_BLACK_FRAME", "primary_camera", "MEDIUM", 10.0, "WARN", 0.75, 2.0, 2.0, 8.0, false},
    {"PRIMARY_CAMERA_FROZEN", "primary_camera", "MEDIUM", 10.0, "WARN", 0.8, 3.0, 2.0, 8.0, false},
    {"PRIMARY_CAMERA_MOVED", "primary_camera", "MEDIUM", 6.0, "WARN", 0.7, 1.0, 0.0, 8.0, false},
    {"PRIMARY_CAMERA_VIEW_CHANGED", "primary_camera", "MEDIUM", 6.0, "WARN", 0.7, 1.0, 0.0, 8.0, false},
    {"CAMERA_PERMISSION_REVOKED", "primary_camera", "HIGH", 15.0, "REQUIRE_RECONNECT", 1.0, 0.0, 0.0, 8.0, true},
    {"CAMERA_NOT_AVAILABLE", "primary_camera", "HIGH", 15.0, "REQUIRE_RECONNECT", 1.0, 0.0, 0.0, 8.0, true},
    {"CAMERA_BLOCKED", "primary_camera", "HIGH", 20.0, "WARN", 0.8, 2.0, 2.0, 8.0, false},
    {"CAMERA_DISCONNECTED", "primary_camera", "HIGH", 20.0, "REQUIRE_RECONNECT", 1.0, 0.0, 10.0, 8.0, true},
    {"CAMERA_MOVED", "primary_camera", "MEDIUM", 6.0, "WARN", 0.7, 1.0, 0.0, 8.0, false},
    {"FACE_PRESENT", "face", "INFO", 0.0, "LOG_ONLY", 0.7, 0.0, 0.0, 8.0, false},
    {"FACE_ABSENT", "face", "HIGH", 15.0, "WARN", 0.7, 5.0, 1.0, 8.0, false},
    {"FACE_PARTIALLY_VISIBLE", "face", "LOW", 3.0, "WARN", 0.7, 4.0, 0.0, 8.0, false},
    {"FACE_TOO_FAR", "face", "LOW", 3.0, "WARN", 0.65, 3.0, 0.0, 8.0, false},
    {"FACE_TOO_CLOSE", "face", "LOW", 3.0, "WARN", 0.65, 3.0, 0.0, 8.0, false},
    {"FACE_OUT_OF_FRAME", "face", "HIGH", 15.0, "WARN", 0.7, 5.0, 1.0, 8.0, false},
    {"FACE_OBSTRUCTED", "face", "MEDIUM", 8.0, "WARN", 0.7, 3.0, 2.0, 8.0, false},
    {"FACE_PARTIALLY_OBSTRUCTED", "face", "LOW", 4.0, "WARN", 0.7, 3.0, 2.0, 8.0, false},
    {"FACE_NOT_TRACKABLE", "face", "MEDIUM", 5.0, "WARN", 0.7, 4.0, 2.0, 8.0, false},
    {"MULTIPLE_FACES", "persons", "HIGH", 40.0, "WARN", 0.7, 2.5, 0.0, 12.0, false},
    {"MULTIPLE_PERSONS", "persons", "HIGH", 40.0, "WARN", 0.65, 2.0, 0.0, 10.0, false},
    {"SECOND_PERSON_PRESENT", "persons", "HIGH", 40.0, "WARN", 0.65, 2.0, 0.0, 10.0, false},
    {"PERSON_ENTERED_FRAME", "persons", "HIGH", 35.0, "WARN", 0.6, 1.5, 0.0, 8.0, false},
    {"PERSON_DETECTED", "persons", "MEDIUM", 8.0, "WARN", 0.55, 0.4, 0.0, 8.0, false},
    {"PHONE_DETECTED", "objects", "HIGH", 40.0, "WARN", 0.8, 1.5, 0.0, 12.0, false},
    {"TABLET_DETECTED", "objects", "HIGH", 30.0, "WARN", 0.8, 2.0, 0.0, 8.0, false},
    {"SECOND_COMPUTER_DETECTED", "objects", "HIGH", 35.0, "WARN", 0.8, 2.0, 0.0, 8.0, false},
    {"LAPTOP_DETECTED", "objects", "MEDIUM", 15.0, "WARN", 0.85, 2.0, 0.0, 8.0, false},
    {"SMARTWATCH_DETECTED", "objects", "MEDIUM", 15.0, "WARN", 0.8, 2.0, 0.0, 8.0, false},
    {"CALCULATOR_DETECTED", "objects", "MEDIUM", 12.0, "WARN", 0.8, 2.0, 0.0, 8.0, false},
    {"OTHER_ELECTRONIC_DEVICE", "objects", "MEDIUM", 10.0, "WARN", 0.85, 2.0, 0.0, 8.0, false},
    {"UNKNOWN_OBJECT_DETECTED", "objects", "MEDIUM", 10.0, "LOG_ONLY", 0.85, 2.0, 0.0, 8.0, false},
    {"BOOK_DETECTED", "materials", "MEDIUM", 12.0, "WARN", 0.35, 0.4, 0.0, 6.0, false},
    {"NOTEBOOK_DETECTED", "materials", "MEDIUM", 10.0, "WARN", 0.8, 2.0, 0.0, 8.0, false},
    {"PAPER_DETECTED", "materials", "LOW", 6.0, "LOG_ONLY", 0.85, 3.0, 0.0, 8.0, false},
    {"PRINTED_MATERIAL_DETECTED", "materials", "MEDIUM", 10.0, "WARN", 0.8, 2.0, 0.0, 8.0, false},
    {"WRITTEN_NOTES_DETECTED", "materials", "MEDIUM", 10.0, "WARN", 0.8, 2.0, 0.0, 8.0, false},
    {"HEADPHONES_DETECTED", "audio_gear", "MEDIUM", 12.0, "WARN", 0.8, 2.0, 0.0, 8.0, false},
    {"EARBUD_DETECTED", "audio_gear", "MEDIUM", 12.0, "WARN", 0.8, 2.0, 0.0, 8.0, false},
    {"WIRED_EARPHONES_DETECTED", "audio_gear", "MEDIUM", 10.0, "WARN", 0.8, 2.0, 0.0, 8.0, false},
    {"BLUETOOTH_HEADSET_DETECTED", "audio_gear", "MEDIUM", 12.0, "WARN", 0.8, 2.0, 0.0, 8.0, false},
    {"LOOKING_AWAY", "gaze", "LOW", 3.0, "LOG_ONLY", 0.6, 1.0, 0.0, 6.0, false},
    {"LOOKING_LEFT", "gaze", "LOW", 3.0, "LOG_ONLY", 0.6, 1.0, 0.0, 8.0, false},
    {"LOOKING_RIGHT", "gaze", "LOW", 3.0, "LOG_ONLY", 0.6, 1.0, 0.0, 8.0, false},
    {"LOOKING_UP", "gaze", "LOW", 2.0, "LOG_ONLY", 0.6, 1.0, 0.0, 8.0, false},
    {"LOOKING_DOWN", "gaze", "LOW", 2.0, "LOG_ONLY", 0.6, 1.0, 0.0, 8.0, false},
    {"PROLONGED_LOOKING_AWAY", "gaze", "MEDIUM", 10.0, "WARN", 0.6, 5.0, 0.0, 10.0, false},
    {"HEAD_DIRECTION_CHANGE", "gaze", "LOW", 2.0, "LOG_ONLY", 0.6, 1.0, 0.0, 8.0, false},
    {"SECONDARY_CAMERA_DISCONNECTED", "secondary_camera", "HIGH", 15.0, "REQUIRE_RECONNECT", 1.0, 0.0, 15.0, 8.0, true},
    {"SECONDARY_CAMERA_STREAM_FAILURE", "secondary_camera", "HIGH", 15.0, "REQUIRE_RECONNECT", 0.9, 0.0, 8.0, 8.0, false},
    {"SECONDARY_CAMERA_BLOCKED", "secondary_camera", "MEDIUM", 10.0, "WARN", 0.8, 2.0, 0.0, 8.0, false},
    {"SECONDARY_CAMERA_COVERED", "secondary_camera", "MEDIUM", 10.0, "WARN", 0.8, 2.0, 0.0, 8.0, false},
    {"SECONDARY_CAMERA_MOVED", "secondary_camera", "LOW", 5.0, "WARN", 0.7, 2.0, 0.0, 8.0, false},
    {"SECONDARY_CAMERA_VIEW_CHANGED", "secondary_camera", "LOW", 5.0, "WARN", 0.7, 2.0, 0.0, 8.0, false},
    {"SECONDARY_CAMERA_FROZEN", "secondary_camera", "MEDIUM", 8.0, "WARN", 0.8, 3.0, 0.0, 8.0, false},
    {"SECONDARY_VIEW_INVALID", "secondary_view", "LOW", 4.0, "WARN", 0.7, 3.0, 0.0, 8.0, false},
    {"SECONDARY_VIEW_OBSTRUCTED", "secondary_view", "LOW", 4.0, "WARN", 0.7, 3.0, 0.0, 8.0, false},
    {"SECONDARY_VIEW_TOO_DARK", "secondary_view", "LOW", 3.0, "WARN", 0.7, 3.0, 0.0, 8.0, false},
    {"SECONDARY_VIEW_TOO_BLURRY", "secondary_view", "LOW", 3.0, "WARN", 0.7, 3.0, 0.0, 8.0, false},
    {"MOBILE_CONNECTED", "mobile", "INFO", 0.0, "LOG_ONLY", 1.0, 0.0, 0.0, 8.0, true},
    {"MOBILE_DISCONNECTED", "mobile", "HIGH", 15.0, "REQUIRE_RECONNECT", 1.0, 0.0, 15.0, 8.0, true},
    {"MOBILE_STREAM_STARTED", "mobile", "INFO", 0.0, "LOG_ONLY", 1.0, 0.0, 0.0, 8.0, true},
    {"MOBILE_STREAM_STOPPED", "mobile", "MEDIUM", 8.0, "WARN", 1.0, 0.0, 0.0, 8.0, true},
    {"MOBILE_FRAME_TIMEOUT", "mobile", "HIGH", 12.0, "REQUIRE_RECONNECT", 0.9, 0.0, 8.0, 8.0, false},
    {"MOBILE_NETWORK_UNSTABLE", "mobile", "LOW", 2.0, "LOG_ONLY", 0.8, 5.0, 0.0, 8.0, false},
    {"AUDIO_DISCONNECTED", "audio", "LOW", 5.0, "WARN", 1.0, 0.0, 5.0, 8.0, true},
    {"MICROPHONE_DISCONNECTED", "audio", "LOW", 5.0, "WARN", 1.0, 0.0, 5.0, 8.0, true},
    {"AUDIO_MUTED", "audio", "LOW", 3.0, "WARN", 0.9, 0.0, 3.0, 8.0, false},
    {"VOICE_ACTIVITY", "audio", "MEDIUM", 5.0, "WARN", 0.7, 0.4, 0.0, 6.0, false},
    {"SPEECH_ACTIVITY", "audio", "MEDIUM", 5.0, "WARN", 0.7, 0.4, 0.0, 6.0, false},
    {"SUSTAINED_SPEECH", "audio", "MEDIUM", 8.0, "WARN", 0.7, 0.8, 0.0, 8.0, false},
    {"MULTIPLE_SPEAKERS", "audio", "HIGH", 20.0, "WARN", 0.7, 1.0, 0.0, 8.0, false},
    {"MULTIPLE_AUDIO_SPEAKERS", "audio", "HIGH", 20.0, "WARN", 0.7, 1.0, 0.0, 8.0, false},
    {"POSSIBLE_CONVERSATION", "audio", "HIGH", 18.0, "WARN", 0.7, 1.5, 0.0, 8.0, false},
    {"UNUSUAL_AUDIO", "audio", "LOW", 3.0, "LOG_ONLY", 0.85, 4.0, 0.0, 8.0, false},
    {"APPLICATION_FOCUS_LOST", "screen", "MEDIUM", 5.0, "WARN", 1.0, 0.0, 3.0, 8.0, true},
    {"SCREEN_FOCUS_LOST", "screen", "MEDIUM", 5.0, "WARN", 1.0, 0.0, 3.0, 8.0, true},
    {"FULLSCREEN_EXIT", "screen", "MEDIUM", 10.0, "WARN", 1.0, 0.0, 3.0, 8.0, true},
    {"EXAM_WINDOW_MINIMIZED", "screen", "MEDIUM", 8.0, "WARN", 1.0, 0.0, 2.0, 8.0, true},
    {"EXAM_APPLICATION_CLOSED", "screen", "HIGH", 20.0, "ESCALATE", 1.0, 0.0, 0.0, 8.0, true},
    {"SCREEN_CAPTURE_STARTED", "screen", "INFO", 0.0, "LOG_ONLY", 1.0, 0.0, 0.0, 8.0, true},
    {"SCREEN_CAPTURE_STOPPED", "screen", "MEDIUM", 10.0, "WARN", 1.0, 0.0, 0.0, 8.0, true},
    {"SCREEN_CAPTURE_FAILED", "screen", "LOW", 4.0, "LOG_ONLY", 1.0, 0.0, 0.0, 8.0, true},
    {"SCREEN_SHARE_DETECTED", "screen", "HIGH", 30.0, "LOCKOUT", 1.0, 0.0, 0.0, 8.0, true},
    {"REMOTE_DESKTOP_SESSION", "screen", "LOW", 0.0, "LOG_ONLY", 1.0, 0.0, 0.0, 8.0, true},
    {"REMOTE_ADDON_MISSING", "screen", "HIGH", 30.0, "LOCKOUT", 1.0, 0.0, 0.0, 8.0, true},
    {"REMOTE_CLIENT_PROGRAMS", "screen", "LOW", 0.0, "LOG_ONLY", 1.0, 0.0, 0.0, 8.0, true},
    {"MULTIPLE_DISPLAY_DETECTED", "display", "HIGH", 20.0, "LOCKOUT", 1.0, 0.0, 0.0, 8.0, true},
    {"DISPLAY_ADDED", "display", "MEDIUM", 8.0, "WARN", 1.0, 0.0, 0.0, 8.0, true},
    {"DISPLAY_REMOVED", "display", "LOW", 2.0, "LOG_ONLY", 1.0, 0.0, 0.0, 8.0, true},
    {"DISPLAY_CONFIGURATION_CHANGED", "display", "LOW", 2.0, "LOG_ONLY", 1.0, 0.0, 0.0, 8.0, true},
    {"FOCUS_CHANGE", "input", "LOW", 2.0, "LOG_ONLY", 1.0, 0.0, 0.0, 8.0, true},
    {"DISALLOWED_KEYBOARD_INPUT", "input", "HIGH", 25.0, "LOCKOUT", 1.0, 0.0, 0.0, 8.0, true},
    {"UNEXPECTED_INPUT_STATE", "input", "LOW", 3.0, "LOG_ONLY", 0.8, 0.0, 0.0, 8.0, false},
    {"CLIPBOARD_ACTION_DETECTED", "clipboard", "LOW", 4.0, "LOG_ONLY", 1.0, 0.0, 0.0, 8.0, true},
    {"PRINT_ATTEMPT", "print", "MEDIUM", 8.0, "WARN", 1.0, 0.0, 0.0, 8.0, true},
    {"SCREENSHOT_ATTEMPT", "print", "MEDIUM", 8.0, "WARN", 1.0, 0.0, 0.0, 8.0, true},
    {"NETWORK_CONNECTED", "network", "INFO", 0.0, "LOG_ONLY", 1.0, 0.0, 0.0, 8.0, true},
    {"NETWORK_DISCONNECTED", "network", "INFO", 1.0, "LOG_ONLY", 1.0, 0.0, 0.0, 8.0, true},
    {"NETWORK_LATENCY_HIGH", "network", "INFO", 0.0, "LOG_ONLY", 0.8, 10.0, 0.0, 8.0, false},
    {"DATABASE_DISCONNECTED", "network", "LOW", 1.0, "LOG_ONLY", 1.0, 0.0, 0.0, 8.0, true},
    {"LOCAL_MOBILE_NETWORK_LOST", "network", "LOW", 2.0, "LOG_ONLY", 0.9, 0.0, 5.0, 8.0, false},
    {"CAMERA_TOO_DARK", "quality", "LOW", 2.0, "WARN", 0.7, 3.0, 0.0, 8.0, false},
    {"CAMERA_TOO_BLURRY", "quality", "LOW", 2.0, "WARN", 0.7, 3.0, 0.0, 8.0, false},
    {"CAMERA_LOW_FPS", "quality", "INFO", 0.0, "LOG_ONLY", 0.8, 5.0, 0.0, 8.0, false},
    {"CAMERA_FRAME_STALL", "quality", "INFO", 0.0, "LOG_ONLY", 0.85, 3.0, 0.0, 8.0, false},
    {"CAMERA_QUALITY_LOW", "quality", "LOW", 2.0, "WARN", 0.7, 4.0, 0.0, 8.0, false},
    {"AI_ENGINE_STARTED", "ai_health", "INFO", 0.0, "LOG_ONLY", 1.0, 0.0, 0.0, 8.0, true},
    {"AI_ENGINE_STOPPED", "ai_health", "LOW", 2.0, "LOG_ONLY", 1.0, 0.0, 0.0, 8.0, true},
    {"MODEL_LOAD_FAILURE", "ai_health", "LOW", 2.0, "LOG_ONLY", 1.0, 0.0, 0.0, 8.0, true},
    {"INFERENCE_ERROR", "ai_health", "LOW", 2.0, "LOG_ONLY", 1.0, 0.0, 0.0, 15.0, false},
    {"AI_QUEUE_OVERFLOW", "ai_health", "INFO", 0.0, "LOG_ONLY", 1.0, 0.0, 0.0, 20.0, false},
    {"AI_PROCESSING_DELAY", "ai_health", "INFO", 0.0, "LOG_ONLY", 0.8, 5.0, 0.0, 8.0, false},
    {"CAMERA_FRAME_DROPPED", "ai_health", "INFO", 0.0, "LOG_ONLY", 0.8, 0.0, 0.0, 20.0, false},
    {"APPLICATION_ERROR", "ai_health", "LOW", 2.0, "LOG_ONLY", 1.0, 0.0, 0.0, 8.0, true},
};
// clang-format on

std::string evidence_for(std::string_view severity) {
  // The evidence kept grows with severity. HIGH and CRITICAL share the fullest policy; the rows
  // use no CRITICAL, but the function accepts it.
  if (severity == events::SEVERITY_HIGH || severity == events::SEVERITY_CRITICAL) {
    return std::string(events::EVIDENCE_SNAPSHOT_CLIP);
  }
  if (severity == events::SEVERITY_MEDIUM) return std::string(events::EVIDENCE_OPTIONAL_SNAPSHOT);
  // INFO, LOW and any unrecognised word end here, with metadata alone.
  return std::string(events::EVIDENCE_METADATA);
}

// Expands each row into a full rule and then adjusts a few rules by name. For PHONE_DETECTED the
// row gives severity HIGH, risk 40.0 and immediate false, from which the loop derives
// max_contribution 40.0, ambiguous_ai true, the snapshot-and-clip evidence policy and
// review_required true.
RuleTable build_catalog() {
  RuleTable table;
  for (const Row& row : ROWS) {
    RestrictionRule rule;
    rule.event_type = row.event_type;
    rule.category = row.category;
    rule.severity = row.severity;
    rule.risk_contribution = row.risk;
    // The cap is the size of a single contribution, so it would stay positive even for a row with
    // a negative risk.
    rule.max_contribution = std::fabs(row.risk);
    rule.action = row.action;
    rule.confidence_threshold = row.confidence;
    rule.duration_threshold_seconds = row.duration;
    rule.grace_period_seconds = row.grace;
    rule.cooldown_seconds = row.cooldown;
    rule.immediate = row.immediate;
    // Whatever a trusted source does not emit directly is treated as an uncertain detection, so
    // the two flags are exact opposites at this point.
    rule.ambiguous_ai = !row.immediate;
    // Evidence and review both read rule.severity, so the severity has to be assigned before these
    // two steps.
    rule.evidence_policy = evidence_for(rule.severity);
    rule.review_required =
        rule.severity == events::SEVERITY_MEDIUM || events::is_high_severity_word(rule.severity);
    // Runs once all fields are filled, so that it sees the complete rule, and before the rule is
    // moved into the table. A field added to the loop belongs above this call.
    rule.apply_invariants();
    table.set(std::move(rule));
  }
  // find gives a pointer to the stored rule, so these edits change the table itself. The null test
  // means that removing a row simply skips its adjustment. FACE_PRESENT is disabled but not
  // removed, so it keeps its place in lookups and in the list of names.
  if (auto* r = table.find("FACE_PRESENT")) {
    r->enabled = false;
    r->notes = "Tracking state, never a violation.";
  }
  if (auto* r = table.find("LOOKING_AWAY")) {
    // A repeat count is not a column of the rows, so it is set by name here: three for ordinary
    // glances, two for prolonged ones.
    r->frequency_threshold = 3;
    r->notes = "Short glances are normal; sustained looking away escalates.";
  }
  if (auto* r = table.find("PROLONGED_LOOKING_AWAY")) {
    r->frequency_threshold = 2;
    r->notes = "Escalation of a looking-away incident.";
  }
  // Only the note changes; the rule keeps the zero risk and LOG_ONLY action of its row.
  if (auto* r = table.find("REMOTE_DESKTOP_SESSION")) {
    r->notes = "Allowed or refused by the exam's remote desktop setting.";
  }
  return table;
}

}  // namespace

// The first call builds the table, and C++ guarantees that this happens once even when several
// threads arrive together. References and pointers into it stay valid while the program runs.
const RuleTable& event_catalog() {
  static const RuleTable catalog = build_catalog();
  return catalog;
}

// Pairs of (alias, canonical name). Each alias listed here also has a row of its own, which may
// differ from its target's: PERSON_DETECTED is MEDIUM with risk 8.0, MULTIPLE_PERSONS HIGH with
// 40.0. Which values apply therefore depends on whether a caller canonicalizes the name first. No
// target is itself an alias, and a new pair must keep to that, because lookups follow one step
// only.
const std::vector<std::pair<std::string, std::string>>& aliases() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"CAMERA_DISCONNECTED", "PRIMARY_CAMERA_DISCONNECTED"},
      {"CAMERA_BLOCKED", "PRIMARY_CAMERA_BLOCKED"},
      {"CAMERA_MOVED", "PRIMARY_CAMERA_MOVED"},
      {"SCREEN_FOCUS_LOST", "APPLICATION_FOCUS_LOST"},
      {"SPEECH_ACTIVITY", "VOICE_ACTIVITY"},
      {"MICROPHONE_DISCONNECTED", "AUDIO_DISCONNECTED"},
      {"MULTIPLE_AUDIO_SPEAKERS", "MULTIPLE_SPEAKERS"},
      {"PERSON_DETECTED", "MULTIPLE_PERSONS"},
      {"HEAD_DIRECTION_CHANGE", "LOOKING_AWAY"},
      {"UNKNOWN_OBJECT_DETECTED", "OTHER_ELECTRONIC_DEVICE"},
      {"MOBILE_DISCONNECTED", "SECONDARY_CAMERA_DISCONNECTED"},
      {"MOBILE_FRAME_TIMEOUT", "SECONDARY_CAMERA_STREAM_FAILURE"},
  };
  return table;
}

// Thresholds by detector, kept apart from the confidence column of the rows. Nothing here ties the
// two together, so changing one leaves the other as it is.
const std::vector<std::pair<std::string, double>>& detector_thresholds() {
  static const std::vector<std::pair<std::string, double>> table = {
      {"FACE_DETECTION_THRESHOLD", 0.7},
      {"PHONE_DETECTION_THRESHOLD", 0.8},
      {"PERSON_DETECTION_THRESHOLD", 0.8},
      {"OBJECT_DETECTION_THRESHOLD", 0.8},
  };
  return table;
}

namespace {
// The loop binds by reference, so the returned address is that of the string inside the static
// table and outlives the call. Binding by value would leave it dangling. The match is exact,
// including case.
const std::string* alias_target(std::string_view event_type) {
  for (const auto& [alias, canonical] : aliases()) {
    if (alias == event_type) return &canonical;
  }
  return nullptr;
}
}  // namespace

// One step of renaming: "CAMERA_MOVED" becomes "PRIMARY_CAMERA_MOVED", while canonical and unknown
// names come back unchanged. An unchanged result is therefore no proof that the type exists.
std::string canonicalize(std::string_view event_type) {
  if (const auto* target = alias_target(event_type)) return *target;
  return std::string(event_type);
}

// True also for an alias that has its own row, so it does not mean that the type lacks a rule.
bool is_alias(std::string_view event_type) {
  return alias_target(event_type) != nullptr;
}

// The event's own row wins, and the alias target serves only a name without one.
// "CAMERA_DISCONNECTED" thus gets its own rule, with a cooldown of 8 seconds, not the 5 seconds of
// PRIMARY_CAMERA_DISCONNECTED. Unknown types give null, which callers must check; other results
// point into the shared catalog and must not be deleted.
const RestrictionRule* catalog_rule(std::string_view event_type) {
  const auto& catalog = event_catalog();
  if (const auto* rule = catalog.find(event_type)) return rule;
  if (const auto* target = alias_target(event_type)) return catalog.find(*target);
  return nullptr;
}

// Each rule is copied by way of its dictionary form, so a field reaches the clone only if to_dict
// writes it and from_dict reads it. A new rule field has to be added to both, or clones will carry
// its default.
RuleTable clone_catalog() {
  RuleTable copy;
  for (const auto& rule : event_catalog()) copy.set(RestrictionRule::from_dict(rule.to_dict()));
  return copy;
}

std::vector<std::string> all_event_types() {
  // The set removes the duplicates that arise because aliases also have rows, and it returns the
  // names in alphabetical order whatever the order of the tables.
  std::set<std::string> names;
  for (const auto& rule : event_catalog()) names.insert(rule.event_type);
  for (const auto& alias : aliases()) names.insert(alias.first);
  return {names.begin(), names.end()};
}

const std::vector<std::string>& event_types() {
  static const std::vector<std::string> table = all_event_types();
  return table;
}

// Maps every catalog type and alias to a severity word. The std::less<> comparator allows lookups
// with a string_view without building a string first.
std::map<std::string, std::string, std::less<>> default_severity_map() {
  std::map<std::string, std::string, std::less<>> out;
  const auto& catalog = event_catalog();
  for (const auto& rule : catalog) out[rule.event_type] = rule.severity;
  for (const auto& [alias, canonical] : aliases()) {
    // An alias with its own rule keeps that severity: PERSON_DETECTED stays MEDIUM although its
    // target is HIGH. Without this test the target's word would overwrite it.
    if (out.count(alias)) continue;
    const auto* rule = catalog.find(canonical);
    // A target missing from the catalog gives LOW, which is also the fallback of
    // default_severity_for.
    out[alias] = rule ? rule->severity : std::string(events::SEVERITY_LOW);
  }
  return out;
}

const std::map<std::string, std::string, std::less<>>& default_severity() {
  static const auto table = default_severity_map();
  return table;
}

// Unknown types, the empty name included, are rated LOW, so a caller cannot tell them from types
// that really are LOW.
std::string default_severity_for(std::string_view event_type) {
  const auto& table = default_severity();
  const auto it = table.find(event_type);
  return it == table.end() ? std::string(events::SEVERITY_LOW) : it->second;
}

// Holds only weights other than zero. A type without an entry either has a contribution of exactly
// 0.0, like MOBILE_CONNECTED, or is unknown, and callers have to handle the absent key.
std::map<std::string, double, std::less<>> default_risk_weights() {
  std::map<std::string, double, std::less<>> out;
  const auto& catalog = event_catalog();
  for (const auto& rule : catalog) {
    if (rule.risk_contribution != 0.0) out[rule.event_type] = rule.risk_contribution;
  }
  for (const auto& [alias, canonical] : aliases()) {
    // Tests the catalog and not the weights collected so far. An alias whose own rule contributes
    // zero thus stays without a weight and does not inherit one from its target.
    if (catalog.contains(alias)) continue;
    const auto it = out.find(canonical);
    // A target that weighs zero has no entry in the map, so its alias gets none either.
    if (it != out.end()) out[alias] = it->second;
  }
  return out;
}

const std::map<std::string, double, std::less<>>& default_risk_weight_table() {
  static const auto table = [] {
    auto weights = default_risk_weights();
    // emplace inserts only when the key is absent. The weight from the catalog is kept if there is
    // one, and the 1.0 given here ensures that the type has an entry even if its row were set to
    // zero or removed.
    weights.emplace("NETWORK_DISCONNECTED", 1.0);
    return weights;
  }();
  return table;
}

}  // namespace ovira::proctoring
