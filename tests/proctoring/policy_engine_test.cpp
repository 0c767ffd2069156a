/*
 * Checks how proctoring events become decisions to log, warn, lock out or reject, and how those
 * decisions are worded, labelled and written out. The usual path builds an engine from a preset
 * plus JSON overrides, feeds it a hand-made event through evaluate and compares the action,
 * message and pipeline of the result. An engine remembers strikes and event counts between
 * evaluate calls, so the order of events within a test matters, and the table-driven tests build a
 * new engine for each row. The last tests cover disconnect timing, severity levels and human
 * review through free functions that need no engine.
 */
#include "app/proctoring/policy_engine.h"

#include <gtest/gtest.h>

#include "app/config/settings.h"
#include "app/proctoring/review.h"
#include "app/proctoring/severity.h"
#include "app/proctoring/warnings.h"
#include "support/test_support.h"

namespace ovira::proctoring {
namespace {

using events::Json;
using events::ProctorEvent;

// The default confidence of 1.0 keeps an event clear of the confidence thresholds unless a test is
// about them. Severity starts as LOW so that a test can see stamp_decision replace it.
ProctorEvent make_event(const std::string& type, double confidence = 1.0,
                        std::int64_t duration_ms = 0, Json metadata = Json::object(),
                        const std::string& source = "SYSTEM") {
  ProctorEvent e;
  e.event_type = type;
  e.source = source;
  e.confidence = confidence;
  e.severity = "LOW";
  e.duration_ms = duration_ms;
  e.metadata = std::move(metadata);
  return e;
}

// The overrides are JSON text: a key is an event type whose rule is changed or added, while
// "_settings" holds the exam settings. The last argument is the logout-on-violation switch, which
// is separate from both.
PolicyEngine engine_with(const std::string& preset, const std::string& overrides = "{}",
                         bool logout = true) {
  return PolicyEngine::from_preset(preset, Json::parse(overrides), logout);
}

// Gives the strike as "count/limit", such as "1/2", or an empty string when the decision has no
// strike entry.
std::string strike_of(const PolicyDecision& d) {
  return pipeline_value(d.pipeline, "strike").value_or("");
}

TEST(PolicyEngine, MultipleFacesConfidenceLockout) {
  struct Case {
    std::string preset, overrides;
    double confidence;
    std::string action;
  } cases[] = {
      {"HIGH_SECURITY", "{}", 0.96, "LOCKOUT"},
      {"HIGH_SECURITY", "{}", 0.95, "WARN"},
      {"HIGH_SECURITY", R"({"_settings": {"multi_face_logout": false}})", 0.99, "WARN"},
      {"HIGH_SECURITY", R"({"_settings": {"multi_face_lockout_confidence": 0.9}})", 0.91,
       "LOCKOUT"},
      {"PRACTICE", "{}", 0.99, "WARN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preset + " " + c.overrides + " " + std::to_string(c.confidence));
    // A new engine for each row, so counts from one row cannot change the next.
    auto engine = engine_with(c.preset, c.overrides);
    const auto d = engine.evaluate(
        make_event("MULTIPLE_FACES", c.confidence, 5000, Json::object(), "PRIMARY_CAMERA"));
    EXPECT_TRUE(d.accepted);
    EXPECT_EQ(d.action, c.action);
    if (c.action == "LOCKOUT") {
      // The optionals are dereferenced without a check because a lockout has to carry these
      // entries.
      EXPECT_EQ(*pipeline_value(d.pipeline, "severity_level"), "CRITICAL");
      EXPECT_EQ(*pipeline_value(d.pipeline, "action_taken"), "LOCKOUT");
      EXPECT_EQ(d.candidate_message, candidate_warning("MULTIPLE_FACES"));
      EXPECT_EQ(*d.ui_action, "LOCKOUT");
    }
  }
}

// A phone lockout needs both switches: logout on violation and the exam setting phone_logout. The
// same event at 0.99 only warns when either is off.
TEST(PolicyEngine, PhoneLockoutNeedsLogoutOnViolation) {
  auto off = engine_with("HIGH_SECURITY", "{}", false);
  EXPECT_EQ(off.evaluate(make_event("PHONE_DETECTED", 0.99)).action, "WARN");
  auto on = engine_with("HIGH_SECURITY");
  const auto d = on.evaluate(make_event("PHONE_DETECTED", 0.99));
  EXPECT_EQ(d.action, "LOCKOUT");
  EXPECT_EQ(d.candidate_message, candidate_warning("PHONE_DETECTED"));
  auto no_phone_logout = engine_with("HIGH_SECURITY", R"({"_settings": {"phone_logout": false}})");
  EXPECT_EQ(no_phone_logout.evaluate(make_event("PHONE_DETECTED", 0.99)).action, "WARN");
  // With phone_logout off there is no threshold at all, an empty optional rather than some
  // unreachable number.
  EXPECT_FALSE(no_phone_logout.phone_lockout_confidence());
}

// With a limit of 2 the strikes run 1/2, then 2/2 with a lockout, then 1/2 again, because the
// lockout clears the group's strikes. The event count is not cleared and reaches 3.
TEST(PolicyEngine, KeyboardStrikesCountAndReset) {
  auto engine = engine_with("HIGH_SECURITY", R"({"_settings": {"keyboard_logout_after": 2}})");
  const auto first = engine.evaluate(make_event("DISALLOWED_KEYBOARD_INPUT"));
  EXPECT_EQ(first.action, "WARN");
  EXPECT_EQ(strike_of(first), "1/2");
  EXPECT_EQ(first.candidate_message, strike_warning("keyboard", 1, 2));
  // Asked between the two events: one strike is held, so the next one would reach the limit of 2.
  // The question itself adds no strike, as the following event is still 2/2.
  EXPECT_TRUE(engine.next_strike_logs_out("DISALLOWED_KEYBOARD_INPUT"));
  const auto second = engine.evaluate(make_event("DISALLOWED_KEYBOARD_INPUT"));
  EXPECT_EQ(second.action, "LOCKOUT");
  EXPECT_EQ(strike_of(second), "2/2");
  EXPECT_EQ(second.candidate_message, candidate_warning("DISALLOWED_KEYBOARD_INPUT"));
  const auto third = engine.evaluate(make_event("DISALLOWED_KEYBOARD_INPUT"));
  EXPECT_EQ(third.action, "WARN");
  EXPECT_EQ(strike_of(third), "1/2");
  EXPECT_EQ(engine.event_counts.at("DISALLOWED_KEYBOARD_INPUT"), 3);
}

// A fraction is cut down, so 2.9 becomes 2. Values that come out below 1 or are too large, here
// 0.5 and 25, and the boolean true fall back to the default of 3, while 1 and 20 are kept.
TEST(PolicyEngine, LogoutAfterSanitising) {
  struct Case {
    std::string value;
    long long expected;
  } cases[] = {{"2.9", 2}, {"0.5", 3}, {"25", 3}, {"true", 3}, {"1", 1}, {"20", 20}};
  for (const auto& c : cases) {
    // The value is pasted in as bare JSON, so "true" arrives as a boolean and "2.9" as a number,
    // not as strings.
    auto engine = engine_with("HIGH_SECURITY",
                              R"({"_settings": {"keyboard_logout_after": )" + c.value + "}}");
    EXPECT_EQ(engine.logout_after("DISALLOWED_KEYBOARD_INPUT"), c.expected) << c.value;
    // The keyboard setting must not leak into other types: PRINT_ATTEMPT keeps its limit of 1 in
    // every row.
    EXPECT_EQ(engine.logout_after("PRINT_ATTEMPT"), 1);
  }
}

// Entries are dropped one by one and the rest is kept. The number 1 and the text "true" do not
// pass as booleans, the unknown key goes, and so does the phone confidence of 0.99.
TEST(PolicyEngine, SanitizeExamSettings) {
  const auto clean = sanitize_exam_settings(Json::parse(
      R"({"remote_desktop_allowed": 1, "focus_grace_seconds": 30, "unknown": true, "multi_face_logout": false,
          "phone_lockout_confidence": 0.99, "camera_black_lockout_seconds": 10, "face_hidden_logout": "true"})"));
  // Comparing the dumped text also pins the form: 10 and 30 come back as 10.0 and 30.0, and the
  // keys follow the function's own order, not that of the input.
  EXPECT_EQ(
      clean.dump(),
      R"({"multi_face_logout":false,"camera_black_lockout_seconds":10.0,"focus_grace_seconds":30.0})");
  // Input that is not an object yields an empty result instead of an exception.
  EXPECT_TRUE(sanitize_exam_settings(Json("text")).empty());
}

// Switching logout off softens PRINT_ATTEMPT to a warning, but the third keyboard strike still
// locks under the default limit of 3, and SCREEN_SHARE_DETECTED locks on its first event.
TEST(PolicyEngine, LogoutOffKeepsAlwaysLockoutEventsAndStrikes) {
  auto engine = engine_with("HIGH_SECURITY", "{}", false);
  EXPECT_EQ(engine.evaluate(make_event("PRINT_ATTEMPT")).action, "WARN");
  EXPECT_EQ(engine.evaluate(make_event("DISALLOWED_KEYBOARD_INPUT")).action, "WARN");
  EXPECT_EQ(engine.evaluate(make_event("DISALLOWED_KEYBOARD_INPUT")).action, "WARN");
  EXPECT_EQ(engine.evaluate(make_event("DISALLOWED_KEYBOARD_INPUT")).action, "LOCKOUT");
  EXPECT_EQ(engine.evaluate(make_event("SCREEN_SHARE_DETECTED")).action, "LOCKOUT");
}

// The away_too_long flag skips the strike count: it locks with only one strike held, reports no
// strike and sets the group back to 0. The next focus event is therefore strike 1 of 3 again.
TEST(PolicyEngine, AwayTooLongLocksAtOnce) {
  auto engine = engine_with("HIGH_SECURITY");
  EXPECT_EQ(engine.evaluate(make_event("APPLICATION_FOCUS_LOST")).action, "WARN");
  EXPECT_EQ(engine.strikes.at("focus"), 1);
  const auto d =
      engine.evaluate(make_event("APPLICATION_FOCUS_LOST", 1.0, 0, Json{{"away_too_long", true}}));
  EXPECT_EQ(d.action, "LOCKOUT");
  EXPECT_FALSE(pipeline_value(d.pipeline, "strike"));
  EXPECT_EQ(engine.strikes.at("focus"), 0);
  // SCREEN_FOCUS_LOST shares the focus group; the focus text carries the grace.
  const auto w = engine.evaluate(make_event("SCREEN_FOCUS_LOST"));
  // The arguments are strike 1, limit 3 and the default grace of 15 seconds.
  EXPECT_EQ(w.candidate_message, strike_warning("focus", 1, 3, 15.0));
}

// A student who is only warned for leaving the window or pressing a key is
// never told they "have been logged out"; a real lockout still says so.
TEST(PolicyEngine, StrikeGroupWarningsNeverAnnounceALogout) {
  struct Case {
    const char* preset;
    bool logout;
    const char* type;
    // Expected outcome when the same event is sent up to six times to one engine.
    bool locks;  // within six times
  };
  const Case cases[] = {
      {"PRACTICE", true, "SCREEN_FOCUS_LOST", false},
      {"PRACTICE", true, "APPLICATION_FOCUS_LOST", false},
      {"PRACTICE", true, "DISALLOWED_KEYBOARD_INPUT", false},
      {"STANDARD", true, "APPLICATION_FOCUS_LOST", false},
      {"STANDARD", false, "SCREEN_FOCUS_LOST", false},
      {"HIGH_SECURITY", false, "SCREEN_FOCUS_LOST", true},
      {"HIGH_SECURITY", true, "SCREEN_FOCUS_LOST", true},
      {"HIGH_SECURITY", true, "DISALLOWED_KEYBOARD_INPUT", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.preset) + (c.logout ? " logout " : " no-logout ") + c.type);
    auto engine = engine_with(c.preset, "{}", c.logout);
    bool locked = false;
    // Six events are twice the default strike limit of 3, so a preset that locks does so on the
    // third and one that does not has had ample chance.
    for (int i = 0; i < 6 && !locked; ++i) {
      const auto d = engine.evaluate(make_event(c.type));
      ASSERT_TRUE(d.accepted);
      locked = d.action == "LOCKOUT";
      EXPECT_FALSE(d.candidate_message.empty());
      // Leaves before the wording check, since a lockout message is allowed to speak of being
      // logged out.
      if (locked) break;
      const bool says_logout =
          d.candidate_message.find("have been logged out") != std::string::npos ||
          d.candidate_message.find("sign in again") != std::string::npos;
      EXPECT_FALSE(says_logout) << d.action << ": " << d.candidate_message;
    }
    // Without this the wording check could pass for the wrong reason, for instance if an engine
    // locked on the first event and no warning was ever read.
    EXPECT_EQ(locked, c.locks);
  }
  // The plain warning wording of each group.
  EXPECT_EQ(engine_with("PRACTICE").evaluate(make_event("SCREEN_FOCUS_LOST")).candidate_message,
            strike_group_warning("focus"));
  // An administrator's own text for the rule is kept.
  auto own = engine_with("PRACTICE", R"({"SCREEN_FOCUS_LOST": {"candidate_warning": "Stay here."}})");
  EXPECT_EQ(own.evaluate(make_event("SCREEN_FOCUS_LOST")).candidate_message, "Stay here.");
}

// Here the length of the absence decides, given in milliseconds against limits in seconds. A
// hidden face has a limit of 120 s, so 130000 ms locks, but not with the limit raised to 200 s. A
// black camera locks at exactly 60000 ms and only warns at 59999. The face lockout is off unless
// the exam turns it on; the camera lockout is on unless turned off.
TEST(PolicyEngine, AbsenceLockouts) {
  struct Case {
    std::string type, overrides;
    std::int64_t duration_ms;
    std::string action, message_key;
  } cases[] = {
      {"FACE_ABSENT", "{}", 130000, "WARN", "FACE_ABSENT"},
      {"FACE_ABSENT", R"({"_settings": {"face_hidden_logout": true}})", 130000, "LOCKOUT",
       "FACE_HIDDEN_LOCKOUT"},
      {"FACE_ABSENT",
       R"({"_settings": {"face_hidden_logout": true, "face_hidden_lockout_seconds": 200}})", 130000,
       "WARN", "FACE_ABSENT"},
      {"PRIMARY_CAMERA_BLACK_FRAME", "{}", 60000, "LOCKOUT", "CAMERA_BLACK_SCREEN_LOCKOUT"},
      {"PRIMARY_CAMERA_BLACK_FRAME", "{}", 59999, "WARN", "PRIMARY_CAMERA_BLACK_FRAME"},
      {"CAMERA_BLOCKED", R"({"_settings": {"camera_black_logout": false}})", 600000, "WARN",
       "CAMERA_BLOCKED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.overrides);
    auto engine = engine_with("HIGH_SECURITY", c.overrides);
    const auto d = engine.evaluate(make_event(c.type, 0.9, c.duration_ms));
    EXPECT_EQ(d.action, c.action);
    // The message key differs from the event type on a lockout, so the text tells a lockout from
    // an ordinary warning of the same type.
    EXPECT_EQ(d.candidate_message, candidate_warning(c.message_key));
  }
  // 90 s is well past the 60 s limit, yet PRACTICE only warns.
  auto practice = engine_with("PRACTICE");
  EXPECT_EQ(practice.evaluate(make_event("PRIMARY_CAMERA_BLACK_FRAME", 0.9, 90000)).action, "WARN");
}

// A type without a rule is judged by a default one: 0.6 is too low, 0.8 is accepted but only
// logged, with no action for the interface. Looking it up or evaluating it must not add a rule to
// the table.
TEST(PolicyEngine, UnregisteredTypesAndRejections) {
  auto engine = engine_with("HIGH_SECURITY");
  const auto low = engine.evaluate(make_event("NEW_GADGET", 0.6));
  EXPECT_FALSE(low.accepted);
  EXPECT_EQ(low.reason, "below_confidence");
  const auto ok = engine.evaluate(make_event("NEW_GADGET", 0.8));
  EXPECT_TRUE(ok.accepted);
  EXPECT_EQ(ok.action, "LOG_ONLY");
  EXPECT_EQ(ok.severity, "LOW");
  EXPECT_FALSE(ok.ui_action);
  EXPECT_FALSE(engine.rules.contains("NEW_GADGET"));
  EXPECT_EQ(engine.rule_for("NEW_GADGET").notes, "Unregistered detector \u2014 default LOG_ONLY.");
  const auto disabled = engine.evaluate(make_event("FACE_PRESENT", 1.0));
  EXPECT_FALSE(disabled.accepted);
  EXPECT_EQ(disabled.reason, "disabled");
  // These count calls test whether the key exists, not how many events there were. A rejected
  // event leaves no entry, so NEW_GADGET is present only because of the accepted one at 0.8.
  EXPECT_EQ(engine.event_counts.count("FACE_PRESENT"), 0u);
  EXPECT_EQ(engine.event_counts.count("NEW_GADGET"), 1u);

  // Registering a rule takes effect on the running engine. With the threshold at 0.5, the
  // confidence of 0.6 that was rejected above is now accepted.
  RestrictionRule custom;
  custom.event_type = "NEW_GADGET";
  custom.action = "WARN";
  custom.confidence_threshold = 0.5;
  custom.candidate_warning = "Please put the gadget away.";
  engine.register_rule(custom);
  const auto registered = engine.evaluate(make_event("NEW_GADGET", 0.6));
  EXPECT_EQ(registered.action, "WARN");
  EXPECT_EQ(registered.candidate_message, "Please put the gadget away.");
}

TEST(PolicyEngine, AliasesUseTheirOwnRowThenTheCanonicalOne) {
  auto engine = engine_with("STANDARD");
  engine.rules = RuleTable();  // nothing of its own: falls back to the catalog
  // The rule found in the catalog still carries the name that was asked for, so callers do not see
  // an alias turn into another type.
  EXPECT_EQ(engine.rule_for("MOBILE_DISCONNECTED").event_type, "MOBILE_DISCONNECTED");
  auto high = engine_with("HIGH_SECURITY");
  EXPECT_EQ(high.rule_for("SCREEN_FOCUS_LOST").action, "LOCKOUT");
}

// The logout switch matters for PRINT_ATTEMPT but not for the focus group, which locks through its
// strikes in HIGH_SECURITY either way. STANDARD does not lock for focus loss.
TEST(PolicyEngine, ForcesLockoutAndAccessors) {
  EXPECT_FALSE(engine_with("STANDARD").forces_lockout("APPLICATION_FOCUS_LOST"));
  EXPECT_TRUE(engine_with("HIGH_SECURITY", "{}", false).forces_lockout("APPLICATION_FOCUS_LOST"));
  EXPECT_FALSE(engine_with("HIGH_SECURITY", "{}", false).forces_lockout("PRINT_ATTEMPT"));
  EXPECT_TRUE(engine_with("HIGH_SECURITY").forces_lockout("PRINT_ATTEMPT"));

  auto engine = engine_with("HIGH_SECURITY", R"({"_settings": {"remote_desktop_allowed": true,
      "focus_grace_seconds": 0, "absence_warning_interval_seconds": 45}})");
  EXPECT_TRUE(engine.remote_desktop_allowed());
  EXPECT_FALSE(engine_with("HIGH_SECURITY").remote_desktop_allowed());
  // Zero is a valid grace and must not be mistaken for "not set", which would give the default of
  // 15.
  EXPECT_DOUBLE_EQ(engine.focus_grace_seconds(), 0.0);
  EXPECT_DOUBLE_EQ(engine_with("HIGH_SECURITY").focus_grace_seconds(), 15.0);
  // A type with its own cooldown uses that, 60 here, in preference to the exam's 45. Without a
  // type the exam setting applies, or 30 if the exam has none.
  EXPECT_DOUBLE_EQ(engine.absence_warning_interval("FACE_ABSENT"), 60.0);  // the rule's cooldown
  EXPECT_DOUBLE_EQ(engine.absence_warning_interval(), 45.0);
  auto plain = engine_with("HIGH_SECURITY");
  EXPECT_DOUBLE_EQ(plain.absence_warning_interval(), 30.0);
  // The rule is changed in place through the pointer. A cooldown of 0 is not taken as an interval
  // of 0, which would allow warnings without a pause: the answer stays 60.
  plain.rules.find("FACE_ABSENT")->cooldown_seconds = 0;
  EXPECT_DOUBLE_EQ(plain.absence_warning_interval("FACE_ABSENT"), 60.0);
  // Empty means that no length of absence locks: for FACE_ABSENT because its lockout is off by
  // default, for PHONE_DETECTED because duration plays no part in it.
  EXPECT_FALSE(plain.absence_lockout_seconds_for("FACE_ABSENT"));
  EXPECT_DOUBLE_EQ(*plain.absence_lockout_seconds_for("CAMERA_BLOCKED"), 60.0);
  EXPECT_FALSE(plain.absence_lockout_seconds_for("PHONE_DETECTED"));
  // These are the built-in limits in seconds and depend on no engine, so FACE_ABSENT has 120 here
  // although its lockout is off in the engine above.
  EXPECT_DOUBLE_EQ(black_screen_lockout_seconds("FACE_ABSENT"), 120.0);
  EXPECT_DOUBLE_EQ(black_screen_lockout_seconds(), 60.0);

