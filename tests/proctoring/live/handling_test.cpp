// What happens to each event: rows written before binding, evidence files
// recorded once with their true kind, the evidence switch, the pending
// attempt, and the timing rules of banners, evidence and risk rows on the
// injected clock.

#include <filesystem>
#include <set>

#include "app/ai/detector.h"
#include "app/proctoring/catalog.h"
#include "proctoring/live/live_rig.h"

namespace ovira::proctoring::live::testing {
namespace {

namespace fs = std::filesystem;

// A continued attempt keeps the session the server already has; rows raised
// during setup under the fresh session would be "waiting" for ever.
TEST(EventHandling, RowsWrittenBeforeBindingMoveOntoTheBoundSession) {
  Rig rig;
  rig.orch->start(ATTEMPT_PENDING);
  const std::string setup_session = rig.orch->session_id();
  rig.orch->report_screenshot();
  rig.orch->log_identity_event("FACE_MISMATCH", 0.4, {{"verification_stage", "pre_exam"}});
  auto before = rig.rows(database::ENTITY_PROCTORING_EVENT);
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[0]["session_id"], setup_session);
  EXPECT_EQ(before[0]["attempt_uuid"], "");
  EXPECT_EQ(before[1]["attempt_uuid"], ATTEMPT_PENDING);
  // One of them already reached the outbox's server side under the old id.
  ASSERT_TRUE(rig.store->mark_synced(before[0]["event_id"].get<std::string>()));

  const std::string attempt = "3f1e2d3c-4b5a-4978-8877-665544332211";
  const std::string server_session = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f1a2b3c4d";
  rig.orch->bind_attempt(attempt, server_session);
  EXPECT_EQ(rig.orch->session_id(), server_session);
  const auto rows = rig.store->list_outbox(database::ENTITY_PROCTORING_EVENT);
  ASSERT_EQ(rows.size(), 2u) << "the same keys, no new rows";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i]["idempotency_key"], before[i]["event_id"]);
    EXPECT_EQ(rows[i]["payload"]["session_id"], server_session);
    EXPECT_EQ(rows[i]["payload"]["attempt_uuid"], attempt);
    EXPECT_TRUE(rows[i]["synced_at"].is_null()) << "sent again under the bound session";
  }
  for (const auto& e : rig.orch->recent_events()) EXPECT_EQ(e.session_id, server_session);

  // After binding, rows are written once, under the bound session.
  rig.orch->report_print();
  const auto prints = rig.event_rows("PRINT_ATTEMPT");
  ASSERT_EQ(prints.size(), 1u);
  EXPECT_EQ(prints[0]["session_id"], server_session);
}

TEST(EventHandling, OneEvidenceFileIsOneRowWithItsTrueKind) {
  RigOptions o;
  o.post_seconds = 30.0;  // the first clip stays pending
  Rig rig(o);
  rig.go_live();
  rig.play(photo(0), 2.0);
  rig.screen->report("SCREEN_SHARE_DETECTED", {{"family", "obs"}, {"contents_captured", false}});
  // A second serious event while that clip is pending: the buffer answers the
  // clip request with the event's "_snap" picture.
  rig.screen->report("MULTIPLE_DISPLAY_DETECTED",
                     {{"screens", 2}, {"includes_blank_or_mirrored", true}});
  rig.orch->stop(false);  // finishes the pending clip

  const auto share = rig.event_rows("SCREEN_SHARE_DETECTED");
  const auto displays = rig.event_rows("MULTIPLE_DISPLAY_DETECTED");
  ASSERT_EQ(share.size(), 1u);
  ASSERT_EQ(displays.size(), 1u);
  std::set<std::string> paths;
  std::multiset<std::string> share_kinds, display_kinds;
  for (const auto& e : rig.rows(database::ENTITY_EVIDENCE)) {
    const std::string path = e["path"];
    EXPECT_TRUE(paths.insert(path).second) << "recorded twice: " << path;
    EXPECT_TRUE(fs::exists(path)) << path;
    const std::string ext = fs::path(path).extension().string();
    EXPECT_EQ(e["kind"], ext == ".jpg" ? "snapshot" : "clip") << path;
    if (e["event_id"] == share[0]["event_id"]) share_kinds.insert(e["kind"]);
    if (e["event_id"] == displays[0]["event_id"]) display_kinds.insert(e["kind"]);
  }
  EXPECT_EQ(share_kinds, (std::multiset<std::string>{"clip", "snapshot"}));
  EXPECT_EQ(display_kinds, (std::multiset<std::string>{"snapshot"}));
}

