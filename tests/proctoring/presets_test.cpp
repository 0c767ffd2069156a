/*
 * Builds the rule set of each preset and compares it with a literal table, with the catalog rule
 * of the same type, or with exact JSON text. Comparisons against the catalog move along when a
 * catalog row changes, while the high-security table holds its own numbers and must be edited by
 * hand. The override tests start from a freshly built set and change it in place through
 * apply_rule_overrides. One test works through the process environment, where the order is to set
 * the variable, reset the settings cache, then build the rules.
 */
#include "app/proctoring/presets.h"

#include <gtest/gtest.h>

#include <set>

#include "app/config/settings.h"
#include "app/proctoring/catalog.h"
#include "support/test_support.h"

namespace ovira::proctoring {
namespace {

// Expected values shared by all event types of one row. Severity and risk contribution have no
// place here because the test takes them from the catalog.
struct HighSecurityRow {
  std::vector<std::string> types;
  std::string action;
  // The last three are in seconds; confidence is compared with the rule's confidence threshold.
  double confidence, duration, grace, cooldown;
  std::string evidence;
  int review;  // 1 yes, 0 no, -1 as in the catalog
};

// The high-security table with the built-in tunables.
// clang-format off
const std::vector<HighSecurityRow>& high_security_table() {
  // Built once on the first call and handed out by reference afterwards. Whether a type is listed
  // decides which check it gets: listed types must match these numbers, the others must equal
  // their catalog row. Duration and grace add up to the wait, so the row of FACE_TOO_FAR with 57
  // and 3 means 60 seconds, the same as its cooldown.
  static const std::vector<HighSecurityRow> rows = {
      {{"PHONE_DETECTED"}, "WARN", 0.55, 1, 0, 8, "SNAPSHOT", 1},
      {{"MULTIPLE_FACES"}, "WARN", 0.8, 4, 1, 20, "SNAPSHOT", 1},
      {{"MULTIPLE_PERSONS", "SECOND_PERSON_PRESENT", "PERSON_ENTERED_FRAME"}, "WARN", 0.75, 3, 1, 15, "SNAPSHOT", 1},
      {{"BOOK_DETECTED", "NOTEBOOK_DETECTED", "PRINTED_MATERIAL_DETECTED"}, "WARN", 0.55, 2, 1, 12, "SNAPSHOT", 1},
      {{"FACE_ABSENT"}, "WARN", 0.75, 60, 0, 60, "SNAPSHOT", 1},
      {{"CAMERA_BLOCKED", "PRIMARY_CAMERA_BLOCKED", "PRIMARY_CAMERA_COVERED", "PRIMARY_CAMERA_BLACK_FRAME"},
       "WARN", 0.75, 30, 0, 30, "SNAPSHOT", 1},
      {{"FACE_TOO_FAR", "FACE_TOO_CLOSE", "FACE_OBSTRUCTED", "FACE_OUT_OF_FRAME", "FACE_NOT_TRACKABLE",
        "FACE_PARTIALLY_VISIBLE", "FACE_PARTIALLY_OBSTRUCTED"},
       "WARN", 0.75, 57, 3, 60, "SNAPSHOT", 1},
      {{"FULLSCREEN_EXIT", "EXAM_WINDOW_MINIMIZED"}, "WARN", 1.0, 2, 2, 10, "SNAPSHOT", 1},
      {{"UNUSUAL_AUDIO", "VOICE_ACTIVITY", "SPEECH_ACTIVITY", "SUSTAINED_SPEECH", "MULTIPLE_SPEAKERS",
        "MULTIPLE_AUDIO_SPEAKERS", "POSSIBLE_CONVERSATION"},
       "WARN", 0.75, 15, 0, 15, "SNAPSHOT", -1},
      {{"PRIMARY_CAMERA_DISCONNECTED"}, "PAUSE_EXAM", 1.0, 0, 10, 5, "SNAPSHOT_CLIP", 1},
      {{"SECONDARY_CAMERA_DISCONNECTED"}, "PAUSE_EXAM", 1.0, 0, 15, 8, "SNAPSHOT_CLIP", 1},
      {{"SCREEN_FOCUS_LOST", "APPLICATION_FOCUS_LOST", "DISALLOWED_KEYBOARD_INPUT"}, "LOCKOUT", 1.0, 0, 0, 1, "SNAPSHOT", 1},
      {{"SCREEN_SHARE_DETECTED", "REMOTE_ADDON_MISSING", "MULTIPLE_DISPLAY_DETECTED"}, "LOCKOUT", 1.0, 0, 0, 1, "SNAPSHOT_CLIP", 1},
      {{"DISPLAY_ADDED", "PRINT_ATTEMPT", "SCREENSHOT_ATTEMPT"}, "LOCKOUT", 1.0, 0, 0, 1, "OPTIONAL_SNAPSHOT", 1},
  };
  return rows;
}
// clang-format on

Json without_notes(const RestrictionRule& rule) {
  // Works on a JSON copy, so the rule itself is untouched. Leaving the notes out lets two rows
  // count as equal when only their notes differ.
  Json j = rule.to_dict();
  j.erase("notes");
  return j;
}

// Runs in two passes: first the table rows, collecting their types in a set, then all rules whose
// type is not in that set.
TEST(Presets, HighSecurityMatchesItsTableAndKeepsEveryOtherRow) {
  const auto rules = rules_for_preset("HIGH_SECURITY");
  // Pins the size of the whole set. The second loop below walks the rules that exist, so it could
  // not notice a row that had disappeared.
  ASSERT_EQ(rules.size(), 117u);
  std::set<std::string> covered;
  for (const auto& row : high_security_table()) {
    for (const auto& type : row.types) {
      // Adds the event type to any failure message inside the loop, since the expressions alone
      // don't tell which row failed.
      SCOPED_TRACE(type);
      covered.insert(type);
      const auto* rule = rules.find(type);
      const auto* base = catalog_rule(type);
      // A fatal check, because the pointer is dereferenced in the lines that follow.
      ASSERT_NE(rule, nullptr);
      EXPECT_EQ(rule->action, row.action);
      EXPECT_DOUBLE_EQ(rule->confidence_threshold, row.confidence);
      EXPECT_DOUBLE_EQ(rule->duration_threshold_seconds, row.duration);
      EXPECT_DOUBLE_EQ(rule->grace_period_seconds, row.grace);
      EXPECT_DOUBLE_EQ(rule->cooldown_seconds, row.cooldown);
      EXPECT_EQ(rule->evidence_policy, row.evidence);
      // With -1 the expected flag is the catalog's own; otherwise 1 means true and 0 means false.
      EXPECT_EQ(rule->review_required, row.review < 0 ? base->review_required : row.review == 1);
      EXPECT_TRUE(rule->enabled);
      // Severity, risk and cap never change with a preset.
      EXPECT_EQ(rule->severity, base->severity);
      EXPECT_EQ(rule->risk_contribution, base->risk_contribution);
    }
  }
  // The audio row has -1 for review and would accept either catalog value, so the flag is pinned
  // to false here.
  EXPECT_FALSE(rules.find("UNUSUAL_AUDIO")->review_required);
  EXPECT_FALSE(rules.find("PHONE_DETECTED")->ambiguous_ai);
  EXPECT_FALSE(rules.find("PRINT_ATTEMPT")->ambiguous_ai);
  EXPECT_NE(rules.find("PHONE_DETECTED")
                ->notes.find("Lockout when confidence > critical phone threshold."),
            std::string::npos);
  for (const auto& rule : rules) {
    if (covered.count(rule.event_type)) continue;
    SCOPED_TRACE(rule.event_type);
    // Compares the complete JSON form, so a new rule field is covered as soon as to_dict writes
    // it.
    EXPECT_EQ(without_notes(rule), without_notes(*catalog_rule(rule.event_type)));
  }
  // The loop only shows that this row equals the catalog; this line also fixes the value itself.
  EXPECT_FALSE(rules.find("FACE_PRESENT")->enabled);
}

TEST(Presets, NamesAreCaseInsensitiveAndFallBackToHighSecurity) {
  // Reference for the names below: an empty name and EXAM_MODE must both give this same set.
  const auto high = rules_for_preset("HIGH_SECURITY").to_dict();
  EXPECT_EQ(rules_for_preset("").to_dict(), high);
  EXPECT_EQ(rules_for_preset("EXAM_MODE").to_dict(), high);
  EXPECT_EQ(rules_for_preset("practice").to_dict(), rules_for_preset("PRACTICE").to_dict());
  EXPECT_EQ(rules_for_preset("standard").to_dict(), rules_for_preset("STANDARD").to_dict());
  // Outer spaces are removed and the letters raised to upper case.
  EXPECT_EQ(normalize_preset(" practice "), "PRACTICE");
}

// The expected row is worked out from the catalog by the same three rules for each type: action,
// evidence and grace period.
TEST(Presets, PracticeNeverLocksAndRelaxesEveryRow) {
  const auto rules = rules_for_preset("PRACTICE");
  for (const auto& rule : rules) {
    SCOPED_TRACE(rule.event_type);
    const auto& base = *catalog_rule(rule.event_type);
    std::string action = base.action;
    // These four actions soften to WARN; anything else, such as LOG_ONLY or REQUIRE_RECONNECT,
    // passes through unchanged.
    if (action == "TERMINATE" || action == "LOCKOUT" || action == "PAUSE_EXAM" ||
        action == "ESCALATE") {
      action = "WARN";
    }
    EXPECT_EQ(rule.action, action);
    const bool high = base.severity == "HIGH" || base.severity == "CRITICAL";
    // HIGH and CRITICAL rows drop to METADATA, and lower severities keep the evidence policy they
    // have in the catalog.
    EXPECT_EQ(rule.evidence_policy, high ? "METADATA" : base.evidence_policy);
    // A grace period of zero stays zero, and any other is raised to at least 8 seconds: 3 would
    // become 8, while 10 stays 10.
    EXPECT_DOUBLE_EQ(rule.grace_period_seconds, base.grace_period_seconds == 0
                                                    ? 0.0
                                                    : std::max(base.grace_period_seconds, 8.0));
    // Stated apart from the computed action, so an error in the mapping above cannot hide a
    // lockout.
    EXPECT_NE(rule.action, "LOCKOUT");
  }
  EXPECT_EQ(rules.find("SCREEN_SHARE_DETECTED")->action, "WARN");
  EXPECT_EQ(rules.find("SCREEN_SHARE_DETECTED")->evidence_policy, "METADATA");
  EXPECT_DOUBLE_EQ(rules.find("SCREEN_SHARE_DETECTED")->grace_period_seconds, 0.0);
  // The catalog action survives because it is not one of the four softened ones. High security
  // turns the same type into PAUSE_EXAM.
  EXPECT_EQ(rules.find("PRIMARY_CAMERA_DISCONNECTED")->action, "REQUIRE_RECONNECT");
  // The catalog's 10 seconds already exceed the floor of 8.
  EXPECT_DOUBLE_EQ(rules.find("PRIMARY_CAMERA_DISCONNECTED")->grace_period_seconds, 10.0);
  // Here the floor itself shows, as the result is exactly 8.
  EXPECT_DOUBLE_EQ(rules.find("AUDIO_DISCONNECTED")->grace_period_seconds, 8.0);
  EXPECT_EQ(rules.find("EXAM_APPLICATION_CLOSED")->action, "WARN");
}

TEST(Presets, StandardQuietensOptionalObjectsAndMicrophone) {
  const auto rules = rules_for_preset("STANDARD");
  // The only types that may differ from the catalog under STANDARD. A type added to the preset's
  // quiet group has to be added here too.
  const std::set<std::string> quiet = {"LAPTOP_DETECTED",
                                       "NOTEBOOK_DETECTED",
                                       "SMARTWATCH_DETECTED",
                                       "WRITTEN_NOTES_DETECTED",
                                       "SECOND_COMPUTER_DETECTED",
                                       "WIRED_EARPHONES_DETECTED",
                                       "PRINTED_MATERIAL_DETECTED",
                                       "BLUETOOTH_HEADSET_DETECTED",
                                       "AUDIO_DISCONNECTED",
                                       "MICROPHONE_DISCONNECTED",
                                       "AUDIO_MUTED"};
  for (const auto& rule : rules) {
    SCOPED_TRACE(rule.event_type);
    auto expected = catalog_rule(rule.event_type)->to_dict();
    // Only the action is replaced, so the full comparison below proves that the remaining fields,
    // notes included, are left as in the catalog.
    if (quiet.count(rule.event_type)) expected["action"] = "LOG_ONLY";
    EXPECT_EQ(rule.to_dict(), expected);
  }
  // Quieting changes what is done about an event, not how serious it is rated.
  EXPECT_EQ(rules.find("LAPTOP_DETECTED")->severity, "MEDIUM");
  EXPECT_EQ(rules.find("DISALLOWED_KEYBOARD_INPUT")->action, "LOCKOUT");
  // The same type is a LOCKOUT under high security.
  EXPECT_EQ(rules.find("PRINT_ATTEMPT")->action, "WARN");
}

TEST(Presets, Flags) {
  const auto practice = flags_for_preset("practice").to_dict();
  const auto standard = flags_for_preset("STANDARD").to_dict();
  const auto high = flags_for_preset("HIGH_SECURITY").to_dict();
  // An unknown name gives the high-security flags, just as it does for the rules.
  EXPECT_EQ(flags_for_preset("nonsense").to_dict(), high);
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(
      practice.dump(),
      R"({"primary_camera_required":false,"secondary_camera_required":false,"microphone_required":false,)"
      R"("screen_monitoring_required":false,"fullscreen_required":false,"multiple_display_detection":false,)"
      R"("ai_enabled":true,"warnings_enabled":true,"automatic_termination":false,"high_critical_evidence":false})");
  EXPECT_EQ(
      standard.dump(),
      R"({"primary_camera_required":true,"secondary_camera_required":false,"microphone_required":false,)"
      R"("screen_monitoring_required":true,"fullscreen_required":true,"multiple_display_detection":true,)"
      R"("ai_enabled":true,"warnings_enabled":true,"automatic_termination":false,"high_critical_evidence":true})");
  EXPECT_EQ(high["microphone_required"], true);
  // With the two texts above, this shows that none of the three presets turns on automatic
  // termination.
  EXPECT_EQ(high["automatic_termination"], false);
}

TEST(Presets, TunablesAreReadAtEachBuild) {
  testing::EnvGuard env;
  env.set("PROCTORING_CAMERA_BLACK_WARNING_SECONDS", "20");
  // Settings are cached, so the changed variable only reaches the next build after this reset.
  config::reset_settings_cache();
  const auto rules = rules_for_preset("HIGH_SECURITY");
  for (auto type : {"CAMERA_BLOCKED", "PRIMARY_CAMERA_BLOCKED", "PRIMARY_CAMERA_COVERED",
                    "PRIMARY_CAMERA_BLACK_FRAME"}) {
    // One setting feeds both fields: 20 replaces the built-in 30 for the duration and for the
    // cooldown.
    EXPECT_DOUBLE_EQ(rules.find(type)->duration_threshold_seconds, 20.0) << type;
    EXPECT_DOUBLE_EQ(rules.find(type)->cooldown_seconds, 20.0) << type;
  }
  env.set("PROCTORING_CAMERA_BLACK_WARNING_SECONDS", "not-a-number");
  config::reset_settings_cache();
  // Unreadable settings fall back to the built-in values.
  EXPECT_DOUBLE_EQ(rules_for_preset("HIGH_SECURITY").find("CAMERA_BLOCKED")->cooldown_seconds,
                   30.0);
  // Removes the bad value and then drops the cached settings, so later tests don't build on what
  // was read here.
  env.unset("PROCTORING_CAMERA_BLACK_WARNING_SECONDS");
  config::reset_settings_cache();
}

TEST(Overrides, MergeFieldByFieldOverThePreset) {
  auto rules = rules_for_preset("HIGH_SECURITY");
  // Only the risk contribution is named, so every other field keeps the value the preset gave it.
  apply_rule_overrides(rules, Json::parse(R"({"PHONE_DETECTED": {"risk_contribution": 60}})"));
  EXPECT_DOUBLE_EQ(rules.find("PHONE_DETECTED")->risk_contribution, 60.0);
  // An explicit cap is not raised along with the risk: it stays at 40 although the contribution is
  // now 60.
  EXPECT_DOUBLE_EQ(*rules.find("PHONE_DETECTED")->max_contribution, 40.0);
  EXPECT_DOUBLE_EQ(rules.find("PHONE_DETECTED")->confidence_threshold, 0.55);  // preset value kept

  // A null cap is not rejected but derived anew from the risk contribution of the moment, which
  // the first override set to 60.
  apply_rule_overrides(rules, Json::parse(R"({"PHONE_DETECTED": {"max_contribution": null}})"));
  EXPECT_DOUBLE_EQ(*rules.find("PHONE_DETECTED")->max_contribution, 60.0);
}

TEST(Overrides, NewTypesInvariantsAndIgnoredValues) {
  auto rules = rules_for_preset("STANDARD");
  // Snapshot for showing that the next three calls change nothing.
  const auto before = rules.to_dict();
  // An override must be a map. Numbers, lists and plain text are skipped, even for a type that
  // exists.
  apply_rule_overrides(
      rules, Json::parse(R"({"A_NUMBER": 3, "A_LIST": [1, 2], "PHONE_DETECTED": "WARN"})"));
  EXPECT_EQ(rules.to_dict(), before);
  apply_rule_overrides(rules, Json());
  apply_rule_overrides(rules, Json::object());
  EXPECT_EQ(rules.to_dict(), before);

  apply_rule_overrides(rules, Json::parse(
                                  R"({"NEW_DETECTOR": {"action": "WARN", "newer_field": 1},
          "FACE_ABSENT": {"action": "TERMINATE", "event_type": "SOMETHING_ELSE"}})"));
  const auto* added = rules.find("NEW_DETECTOR");
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->action, "WARN");
  // Fields the override doesn't give take the general rule defaults, the same ones from_dict uses,
  // and the unknown newer_field does no harm.
  EXPECT_DOUBLE_EQ(added->confidence_threshold, 0.7);
  EXPECT_DOUBLE_EQ(added->cooldown_seconds, 8.0);
  EXPECT_EQ(added->severity, "LOW");
  EXPECT_EQ(added->evidence_policy, "METADATA");
  EXPECT_EQ((rules.end() - 1)->event_type, "NEW_DETECTOR");  // appended at the end
  EXPECT_EQ(rules.find("FACE_ABSENT")->action, "WARN");      // AI judgement never terminates
  // The key of the override decides which rule is changed; an event_type inside it neither renames
  // the rule nor adds another.
  EXPECT_EQ(rules.find("SOMETHING_ELSE"), nullptr);
}

TEST(Overrides, WrongTypedValueRejectsOnlyThatField) {
  auto rules = rules_for_preset("HIGH_SECURITY");
  std::vector<std::string> rejected;
  // The optional last argument collects the refused fields as type and field name joined by a dot.
  apply_rule_overrides(
      rules,
      Json::parse(
          R"({"PHONE_DETECTED": {"confidence_threshold": null, "cooldown_seconds": "twelve",
                             "duration_threshold_seconds": "2.5", "enabled": "yes", "action": "LOG_ONLY"}})"),
      &rejected);
  // The texts "2.5" and "yes" are missing from this list because they can be converted. Null is
  // refused for a threshold, though it is accepted for the cap.
  EXPECT_EQ(rejected, (std::vector<std::string>{"PHONE_DETECTED.confidence_threshold",
                                                "PHONE_DETECTED.cooldown_seconds"}));
  const auto* phone = rules.find("PHONE_DETECTED");
  EXPECT_TRUE(phone->enabled);
  EXPECT_DOUBLE_EQ(phone->confidence_threshold, 0.55);
  EXPECT_DOUBLE_EQ(phone->cooldown_seconds, 8.0);
  EXPECT_DOUBLE_EQ(phone->duration_threshold_seconds, 2.5);
  EXPECT_EQ(phone->action, "LOG_ONLY");
  // The number 0 is accepted as false.
  apply_rule_overrides(rules, Json::parse(R"({"PHONE_DETECTED": {"enabled": 0}})"));
  EXPECT_FALSE(rules.find("PHONE_DETECTED")->enabled);
}

}  // namespace
}  // namespace ovira::proctoring