  EXPECT_DOUBLE_EQ(plain.risk_weights().at("FACE_PRESENT"), 0.0);
  EXPECT_DOUBLE_EQ(plain.max_contributions().at("PHONE_DETECTED"), 40.0);
}

// The phone threshold is looked up when it is used, not stored when the engine is built: the same
// engine follows a later change of the variable. The settings are cached, so each change needs a
// cache reset before it is seen.
TEST(PolicyEngine, DeploymentSettingsAreReadWhenNeeded) {
  testing::EnvGuard env;
  env.set("PROCTORING_CRITICAL_PHONE_CONFIDENCE", "0.9");
  config::reset_settings_cache();
  auto engine = engine_with("HIGH_SECURITY");
  // 0.92 is above the configured 0.9 but would only warn under the default of 0.95.
  EXPECT_EQ(engine.evaluate(make_event("PHONE_DETECTED", 0.92)).action, "LOCKOUT");
  env.set("PROCTORING_CRITICAL_PHONE_CONFIDENCE", "high");
  config::reset_settings_cache();
  // Text that is not a number falls back to 0.95 instead of failing or disabling the lockout.
  EXPECT_DOUBLE_EQ(*engine.phone_lockout_confidence(), 0.95);
  env.unset("PROCTORING_CRITICAL_PHONE_CONFIDENCE");
  // Drops the cached settings once more, so that later tests in this process do not work with
  // values read while the variable was set.
  config::reset_settings_cache();
}

// The keys are gathered into a vector and compared in order, so moving a field in the JSON fails
// the test just as removing one does.
TEST(PolicyEngine, DecisionJsonForm) {
  auto engine = engine_with("HIGH_SECURITY");
  const auto d =
      engine.evaluate(make_event("PHONE_DETECTED", 0.9, 1000, Json::object(), "PRIMARY_CAMERA"));
  const Json json = d.to_dict();
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "accepted", "event_type", "reason", "severity", "action", "ui_action",
                      "evidence_policy", "risk_contribution", "max_contribution", "review_required",
                      "candidate_message", "cheating", "pipeline"}));
  // Pipeline values are all text, including "false" and "1", while the top-level cheating field
  // checked below is a real boolean. The confidence of 0.9 is under 0.95, hence WARN and not
  // LOCKOUT.
  EXPECT_EQ(
      json["pipeline"].dump(),
      R"({"observation":"PRIMARY_CAMERA","ai_detection":"PHONE_DETECTED","event":"PHONE_DETECTED",)"
      R"("policy_action":"WARN","human_review":"REVIEW_REQUIRED","final_decision":"PENDING_HUMAN_REVIEW",)"
      R"("cheating":"false","severity_level":"MINOR","action_taken":"WARNING","event_count":"1"})");
  EXPECT_EQ(json["evidence_policy"], "SNAPSHOT");
  EXPECT_EQ(json["cheating"], false);

  const Json engine_json = engine.to_dict();
  keys.clear();
  for (const auto& item : engine_json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"preset", "flags", "logout_on_violation", "exam_settings",
                                      "detector_thresholds", "rules", "decision_model"}));
  // Pins the size of the rule table. Adding or removing a catalog rule means changing this number
  // too.
  EXPECT_EQ(engine_json["rules"].size(), 117u);
  EXPECT_EQ(engine_json["decision_model"]["policy_action"], "LOG_ONLY");
}