TEST(EventHandling, NoEvidenceKeptDeletesVoiceClipsButKeepsRecords) {
  Rig rig;
  rig.orch->start(ATTEMPT_PENDING);
  rig.orch->bind_attempt("5d4c3b2a-1f0e-4d9c-8b7a-695847362514", std::nullopt, false);
  rig.orch->start_ai();
  rig.play(photo(0), 2.0);
  const fs::path clip = rig.dir / "voice.wav";
  ovira::testing::write_text(clip, "RIFF");
  rig.screen->report("SCREEN_SHARE_DETECTED", {{"family", "obs"}, {"audio_path", clip.string()}});
  EXPECT_FALSE(fs::exists(clip));
  EXPECT_EQ(rig.event_rows("SCREEN_SHARE_DETECTED").size(), 1u);
  EXPECT_FALSE(rig.rows(database::ENTITY_RISK_SCORE).empty());
  EXPECT_TRUE(rig.rows(database::ENTITY_EVIDENCE).empty());
}

TEST(EventHandling, PendingAttemptRecordsInMemoryOnly) {
  Rig rig;
  rig.orch->start(ATTEMPT_PENDING);
  rig.orch->bind_attempt(ATTEMPT_PENDING);
  rig.orch->start_ai();
  rig.orch->report_screenshot();
  rig.orch->log_identity_event("ID_NAME_MISMATCH");
  EXPECT_TRUE(rig.event_rows("SCREENSHOT_ATTEMPT").empty());
  EXPECT_TRUE(rig.rows(database::ENTITY_RISK_SCORE).empty());
  const auto identity = rig.event_rows("ID_NAME_MISMATCH");
  ASSERT_EQ(identity.size(), 1u);
  EXPECT_EQ(identity[0]["attempt_uuid"], ATTEMPT_PENDING);
  EXPECT_EQ(identity[0]["action_taken"], "WARNING_CONTINUE");
  EXPECT_GT(rig.orch->risk_score(), 0.0);
  EXPECT_EQ(rig.orch->recent_events().size(), 3u);  // started, screenshot, identity
}

// One report reaching the orchestrator: a screen monitor report (source
// SCREEN), a refused key (INPUT) or a detector's observation drained by the
// device tick (any other source).
struct Report {
  double at;  // seconds after the case starts
  std::string kind;
  std::string source = "SCREEN";
  double confidence = 0.9;
};

// A detector seeing `kind` on every face pass from `from` to `to` seconds.
std::vector<Report> seen(const std::string& kind, const std::string& source, double from,
                         double to) {
  std::vector<Report> out;
  for (double t = from; t <= to + 1e-9; t += FACE_PASS_EVERY_S) out.push_back({t, kind, source});
  return out;
}

std::vector<Report> operator+(std::vector<Report> a, const std::vector<Report>& b) {
  a.insert(a.end(), b.begin(), b.end());
  std::stable_sort(a.begin(), a.end(),
                   [](const Report& x, const Report& y) { return x.at < y.at; });
  return a;
}

struct TimingCase {
  const char* name;
  std::vector<Report> reports;
  std::string type;  // the event type judged
  std::size_t rows;  // its outbox rows
  std::size_t banners;
  std::size_t evidence;  // evidence rows of those events
  Json overrides = Json::object();
  // Detector reports are drained at their own times while the clock stays
  // at the case's start: handling must go by the drain's time.
  bool clock_held = false;
};

