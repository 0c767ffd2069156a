// Device health timelines on the injected clock: the main camera gone and
// back, a frozen camera, the phone camera gone, the microphone lost, screen
// sharing started and stopped with the lockout reaching the window before any
// evidence is taken.

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "app/audio/audio_monitor.h"
#include "app/screen/screen_monitor.h"
#include "proctoring/live/live_rig.h"

namespace ovira::proctoring::live::testing {
namespace {

namespace fs = std::filesystem;

struct DisconnectCase {
  const char* name;
  double ai_age_at_loss;  // seconds since the AI started
  double gone;            // seconds the camera stays away
  int events;             // PRIMARY_CAMERA_DISCONNECTED reports
};

TEST(DeviceHealth, MainCameraMustStayGoneForTheConfirmationTime) {
  const DisconnectCase cases[] = {
      {"back after 8 s, settled", 120.0, 8.0, 0},
      {"gone 10 s, settled", 120.0, 10.4, 1},
      {"gone 40 s, settled: one report", 120.0, 40.0, 1},
      {"gone 10 s in the first minute", 20.0, 10.4, 0},
      {"gone 30 s in the first minute", 20.0, 30.4, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.go_live();
    rig.play(photo(0), 1.0);
    rig.jump(c.ai_age_at_loss - 1.0, photo(0));
    rig.clear_calls();
    rig.camera->set_connected(false);
    rig.idle(c.gone);
    rig.camera->set_connected(true);
    rig.play(photo(0), 2.0);
    const auto rows = rig.event_rows("PRIMARY_CAMERA_DISCONNECTED");
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(c.events));
    EXPECT_EQ(rig.calls_with("device:PRIMARY_CAMERA:"),
              (std::vector<std::string>{"device:PRIMARY_CAMERA:DISCONNECTED",
                                        "device:PRIMARY_CAMERA:CONNECTED"}));
    if (c.events == 1) {
      const double confirm = c.ai_age_at_loss < AI_START_SETTLE_S
                                 ? PRIMARY_DISCONNECT_CONFIRM_START_S
                                 : PRIMARY_DISCONNECT_CONFIRM_S;
      EXPECT_NEAR(rows[0]["metadata"]["seconds_gone"].get<double>(), confirm, 0.45);
    }
  }
}

TEST(DeviceHealth, FrozenCameraIsReportedAsBlockedThenStalledAndReopened) {
  Rig rig;
  rig.go_live();
  rig.play(photo(0), 2.0);
  const double frozen_at = *rig.t;
  // The driver keeps handing over the same picture.
  std::vector<double> blocked_at;
  std::vector<double> reopened_at;
  int restarts = 0;
  while (*rig.t < frozen_at + 72.0) {
    *rig.t += DEVICE_TICK_MS / 1000.0;
    rig.orch->sample_pass();
    for (auto& b : rig.orch->observation_queue().take_all()) {
      for (auto& ob : b.observations) {
        if (ob.kind == "CAMERA_BLOCKED") blocked_at.push_back(*rig.t - frozen_at);
        rig.orch->observation_queue().put(b.t, {ob});
      }
    }
    rig.orch->device_tick(*rig.t);
    if (rig.camera->restarts() != restarts) {
      restarts = rig.camera->restarts();
      reopened_at.push_back(*rig.t - frozen_at);
    }
  }
  // Blocked observations from 3 s without a new frame, at the face-pass pace.
  ASSERT_FALSE(blocked_at.empty());
  EXPECT_GE(blocked_at.front(), NO_FRAMES_BLOCKED_S);
  EXPECT_LT(blocked_at.front(), NO_FRAMES_BLOCKED_S + 0.9);
  // One stall report after 5 s, the next one 60 s later.
  const auto stalls = rig.event_rows("CAMERA_FRAME_STALL");
  ASSERT_EQ(stalls.size(), 2u);
  EXPECT_EQ(stalls[0]["metadata"]["sampler"], "running");
  EXPECT_GT(stalls[0]["metadata"]["seconds"].get<double>(), FRAME_STALL_S);
  EXPECT_LT(stalls[0]["metadata"]["seconds"].get<double>(), FRAME_STALL_S + 0.9);
  // Reopened after 10 s, then at most every 30 s.
  ASSERT_EQ(reopened_at.size(), 3u);
  EXPECT_NEAR(reopened_at[0], CAMERA_RESTART_AFTER_S, 0.5);
  EXPECT_NEAR(reopened_at[1] - reopened_at[0], CAMERA_RESTART_EVERY_S, 0.5);
  EXPECT_EQ(rig.orch->camera_restarts(), 3);
  // The black-camera rule saw it.
  EXPECT_FALSE(rig.event_rows("PRIMARY_CAMERA_BLOCKED").empty());

  // Frames again: the stall is over and is not reported again.
  rig.play(photo(1), 8.0);
  EXPECT_EQ(rig.event_rows("CAMERA_FRAME_STALL").size(), 2u);
}

TEST(DeviceHealth, PhoneCameraGoneIsRecordedOnceAndAnnouncedByTheDisconnectRule) {
  Rig rig;
  rig.orch->set_device_requirements(true, false);
  DisconnectPolicy policy;
  policy.mode = "PAUSE";
  policy.grace_seconds = 10;
  rig.orch->set_disconnect_policy(policy);
  rig.go_live();
  // Not connected when the exam starts: a fresh pairing for the attempt.
  EXPECT_EQ(rig.phone->started_with, "7a8c1e0b-6c1f-4c59-9d0e-0f9d7f1f2a10");
  EXPECT_EQ(rig.orch->pairing_generation(), 1);
  rig.phone->status(STATUS_CONNECTED);
  rig.phone->frame(photo(1));
  EXPECT_EQ(rig.orch->secondary_status(), STATUS_CONNECTED);

  // Connected but silent for more than 8 s: one stream failure per 10 s.
  rig.play(photo(0), 9.0);
  EXPECT_EQ(rig.event_rows("SECONDARY_CAMERA_STREAM_FAILURE").size(), 1u);
  rig.play(photo(0), 5.0);
  EXPECT_EQ(rig.event_rows("SECONDARY_CAMERA_STREAM_FAILURE").size(), 1u);

  rig.clear_calls();
  const double gone_at = *rig.t;
  rig.phone->status(STATUS_DISCONNECTED);
  const auto rows = rig.event_rows("SECONDARY_CAMERA_DISCONNECTED");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["metadata"]["reason"], "websocket_closed");
  EXPECT_TRUE(rig.calls_with("policy:").empty()) << "its UI is the disconnect rule's";
  EXPECT_EQ(rig.calls_with("device:SECONDARY_CAMERA:"),
            (std::vector<std::string>{"device:SECONDARY_CAMERA:DISCONNECTED"}));