// An override for an unknown type adds a rule and is stored as written, TERMINATE included. The
// action is brought down to WARN only when an event is evaluated, so code reading the table
// directly still sees TERMINATE.
TEST(PolicyEngine, TerminateNeverSurvives) {
  auto engine =
      engine_with("HIGH_SECURITY", R"({"X_TRUSTED": {"action": "TERMINATE", "ambiguous_ai": false,
                                                                "confidence_threshold": 0.1}})");
  EXPECT_EQ(engine.rules.find("X_TRUSTED")->action, "TERMINATE");
  EXPECT_EQ(engine.evaluate(make_event("X_TRUSTED")).action, "WARN");  // no preset terminates
}

// Sweeps every rule of each preset with logout on and off. Confidence 0.99 and the 130000 ms
// duration reach the lockout texts, and the software name covers messages built from metadata.
TEST(PolicyEngine, NoDecisionMessageAccuses) {
  for (const char* preset : {"PRACTICE", "STANDARD", "HIGH_SECURITY"}) {
    for (bool logout : {true, false}) {
      auto engine = engine_with(preset, R"({"_settings": {"face_hidden_logout": true}})", logout);
      // The loop walks the table while evaluate runs on the same engine, so evaluate must not add
      // or remove rules. Each rule gets four events, enough to pass a strike limit of 3 and see
      // both the warning and lockout wording.
      for (const auto& rule : engine.rules) {
        for (std::int64_t ms : {0, 130000}) {
          for (const char* software : {"", "Zoom"}) {
            const auto d = engine.evaluate(
                make_event(rule.event_type, 0.99, ms, Json{{"software", software}}));
            EXPECT_FALSE(contains_forbidden_phrase(d.candidate_message)) << rule.event_type;
          }
        }
      }
    }
  }
  auto overridden = engine_with("HIGH_SECURITY",
                                R"({"PRINT_ATTEMPT": {"candidate_warning": "Caught cheating!"}})");
  // An administrator's text is normally kept, but one with a forbidden phrase is replaced as a
  // whole by the generic warning.
  EXPECT_EQ(overridden.evaluate(make_event("PRINT_ATTEMPT")).candidate_message, GENERIC_WARNING);
}

