// The orchestrator's life: preview, binding, inference, stop; the sampler
// thread and its survival when a detector hangs; the observation queue;
// policy updates; calls into the window made outside every lock.

#include <dirent.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <set>

#include "app/ai/detector.h"
#include "app/evidence/capture/evidence_buffer.h"
#include "proctoring/live/live_rig.h"

namespace ovira::proctoring::live::testing {
namespace {

// Names of this process's threads as the system shows them.
std::multiset<std::string> thread_names() {
  std::multiset<std::string> names;
  DIR* d = opendir("/proc/self/task");
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(f, name);
    names.insert(name);
  }
  closedir(d);
  return names;
}

TEST(OrchestratorLifecycle, PreviewBindLiveStopInOrder) {
  Rig rig;
  rig.orch->start(ATTEMPT_PENDING);
  EXPECT_TRUE(rig.camera->running());
  EXPECT_EQ(rig.calls_with("device:"),
            (std::vector<std::string>{"device:PRIMARY_CAMERA:CONNECTED",
                                      "device:SECONDARY_CAMERA:OPTIONAL"}));
  EXPECT_TRUE(rig.phone->started_with.empty()) << "the phone is not required";
  EXPECT_TRUE(rig.rows(database::ENTITY_PROCTORING_SESSION).empty());

  const std::string attempt = "0b7c2f4e-1a2b-4c3d-8e9f-001122334455";
  rig.orch->bind_attempt(attempt);
  const auto sessions = rig.rows(database::ENTITY_PROCTORING_SESSION);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["uuid"], rig.orch->session_id());
  EXPECT_EQ(sessions[0]["attempt_uuid"], attempt);
  EXPECT_EQ(sessions[0]["hardware_profile"], "MEDIUM");
  EXPECT_EQ(sessions[0]["sample_fps"], 2);
  EXPECT_EQ(sessions[0]["ai_mode"], "cpu");

  rig.orch->start_ai();
  rig.orch->start_ai();  // a second call does nothing
  EXPECT_TRUE(rig.orch->ai_live());
  EXPECT_EQ(rig.event_rows("AI_ENGINE_STARTED").size(), 1u);

  rig.orch->stop();
  EXPECT_FALSE(rig.orch->ai_live());
  EXPECT_FALSE(rig.camera->running());
  EXPECT_EQ(rig.event_rows("AI_ENGINE_STOPPED").size(), 1u);
  // Callbacks were dropped before the stop event was handled.
  EXPECT_TRUE(rig.calls_with("event:AI_ENGINE_STOPPED").empty());
  rig.orch->stop();  // a second stop does nothing
  EXPECT_EQ(rig.event_rows("AI_ENGINE_STOPPED").size(), 1u);
}

TEST(OrchestratorLifecycle, SamplerThreadAnalysesFramesAndFeedsEvidenceWithoutObjectModel) {
  RigOptions o;
  o.threaded = true;
  Rig rig(o);
  rig.go_live();
  rig.camera->publish(photo(0), *rig.t);
  ASSERT_TRUE(
      ovira::testing::wait_until([&] { return thread_names().count("ai-sampler") == 1; }, 10.0));
  // Frames reach the evidence ring although no object model is loaded.
  ASSERT_TRUE(
      ovira::testing::wait_until([&] { return rig.orch->evidence().ring_size() >= 1; }, 10.0));
  EXPECT_TRUE(rig.orch->pipeline().object_detectors().empty());
  rig.orch->stop(false);
  // stop() waits at most half a second; a sampler in the middle of a face
  // pass ends on its own right after it.
  EXPECT_TRUE(
      ovira::testing::wait_until([&] { return thread_names().count("ai-sampler") == 0; }, 10.0));
}