  EXPECT_EQ(rig.orch->check_secondary_policy(gone_at + 1.0), "WARN");
  EXPECT_EQ(rig.orch->check_secondary_policy(gone_at + 12.7), "PAUSE");
  EXPECT_EQ(rig.orch->check_secondary_policy(gone_at + 13.5), "PAUSE");
  ASSERT_EQ(rig.calls_with("policy:"), (std::vector<std::string>{"policy:WARN:", "policy:PAUSE:"}));
  const std::string text = rig.messages.back();
  EXPECT_EQ(text.substr(text.size() - 6), " (12s)");

  // Back: the rule forgets, and the next loss is announced again.
  rig.phone->status(STATUS_CONNECTED);
  EXPECT_FALSE(rig.orch->check_secondary_policy(gone_at + 20.0));
  *rig.t = gone_at + 20.0;
  rig.phone->status(STATUS_DISCONNECTED);
  EXPECT_EQ(rig.orch->check_secondary_policy(gone_at + 21.0), "WARN");
  EXPECT_EQ(rig.calls_with("policy:WARN:").size(), 2u);
}

TEST(DeviceHealth, MicrophoneLostOnAComputerWithoutOne) {
  ovira::testing::TempDir clips;
  Rig rig;
  audio::AudioOptions ao;
  ao.evidence_dir = clips.path();
  // This machine has no sound device: the real capture path reports it.
  auto mic = std::make_shared<audio::AudioMonitor>(ao);
  std::vector<events::Observation> seen;
  mic->set_callback([&](const audio::Observations& obs) {
    for (const auto& o : obs) seen.push_back(o);
    rig.orch->observation_queue().put(*rig.t, obs);
  });
  mic->start();
  ASSERT_TRUE(ovira::testing::wait_until([&] { return !seen.empty(); }, 20.0));
  mic->stop();
  EXPECT_EQ(seen.front().kind, "MICROPHONE_DISCONNECTED");
  // Reported once, under the canonical name, although the monitor says it
  // only once and with less than the rule's certainty.
  rig.go_live();
  rig.play(photo(0), 1.0);
  EXPECT_EQ(rig.event_rows("AUDIO_DISCONNECTED").size(), 1u);
  EXPECT_EQ(rig.event_rows("AUDIO_DISCONNECTED")[0]["metadata"]["microphone_status"],
            "DISCONNECTED");
}

// A running program named like a screen-sharing tool (a copy of sleep).
class NamedProcess {
 public:
  NamedProcess(const fs::path& dir, const std::string& name) {
    const fs::path exe = dir / name;
    fs::copy_file("/bin/sleep", exe);
    pid_ = fork();
    if (pid_ == 0) {
      execl(exe.c_str(), name.c_str(), "60", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~NamedProcess() { end(); }
  void end() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

TEST(DeviceHealth, ScreenSharingLocksTheExamBeforeEvidenceAndIsReportedOnce) {
  // The real screen monitor over this computer's processes, on the rig's
  // clock; only the displays are fixed (one screen).
  auto t = std::make_shared<double>(1000.0);
  screen::ScreenSources sources;
  sources.clock = [t] { return *t; };
  auto monitor = std::make_shared<screen::ScreenMonitor>(sources);
  Rig rig;
  *rig.t = *t;
  auto source = std::make_shared<ScreenMonitorSource>(monitor);
  // The rig's scripted screen forwards the real monitor's reports.
  source->set_callback(
      [&](const std::string& type, const Json& meta) { rig.screen->report(type, meta); });
  rig.go_live();
  rig.play(photo(0), 3.0);  // evidence frames in the ring
  monitor->poll(true);
  ASSERT_TRUE(monitor->wait_for_scan());
  monitor->poll(true);
  ASSERT_TRUE(rig.event_rows("SCREEN_SHARE_DETECTED").empty());

  std::size_t evidence_rows_at_lockout = 99;
  std::size_t files_at_lockout = 99;
  rig.on_policy_hook = [&](const std::string& ui, const std::string& type) {
    if (type != "SCREEN_SHARE_DETECTED" || ui != "LOCKOUT") return;
    evidence_rows_at_lockout = rig.rows(database::ENTITY_EVIDENCE).size();
    files_at_lockout = 0;
    for ([[maybe_unused]] auto& f : fs::directory_iterator(rig.dir / "evidence"))
      ++files_at_lockout;
  };
  ovira::testing::TempDir bin;
  NamedProcess sharing(bin.path(), "obs");
  *t += 3.0;
  *rig.t = *t;
  monitor->poll(true);  // starts a scan
  ASSERT_TRUE(monitor->wait_for_scan());
  monitor->poll(true);  // judges it
  ASSERT_EQ(rig.calls_with("policy:LOCKOUT:SCREEN_SHARE_DETECTED").size(), 1u);
  EXPECT_EQ(evidence_rows_at_lockout, 0u);
  EXPECT_EQ(files_at_lockout, 0u);
  const auto rows = rig.event_rows("SCREEN_SHARE_DETECTED");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["action"], "LOCKOUT");
  EXPECT_EQ(rows[0]["severity_band"], "CRITICAL");
  EXPECT_EQ(rows[0]["cheating"], false);

  // Sharing stops and the clip finishes: nothing new is reported, and the
  // event holds one clip and one snapshot.
  sharing.end();
  rig.play(photo(0), 3.0);
  *t = *rig.t;
  monitor->poll(true);
  ASSERT_TRUE(monitor->wait_for_scan());
  monitor->poll(true);
  rig.orch->stop(false);
  EXPECT_EQ(rig.event_rows("SCREEN_SHARE_DETECTED").size(), 1u);
  std::vector<std::string> kinds;
  for (const auto& e : rig.rows(database::ENTITY_EVIDENCE)) {
    if (e["event_id"] == rows[0]["event_id"]) {
      kinds.push_back(e["kind"]);
      EXPECT_TRUE(fs::exists(e["path"].get<std::string>()));
    }
  }
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"clip", "snapshot"}));
  monitor->stop();
}

}  // namespace
}  // namespace ovira::proctoring::live::testing