// The decision is copied onto the event after evaluate. The LOW severity set by make_event becomes
// HIGH, and the event's action holds the label WARNING while the raw policy action WARN goes into
// the metadata.
TEST(PolicyEngine, StampDecision) {
  auto engine = engine_with("HIGH_SECURITY");
  auto event =
      make_event("PHONE_DETECTED", 0.9, 1000, Json{{"label", "cell phone"}}, "PRIMARY_CAMERA");
  const auto d = engine.evaluate(event);
  stamp_decision(event, d, engine.preset, "READY", "CONNECTED");
  EXPECT_EQ(event.severity, "HIGH");
  EXPECT_EQ(event.action, "WARNING");
  EXPECT_EQ(event.evidence_policy, "SNAPSHOT");
  EXPECT_TRUE(event.review_required);
  std::vector<std::string> keys;
  for (const auto& item : event.metadata.items()) keys.push_back(item.key());
  // The event's own "label" stays and comes first; stamping adds its keys after it.
  EXPECT_EQ(keys, (std::vector<std::string>{"label", "policy_preset", "pipeline", "cheating",
                                            "severity_band", "action_taken", "event_count",
                                            "camera_status", "microphone_status",
                                            "catalog_severity", "policy_action"}));
  // A number here, unlike the text "1" in the pipeline.
  EXPECT_EQ(event.metadata["event_count"], 1);
  EXPECT_EQ(event.metadata["policy_action"], "WARN");
}