// A face detector that hangs until released, as a stuck model would.
class HangingDetector : public ai::Detector {
 public:
  std::string name() const override { return "hanging"; }
  ai::Observations analyze(const cv::Mat&) override {
    std::unique_lock lock(mutex_);
    ++entered_;
    entered_cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return {};
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  bool wait_entered(int n) {
    std::unique_lock lock(mutex_);
    return entered_cv_.wait_for(lock, std::chrono::seconds(20), [&] { return entered_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_, entered_cv_;
  bool released_ = false;
  int entered_ = 0;
};

TEST(OrchestratorLifecycle, HungSamplerIsReplacedWithoutWaitingAndOutlivesTheOrchestrator) {
  auto hanging = std::make_shared<HangingDetector>();
  RigOptions o;
  o.threaded = true;
  o.face_detector = [hanging] { return hanging; };
  auto rig = std::make_unique<Rig>(o);
  rig->go_live();
  rig->camera->publish(photo(0), *rig->t);
  ASSERT_TRUE(hanging->wait_entered(1));

  auto blocked_observations = [&] {
    int n = 0;
    for (auto& b : rig->orch->observation_queue().take_all()) {
      for (auto& ob : b.observations) {
        if (ob.kind == "CAMERA_BLOCKED" && ob.metadata["reason"] == "frames_not_analysed") ++n;
      }
    }
    return n;
  };

  // Silent for 6 s: restarted at once (the check does not wait on it), and
  // the black-camera rule is fed while nothing is analysed.
  *rig->t += 6.0;
  rig->orch->check_frame_heartbeats(*rig->t);
  EXPECT_EQ(rig->orch->sampler_restarts(), 1);
  EXPECT_EQ(blocked_observations(), 1);
  const auto stalls = rig->event_rows("CAMERA_FRAME_STALL");
  ASSERT_EQ(stalls.size(), 1u);
  EXPECT_EQ(stalls[0]["metadata"]["sampler"], "stuck");
  EXPECT_EQ(stalls[0]["metadata"]["sampler_restarts"], 1);
  ASSERT_TRUE(hanging->wait_entered(2)) << "the new generation runs";

  // Stuck again 6 s later: no restart within 10 s of the last one, but the
  // observation is queued on every check.
  *rig->t += 6.0;
  rig->orch->check_frame_heartbeats(*rig->t);
  EXPECT_EQ(rig->orch->sampler_restarts(), 1);
  EXPECT_EQ(blocked_observations(), 1);

  // At most every 10 s and at most 5 times per session.
  for (int i = 0; i < 8; ++i) {
    *rig->t += 10.0;
    rig->orch->check_frame_heartbeats(*rig->t);
  }
  EXPECT_EQ(rig->orch->sampler_restarts(), SAMPLER_MAX_RESTARTS);

  // The orchestrator goes while its samplers still hang; they wake later
  // and end on their own with their state intact.
  rig.reset();
  hanging->release();
  EXPECT_TRUE(
      ovira::testing::wait_until([&] { return thread_names().count("ai-sampler") == 0; }, 10.0));
}

TEST(OrchestratorLifecycle, QueueDropsThe65thBatchAndOnePollDrainsAll) {
  Rig rig;
  rig.go_live();
  auto& q = rig.orch->observation_queue();
  for (std::size_t i = 0; i < OBSERVATION_QUEUE_BATCHES; ++i) {
    ASSERT_TRUE(q.put(*rig.t, {ai::make_observation("PRIMARY_CAMERA", "FACE_PRESENT", 0.9)}));
  }
  EXPECT_FALSE(q.put(*rig.t, {ai::make_observation("PRIMARY_CAMERA", "FACE_PRESENT", 0.9)}));
  EXPECT_FALSE(q.put(*rig.t, {})) << "empty batches are never queued";
  EXPECT_EQ(q.dropped(), 1u);
  rig.orch->poll_live_detections(*rig.t);
  EXPECT_EQ(q.size(), 0u);
}

TEST(OrchestratorLifecycle, PolicyUpdateKeepsStrikesAndIgnoresTheSameSettings) {
  Rig rig;
  rig.orch->configure_policy("HIGH_SECURITY", Json(), true);
  rig.go_live();
  EXPECT_FALSE(rig.orch->update_policy("high_security", Json(), true));

  // First strike: away and back within the grace.
  rig.screen->report("SCREEN_FOCUS_LOST", {{"focused", false}});
  *rig.t += 2.0;
  rig.screen->report("SCREEN_FOCUS_RETURNED", {{"focused", true}});
  ASSERT_EQ(rig.event_rows("SCREEN_FOCUS_LOST").size(), 1u);

  EXPECT_TRUE(rig.orch->update_policy("HIGH_SECURITY", Json(), false));
  *rig.t += 2.0;
  rig.screen->report("SCREEN_FOCUS_LOST", {{"focused", false}});
  *rig.t += 2.0;
  rig.screen->report("SCREEN_FOCUS_RETURNED", {{"focused", true}});
  // Third loss: the strike count survived the update, so this one locks at
  // once instead of being timed.
  *rig.t += 2.0;
  rig.clear_calls();
  rig.screen->report("SCREEN_FOCUS_LOST", {{"focused", false}});
  EXPECT_EQ(rig.calls_with("policy:LOCKOUT:SCREEN_FOCUS_LOST").size(), 1u);
  const auto rows = rig.event_rows("SCREEN_FOCUS_LOST");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2]["metadata"]["away_seconds"], 0.0);
}

TEST(OrchestratorLifecycle, ReceiversMayCallBackInWithoutDeadlock) {
  Rig rig;
  rig.go_live();
  int nested = 0;
  rig.on_policy_hook = [&](const std::string& ui, const std::string& type) {
    if (type != "SCREEN_SHARE_DETECTED") return;
    ++nested;
    // The window reads state and reports again from inside the call.
    EXPECT_FALSE(rig.orch->recent_events().empty());
    EXPECT_TRUE(rig.orch->forces_lockout("SCREEN_SHARE_DETECTED"));
    rig.orch->report_screenshot();
    EXPECT_EQ(ui, "LOCKOUT");
  };
  rig.screen->report("SCREEN_SHARE_DETECTED",
                     {{"family", "obs"}, {"software", "OBS Studio"}, {"contents_captured", false}});
  EXPECT_EQ(nested, 1);
  EXPECT_EQ(rig.event_rows("SCREENSHOT_ATTEMPT").size(), 1u);
}

}  // namespace
}  // namespace ovira::proctoring::live::testing
