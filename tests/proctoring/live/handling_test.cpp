// What happens to each event: rows written before binding, evidence files
// recorded once with their true kind, the evidence switch and the pending
// attempt.

#include <filesystem>
#include <set>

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

}  // namespace
}  // namespace ovira::proctoring::live::testing