// Below the limit the answer is a warning whatever the policy says; from exactly 30 seconds on,
// the policy's own action applies. So 29.9 warns and 30 pauses or terminates.
TEST(DisconnectPolicy, ActionForDisconnect) {
  DisconnectPolicy pause;
  EXPECT_EQ(action_for_disconnect(0, pause), "WARN");
  EXPECT_EQ(action_for_disconnect(29.9, pause), "WARN");
  EXPECT_EQ(action_for_disconnect(30, pause), "PAUSE");
  DisconnectPolicy terminate{"TERMINATE", 30, false};
  EXPECT_EQ(action_for_disconnect(29, terminate), "WARN");
  EXPECT_EQ(action_for_disconnect(30, terminate), "TERMINATE");
  // With WARN as the policy both sides of the limit give the same answer, and a negative duration
  // is accepted too.
  DisconnectPolicy warn{"WARN", 0, false};
  EXPECT_EQ(action_for_disconnect(-1, warn), "WARN");
  EXPECT_EQ(action_for_disconnect(100, warn), "WARN");
}

// The level comes from type, action, count and threshold, and the label from the action and that
// level. LOOKING_AWAY turns REPEATED at 3 of 3, but PHONE_DETECTED with WARN stays MINOR even at 5
// of 3, so not every type escalates by count. A pause is REPEATED from its second time, though its
// label stays PAUSE.
TEST(Severity, ClassificationAndLabels) {
  struct Case {
    std::string type, action;
    long long count, threshold;
    std::string level, label;
  } cases[] = {
      {"LOOKING_AWAY", "LOG_ONLY", 1, 3, "MINOR", "LOGGED"},
      {"LOOKING_AWAY", "LOG_ONLY", 2, 3, "MINOR", "LOGGED"},
      {"LOOKING_AWAY", "LOG_ONLY", 3, 3, "REPEATED", "WARNING_REPEATED"},
      {"PRIMARY_CAMERA_DISCONNECTED", "REQUIRE_RECONNECT", 1, 3, "REPEATED", "REQUIRE_RECONNECT"},
      {"MULTIPLE_FACES", "WARN", 3, 3, "REPEATED", "WARNING_REPEATED"},
      {"MULTIPLE_FACES", "WARN", 2, 1, "REPEATED", "WARNING_REPEATED"},  // N is at least 2
      {"MULTIPLE_FACES", "WARN", 1, 1, "MINOR", "WARNING"},
      {"FACE_ABSENT", "PAUSE_EXAM", 1, 3, "MINOR", "PAUSE"},
      {"FACE_ABSENT", "PAUSE_EXAM", 2, 3, "REPEATED", "PAUSE"},
      {"PHONE_DETECTED", "ESCALATE", 1, 3, "REPEATED", "WARNING_REPEATED"},
      {"PHONE_DETECTED", "LOCKOUT", 1, 3, "CRITICAL", "LOCKOUT"},
      {"PHONE_DETECTED", "TERMINATE", 1, 3, "CRITICAL", "LOCKOUT"},
      {"PHONE_DETECTED", "WARN", 5, 3, "MINOR", "WARNING"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.action + " " + std::to_string(c.count));
    const auto level = classify_proctoring_level(c.type, c.action, c.count, c.threshold);
    EXPECT_EQ(level, c.level);
    // Uses the computed level, not the expected one, so the two functions are tested as a chain.
    EXPECT_EQ(action_taken_label(c.action, level), c.label);
  }
  // Pins the size of the set, so a type added to it or dropped from it has to be noticed here.
  EXPECT_EQ(MINOR_EVENT_TYPES.size(), 31u);
}

// A review time is filled in when none is passed and kept unchanged when one is.
TEST(Review, OutcomesAreHumanOnly) {
  const auto record = apply_review("e1", "DISMISSED", "reviewer-7", "glare");
  EXPECT_EQ(record.outcome, "DISMISSED");
  EXPECT_FALSE(record.reviewed_at.empty());
  EXPECT_EQ(apply_review("e1", "REVIEWED", "r", "", "2026-01-01T00:00:00.000000+00:00").reviewed_at,
            "2026-01-01T00:00:00.000000+00:00");
  try {
    apply_review("e1", "CHEATED", "r");
    // Reached only if nothing was thrown; without it an accepted outcome would let the test pass
    // unnoticed.
    FAIL() << "expected an invalid outcome";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid review outcome: CHEATED");
  }
  // Even a CONFIRMED review is not treated as a finding of cheating.
  EXPECT_FALSE(is_cheating_conclusion(std::string("CONFIRMED")));
}

}  // namespace
}  // namespace ovira::proctoring
