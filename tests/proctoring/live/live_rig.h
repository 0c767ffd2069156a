#pragma once

// A live orchestrator on a virtual clock with real parts: a recorded camera
// fed with Debian photos, the real Haar face detector, a real evidence
// buffer writing real files and a real SQLite store. The phone gateway and
// the screen monitor are scripted where a test is not about them.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "app/ai/hardware.h"
#include "app/database/local_store.h"
#include "app/events/records.h"
#include "app/evidence/capture/evidence_buffer.h"
#include "app/proctoring/live/orchestrator.h"
#include "app/proctoring/live/recorded_camera.h"
#include "support/photo_video.h"
#include "support/test_support.h"

namespace ovira::proctoring::live::testing {

using events::Json;

class ScriptedPhone : public PhoneCamera {
 public:
  void set_callbacks(FrameCallback on_frame, StatusCallback on_status) override {
    std::lock_guard lock(mutex);
    frame_cb = std::move(on_frame);
    status_cb = std::move(on_status);
  }
  void start(const std::string& attempt) override { started_with = attempt; }
  void stop() override { stopped = true; }
  void status(const std::string& s) {
    StatusCallback cb;
    {
      std::lock_guard lock(mutex);
      cb = status_cb;
    }
    if (cb) cb(s);
  }
  void frame(const cv::Mat& f) {
    FrameCallback cb;
    {
      std::lock_guard lock(mutex);
      cb = frame_cb;
    }
    if (cb) cb(f);
  }
  std::mutex mutex;
  FrameCallback frame_cb;
  StatusCallback status_cb;
  std::string started_with;
  bool stopped = false;
};

class ScriptedScreen : public ScreenSource {
 public:
  void set_callback(Callback cb) override { callback = std::move(cb); }
  void set_remote_desktop_allowed(bool allowed) override { remote_allowed = allowed; }
  void report(const std::string& type, const Json& metadata = Json::object()) {
    if (callback) callback(type, metadata);
  }
  Callback callback;
  bool remote_allowed = false;
};

struct RigOptions {
  std::string preset = "HIGH_SECURITY";
  bool threaded = false;
  bool simulation = false;
  // Replaces the Haar face detector.
  std::function<ai::DetectorPtr()> face_detector;
  double post_seconds = 2.0;
};

// Photo 0 (astronaut) and 1 (Grace Hopper) show faces; 2 and 3 do not.
inline cv::Mat photo(std::size_t index) {
  return ovira::testing::photo_frame(index, cv::Size(640, 480));
}

struct Rig {
  explicit Rig(RigOptions opts = {}) : options(std::move(opts)) {
    store = std::make_unique<database::LocalStore>(dir / "store.db", std::string("rig-key"));
    OrchestratorFactories f;
    f.clock = [t = t] { return *t; };
    f.camera = [c = camera] { return c; };
    f.phone = [p = phone] { return p; };
    f.screen = [s = screen] { return s; };
    const auto evidence_dir = dir / "evidence";
    const double post = options.post_seconds;
    f.evidence = [evidence_dir, post](double fps) {
      return std::make_shared<evidence::EvidenceBuffer>(fps, 2.0, post, evidence_dir);
    };
    f.detectors = detector_factories(f.clock);
    if (options.face_detector) f.detectors.face_fallback = options.face_detector;
    f.detectors.mediapipe = [] { return ai::DetectorPtr(); };
    f.detectors.onnx = [] { return ai::DetectorPtr(); };
    f.detectors.hardware = [] {
      ai::HardwareProfile p;
      p.profile = ai::PROFILE_MEDIUM;
      p.sample_fps = 2;
      return p;
    };
    f.sampler_thread = options.threaded;
    f.sampler_pause_s = 0.01;
    orch = std::make_unique<ProctoringOrchestrator>(*store, options.simulation, options.preset, f);
    orch->set_callbacks(
        {[this](const std::string& device, const std::string& status) {
           record("device:" + device + ":" + status);
         },
         [this](const std::string& ui, const std::string& message, const std::string& type) {
           record("policy:" + ui + ":" + type);
           {
             std::lock_guard lock(mutex);
             messages.push_back(message);
           }
           if (on_policy_hook) on_policy_hook(ui, type);
         },
         [this](const events::ProctorEvent& e) { record("event:" + e.event_type); }});
  }

  ~Rig() { orch.reset(); }

  void record(const std::string& s) {
    std::lock_guard lock(mutex);
    calls.push_back(s);
  }
  std::vector<std::string> calls_with(const std::string& prefix) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& c : calls) {
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    }
    return out;
  }
  void clear_calls() {
    std::lock_guard lock(mutex);
    calls.clear();
  }
  std::vector<Json> rows(const std::string& type) {
    std::vector<Json> out;
    for (const auto& r : store->list_outbox(type)) out.push_back(r["payload"]);
    return out;
  }
  std::vector<Json> event_rows(const std::string& event_type) {
    std::vector<Json> out;
    for (auto& p : rows(database::ENTITY_PROCTORING_EVENT)) {
      if (p["event_type"] == event_type) out.push_back(p);
    }
    return out;
  }
  // Starts the preview, binds an attempt and starts the AI.
  void go_live(const std::string& attempt = "7a8c1e0b-6c1f-4c59-9d0e-0f9d7f1f2a10",
               bool microphone_required = true) {
    orch->start(ATTEMPT_PENDING, microphone_required);
    orch->bind_attempt(attempt);
    orch->start_ai(microphone_required);
  }
  // `seconds` of a live camera showing `picture`: a frame every 1/15 s, a
  // sampler pass per frame and the device tick every 0.4 s.
  void play(const cv::Mat& picture, double seconds, double fps = 15.0) {
    const double end = *t + seconds;
    double next_tick = *t;
    while (*t < end) {
      camera->publish(picture, *t);
      orch->sample_pass();
      if (*t >= next_tick) {
        orch->device_tick(*t);
        next_tick += DEVICE_TICK_MS / 1000.0;
      }
      *t += 1.0 / fps;
    }
  }
  // Moves the clock on by `seconds` in one step and shows `picture` then
  // (long stretches of an exam without analysing every frame).
  void jump(double seconds, const cv::Mat& picture) {
    *t += seconds;
    camera->publish(picture, *t);
    orch->sample_pass();
    orch->device_tick(*t);
  }
  // `seconds` of device ticks and sampler passes with no new frame.
  void idle(double seconds) {
    const double end = *t + seconds;
    while (*t < end) {
      *t += DEVICE_TICK_MS / 1000.0;
      orch->sample_pass();
      orch->device_tick(*t);
    }
  }

  RigOptions options;
  ovira::testing::TempDir dir;
  std::unique_ptr<database::LocalStore> store;
  std::shared_ptr<double> t = std::make_shared<double>(1000.0);
  std::shared_ptr<RecordedCamera> camera = std::make_shared<RecordedCamera>();
  std::shared_ptr<ScriptedPhone> phone = std::make_shared<ScriptedPhone>();
  std::shared_ptr<ScriptedScreen> screen = std::make_shared<ScriptedScreen>();
  std::unique_ptr<ProctoringOrchestrator> orch;
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<std::string> messages;
  std::function<void(const std::string&, const std::string&)> on_policy_hook;
};

}  // namespace ovira::proctoring::live::testing
