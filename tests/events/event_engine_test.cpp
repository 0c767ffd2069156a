/*
 * Drives EventEngine with observations at made-up times and checks when events come out, with
 * which type, severity, duration and incident id. Time is an argument of ingest, so no test sleeps
 * and each expected moment can be worked out by hand from wait, cooldown and sample step. Most
 * tests build a policy from a preset plus JSON overrides, feed a steady series through run, and
 * compare the emission times. The engine keeps open incidents and cooldowns between calls, so the
 * order of calls within a test matters.
 */
#include "app/events/event_engine.h"

#include <gtest/gtest.h>

#include <memory>

#include "app/proctoring/policy_engine.h"

namespace ovira::events {
namespace {

using proctoring::PolicyEngine;

// Overrides are JSON text keyed by event type; the default "{}" leaves the preset as it is.
std::shared_ptr<PolicyEngine> policy(const std::string& preset,
                                     const std::string& overrides = "{}") {
  return std::make_shared<PolicyEngine>(
      PolicyEngine::from_preset(preset, Json::parse(overrides), true));
}

Observation obs(const std::string& kind, double confidence = 0.9,
                const std::string& source = "PRIMARY_CAMERA") {
  return Observation{source, kind, confidence, Json::object()};
}

struct Emitted {
  // The sample time that made the engine emit, not a time read from the event.
  double t;
  ProctorEvent event;
};

// Feeds one observation per sample time and collects what comes out.
std::vector<Emitted> run(EventEngine& engine, const std::string& kind, double from, double to,
                         double step, double confidence = 0.9,
                         const std::string& source = "PRIMARY_CAMERA") {
  std::vector<Emitted> out;
  for (int i = 0;; ++i) {
    // Multiplying instead of adding up steps keeps rounding errors from growing over a long
    // series, and the small tolerance below keeps the last sample when it lands a hair past the
    // end.
    const double t = from + i * step;
    if (t > to + 1e-9) break;
    for (auto& e : engine.ingest({obs(kind, confidence, source)}, "session-1", t))
      out.push_back({t, e});
  }
  return out;
}

// Rounding to a tenth of a second lets the tests compare floating-point times with plain literals
// for equality.
std::vector<double> times(const std::vector<Emitted>& events) {
  std::vector<double> out;
  for (const auto& e : events) out.push_back(std::round(e.t * 10) / 10);
  return out;
}

TEST(EventEngine, FaceAbsentWaitsDurationPlusGraceThenCoolsDown) {
  EventEngine engine(1.5, 8.0, policy("STANDARD"));  // catalog: duration 5, grace 1, cooldown 8
  const auto events = run(engine, "FACE_ABSENT", 0.0, 20.0, 0.4, 0.8);
  // The wait of 5 + 1 s ends at 6.0, which is sample 15 of 0.4 s. The cooldown of 8 s puts the
  // next event at 14.0, and a third would be due at 22.0, after the series ends.
  ASSERT_EQ(times(events), (std::vector<double>{6.0, 14.0}));
  const auto& first = events[0].event;
  EXPECT_EQ(first.event_type, "FACE_ABSENT");
  EXPECT_EQ(first.duration_ms, 6000);
  EXPECT_EQ(first.severity, "HIGH");
  EXPECT_EQ(first.session_id, "session-1");
  EXPECT_DOUBLE_EQ(first.metadata["peak_confidence"].get<double>(), 0.8);
  // Repeated events of one unbroken incident share its id; 36 is the length of a UUID written as
  // text.
  EXPECT_EQ(first.incident_id, events[1].event.incident_id);
  EXPECT_EQ(first.incident_id.size(), 36u);
}

TEST(EventEngine, PeakConfidenceIsCarried) {
  EventEngine engine(1.5, 8.0, policy("STANDARD"));
  engine.ingest({obs("PHONE_DETECTED", 0.85)}, "s", 0.0);
  engine.ingest({obs("PHONE_DETECTED", 0.97)}, "s", 0.5);
  // The wait of 1.5 s ends on the weakest of the three observations, yet the event must carry the
  // peak of 0.97 from the middle one.
  const auto events = engine.ingest({obs("PHONE_DETECTED", 0.81)}, "s", 1.5);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_DOUBLE_EQ(events[0].confidence, 0.97);
  EXPECT_EQ(events[0].duration_ms, 1500);
}

TEST(EventEngine, HoldOpenGaps) {
  EventEngine engine(1.5, 8.0, policy("STANDARD"));
  // PHONE_DETECTED: wait 1.5 s, cooldown 12 s.
  auto first = engine.ingest({obs("PHONE_DETECTED")}, "s", 0.0);
  auto e1 = engine.ingest({obs("PHONE_DETECTED")}, "s", 2.0);  // a 2.0 s gap keeps the incident
  ASSERT_EQ(e1.size(), 1u);
  EXPECT_EQ(e1[0].duration_ms, 2000);
  engine.ingest({}, "s", 4.6);  // a call without it, 2.6 s after it was last seen, closes it
  // The event at 2.0 started a cooldown that ended at 14.0, so at 20.0 only the new incident's own
  // wait of 1.5 s is left to hold the next event back.
  auto e2 = engine.ingest({obs("PHONE_DETECTED")}, "s", 20.0);
  auto e3 = engine.ingest({obs("PHONE_DETECTED")}, "s", 21.5);
  ASSERT_EQ(e3.size(), 1u);
  EXPECT_NE(e3[0].incident_id, e1[0].incident_id);
  EXPECT_EQ(e3[0].duration_ms, 1500);  // measured from the new open time
  EXPECT_TRUE(first.empty());
  EXPECT_TRUE(e2.empty());
}

// Gaps are judged only for keys missing from a call. Here 3 s pass, longer than the 2.6 s that
// closed the incident in HoldOpenGaps, but there was no call without the key in between, so the
// duration still counts from 0.0.
TEST(EventEngine, GapInsideOneCallDoesNotCloseAnActiveKey) {
  EventEngine engine(1.5, 8.0, policy("STANDARD"));
  engine.ingest({obs("PHONE_DETECTED")}, "s", 0.0);
  // Seen again after 3 s: the key is active in this call, so it is not closed.
  const auto events = engine.ingest({obs("PHONE_DETECTED")}, "s", 3.0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].duration_ms, 3000);
}

TEST(EventEngine, LookingAwayEscalatesToProlongedAtOnce) {
  EventEngine engine(1.5, 8.0, policy("STANDARD"));  // wait 1, cooldown 6, prolonged at 5
  const auto events = run(engine, "LOOKING_AWAY", 0.0, 17.5, 0.5, 0.7, "PRIMARY_CAMERA");
  // The first event at 1.0 starts a cooldown until 7.0, but reaching the prolonged limit at 5.0
  // emits at once. That event restarts the cooldown, hence 5 + 6 = 11 and 11 + 6 = 17.
  ASSERT_EQ(times(events), (std::vector<double>{1.0, 5.0, 11.0, 17.0}));
  EXPECT_EQ(events[0].event.event_type, "LOOKING_AWAY");
  EXPECT_EQ(events[0].event.severity, "LOW");
  EXPECT_EQ(events[1].event.event_type, "PROLONGED_LOOKING_AWAY");
  EXPECT_EQ(events[1].event.severity, "MEDIUM");
  EXPECT_EQ(events[2].event.event_type, "PROLONGED_LOOKING_AWAY");
}

TEST(EventEngine, BelowThresholdNeitherOpensNorExtends) {
  EventEngine engine(1.5, 8.0, policy("STANDARD"));  // PHONE_DETECTED threshold 0.8
  EXPECT_TRUE(engine.ingest({obs("PHONE_DETECTED", 0.5)}, "s", 0.0).empty());
  EXPECT_TRUE(engine.ingest({obs("PHONE_DETECTED", 0.9)}, "s", 1.0).empty());  // opens here
  EXPECT_TRUE(engine.ingest({obs("PHONE_DETECTED", 0.5)}, "s", 2.0).empty());
  // The incident is 3 s old here, past its wait of 1.5 s, but a weak observation does not emit; it
  // only keeps the key from being closed.
  EXPECT_TRUE(
      engine.ingest({obs("PHONE_DETECTED", 0.5)}, "s", 4.0).empty());  // active key, not closed
  const auto events = engine.ingest({obs("PHONE_DETECTED", 0.9)}, "s", 4.2);
  ASSERT_EQ(events.size(), 1u);
  // Counted from the first strong observation: 4.2 - 1.0 = 3.2 s. The weak one at 0.0 did not open
  // the incident.
  EXPECT_EQ(events[0].duration_ms, 3200);
  EXPECT_DOUBLE_EQ(events[0].confidence, 0.9);
}

TEST(EventEngine, AliasKindsCountAsCanonicalWithAudioCooldownAsIs) {
  // The override uses the canonical name while the observations use the alias, so the cooldown of
  // 0.5 s only takes effect if the alias is resolved before the rule is looked up.
  auto p = policy("STANDARD", R"({"VOICE_ACTIVITY": {"cooldown_seconds": 0.5}})");
  EventEngine engine(1.5, 8.0, p);
  const auto events = run(engine, "SPEECH_ACTIVITY", 0.0, 2.0, 0.5, 0.9, "MICROPHONE");
  ASSERT_EQ(times(events), (std::vector<double>{0.5, 1.0, 1.5, 2.0}));  // no 1.5 s floor for audio
  EXPECT_EQ(events[0].event.event_type, "VOICE_ACTIVITY");

  // The same 0.5 s cooldown on a camera kind is raised to the debounce of 1.5 s, the engine's
  // first argument. After the first event at 4.0 come 5.5 and 7.0; 8.5 would lie past the last
  // sample.
  EventEngine camera(
      1.5, 8.0, policy("STANDARD", R"({"PRIMARY_CAMERA_BLOCKED": {"cooldown_seconds": 0.5}})"));
  const auto blocked = run(camera, "CAMERA_BLOCKED", 0.0, 8.0, 0.5, 0.9);
  ASSERT_FALSE(blocked.empty());
  EXPECT_EQ(blocked[0].event.event_type, "PRIMARY_CAMERA_BLOCKED");
  EXPECT_EQ(times(blocked),
            (std::vector<double>{4.0, 5.5, 7.0}));  // non-audio: at least 1.5 s apart
}

TEST(EventEngine, DisabledRuleNeverEmits) {
  EventEngine engine(1.5, 8.0, policy("HIGH_SECURITY"));
  // Confidence is at its maximum, so a threshold cannot be what keeps the engine silent for the 30
  // s.
  EXPECT_TRUE(run(engine, "FACE_PRESENT", 0.0, 30.0, 0.4, 1.0).empty());
}

TEST(EventEngine, BlackCameraEscalatesOnceAtTheLogoutTime) {
  // Warnings every 30 s; logout time 45 s lies inside a cooldown.
  auto p = policy("HIGH_SECURITY", R"({"_settings": {"camera_black_lockout_seconds": 45}})");
  EventEngine engine(1.5, 8.0, p);
  const auto events = run(engine, "PRIMARY_CAMERA_BLACK_FRAME", 0.0, 140.0, 0.5, 0.9);
  // The warning at 30 s would hold the next event back until 60, but the logout time breaks
  // through at 45. The cooldown then runs from there: 75, 105, 135.
  ASSERT_EQ(times(events), (std::vector<double>{30.0, 45.0, 75.0, 105.0, 135.0}));
  std::vector<std::string> actions;
  // The engine and this evaluation share one policy object, so both work with the logout time of
  // 45 s.
  for (const auto& e : events) actions.push_back(p->evaluate(e.event).action);
  EXPECT_EQ(actions,
            (std::vector<std::string>{"WARN", "LOCKOUT", "LOCKOUT", "LOCKOUT", "LOCKOUT"}));
}

TEST(EventEngine, BlackCameraDefaultTimeline) {
  auto p = policy("HIGH_SECURITY");
  EventEngine engine(1.5, 8.0, p);
  const auto events = run(engine, "CAMERA_BLOCKED", 0.0, 95.0, 0.5, 0.9);
  // No extra event appears here: the step from WARN to LOCKOUT comes with the regular event at 60
  // s, when the cooldown ends as well.
  ASSERT_EQ(times(events), (std::vector<double>{30.0, 60.0, 90.0}));
  EXPECT_EQ(p->evaluate(events[0].event).action, "WARN");
  EXPECT_EQ(p->evaluate(events[1].event).action, "LOCKOUT");
}

TEST(EventEngine, HiddenFaceWithoutLogoutIsOrdinaryWarnings) {
  auto p = policy("HIGH_SECURITY");
  EventEngine engine(1.5, 8.0, p);
  const auto events = run(engine, "FACE_ABSENT", 0.0, 130.0, 0.5, 0.9);
  // However long the face stays hidden, the events keep to the 60 s rhythm and the action does not
  // rise.
  ASSERT_EQ(times(events), (std::vector<double>{60.0, 120.0}));
  for (const auto& e : events) EXPECT_EQ(p->evaluate(e.event).action, "WARN");
}

TEST(EventEngine, WithoutPolicyEveryKindHasNoWaitAndTheDebounce) {
  EventEngine engine;
  const auto phone = run(engine, "PHONE_DETECTED", 0.0, 3.0, 0.5, 0.9);
  // With no wait the first sample emits at 0.0, then the 1.5 s debounce spaces the rest. Audio
  // below is exempt, so each 0.5 s sample gives an event.
  EXPECT_EQ(times(phone), (std::vector<double>{0.0, 1.5, 3.0}));
  EXPECT_EQ(phone[0].event.severity, "HIGH");  // the catalog's default severity
  const auto audio = run(engine, "VOICE_ACTIVITY", 0.0, 1.0, 0.5, 0.9, "MICROPHONE");
  EXPECT_EQ(times(audio), (std::vector<double>{0.0, 0.5, 1.0}));
  // The confidence threshold still applies when there is no policy.
  EXPECT_TRUE(engine.ingest({obs("PHONE_DETECTED", 0.5)}, "s", 10.0).empty());
}

TEST(EventEngine, NewIncidentWaitsForThePreviousCooldown) {
  EventEngine engine(1.5, 8.0, policy("STANDARD"));
  // MULTIPLE_FACES: wait 2.5 s, cooldown 12 s.
  auto first = run(engine, "MULTIPLE_FACES", 0.0, 3.0, 0.5, 0.9);
  ASSERT_EQ(times(first), (std::vector<double>{2.5}));
  engine.ingest({}, "s", 6.0);  // closes the incident
  auto second = run(engine, "MULTIPLE_FACES", 7.0, 16.0, 0.5, 0.9);
  // The new incident opens at 7.0 and its wait ends at 9.5, but the cooldown from the old event at
  // 2.5 runs until 14.5. Closing an incident therefore does not reset the cooldown of its key.
  ASSERT_EQ(times(second), (std::vector<double>{14.5}));
  EXPECT_NE(second[0].event.incident_id, first[0].event.incident_id);
}

TEST(EventEngine, ReplacingThePolicyKeepsOpenIncidents) {
  EventEngine engine(1.5, 8.0, policy("STANDARD"));
  EXPECT_TRUE(run(engine, "FACE_ABSENT", 0.0, 4.0, 0.5, 0.9).empty());
  // The policy can be swapped while an incident is open. Under the old rule the event was due at
  // 6.0; under the new 2 s wait it is overdue, so the next observation emits it, with the duration
  // still counted from 0.0.
  engine.policy =
      policy("STANDARD",
             R"({"FACE_ABSENT": {"duration_threshold_seconds": 2, "grace_period_seconds": 0}})");
  const auto events = engine.ingest({obs("FACE_ABSENT")}, "s", 4.5);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].duration_ms, 4500);
}

