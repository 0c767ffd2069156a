/*
 * Builds the rule table and the exam flags of a preset, and merges one exam's own overrides into
 * such a table. rules_for_preset normalises the name, clones the catalog and hands the clone to
 * one of three transformations that edit it in place. They expect a fresh clone: the high-security
 * one appends to notes and would add the same text again on a second run. apply_rule_overrides
 * belongs after them, because it starts from the rule already in the table and changes only the
 * fields that an entry names. Deployment settings are read on the high-security path alone.
 */
#include "app/proctoring/presets.h"

#include <algorithm>
#include <array>

#include "app/core/lists.h"
#include "app/core/text.h"
#include "app/proctoring/catalog.h"

namespace ovira::proctoring {

namespace {

namespace ev = events;

// These types also appear in later blocks of apply_high_security, which replace the ESCALATE
// action with WARN; the review flag set here stays.
constexpr std::array<std::string_view, 4> ESCALATE_SET = {
    "MULTIPLE_FACES", "PHONE_DETECTED", "MULTIPLE_PERSONS", "SECOND_PERSON_PRESENT"};
constexpr std::array<std::string_view, 4> EXTRA_PERSON_SET = {
    "MULTIPLE_FACES", "MULTIPLE_PERSONS", "PERSON_ENTERED_FRAME", "SECOND_PERSON_PRESENT"};
constexpr std::array<std::string_view, 3> PAPER_SET = {"BOOK_DETECTED", "NOTEBOOK_DETECTED",
                                                       "PRINTED_MATERIAL_DETECTED"};
constexpr std::array<std::string_view, 12> FACE_WARN_SET = {"FACE_ABSENT",
                                                            "FACE_TOO_FAR",
                                                            "FACE_TOO_CLOSE",
                                                            "FACE_OBSTRUCTED",
                                                            "FACE_OUT_OF_FRAME",
                                                            "FACE_NOT_TRACKABLE",
                                                            "FACE_PARTIALLY_VISIBLE",
                                                            "FACE_PARTIALLY_OBSTRUCTED",
                                                            "CAMERA_BLOCKED",
                                                            "PRIMARY_CAMERA_BLOCKED",
                                                            "PRIMARY_CAMERA_COVERED",
                                                            "PRIMARY_CAMERA_BLACK_FRAME"};
// Tested only inside the FACE_WARN_SET block, as is CAMERA_BLACK_SET, so a name added to either
// must be in FACE_WARN_SET too or it has no effect.
constexpr std::array<std::string_view, 1> FACE_HIDDEN_SET = {"FACE_ABSENT"};
constexpr std::array<std::string_view, 4> CAMERA_BLACK_SET = {
    "CAMERA_BLOCKED", "PRIMARY_CAMERA_BLOCKED", "PRIMARY_CAMERA_COVERED",
    "PRIMARY_CAMERA_BLACK_FRAME"};
constexpr std::array<std::string_view, 2> SOFT_WARN_SET = {"FULLSCREEN_EXIT",
                                                           "EXAM_WINDOW_MINIMIZED"};
constexpr std::array<std::string_view, 7> AUDIO_WARN_SET = {
    "UNUSUAL_AUDIO",     "VOICE_ACTIVITY",          "SPEECH_ACTIVITY",      "SUSTAINED_SPEECH",
    "MULTIPLE_SPEAKERS", "MULTIPLE_AUDIO_SPEAKERS", "POSSIBLE_CONVERSATION"};
constexpr std::array<std::string_view, 2> CAMERA_DISCONNECT_SET = {"PRIMARY_CAMERA_DISCONNECTED",
                                                                   "SECONDARY_CAMERA_DISCONNECTED"};
constexpr std::array<std::string_view, 2> MICROPHONE_DISCONNECT_SET = {"AUDIO_DISCONNECTED",
                                                                       "MICROPHONE_DISCONNECTED"};
// Holds the seven ALWAYS_LOCKOUT_EVENTS of policy_engine.h plus PRINT_ATTEMPT and
// SCREENSHOT_ATTEMPT. A type added there needs an entry here as well to get the LOCKOUT action
// from this preset.
constexpr std::array<std::string_view, 9> LOCKOUT_SET = {"DISPLAY_ADDED",
                                                         "PRINT_ATTEMPT",
                                                         "SCREENSHOT_ATTEMPT",
                                                         "SCREEN_FOCUS_LOST",
                                                         "APPLICATION_FOCUS_LOST",
                                                         "REMOTE_ADDON_MISSING",
                                                         "SCREEN_SHARE_DETECTED",
                                                         "DISALLOWED_KEYBOARD_INPUT",
                                                         "MULTIPLE_DISPLAY_DETECTED"};
constexpr std::array<std::string_view, 3> SNAPSHOT_LOCKOUT_SET = {
    "SCREEN_FOCUS_LOST", "APPLICATION_FOCUS_LOST", "DISALLOWED_KEYBOARD_INPUT"};

// NOTEBOOK_DETECTED and PRINTED_MATERIAL_DETECTED are in PAPER_SET too: STANDARD only logs them,
// while HIGH_SECURITY warns.
constexpr std::array<std::string_view, 8> OPTIONAL_OBJECTS_SET = {
    "LAPTOP_DETECTED",           "NOTEBOOK_DETECTED",         "SMARTWATCH_DETECTED",
    "WRITTEN_NOTES_DETECTED",    "SECOND_COMPUTER_DETECTED",  "WIRED_EARPHONES_DETECTED",
    "PRINTED_MATERIAL_DETECTED", "BLUETOOTH_HEADSET_DETECTED"};
constexpr std::array<std::string_view, 3> QUIET_MICROPHONE_SET = {
    "AUDIO_DISCONNECTED", "MICROPHONE_DISCONNECTED", "AUDIO_MUTED"};

// After this pass no rule terminates, locks out, pauses or escalates; those four actions become
// WARN and LOG_ONLY stays as it is. Overrides merged later can still set a stronger action.
void apply_practice(RuleTable& rules) {
  for (auto& r : rules) {
    if (r.action == ev::ACTION_TERMINATE || r.action == ev::ACTION_LOCKOUT) {
      r.action = std::string(ev::ACTION_WARN);
    }
    if (ev::is_high_severity_word(r.severity))
      r.evidence_policy = std::string(ev::EVIDENCE_METADATA);
    if (r.action == ev::ACTION_PAUSE_EXAM || r.action == ev::ACTION_ESCALATE) {
      r.action = std::string(ev::ACTION_WARN);
    }
    // Zero means no grace and is kept, so immediate rules stay immediate. Other values are raised
    // to at least 8 seconds: 3 becomes 8, and 12 stays 12.
    if (r.grace_period_seconds != 0.0)
      r.grace_period_seconds = std::max(r.grace_period_seconds, 8.0);
  }
}

// Touches only the listed types; the rest keep their catalog values. A listed name that the
// catalog lacks is skipped, not added.
void apply_standard(RuleTable& rules) {
  for (auto name : OPTIONAL_OBJECTS_SET) {
    if (auto* r = rules.find(name)) {
      r->enabled = true;
      r->action = std::string(ev::ACTION_LOG_ONLY);
    }
  }
  // Unlike the objects above, these keep their catalog enabled flag; only the action changes.
  for (auto name : QUIET_MICROPHONE_SET) {
    if (auto* r = rules.find(name)) r->action = std::string(ev::ACTION_LOG_ONLY);
  }
}

// Thresholds that a deployment may tune for the high-security preset.
struct HighSecurityTunables {
  double face_duration;
  double face_repeat;
  double face_hidden_warning;
  double camera_black_warning;
  double audio_cooldown;
};

// The values are taken together or not at all: after an exception the whole struct goes back to
// its fallbacks, so settings and fallbacks are never mixed. The initialisers are positional, so
// reordering the struct's fields would silently swap thresholds.
HighSecurityTunables load_tunables() {
  HighSecurityTunables t{57.0, 60.0, 60.0, 30.0, 15.0};
  try {
    const auto s = config::get_settings();
    t.face_duration = s->proctoring_minor_face_duration_seconds;
    t.face_repeat = s->proctoring_face_warning_repeat_seconds;
    t.face_hidden_warning = s->proctoring_face_hidden_warning_seconds;
    t.camera_black_warning = s->proctoring_camera_black_warning_seconds;
    t.audio_cooldown = s->audio_clip_cooldown_seconds;
  } catch (const std::exception&) {
    t = HighSecurityTunables{57.0, 60.0, 60.0, 30.0, 15.0};
  }
  return t;
}

// The blocks run from top to bottom on each rule and a later one overwrites an earlier one, so
// their order is part of the policy. MULTIPLE_FACES, for example, first gets ESCALATE and then
// WARN, and keeps review_required from both. Settings are read once before the loop, so the whole
// table is built from one reading.
void apply_high_security(RuleTable& rules) {
  const HighSecurityTunables t = load_tunables();
  for (auto& r : rules) {
    const std::string_view type = r.event_type;
    // Turns on rules that the catalog leaves disabled; FACE_PRESENT alone keeps its catalog flag.
    if (type != "FACE_PRESENT") r.enabled = true;
    // A starting value by severity. Several blocks below lower it to a plain snapshot for their
    // own types, so this has to come first.
    if (ev::is_high_severity_word(r.severity))
      r.evidence_policy = std::string(ev::EVIDENCE_SNAPSHOT_CLIP);
    if (core::contains(ESCALATE_SET, type)) {
      r.action = std::string(ev::ACTION_ESCALATE);
      r.review_required = true;
    }
    if (type == "PHONE_DETECTED") {
      r.action = std::string(ev::ACTION_WARN);
      r.review_required = true;
      // With the flag cleared, neither the check at the end of this loop nor apply_invariants
      // weakens a TERMINATE that an override may set.
      r.ambiguous_ai = false;
      r.duration_threshold_seconds = 1.0;
      r.grace_period_seconds = 0.0;
      r.cooldown_seconds = 8.0;
      r.confidence_threshold = 0.55;
      r.evidence_policy = std::string(ev::EVIDENCE_SNAPSHOT);
      r.notes += " Lockout when confidence > critical phone threshold.";
    }
    if (core::contains(EXTRA_PERSON_SET, type)) {
      r.action = std::string(ev::ACTION_WARN);
      r.review_required = true;
      r.grace_period_seconds = 1.0;
      r.evidence_policy = std::string(ev::EVIDENCE_SNAPSHOT);
      // Duration and grace add up in effective_wait_seconds: MULTIPLE_FACES waits 4 + 1 = 5
      // seconds at confidence 0.8, the other types 3 + 1 = 4 seconds at 0.75.
      if (type == "MULTIPLE_FACES") {
        r.duration_threshold_seconds = 4.0;
        r.cooldown_seconds = 20.0;
        r.confidence_threshold = 0.8;
      } else {
        r.duration_threshold_seconds = 3.0;
        r.cooldown_seconds = 15.0;
        r.confidence_threshold = 0.75;
      }
    }
    // The wait is 2 + 1 = 3 seconds. review_required is not set here, so the catalog decides it.
    if (core::contains(PAPER_SET, type)) {
      r.action = std::string(ev::ACTION_WARN);
      r.duration_threshold_seconds = 2.0;
      r.grace_period_seconds = 1.0;
      r.cooldown_seconds = 12.0;
      r.confidence_threshold = 0.55;
      r.evidence_policy = std::string(ev::EVIDENCE_SNAPSHOT);
    }
    if (core::contains(FACE_WARN_SET, type)) {
      r.action = std::string(ev::ACTION_WARN);
      r.review_required = true;
      // With the fallback values the wait is 57 + 3 = 60 seconds, the same as the repeat interval
      // in cooldown_seconds.
      r.duration_threshold_seconds = t.face_duration;
      r.grace_period_seconds = 3.0;
      r.cooldown_seconds = t.face_repeat;
      // The grace is cleared so that the total wait equals the configured warning time. With the
      // fallback, FACE_ABSENT waits 60 + 0 seconds, not 63.
      if (core::contains(FACE_HIDDEN_SET, type)) {
        r.duration_threshold_seconds = r.cooldown_seconds = t.face_hidden_warning;
        r.grace_period_seconds = 0.0;
      }
      // Same scheme with the shorter camera time: 30 + 0 seconds by the fallback, and again every
      // 30 at the soonest.
      if (core::contains(CAMERA_BLACK_SET, type)) {
        r.duration_threshold_seconds = r.cooldown_seconds = t.camera_black_warning;
        r.grace_period_seconds = 0.0;
      }
      r.confidence_threshold = 0.75;
      r.evidence_policy = std::string(ev::EVIDENCE_SNAPSHOT);
    }
    if (core::contains(SOFT_WARN_SET, type)) {
      r.action = std::string(ev::ACTION_WARN);
      r.review_required = true;
      r.duration_threshold_seconds = 2.0;
      r.grace_period_seconds = 2.0;
      r.cooldown_seconds = 10.0;
      r.confidence_threshold = 1.0;
      r.evidence_policy = std::string(ev::EVIDENCE_SNAPSHOT);
    }
    if (core::contains(AUDIO_WARN_SET, type)) {
      r.action = std::string(ev::ACTION_WARN);
      r.duration_threshold_seconds = 15.0;
      r.grace_period_seconds = 0.0;
      // The setting can only lengthen the catalog cooldown: with a setting of 15, a catalog value
      // of 10 becomes 15 and one of 30 stays 30.
      r.cooldown_seconds = std::max(r.cooldown_seconds, t.audio_cooldown);
      r.confidence_threshold = 0.75;
      r.evidence_policy = std::string(ev::EVIDENCE_SNAPSHOT);
      r.notes += " Warn only \u2014 never lockout/terminate.";
    }
    if (core::contains(CAMERA_DISCONNECT_SET, type)) r.action = std::string(ev::ACTION_PAUSE_EXAM);
    if (core::contains(MICROPHONE_DISCONNECT_SET, type)) r.action = std::string(ev::ACTION_WARN);
    // Zero duration and zero grace give an effective wait of 0, so one observation is enough. The
    // one-second cooldown keeps repeats close together.
    if (core::contains(LOCKOUT_SET, type)) {
      r.action = std::string(ev::ACTION_LOCKOUT);
      r.review_required = true;
      r.ambiguous_ai = false;
      r.duration_threshold_seconds = 0.0;
      r.grace_period_seconds = 0.0;
      r.cooldown_seconds = 1.0;
      // The other lockout types keep the evidence policy they had before this block: snapshot and
      // clip for a high severity word, else the catalog's.
      if (core::contains(SNAPSHOT_LOCKOUT_SET, type))
        r.evidence_policy = std::string(ev::EVIDENCE_SNAPSHOT);
    }
    // Must stay last, since it judges the final action. ESCALATE chosen here also survives
    // apply_invariants, which would turn an ambiguous TERMINATE into WARN.
    if (r.ambiguous_ai && r.action == ev::ACTION_TERMINATE)
      r.action = std::string(ev::ACTION_ESCALATE);
  }
}

}  // namespace

Json PresetExamFlags::to_dict() const {
  Json out = Json::object();
  out["primary_camera_required"] = primary_camera_required;
  out["secondary_camera_required"] = secondary_camera_required;
  out["microphone_required"] = microphone_required;
  out["screen_monitoring_required"] = screen_monitoring_required;
  out["fullscreen_required"] = fullscreen_required;
  out["multiple_display_detection"] = multiple_display_detection;
  out["ai_enabled"] = ai_enabled;
  out["warnings_enabled"] = warnings_enabled;
  out["automatic_termination"] = automatic_termination;
  out["high_critical_evidence"] = high_critical_evidence;
  return out;
}

// Surrounding blanks and letter case do not matter: " practice " gives PRACTICE. A misspelt name
// is not reported; it silently takes the default preset.
std::string normalize_preset(std::string_view name) {
  const std::string upper = core::to_upper(core::trim(name));
  for (auto preset : ev::POLICY_PRESETS) {
    if (upper == preset) return upper;
  }
  return std::string(ev::DEFAULT_PRESET);
}

// Whatever is neither PRACTICE nor STANDARD takes the high-security branch, so a newly added
// preset is strict until it gets a branch of its own.
RuleTable rules_for_preset(std::string_view preset) {
  const std::string name = normalize_preset(preset);
  RuleTable rules = clone_catalog();
  if (name == ev::PRESET_PRACTICE)
    apply_practice(rules);
  else if (name == ev::PRESET_STANDARD)
    apply_standard(rules);
  else
    apply_high_security(rules);
  return rules;
}

// The struct's defaults are the high-security values and the branches only switch requirements
// off. A default changed in the header therefore changes HIGH_SECURITY, and also the presets that
// do not set that field.
PresetExamFlags flags_for_preset(std::string_view preset) {
  const std::string name = normalize_preset(preset);
  PresetExamFlags f;  // HIGH_SECURITY
  if (name == ev::PRESET_PRACTICE) {
    f.primary_camera_required = false;
    f.microphone_required = false;
    f.screen_monitoring_required = false;
    f.fullscreen_required = false;
    f.multiple_display_detection = false;
    f.high_critical_evidence = false;
  } else if (name == ev::PRESET_STANDARD) {
    f.microphone_required = false;
  }
  return f;
}

// Works on a copy of each rule and stores it only when it is complete. Entries that match an
// existing type keep its place in the table; new types are appended.
RuleTable& apply_rule_overrides(RuleTable& rules, const Json& overrides,
                                std::vector<std::string>* rejected) {
  if (!overrides.is_object() || overrides.empty()) return rules;
  for (auto it = overrides.begin(); it != overrides.end(); ++it) {
    if (!it.value().is_object()) continue;
    RestrictionRule rule;
    // An unknown type starts from the struct's default values, not from a catalog rule.
    if (const auto* current = rules.find(it.key())) rule = *current;
    // Needed for new types, because assign_fields never sets the name and the table is indexed by
    // it.
    rule.event_type = it.key();
    for (const auto& field : rule.assign_fields(it.value())) {
      if (rejected) rejected->push_back(it.key() + "." + field);
    }
    // Runs after the fields so that it sees the merged rule: an override to TERMINATE on an
    // ambiguous rule ends as WARN. A cap that is already set does not follow a new risk: with cap
    // 10, raising risk_contribution to 20 leaves the cap at 10 unless the entry gives
    // max_contribution as well.
    rule.apply_invariants();
    rules.set(std::move(rule));
  }
  return rules;
}

}  // namespace ovira::proctoring
