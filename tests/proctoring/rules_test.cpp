/*
 * Feeds small JSON objects and events through the conversions and pins the results field by field.
 * For rules, from_dict fills in defaults, converts or refuses each value and then enforces the
 * invariants, and to_dict writes the fields in a fixed order. The remaining tests cover the JSON
 * form of an event, the mapping of policy actions to the words the interface uses, and the record
 * that leaves the final decision to a human. Each test builds its own objects and relies on no
 * other.
 */
#include "app/proctoring/rules.h"

#include <gtest/gtest.h>

#include "app/events/records.h"
#include "app/events/vocabulary.h"

namespace ovira::proctoring {
namespace {

TEST(RestrictionRule, FromDictWithOnlyTheTypeHasEveryDefault) {
  const auto rule = RestrictionRule::from_dict(Json{{"event_type", "X"}});
  EXPECT_TRUE(rule.enabled);
  EXPECT_DOUBLE_EQ(rule.confidence_threshold, 0.7);
  EXPECT_DOUBLE_EQ(rule.duration_threshold_seconds, 0.0);
  EXPECT_DOUBLE_EQ(rule.grace_period_seconds, 0.0);
  EXPECT_DOUBLE_EQ(rule.cooldown_seconds, 8.0);
  EXPECT_EQ(rule.frequency_threshold, 1);
  EXPECT_EQ(rule.severity, "LOW");
  EXPECT_EQ(rule.action, "LOG_ONLY");
  EXPECT_EQ(rule.evidence_policy, "METADATA");
  EXPECT_FALSE(rule.review_required);
  EXPECT_TRUE(rule.ambiguous_ai);
  // Fatal, because the optional is dereferenced on the next line. The cap is filled in even when
  // the input doesn't name it, here from a risk contribution of 0.
  ASSERT_TRUE(rule.max_contribution);
  EXPECT_DOUBLE_EQ(*rule.max_contribution, 0.0);
  // The event type is the one field without a default, and leaving it out throws instead of giving
  // a nameless rule.
  EXPECT_THROW(RestrictionRule::from_dict(Json{{"action", "WARN"}}), std::invalid_argument);
}

TEST(RestrictionRule, Invariants) {
  // The missing cap is taken from the size of the contribution without its sign, so -5 gives a cap
  // of 5.
  const auto negative =
      RestrictionRule::from_dict(Json{{"event_type", "X"}, {"risk_contribution", -5}});
  EXPECT_DOUBLE_EQ(*negative.max_contribution, 5.0);
  // ambiguous_ai is true unless stated otherwise, and such a rule may not end an exam, so
  // TERMINATE is lowered to WARN.
  const auto ai = RestrictionRule::from_dict(Json{{"event_type", "X"}, {"action", "TERMINATE"}});
  EXPECT_EQ(ai.action, "WARN");
  // With ambiguous_ai explicitly false, the same action is kept.
  const auto trusted = RestrictionRule::from_dict(
      Json{{"event_type", "X"}, {"action", "TERMINATE"}, {"ambiguous_ai", false}});
  EXPECT_EQ(trusted.action, "TERMINATE");
}

TEST(RestrictionRule, UnknownKeysAreDroppedAndJsonKeepsFieldOrder) {
  const auto rule = RestrictionRule::from_dict(Json{{"event_type", "X"}, {"future_field", 3}});
  // The full list in output order. Equality is exact, so a field added to to_dict, or moved within
  // it, must be changed here as well, and future_field must not show up.
  const std::vector<std::string> keys = {"event_type",
                                         "enabled",
                                         "confidence_threshold",
                                         "duration_threshold_seconds",
                                         "grace_period_seconds",
                                         "cooldown_seconds",
                                         "frequency_threshold",
                                         "severity",
                                         "risk_contribution",
                                         "max_contribution",
                                         "action",
                                         "evidence_policy",
                                         "review_required",
                                         "candidate_warning",
                                         "category",
                                         "immediate",
                                         "ambiguous_ai",
                                         "notes"};
  const Json json = rule.to_dict();
  std::vector<std::string> got;
  for (const auto& item : json.items()) got.push_back(item.key());
  EXPECT_EQ(got, keys);
}

TEST(RestrictionRule, WrongTypedFieldsAreConvertedOrRejectedOneByOne) {
  // Mixes convertible and unusable values in one input. The call must not throw, and each refused
  // field falls back to its default without affecting its neighbours.
  const auto rule = RestrictionRule::from_dict(Json{{"event_type", "X"},
                                                    {"confidence_threshold", "0.9"},
                                                    {"cooldown_seconds", "soon"},
                                                    {"duration_threshold_seconds", true},
                                                    {"enabled", "false"},
                                                    {"review_required", 7},
                                                    {"action", 3},
                                                    {"risk_contribution", 12}});
  EXPECT_DOUBLE_EQ(rule.confidence_threshold, 0.9);        // numeric text converted
  EXPECT_DOUBLE_EQ(rule.cooldown_seconds, 8.0);            // rejected, default kept
  EXPECT_DOUBLE_EQ(rule.duration_threshold_seconds, 0.0);  // a boolean is no number
  EXPECT_FALSE(rule.enabled);                              // boolean word converted
  EXPECT_FALSE(rule.review_required);                      // 7 is no boolean
  EXPECT_EQ(rule.action, "LOG_ONLY");                      // a number is no action
  EXPECT_DOUBLE_EQ(rule.risk_contribution, 12.0);          // the rest still applies
}

TEST(RestrictionRule, EffectiveWait) {
  RestrictionRule rule;
  // A negative duration counts as zero: the wait is 0 + 2 = 2, not 1.
  rule.duration_threshold_seconds = -1;
  rule.grace_period_seconds = 2;
  EXPECT_DOUBLE_EQ(rule.effective_wait_seconds(), 2.0);
  // Duration and grace are added, not compared: 5 + 1 = 6.
  rule.duration_threshold_seconds = 5;
  rule.grace_period_seconds = 1;
  EXPECT_DOUBLE_EQ(rule.effective_wait_seconds(), 6.0);
}

TEST(ProctorEvent, JsonForm) {
  events::ProctorEvent event;
  event.event_type = "PHONE_DETECTED";
  event.source = "PRIMARY_CAMERA";
  event.confidence = 0.876543;
  event.severity = "HIGH";
  event.duration_ms = 2500;
  const auto json = event.to_dict();
  // The order is part of the expected form, so the keys are compared as a sequence rather than
  // looked up one by one.
  const std::vector<std::string> keys = {
      "event_id",   "incident_id",     "session_id",      "timestamp", "event_type",
      "source",     "confidence",      "severity",        "duration",  "risk_contribution",
      "action",     "evidence_policy", "review_required", "cheating",  "metadata",
      "app_version"};
  std::vector<std::string> got;
  for (const auto& item : json.items()) got.push_back(item.key());
  EXPECT_EQ(got, keys);
  // The event holds milliseconds but is written in seconds: 2500 becomes 2.5.
  EXPECT_DOUBLE_EQ(json["duration"].get<double>(), 2.5);
  // Confidence is rounded to four decimals on output: 0.876543 becomes 0.8765.
  EXPECT_DOUBLE_EQ(json["confidence"].get<double>(), 0.8765);
  // A real boolean here, whereas the pipeline record holds the text "false".
  EXPECT_EQ(json["cheating"], false);
  EXPECT_EQ(json["app_version"], "0.2.11");
  // The id must be a random UUID in its usual text form: 36 characters, with the version digit 4
  // at index 14 and one of 8, 9, a or b at index 19.
  EXPECT_EQ(event.event_id.size(), 36u);
  EXPECT_EQ(event.event_id[14], '4');
  EXPECT_NE(std::string("89ab").find(event.event_id[19]), std::string::npos);
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(event.event_id[i], '-');
  // Only lower-case hexadecimal digits and hyphens may occur.
  EXPECT_EQ(event.event_id.find_first_not_of("0123456789abcdef-"), std::string::npos);
  // A default-built event draws an id of its own, so two events never start out sharing one here.
  EXPECT_NE(event.event_id, events::ProctorEvent{}.event_id);
  // The timestamp carries an explicit UTC offset.
  EXPECT_NE(event.timestamp.find("+00:00"), std::string::npos);
}

TEST(Vocabulary, ActionToUiIsTotalAndIdempotentOnUiWords) {
  // No value means that the candidate interface has nothing to show for this action.
  EXPECT_FALSE(events::action_to_ui("LOG_ONLY"));
  for (auto a : {"WARN", "REQUIRE_RECONNECT", "ESCALATE"})
    EXPECT_EQ(*events::action_to_ui(a), "WARN");
  EXPECT_EQ(*events::action_to_ui("PAUSE_EXAM"), "PAUSE");
  EXPECT_EQ(*events::action_to_ui("PAUSE"), "PAUSE");
  EXPECT_EQ(*events::action_to_ui("TERMINATE"), "TERMINATE");
  EXPECT_EQ(*events::action_to_ui("LOCKOUT"), "LOCKOUT");
  // Words that are already mapped must pass through unchanged, so mapping twice does no harm:
  // PAUSE_EXAM gives PAUSE, and PAUSE gives PAUSE again.
  for (auto ui : {"WARN", "PAUSE", "TERMINATE", "LOCKOUT"}) {
    EXPECT_EQ(*events::action_to_ui(*events::action_to_ui(ui)), *events::action_to_ui(ui));
  }
}

TEST(Pipeline, NeverConcludesCheating) {
  const auto json =
      pipeline_to_json(never_cheating_pipeline("PRIMARY_CAMERA", "PHONE_DETECTED", "WARN"));
  // One event type fills both ai_detection and event. A WARN action asks for review, yet the
  // decision stays pending.
  EXPECT_EQ(
      json.dump(),
      R"({"observation":"PRIMARY_CAMERA","ai_detection":"PHONE_DETECTED","event":"PHONE_DETECTED",)"
      R"("policy_action":"WARN","human_review":"REVIEW_REQUIRED","final_decision":"PENDING_HUMAN_REVIEW",)"
      R"("cheating":"false"})");
  // Without arguments the action is LOG_ONLY, for which human review is only optional.
  const auto empty = pipeline_to_json(never_cheating_pipeline());
  EXPECT_EQ(empty["observation"], "");
  EXPECT_EQ(empty["policy_action"], "LOG_ONLY");
  EXPECT_EQ(empty["human_review"], "OPTIONAL");
  // An empty source is replaced by the event type, so the observation is not left blank.
  const auto source_less = pipeline_to_json(never_cheating_pipeline("", "FACE_ABSENT", "LOG_ONLY"));
  EXPECT_EQ(source_less["observation"], "FACE_ABSENT");
}

}  // namespace
}  // namespace ovira::proctoring