TEST(EventEngine, EventsComeInObservationOrderAndKeysAreBySource) {
  EventEngine engine;
  // Without a policy there is no wait, so one call yields all three events. The same kind from two
  // cameras makes two incidents, because the source is part of the key.
  const auto events =
      engine.ingest({obs("PHONE_DETECTED", 0.9, "PRIMARY_CAMERA"),
                     obs("PHONE_DETECTED", 0.9, "SECONDARY_CAMERA"), obs("BOOK_DETECTED", 0.9)},
                    "s", 0.0);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].source, "PRIMARY_CAMERA");
  EXPECT_EQ(events[1].source, "SECONDARY_CAMERA");
  EXPECT_NE(events[0].incident_id, events[1].incident_id);
  EXPECT_EQ(events[2].event_type, "BOOK_DETECTED");
}

TEST(EventEngine, EmitImmediate) {
  // A static call with no engine state: no wait, no cooldown and no incident, so the id stays
  // empty and the duration is the one passed in.
  const auto e = EventEngine::emit_immediate("SCREEN_FOCUS_LOST", "SCREEN", 1.0, "s",
                                             Json{{"reason", "x"}}, 1200);
  EXPECT_EQ(e.event_type, "SCREEN_FOCUS_LOST");  // no alias resolution
  EXPECT_EQ(e.severity, "MEDIUM");
  EXPECT_EQ(e.duration_ms, 1200);
  EXPECT_TRUE(e.incident_id.empty());
  // A kind the catalog does not know falls back to LOW instead of failing.
  EXPECT_EQ(EventEngine::emit_immediate("NEW_THING", "SYSTEM").severity, "LOW");
  EXPECT_TRUE(EventEngine::is_high_severity(
      EventEngine::emit_immediate("SCREEN_SHARE_DETECTED", "SCREEN")));
  EXPECT_FALSE(EventEngine::is_high_severity(e));
}

}  // namespace
}  // namespace ovira::events
