// The catalog, checked row by row against the published event table.

#include "app/proctoring/catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "app/core/text.h"

namespace ovira::proctoring {
namespace {

// Columns: type | category | severity | risk | action | confidence |
// duration | grace | cooldown | immediate; "–" is the column default.
constexpr const char* CATALOG_TABLE = R"(
| `PRIMARY_CAMERA_DISCONNECTED` | primary_camera | HIGH | 20 | REQUIRE_RECONNECT | 1.0 | – | 10 | 5 | yes |
| `PRIMARY_CAMERA_BLOCKED` | primary_camera | HIGH | 20 | WARN | 0.8 | 2 | 2 | – | – |
| `PRIMARY_CAMERA_COVERED` | primary_camera | HIGH | 20 | WARN | 0.8 | 2 | 2 | – | – |
| `PRIMARY_CAMERA_BLACK_FRAME` | primary_camera | MEDIUM | 10 | WARN | 0.75 | 2 | 2 | – | – |
| `PRIMARY_CAMERA_FROZEN` | primary_camera | MEDIUM | 10 | WARN | 0.8 | 3 | 2 | – | – |
| `PRIMARY_CAMERA_MOVED` | primary_camera | MEDIUM | 6 | WARN | 0.7 | 1 | – | – | – |
| `PRIMARY_CAMERA_VIEW_CHANGED` | primary_camera | MEDIUM | 6 | WARN | 0.7 | 1 | – | – | – |
| `CAMERA_PERMISSION_REVOKED` | primary_camera | HIGH | 15 | REQUIRE_RECONNECT | 1.0 | – | – | – | yes |
| `CAMERA_NOT_AVAILABLE` | primary_camera | HIGH | 15 | REQUIRE_RECONNECT | 1.0 | – | – | – | yes |
| `CAMERA_BLOCKED` | primary_camera | HIGH | 20 | WARN | 0.8 | 2 | 2 | – | – |
| `CAMERA_DISCONNECTED` | primary_camera | HIGH | 20 | REQUIRE_RECONNECT | 1.0 | – | 10 | – | yes |
| `CAMERA_MOVED` | primary_camera | MEDIUM | 6 | WARN | 0.7 | 1 | – | – | – |
| `FACE_PRESENT` | face | INFO | 0 | LOG_ONLY | 0.7 | – | – | – | – |
| `FACE_ABSENT` | face | HIGH | 15 | WARN | 0.7 | 5 | 1 | – | – |
| `FACE_PARTIALLY_VISIBLE` | face | LOW | 3 | WARN | 0.7 | 4 | – | – | – |
| `FACE_TOO_FAR` | face | LOW | 3 | WARN | 0.65 | 3 | – | – | – |
| `FACE_TOO_CLOSE` | face | LOW | 3 | WARN | 0.65 | 3 | – | – | – |
| `FACE_OUT_OF_FRAME` | face | HIGH | 15 | WARN | 0.7 | 5 | 1 | – | – |
| `FACE_OBSTRUCTED` | face | MEDIUM | 8 | WARN | 0.7 | 3 | 2 | – | – |
| `FACE_PARTIALLY_OBSTRUCTED` | face | LOW | 4 | WARN | 0.7 | 3 | 2 | – | – |
| `FACE_NOT_TRACKABLE` | face | MEDIUM | 5 | WARN | 0.7 | 4 | 2 | – | – |
| `MULTIPLE_FACES` | persons | HIGH | 40 | WARN | 0.7 | 2.5 | – | 12 | – |
| `MULTIPLE_PERSONS` | persons | HIGH | 40 | WARN | 0.65 | 2 | – | 10 | – |
| `SECOND_PERSON_PRESENT` | persons | HIGH | 40 | WARN | 0.65 | 2 | – | 10 | – |
| `PERSON_ENTERED_FRAME` | persons | HIGH | 35 | WARN | 0.6 | 1.5 | – | – | – |
| `PERSON_DETECTED` | persons | MEDIUM | 8 | WARN | 0.55 | 0.4 | – | – | – |
| `PHONE_DETECTED` | objects | HIGH | 40 | WARN | 0.8 | 1.5 | – | 12 | – |
| `TABLET_DETECTED` | objects | HIGH | 30 | WARN | 0.8 | 2 | – | – | – |
| `SECOND_COMPUTER_DETECTED` | objects | HIGH | 35 | WARN | 0.8 | 2 | – | – | – |
| `LAPTOP_DETECTED` | objects | MEDIUM | 15 | WARN | 0.85 | 2 | – | – | – |
| `SMARTWATCH_DETECTED` | objects | MEDIUM | 15 | WARN | 0.8 | 2 | – | – | – |
| `CALCULATOR_DETECTED` | objects | MEDIUM | 12 | WARN | 0.8 | 2 | – | – | – |
| `OTHER_ELECTRONIC_DEVICE` | objects | MEDIUM | 10 | WARN | 0.85 | 2 | – | – | – |
| `UNKNOWN_OBJECT_DETECTED` | objects | MEDIUM | 10 | LOG_ONLY | 0.85 | 2 | – | – | – |
| `BOOK_DETECTED` | materials | MEDIUM | 12 | WARN | 0.35 | 0.4 | – | 6 | – |
| `NOTEBOOK_DETECTED` | materials | MEDIUM | 10 | WARN | 0.8 | 2 | – | – | – |
| `PAPER_DETECTED` | materials | LOW | 6 | LOG_ONLY | 0.85 | 3 | – | – | – |
| `PRINTED_MATERIAL_DETECTED` | materials | MEDIUM | 10 | WARN | 0.8 | 2 | – | – | – |
| `WRITTEN_NOTES_DETECTED` | materials | MEDIUM | 10 | WARN | 0.8 | 2 | – | – | – |
| `HEADPHONES_DETECTED` | audio_gear | MEDIUM | 12 | WARN | 0.8 | 2 | – | – | – |
| `EARBUD_DETECTED` | audio_gear | MEDIUM | 12 | WARN | 0.8 | 2 | – | – | – |
| `WIRED_EARPHONES_DETECTED` | audio_gear | MEDIUM | 10 | WARN | 0.8 | 2 | – | – | – |
| `BLUETOOTH_HEADSET_DETECTED` | audio_gear | MEDIUM | 12 | WARN | 0.8 | 2 | – | – | – |
| `LOOKING_AWAY` | gaze | LOW | 3 | LOG_ONLY | 0.6 | 1 | – | 6 | – |
| `LOOKING_LEFT` | gaze | LOW | 3 | LOG_ONLY | 0.6 | 1 | – | – | – |
| `LOOKING_RIGHT` | gaze | LOW | 3 | LOG_ONLY | 0.6 | 1 | – | – | – |
| `LOOKING_UP` | gaze | LOW | 2 | LOG_ONLY | 0.6 | 1 | – | – | – |
| `LOOKING_DOWN` | gaze | LOW | 2 | LOG_ONLY | 0.6 | 1 | – | – | – |
| `PROLONGED_LOOKING_AWAY` | gaze | MEDIUM | 10 | WARN | 0.6 | 5 | – | 10 | – |
| `HEAD_DIRECTION_CHANGE` | gaze | LOW | 2 | LOG_ONLY | 0.6 | 1 | – | – | – |
| `SECONDARY_CAMERA_DISCONNECTED` | secondary_camera | HIGH | 15 | REQUIRE_RECONNECT | 1.0 | – | 15 | – | yes |
| `SECONDARY_CAMERA_STREAM_FAILURE` | secondary_camera | HIGH | 15 | REQUIRE_RECONNECT | 0.9 | – | 8 | – | – |
| `SECONDARY_CAMERA_BLOCKED` | secondary_camera | MEDIUM | 10 | WARN | 0.8 | 2 | – | – | – |
| `SECONDARY_CAMERA_COVERED` | secondary_camera | MEDIUM | 10 | WARN | 0.8 | 2 | – | – | – |
| `SECONDARY_CAMERA_MOVED` | secondary_camera | LOW | 5 | WARN | 0.7 | 2 | – | – | – |
| `SECONDARY_CAMERA_VIEW_CHANGED` | secondary_camera | LOW | 5 | WARN | 0.7 | 2 | – | – | – |
| `SECONDARY_CAMERA_FROZEN` | secondary_camera | MEDIUM | 8 | WARN | 0.8 | 3 | – | – | – |
| `SECONDARY_VIEW_INVALID` | secondary_view | LOW | 4 | WARN | 0.7 | 3 | – | – | – |
| `SECONDARY_VIEW_OBSTRUCTED` | secondary_view | LOW | 4 | WARN | 0.7 | 3 | – | – | – |
| `SECONDARY_VIEW_TOO_DARK` | secondary_view | LOW | 3 | WARN | 0.7 | 3 | – | – | – |
| `SECONDARY_VIEW_TOO_BLURRY` | secondary_view | LOW | 3 | WARN | 0.7 | 3 | – | – | – |
| `MOBILE_CONNECTED` | mobile | INFO | 0 | LOG_ONLY | 1.0 | – | – | – | yes |
| `MOBILE_DISCONNECTED` | mobile | HIGH | 15 | REQUIRE_RECONNECT | 1.0 | – | 15 | – | yes |
| `MOBILE_STREAM_STARTED` | mobile | INFO | 0 | LOG_ONLY | 1.0 | – | – | – | yes |
| `MOBILE_STREAM_STOPPED` | mobile | MEDIUM | 8 | WARN | 1.0 | – | – | – | yes |
| `MOBILE_FRAME_TIMEOUT` | mobile | HIGH | 12 | REQUIRE_RECONNECT | 0.9 | – | 8 | – | – |
| `MOBILE_NETWORK_UNSTABLE` | mobile | LOW | 2 | LOG_ONLY | 0.8 | 5 | – | – | – |
| `AUDIO_DISCONNECTED` | audio | LOW | 5 | WARN | 1.0 | – | 5 | – | yes |
| `MICROPHONE_DISCONNECTED` | audio | LOW | 5 | WARN | 1.0 | – | 5 | – | yes |
| `AUDIO_MUTED` | audio | LOW | 3 | WARN | 0.9 | – | 3 | – | – |
| `VOICE_ACTIVITY` | audio | MEDIUM | 5 | WARN | 0.7 | 0.4 | – | 6 | – |
| `SPEECH_ACTIVITY` | audio | MEDIUM | 5 | WARN | 0.7 | 0.4 | – | 6 | – |
| `SUSTAINED_SPEECH` | audio | MEDIUM | 8 | WARN | 0.7 | 0.8 | – | – | – |
| `MULTIPLE_SPEAKERS` | audio | HIGH | 20 | WARN | 0.7 | 1 | – | – | – |
| `MULTIPLE_AUDIO_SPEAKERS` | audio | HIGH | 20 | WARN | 0.7 | 1 | – | – | – |
| `POSSIBLE_CONVERSATION` | audio | HIGH | 18 | WARN | 0.7 | 1.5 | – | – | – |
| `UNUSUAL_AUDIO` | audio | LOW | 3 | LOG_ONLY | 0.85 | 4 | – | – | – |
| `APPLICATION_FOCUS_LOST` | screen | MEDIUM | 5 | WARN | 1.0 | – | 3 | – | yes |
| `SCREEN_FOCUS_LOST` | screen | MEDIUM | 5 | WARN | 1.0 | – | 3 | – | yes |
| `FULLSCREEN_EXIT` | screen | MEDIUM | 10 | WARN | 1.0 | – | 3 | – | yes |
| `EXAM_WINDOW_MINIMIZED` | screen | MEDIUM | 8 | WARN | 1.0 | – | 2 | – | yes |
| `EXAM_APPLICATION_CLOSED` | screen | HIGH | 20 | ESCALATE | 1.0 | – | – | – | yes |
| `SCREEN_CAPTURE_STARTED` | screen | INFO | 0 | LOG_ONLY | 1.0 | – | – | – | yes |
| `SCREEN_CAPTURE_STOPPED` | screen | MEDIUM | 10 | WARN | 1.0 | – | – | – | yes |
| `SCREEN_CAPTURE_FAILED` | screen | LOW | 4 | LOG_ONLY | 1.0 | – | – | – | yes |
| `SCREEN_SHARE_DETECTED` | screen | HIGH | 30 | LOCKOUT | 1.0 | – | – | – | yes |
| `REMOTE_DESKTOP_SESSION` | screen | LOW | 0 | LOG_ONLY | 1.0 | – | – | – | yes |
| `REMOTE_ADDON_MISSING` | screen | HIGH | 30 | LOCKOUT | 1.0 | – | – | – | yes |
| `REMOTE_CLIENT_PROGRAMS` | screen | LOW | 0 | LOG_ONLY | 1.0 | – | – | – | yes |
| `MULTIPLE_DISPLAY_DETECTED` | display | HIGH | 20 | LOCKOUT | 1.0 | – | – | – | yes |
| `DISPLAY_ADDED` | display | MEDIUM | 8 | WARN | 1.0 | – | – | – | yes |
| `DISPLAY_REMOVED` | display | LOW | 2 | LOG_ONLY | 1.0 | – | – | – | yes |
| `DISPLAY_CONFIGURATION_CHANGED` | display | LOW | 2 | LOG_ONLY | 1.0 | – | – | – | yes |
| `FOCUS_CHANGE` | input | LOW | 2 | LOG_ONLY | 1.0 | – | – | – | yes |
| `DISALLOWED_KEYBOARD_INPUT` | input | HIGH | 25 | LOCKOUT | 1.0 | – | – | – | yes |
| `UNEXPECTED_INPUT_STATE` | input | LOW | 3 | LOG_ONLY | 0.8 | – | – | – | – |
| `CLIPBOARD_ACTION_DETECTED` | clipboard | LOW | 4 | LOG_ONLY | 1.0 | – | – | – | yes |
| `PRINT_ATTEMPT` | print | MEDIUM | 8 | WARN | 1.0 | – | – | – | yes |
| `SCREENSHOT_ATTEMPT` | print | MEDIUM | 8 | WARN | 1.0 | – | – | – | yes |
| `NETWORK_CONNECTED` | network | INFO | 0 | LOG_ONLY | 1.0 | – | – | – | yes |
| `NETWORK_DISCONNECTED` | network | INFO | 1 | LOG_ONLY | 1.0 | – | – | – | yes |
| `NETWORK_LATENCY_HIGH` | network | INFO | 0 | LOG_ONLY | 0.8 | 10 | – | – | – |
| `DATABASE_DISCONNECTED` | network | LOW | 1 | LOG_ONLY | 1.0 | – | – | – | yes |
| `LOCAL_MOBILE_NETWORK_LOST` | network | LOW | 2 | LOG_ONLY | 0.9 | – | 5 | – | – |
| `CAMERA_TOO_DARK` | quality | LOW | 2 | WARN | 0.7 | 3 | – | – | – |
| `CAMERA_TOO_BLURRY` | quality | LOW | 2 | WARN | 0.7 | 3 | – | – | – |
| `CAMERA_LOW_FPS` | quality | INFO | 0 | LOG_ONLY | 0.8 | 5 | – | – | – |
| `CAMERA_FRAME_STALL` | quality | INFO | 0 | LOG_ONLY | 0.85 | 3 | – | – | – |
| `CAMERA_QUALITY_LOW` | quality | LOW | 2 | WARN | 0.7 | 4 | – | – | – |
| `AI_ENGINE_STARTED` | ai_health | INFO | 0 | LOG_ONLY | 1.0 | – | – | – | yes |
| `AI_ENGINE_STOPPED` | ai_health | LOW | 2 | LOG_ONLY | 1.0 | – | – | – | yes |
| `MODEL_LOAD_FAILURE` | ai_health | LOW | 2 | LOG_ONLY | 1.0 | – | – | – | yes |
| `INFERENCE_ERROR` | ai_health | LOW | 2 | LOG_ONLY | 1.0 | – | – | 15 | – |
| `AI_QUEUE_OVERFLOW` | ai_health | INFO | 0 | LOG_ONLY | 1.0 | – | – | 20 | – |
| `AI_PROCESSING_DELAY` | ai_health | INFO | 0 | LOG_ONLY | 0.8 | 5 | – | – | – |
| `CAMERA_FRAME_DROPPED` | ai_health | INFO | 0 | LOG_ONLY | 0.8 | – | – | 20 | – |
| `APPLICATION_ERROR` | ai_health | LOW | 2 | LOG_ONLY | 1.0 | – | – | – | yes |
)";

// One table row after parsing, with the dashes already replaced by the column defaults. Fields
// that the catalog derives from other columns are missing here on purpose; the test works them out
// from the severity, the risk and the type.
struct ExpectedRow {
  std::string type, category, severity, action;
  // expected_rows() fills the struct by position, so the order of these members matters. Swapping
  // two of them would still compile, as they share one type, and would compare the wrong columns.
  double risk, confidence, duration, grace, cooldown;
  bool immediate;
};

// Splits one row at its bars and strips the padding and the backticks. Cell numbers therefore
// match the column numbers counted from 1.
std::vector<std::string> cells(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream ss(line);
  std::string cell;
  // Text after the last bar would be a further cell, but getline finds nothing there and stops. A
  // row of ten columns thus gives eleven cells, numbered 0 to 10.
  while (std::getline(ss, cell, '|')) {
    // Makes a string of its own, which the next line can edit.
    std::string t(core::trim(cell));
    // std::remove moves the kept characters forward and returns the new end; erase then drops the
    // leftover tail. "`FACE_PRESENT`" becomes "FACE_PRESENT", the form the catalog uses.
    t.erase(std::remove(t.begin(), t.end(), '`'), t.end());
    out.push_back(t);
  }
  return out;  // out[0] is the empty text before the first bar
}

std::vector<ExpectedRow> expected_rows() {
  std::vector<ExpectedRow> rows;
  for (const auto& line : core::split_lines(CATALOG_TABLE)) {
    // The raw text opens and closes with a line break, which can leave blank lines. A blank line
    // has no cell 1, so parsing it would read past the end of the vector.
    if (core::trim(line).empty()) continue;
    const auto c = cells(line);
    // Only the en dash stands for the default. Other text goes to std::stod, which throws when it
    // finds no number, so a plain hyphen typed into the table ends the test with an error instead
    // of passing as a default.
    auto num = [](const std::string& s, double def) { return s == "\u2013" ? def : std::stod(s); };
    // The action is cell 5 and the risk cell 4, because the struct holds its texts before its
    // numbers. The defaults are 0.7 for confidence, 0 for duration and grace, and 8 for the
    // cooldown. PHONE_DETECTED, for instance, yields risk 40, confidence 0.8, duration 1.5, grace
    // 0 from its dash and cooldown 12, and its last dash makes it not immediate.
    rows.push_back({c[1], c[2], c[3], c[5], std::stod(c[4]), num(c[6], 0.7), num(c[7], 0.0),
                    num(c[8], 0.0), num(c[9], 8.0), c[10] == "yes"});
  }
  return rows;
}

TEST(Catalog, MatchesTheEventTableRowByRowInOrder) {
  const auto rows = expected_rows();
  const auto& catalog = event_catalog();
  // Guards the parser as well as the table: rows lost in parsing would otherwise go unnoticed.
  // Adding an event type means changing this number, the table and the count in DerivedTables
  // together.
  ASSERT_EQ(rows.size(), 117u);
  // Must be an ASSERT, since the loop indexes the rows by the catalog's position and would run
  // past their end if the catalog were longer.
  ASSERT_EQ(catalog.size(), rows.size());
  // Walks the rows in step with the catalog, so the order is tested too. An extra rule in the
  // middle shifts the later ones and makes them fail as well.
  std::size_t i = 0;
  for (const auto& rule : catalog) {
    const auto& row = rows[i++];
    // Names the expected type, which tells where the two sequences first part when the types
    // differ.
    SCOPED_TRACE(row.type);
    EXPECT_EQ(rule.event_type, row.type);
    EXPECT_EQ(rule.category, row.category);
    EXPECT_EQ(rule.severity, row.severity);
    EXPECT_DOUBLE_EQ(rule.risk_contribution, row.risk);
    EXPECT_EQ(rule.action, row.action);
    EXPECT_DOUBLE_EQ(rule.confidence_threshold, row.confidence);
    EXPECT_DOUBLE_EQ(rule.duration_threshold_seconds, row.duration);
    EXPECT_DOUBLE_EQ(rule.grace_period_seconds, row.grace);
    EXPECT_DOUBLE_EQ(rule.cooldown_seconds, row.cooldown);
    EXPECT_EQ(rule.immediate, row.immediate);
    // Construction rules.
    EXPECT_EQ(rule.ambiguous_ai, !row.immediate);
    // An ASSERT because the next line dereferences the optional.
    ASSERT_TRUE(rule.max_contribution.has_value());
    // A type's cap equals the size of its own risk, so PHONE_DETECTED with risk 40 is capped at
    // 40. The absolute value would keep the cap positive for a negative risk, which no row has at
    // present.
    EXPECT_DOUBLE_EQ(*rule.max_contribution, std::fabs(row.risk));
    // No row is CRITICAL today; the test already groups it with HIGH for the evidence and review
    // rules below.
    const bool high = row.severity == "HIGH" || row.severity == "CRITICAL";
    // LOW and INFO both end in METADATA, so LOOKING_LEFT, for example, expects no snapshot.
    const std::string evidence = high                       ? "SNAPSHOT_CLIP"
                                 : row.severity == "MEDIUM" ? "OPTIONAL_SNAPSHOT"
                                                            : "METADATA";
    EXPECT_EQ(rule.evidence_policy, evidence);
    // Review follows the severity alone and not the action: LAPTOP_DETECTED, at MEDIUM, needs it,
    // while FACE_TOO_FAR, at LOW, does not, though both warn.
    EXPECT_EQ(rule.review_required, high || row.severity == "MEDIUM");
    // The one rule that is switched off: a visible face is the normal state.
    EXPECT_EQ(rule.enabled, row.type != "FACE_PRESENT");
    // Two gaze types must repeat before they count, three times for LOOKING_AWAY and twice for
    // PROLONGED_LOOKING_AWAY. The other types need a single occurrence.
    const int freq = row.type == "LOOKING_AWAY" ? 3 : row.type == "PROLONGED_LOOKING_AWAY" ? 2 : 1;
    EXPECT_EQ(rule.frequency_threshold, freq);
    // The catalog itself holds no warning text for a candidate, in any row.
    EXPECT_TRUE(rule.candidate_warning.empty());
  }
}

TEST(Catalog, AliasesAreRowsAndResolveToTheirCanonicalType) {
  // No type on the right also appears on the left, so one lookup reaches the final type and chains
  // or loops cannot arise. Keep it so when adding a pair.
  const std::vector<std::pair<std::string, std::string>> expected = {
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
  // The pairs are compared in sequence, so the order of aliases() is fixed as well as its content.
  EXPECT_EQ(aliases(), expected);
  for (const auto& [alias, canonical] : expected) {
    EXPECT_EQ(canonicalize(alias), canonical);
    // An alias is a full row and can carry values of its own: PERSON_DETECTED has risk 8 and
    // confidence 0.55, its canonical MULTIPLE_PERSONS 40 and 0.65. Whether a caller canonicalizes
    // before the lookup therefore changes which rule applies.
    ASSERT_NE(catalog_rule(alias), nullptr);
    // The alias's own row governs when looked up by its name.
    EXPECT_EQ(catalog_rule(alias)->event_type, alias);
    // Keeps an alias from resolving to a type that has no rule.
    EXPECT_TRUE(event_catalog().contains(canonical));
  }
  // An unknown name comes back unchanged and not as an error, so the result of canonicalize() is
  // no proof that a type exists.
  EXPECT_EQ(canonicalize("NOT_A_TYPE"), "NOT_A_TYPE");
  // A null pointer is the sign of an unknown type, so callers have to test the result before using
  // it.
  EXPECT_EQ(catalog_rule("NOT_A_TYPE"), nullptr);
  EXPECT_EQ(canonicalize("PHONE_DETECTED"), "PHONE_DETECTED");
}

TEST(Catalog, DerivedTables) {
  const auto types = all_event_types();
  EXPECT_EQ(types.size(), 117u);
  // Sorted by name, unlike the catalog, which is grouped by category.
  EXPECT_TRUE(std::is_sorted(types.begin(), types.end()));
  // The two ends are checked as well, because a list that lost its first or last entries would
  // still be sorted.
  EXPECT_EQ(types.front(), "AI_ENGINE_STARTED");
  EXPECT_EQ(types.back(), "WRITTEN_NOTES_DETECTED");

  const auto severity = default_severity_map();
  // Covers every type, including FACE_PRESENT although its rule is disabled.
  EXPECT_EQ(severity.size(), 117u);
  EXPECT_EQ(severity.at("PHONE_DETECTED"), "HIGH");
  // An unknown type gets a severity instead of an error, unlike catalog_rule(), which gives a null
  // pointer.
  EXPECT_EQ(default_severity_for("NOT_A_TYPE"), "LOW");

  const auto weights = default_risk_weights();
  // Types with zero risk are left out instead of being stored as 0, so code reading the weights
  // must treat a missing key as no contribution.
  EXPECT_EQ(weights.count("FACE_PRESENT"), 0u);
  EXPECT_EQ(weights.count("AI_ENGINE_STARTED"), 0u);
  // This type is LOW and not INFO, which shows that the risk decides what is left out and not the
  // severity.
  EXPECT_EQ(weights.count("REMOTE_DESKTOP_SESSION"), 0u);
  // The opposite case: an INFO type that stays in because its risk is 1.
  EXPECT_DOUBLE_EQ(weights.at("NETWORK_DISCONNECTED"), 1.0);
  EXPECT_DOUBLE_EQ(weights.at("PHONE_DETECTED"), 40.0);
  EXPECT_DOUBLE_EQ(default_risk_weight_table().at("NETWORK_DISCONNECTED"), 1.0);
  // Extends the samples above to the whole table: no zero weight may slip in.
  for (const auto& [type, weight] : weights) EXPECT_NE(weight, 0.0) << type;

  // These belong to the detectors and are separate from the confidence column of the table:
  // persons need 0.8 here, while the PERSON_DETECTED row asks for 0.55. The pairs are compared in
  // this order.
  const std::vector<std::pair<std::string, double>> thresholds = {
      {"FACE_DETECTION_THRESHOLD", 0.7},
      {"PHONE_DETECTION_THRESHOLD", 0.8},
      {"PERSON_DETECTION_THRESHOLD", 0.8},
      {"OBJECT_DETECTION_THRESHOLD", 0.8}};
  EXPECT_EQ(detector_thresholds(), thresholds);
}

TEST(Catalog, ClonesAreDeepAndIndependent) {
  // Not const, since this is the copy that gets edited. The second clone is taken before the
  // edits, so it would show them only if the clones shared their rules.
  auto first = clone_catalog();
  const auto second = clone_catalog();
  // find() gives access to the rule inside the clone, so this changes the clone itself. The result
  // is used without a null test, which relies on the type being in the catalog.
  first.find("PHONE_DETECTED")->action = "LOCKOUT";
  first.find("PHONE_DETECTED")->confidence_threshold = 0.1;
  // The shared catalog must keep its WARN; a shallow copy would let one caller's adjustments reach
  // everyone who reads event_catalog().
  EXPECT_EQ(event_catalog().find("PHONE_DETECTED")->action, "WARN");
  EXPECT_EQ(second.find("PHONE_DETECTED")->action, "WARN");
  // Compares the remaining fields too, beyond the two that were edited.
  EXPECT_EQ(second.to_dict(), event_catalog().to_dict());
  // The order is compared through plain lists of names, so the result does not rest on how Json
  // compares the keys of its objects.
  std::vector<std::string> order;
  for (const auto& r : second) order.push_back(r.event_type);
  std::vector<std::string> catalog_order;
  for (const auto& r : event_catalog()) catalog_order.push_back(r.event_type);
  EXPECT_EQ(order, catalog_order);
}

}  // namespace
}  // namespace ovira::proctoring