// The exam's rule for a type set back to the catalog's values.
Json catalog_rule(const std::string& type, double duration, double grace, double cooldown,
                  double confidence) {
  return {{type,
           {{"action", "WARN"},
            {"duration_threshold_seconds", duration},
            {"grace_period_seconds", grace},
            {"cooldown_seconds", cooldown},
            {"confidence_threshold", confidence}}}};
}

TEST(EventHandling, BannersEvidenceAndRowsFollowTheirCooldownsOnTheClock) {
  const std::string primary = ai::SOURCE_PRIMARY_CAMERA;
  const std::string secondary = ai::SOURCE_SECONDARY_CAMERA;
  const TimingCase cases[] = {
      // The warning banner's own cooldown (25 s) holds back a repeat, never
      // the record.
      {"one type warned twice 10 s apart: one banner",
       {{0.0, "FULLSCREEN_EXIT"}, {10.0, "FULLSCREEN_EXIT"}},
       "FULLSCREEN_EXIT",
       2,
       1,
       1},
      {"one type warned twice 26 s apart: two banners",
       {{0.0, "FULLSCREEN_EXIT"}, {26.0, "FULLSCREEN_EXIT"}},
       "FULLSCREEN_EXIT",
       2,
       2,
       2},
      // An absence repeats at its rule's cooldown (8 s at catalog values), so
      // its banner waits one second less than that instead of 25 s.
      {"face absent every 8 s: a banner each time", seen("FACE_ABSENT", primary, 0.0, 22.0),
       "FACE_ABSENT", 3, 3, 2, catalog_rule("FACE_ABSENT", 5.0, 1.0, 8.0, 0.7)},
      {"face too far every 8 s: one banner per 25 s", seen("FACE_TOO_FAR", primary, 0.0, 22.0),
       "FACE_TOO_FAR", 3, 1, 2, catalog_rule("FACE_TOO_FAR", 3.0, 0.0, 8.0, 0.65)},
      // Every strike is shown: the student must know how many are left.
      {"keyboard strikes 1 s apart: both shown",
       {{0.0, "KEY", "INPUT"}, {1.0, "KEY", "INPUT"}},
       "DISALLOWED_KEYBOARD_INPUT",
       2,
       2,
       1},
      // Evidence is throttled per event type, whichever camera saw it.
      {"phone on two cameras 5 s apart: one snapshot",
       seen("PHONE_DETECTED", primary, 0.0, 2.0) + seen("PHONE_DETECTED", secondary, 5.0, 7.0),
       "PHONE_DETECTED", 2, 1, 1},
      {"phone on two cameras 13 s apart: two snapshots",
       seen("PHONE_DETECTED", primary, 0.0, 2.0) + seen("PHONE_DETECTED", secondary, 13.0, 15.0),
       "PHONE_DETECTED", 2, 1, 2},
      {"phone 13 s apart by the drain's time, the clock held: two snapshots",
       seen("PHONE_DETECTED", primary, 0.0, 2.0) + seen("PHONE_DETECTED", secondary, 13.0, 15.0),
       "PHONE_DETECTED", 2, 1, 2, Json::object(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.orch->configure_policy("HIGH_SECURITY", c.overrides, true);
    rig.go_live();
    rig.play(photo(0), 2.0);  // pictures in the evidence ring
    rig.clear_calls();
    const double start = *rig.t + 1.0;
    for (const auto& r : c.reports) {
      const double at = start + r.at;
      *rig.t = c.clock_held ? start : at;
      if (r.source == "SCREEN") {
        rig.screen->report(r.kind, {{"focused", true}});
      } else if (r.source == "INPUT") {
        rig.orch->report_disallowed_keyboard();
      } else {
        rig.orch->observation_queue().put(at,
                                          {ai::make_observation(r.source, r.kind, r.confidence)});
        rig.orch->poll_live_detections(at);
      }
    }
    const auto rows = rig.event_rows(c.type);
    EXPECT_EQ(rows.size(), c.rows);
    std::size_t banners = 0;
    for (const auto& call : rig.calls_with("policy:")) {
      if (call.size() > c.type.size() &&
          call.compare(call.size() - c.type.size() - 1, std::string::npos, ":" + c.type) == 0)
        ++banners;
    }
    EXPECT_EQ(banners, c.banners);
    std::set<std::string> ids;
    for (const auto& r : rows) ids.insert(r["event_id"].get<std::string>());
    std::size_t evidence = 0;
    for (const auto& e : rig.rows(database::ENTITY_EVIDENCE)) {
      if (ids.count(e["event_id"].get<std::string>()) > 0) ++evidence;
    }
    EXPECT_EQ(evidence, c.evidence);
  }
}

// A computer without a device the exam does not use: the loss is recorded
// for a reviewer, the student sees nothing and the risk does not move. The
// same loss on an exam that needs the device still warns.
TEST(EventHandling, AMissingDeviceTheExamDoesNotNeedIsNeverAWarning) {
  struct Case {
    const char* name;
    const char* source;
    const char* kind;
    bool microphone_required;
    bool phone_required;
    std::size_t banners;  // the phone's own rule words a required phone's loss
    bool review_only;
  };
  const Case cases[] = {
      {"no microphone, not needed", "MICROPHONE", "MICROPHONE_DISCONNECTED", false, false, 0, true},
      {"no microphone, needed", "MICROPHONE", "MICROPHONE_DISCONNECTED", true, false, 1, false},
      {"optional phone gone", ai::SOURCE_SECONDARY_CAMERA, "SECONDARY_CAMERA_DISCONNECTED", true,
       false, 0, true},
      {"required phone gone", ai::SOURCE_SECONDARY_CAMERA, "SECONDARY_CAMERA_DISCONNECTED", true,
       true, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.orch->set_device_requirements(c.phone_required, false);
    rig.go_live("7a8c1e0b-6c1f-4c59-9d0e-0f9d7f1f2a10", c.microphone_required);
    rig.clear_calls();
    const double at = *rig.t + 1.0;
    *rig.t = at;
    rig.orch->observation_queue().put(at, {ai::make_observation(c.source, c.kind, 0.9)});
    rig.orch->poll_live_detections(at);
    const auto rows = rig.event_rows(canonicalize(c.kind));
    ASSERT_EQ(rows.size(), 1U) << "the loss is always recorded";
    EXPECT_EQ(rig.calls_with("policy:").size(), c.banners);
    EXPECT_EQ(rows[0]["metadata"]["policy_action"] == "LOG_ONLY", c.review_only);
    if (c.review_only) {
      EXPECT_EQ(rig.orch->risk_score(), 0.0);
    }
  }
}

// Risk rows are written when an event is handled: not within 10 s of the
// last, and when the rounded score and band are unchanged, only once 60 s
// have passed.
TEST(EventHandling, RiskRowsWaitTenSecondsAndAMinuteWhenNothingChanged) {
  Rig rig;
  rig.go_live();
  const double start = *rig.t + 100.0;  // well after the row of the start
  std::vector<double> written;
  auto report = [&](double at, const std::string& type) {
    *rig.t = start + at;
    const std::size_t before = rig.rows(database::ENTITY_RISK_SCORE).size();
    rig.screen->report(type, {{"programs", {"rdp-helper"}}});
    if (rig.rows(database::ENTITY_RISK_SCORE).size() > before) written.push_back(at);
  };
  // Events that add no risk, every 2 s for two and a half minutes.
  for (double at = 0.0; at <= 150.0; at += 2.0) report(at, "REMOTE_CLIENT_PROGRAMS");
  EXPECT_EQ(written, (std::vector<double>{0.0, 60.0, 120.0}));
  // A change of score is written at once when 10 s have passed, not before.
  written.clear();
  report(155.0, "FULLSCREEN_EXIT");
  report(160.0, "FULLSCREEN_EXIT");
  report(165.0, "REMOTE_CLIENT_PROGRAMS");
  report(166.0, "REMOTE_CLIENT_PROGRAMS");
  EXPECT_EQ(written, (std::vector<double>{155.0, 166.0}));
  for (const auto& r : rig.rows(database::ENTITY_RISK_SCORE)) EXPECT_EQ(r["cheating"], false);
}

}  // namespace
}  // namespace ovira::proctoring::live::testing
