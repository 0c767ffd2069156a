/*
 * Tests the AI pipeline with fake detectors: background loading, the frame queue and its worker,
 * delivery to the callback, and simulation mode. Fixture hands its fakes to the pipeline through
 * factories, a Gate holds a loader or the worker at a known point, and a Collector gathers what
 * the callback delivers. A typical test swaps fakes in first, calls preload and waits for the
 * load, then starts the worker, submits numbered frames, opens the gate and stops before
 * comparing. The last test uses the real detectors and whatever models the repository folder
 * holds.
 */
#include "app/ai/pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <opencv2/core.hpp>
#include <stdexcept>
#include <thread>

#include "ai/ai_test_support.h"
#include "app/ai/adapters/mediapipe_face.h"
#include "app/config/settings.h"
#include "app/platform_support/os_hints.h"
#include "support/test_support.h"

namespace ovira::ai {
namespace {

using namespace std::chrono_literals;

// A gate that detectors or factories wait at until the test opens it.
class Gate {
 public:
  // Counts the caller before it waits, so wait_entered can confirm that a thread is really held
  // here. The gate never closes again: once open, later callers are counted and go straight
  // through.
  void pass() {
    std::unique_lock lock(m_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  // Counts every entry so far, not just the threads still waiting. After 10 seconds it returns
  // false, so a thread that never arrives fails the test rather than hanging it.
  bool wait_entered(int n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 10s, [&] { return entered_ >= n; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  int entered_ = 0;
};

// A detector reporting fixed observations; records the frames it saw (by
// their first pixel) and the thread it ran on. Optionally waits at a gate or
// throws.
class FakeDetector : public Detector {
 public:
  // The gate is borrowed, not owned, and must outlive every analyze call. Null means the detector
  // never waits.
  FakeDetector(std::string name, Observations obs, Gate* gate = nullptr, bool throws = false)
      : name_(std::move(name)), obs_(std::move(obs)), gate_(gate), throws_(throws) {}
  std::string name() const override { return name_; }
  // The frame is recorded before the gate, so seen() already includes the one the worker is stuck
  // on. The lock is released before the wait; otherwise seen() would block until the gate opened.
  Observations analyze(const cv::Mat& frame) override {
    {
      std::lock_guard lock(m_);
      // On a three-channel frame this reads the first byte of the first pixel. frame_no gives
      // every channel the same value, so that byte is the frame number.
      if (!frame.empty()) seen_.push_back(frame.at<uchar>(0, 0));
      thread_ = current_thread_name();
    }
    if (gate_) gate_->pass();
    if (throws_) throw std::runtime_error("model exploded");
    return obs_;
  }
  std::vector<int> seen() const {
    std::lock_guard lock(m_);
    return seen_;
  }
  std::string thread() const {
    std::lock_guard lock(m_);
    return thread_;
  }

 private:
  std::string name_;
  Observations obs_;
  Gate* gate_;
  bool throws_;
  mutable std::mutex m_;
  std::vector<int> seen_;
  std::string thread_;
};

// Collects callback deliveries.
class Collector {
 public:
  // The callback holds a plain pointer to this collector, so the collector must stay alive until
  // the pipeline has stopped delivering.
  ObservationCallback callback() {
    return [this](const std::string& source, const Observations& obs) {
      std::lock_guard lock(m_);
      calls_.emplace_back(source, obs);
      cv_.notify_all();
    };
  }
  // The predicate runs with the mutex held, so it must not call back into the collector.
  // Deliveries made before this call count too, which means a fast worker cannot be missed.
  bool wait_for_count(std::size_t n, const std::function<bool(const Observations&)>& which) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 10s, [&] { return count_locked(which) >= n; });
  }
  std::size_t count(const std::function<bool(const Observations&)>& which) {
    std::lock_guard lock(m_);
    return count_locked(which);
  }
  std::vector<std::pair<std::string, Observations>> calls() {
    std::lock_guard lock(m_);
    return calls_;
  }

 private:
  std::size_t count_locked(const std::function<bool(const Observations&)>& which) {
    std::size_t n = 0;
    for (const auto& c : calls_) n += which(c.second) ? 1 : 0;
    return n;
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Observations>> calls_;
};

// Overflow reports arrive through the same callback as results, so tests tell them apart by
// content: a list holding exactly one observation of this kind.
bool is_overflow(const Observations& obs) {
  return obs.size() == 1 && obs[0].kind == "AI_QUEUE_OVERFLOW";
}
// An empty list counts as an analysis as well: it means the detectors ran and found nothing.
bool is_analysis(const Observations& obs) {
  return !is_overflow(obs);
}

// The number must lie between 0 and 255, because OpenCV clamps larger values to 255 in an 8-bit
// image and distinct frames would then look alike.
cv::Mat frame_no(int n) {
  return cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(n));
}

Observation obs_of(const char* kind) {
  return make_observation("PRIMARY_CAMERA", kind, 0.9);
}

// The factories capture this and read the members when they are called, not when they are made.
// Replace detectors or set flags before the pipeline uses them, and declare the fixture before the
// pipeline so that it is destroyed after it.
struct Fixture {
  std::shared_ptr<FakeDetector> haar =
      std::make_shared<FakeDetector>("opencv_haar_face", Observations{obs_of("FACE_PRESENT")});
  std::shared_ptr<FakeDetector> mediapipe =
      std::make_shared<FakeDetector>("mediapipe_face", Observations{obs_of("LOOKING_AWAY")});
  std::shared_ptr<FakeDetector> onnx =
      std::make_shared<FakeDetector>("onnx_object", Observations{obs_of("PHONE_DETECTED")});
  // Atomic because the factories run on loader threads while the test thread reads the counts.
  std::atomic<int> mediapipe_loads{0}, onnx_loads{0};
  Gate* load_gate = nullptr;
  bool give_mediapipe = true, give_onnx = true, mediapipe_throws = false;
  std::mutex names_mutex;
  std::vector<std::string> load_thread_names;

  DetectorFactories factories() {
    DetectorFactories f;
    f.face_fallback = [this] { return haar; };
    // The attempt is counted and its thread noted before the gate and the throw, so blocked and
    // failing loads show up in the numbers too.
    f.mediapipe = [this]() -> DetectorPtr {
      ++mediapipe_loads;
      note_thread();
      if (load_gate) load_gate->pass();
      if (mediapipe_throws) throw std::runtime_error("no native library");
      return give_mediapipe ? mediapipe : nullptr;
    };
    f.onnx = [this]() -> DetectorPtr {
      ++onnx_loads;
      note_thread();
      // A null detector is how a factory reports that it has no model. The pipeline then leaves it
      // out of its lists.
      return give_onnx ? onnx : nullptr;
    };
    f.hardware = [] { return HardwareProfile{}; };
    return f;
  }
  void note_thread() {
    std::lock_guard lock(names_mutex);
    load_thread_names.push_back(current_thread_name());
  }
};

std::vector<std::string> names(const DetectorList& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d->name());
  return out;
}

TEST(AIPipeline, FastStartThenBackgroundLoadOnNamedThreads) {
  Fixture fx;
  AIPipeline p(false, fx.factories());
  EXPECT_FALSE(p.simulation_mode());
  // Before preload there is just the fallback face detector, so faces can be analysed at once
  // while objects are not ready.
  EXPECT_EQ(names(p.face_detectors()), (std::vector<std::string>{"opencv_haar_face"}));
  EXPECT_TRUE(p.object_detectors().empty());
  EXPECT_FALSE(p.objects_ready());
  p.preload();
  ASSERT_TRUE(p.wait_until_loaded(10));
  EXPECT_FALSE(p.objects_loading());
  EXPECT_EQ(names(p.face_detectors()),
            (std::vector<std::string>{"mediapipe_face", "opencv_haar_face"}));
  EXPECT_EQ(names(p.object_detectors()), (std::vector<std::string>{"onnx_object"}));
  EXPECT_EQ(names(p.detectors()),
            (std::vector<std::string>{"mediapipe_face", "opencv_haar_face", "onnx_object"}));
  // The two loaders run on separate threads and may note their names in either order, so the list
  // is sorted before comparing.
  std::sort(fx.load_thread_names.begin(), fx.load_thread_names.end());
  EXPECT_EQ(fx.load_thread_names, (std::vector<std::string>{"ai-load-mediapipe", "ai-load-onnx"}));
  // Both face detectors run on a face sample, MediaPipe first.
  auto obs = p.analyze_faces("PRIMARY_CAMERA", frame_no(1));
  ASSERT_EQ(obs.size(), 2u);
  EXPECT_EQ(obs[0].kind, "LOOKING_AWAY");
  EXPECT_EQ(obs[1].kind, "FACE_PRESENT");
}

// The latch releases both threads together, so their preload calls overlap as closely as possible.
// The gate then keeps the MediaPipe load unfinished while further calls are made.
TEST(AIPipeline, PreloadFromTwoThreadsStartsExactlyOneLoad) {
  Fixture fx;
  Gate gate;
  fx.load_gate = &gate;
  AIPipeline p(false, fx.factories());
  std::latch go(2);
  std::thread a([&] {
    go.arrive_and_wait();
    p.preload();
  });
  std::thread b([&] {
    go.arrive_and_wait();
    p.preload();
  });
  a.join();
  b.join();
  ASSERT_TRUE(gate.wait_entered(1));
  EXPECT_TRUE(p.objects_loading());
  p.preload();  // still loading: nothing new
  p.start();    // start's own preload: nothing new
  gate.open();
  ASSERT_TRUE(p.wait_until_loaded(10));
  p.preload();  // finished: nothing new
  EXPECT_EQ(fx.mediapipe_loads.load(), 1);
  EXPECT_EQ(fx.onnx_loads.load(), 1);
  p.stop();
}

TEST(AIPipeline, NoModelsEndsReadyWithoutObjectDetectorsAndNoSecondAttempt) {
  Fixture fx;
  fx.give_mediapipe = false;
  fx.give_onnx = false;
  AIPipeline p(false, fx.factories());
  p.preload();
  ASSERT_TRUE(p.wait_until_loaded(10));
  // Ready means that the load has finished, not that a detector was found. The second preload
  // below therefore leaves the load count at 1.
  EXPECT_TRUE(p.objects_ready());
  EXPECT_TRUE(p.object_detectors().empty());
  EXPECT_EQ(names(p.face_detectors()), (std::vector<std::string>{"opencv_haar_face"}));
  p.preload();
  EXPECT_EQ(fx.onnx_loads.load(), 1);
}

TEST(AIPipeline, FailingLoaderLeavesTheOthers) {
  Fixture fx;
  fx.mediapipe_throws = true;
  AIPipeline p(false, fx.factories());
  p.preload();
  ASSERT_TRUE(p.wait_until_loaded(10));
  EXPECT_EQ(names(p.face_detectors()), (std::vector<std::string>{"opencv_haar_face"}));
  EXPECT_EQ(names(p.object_detectors()), (std::vector<std::string>{"onnx_object"}));
}

TEST(AIPipeline, OnMacOsTheFaceListIsHaarAlone) {
  Fixture fx;
  auto f = fx.factories();
  // Passing in the macOS answer makes the check independent of the system running the test. The
  // load count of 0 shows that the factory is not even called.
  f.mediapipe_safe = [] { return mediapipe_safe_on(platform_support::MACOS); };
  AIPipeline p(false, f);
  p.preload();
  ASSERT_TRUE(p.wait_until_loaded(10));
  EXPECT_EQ(fx.mediapipe_loads.load(), 0);
  EXPECT_EQ(names(p.face_detectors()), (std::vector<std::string>{"opencv_haar_face"}));
}

// The copy preview shows another system's texts; detection stays with the
// system the program runs on.
TEST(AIPipeline, CopyPreviewDoesNotDecideWhetherMediaPipeRuns) {
  // This test leaves mediapipe_safe at its default, which goes by the real system, so on macOS
  // MediaPipe would not be expected in the list.
  if (platform_support::system_os() == platform_support::MACOS) GTEST_SKIP() << "runs on macOS";
  for (const char* preview : {"macos", "windows", "other"}) {
    SCOPED_TRACE(preview);
    ovira::testing::EnvGuard env;
    env.set("OVIRA_UI_OS", preview);
    Fixture fx;
    AIPipeline p(false, DetectorFactories{fx.factories()});
    p.preload();
    ASSERT_TRUE(p.wait_until_loaded(10));
    EXPECT_EQ(fx.mediapipe_loads.load(), 1);
    EXPECT_EQ(names(p.face_detectors()),
              (std::vector<std::string>{"mediapipe_face", "opencv_haar_face"}));
  }
}

// Producers reuse one buffer for every frame: what the worker analyses must
// be the picture handed over, not what the buffer holds later.
TEST(AIPipeline, SubmitKeepsThePictureItWasHanded) {
  Fixture fx;
  Gate gate;
  fx.onnx = std::make_shared<FakeDetector>("onnx_object", Observations{}, &gate);
  AIPipeline p(false, fx.factories());
  Collector got;
  p.set_callback(got.callback());
  p.preload();
  ASSERT_TRUE(p.wait_until_loaded(10));
  p.start();
  cv::Mat buffer = frame_no(1);
  p.submit("PRIMARY_CAMERA", buffer);
  ASSERT_TRUE(gate.wait_entered(1));  // the worker holds frame 1
  buffer.setTo(cv::Scalar::all(99));  // the camera writes its next picture
  buffer.setTo(cv::Scalar::all(2));
  p.submit("PRIMARY_CAMERA", buffer);
  // Frame 2 is still queued when the buffer changes to 3. If the queue shared the buffer's pixels,
  // the detector would record 3 and the list below would be 1, 3.
  buffer.setTo(cv::Scalar::all(3));  // and the next, before the worker is free
  gate.open();
  ASSERT_TRUE(got.wait_for_count(2, is_analysis));
  p.stop();
  EXPECT_EQ(fx.onnx->seen(), (std::vector<int>{1, 2}));
}

// A drop succeeds only if the named detector is in the list and is not the last one. The Haar
// fallback is refused at the end because MediaPipe has already gone.
TEST(AIPipeline, DropFaceDetector) {
  Fixture fx;
  AIPipeline p(false, fx.factories());
  EXPECT_FALSE(p.drop_face_detector("mediapipe_face"));    // not loaded yet
  EXPECT_FALSE(p.drop_face_detector("opencv_haar_face"));  // the only one
  p.preload();
  ASSERT_TRUE(p.wait_until_loaded(10));
  EXPECT_TRUE(p.drop_face_detector("mediapipe_face"));
  EXPECT_EQ(names(p.face_detectors()), (std::vector<std::string>{"opencv_haar_face"}));
  EXPECT_EQ(names(p.detectors()), (std::vector<std::string>{"opencv_haar_face", "onnx_object"}));
  EXPECT_FALSE(p.drop_face_detector("mediapipe_face"));
  EXPECT_FALSE(p.drop_face_detector("opencv_haar_face"));
}

TEST(AIPipeline, WorkerAnalysesTheTwoNewestFramesWhenBusy) {
  Fixture fx;
  Gate gate;
  fx.onnx = std::make_shared<FakeDetector>("onnx_object", Observations{}, &gate);
  AIPipeline p(false, fx.factories());
  Collector got;
  p.set_callback(got.callback());
  p.preload();
  ASSERT_TRUE(p.wait_until_loaded(10));
  p.start();
  p.submit("PRIMARY_CAMERA", frame_no(1));
  ASSERT_TRUE(gate.wait_entered(1));  // the worker is busy with frame 1
  p.submit("PRIMARY_CAMERA", frame_no(2));
  p.submit("PRIMARY_CAMERA", frame_no(3));
  // The queue holds two frames whatever their source. With 1 in the detector and 2 and 3 waiting,
  // frame 4 pushes out 2, which leaves 1, 3, 4.
  p.submit("SECONDARY_CAMERA", frame_no(4));  // drops frame 2
  gate.open();
  ASSERT_TRUE(got.wait_for_count(3, is_analysis));
  p.stop();
  EXPECT_EQ(fx.onnx->seen(), (std::vector<int>{1, 3, 4}));
  // Dropping a single frame is not reported as an overflow.
  EXPECT_EQ(got.count(is_overflow), 0u);
  // Empty lists are delivered too, with the frame's source.
  auto calls = got.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[0].second.empty());
  EXPECT_EQ(calls[2].first, "SECONDARY_CAMERA");
  EXPECT_EQ(fx.onnx->thread(), "ai-pipeline");
}

// Submits 4000 frames while the worker is held. Both joins must return before the gate opens, so a
// submit that waited for the worker would hang the test here.
TEST(AIPipeline, FloodFromTwoProducersNeverBlocks) {
  Fixture fx;
  Gate gate;
  fx.onnx =
      std::make_shared<FakeDetector>("onnx_object", Observations{obs_of("PHONE_DETECTED")}, &gate);
  AIPipeline p(false, fx.factories());
  Collector got;
  p.set_callback(got.callback());
  p.preload();
  ASSERT_TRUE(p.wait_until_loaded(10));
  p.start();
  p.submit("PRIMARY_CAMERA", frame_no(0));
  ASSERT_TRUE(gate.wait_entered(1));
  // The worker is stuck in the detector: every submit must still return.
  constexpr int PER_PRODUCER = 2000;
  std::latch go(2);
  auto flood = [&](const char* source, int base) {
    go.arrive_and_wait();
    // The bases 100 and 200 give values 100 to 149 and 200 to 249, which fit in a byte and keep
    // the two producers apart.
    for (int i = 0; i < PER_PRODUCER; ++i) p.submit(source, frame_no(base + i % 50));
  };
  std::thread a(flood, "PRIMARY_CAMERA", 100);
  std::thread b(flood, "SECONDARY_CAMERA", 200);
  a.join();
  b.join();
  EXPECT_EQ(fx.onnx->seen().size(), 1u);  // nothing else ran meanwhile
  gate.open();
  ASSERT_TRUE(got.wait_for_count(3, is_analysis));  // the stuck frame + the two queued
  p.stop();
  EXPECT_EQ(fx.onnx->seen().size(), 3u);
  for (const auto& [source, obs] : got.calls()) {
    // How many overflow reports arrive is only printed below, not checked. What each one says is
    // checked: it comes from SYSTEM and names the camera in its metadata.
    if (!is_overflow(obs)) {
      ASSERT_EQ(obs.size(), 1u);
      EXPECT_EQ(obs[0].kind, "PHONE_DETECTED");
      EXPECT_EQ(obs[0].source, source);  // relabelled for phone-camera frames
      continue;
    }
    EXPECT_EQ(obs[0].source, "SYSTEM");
    EXPECT_DOUBLE_EQ(obs[0].confidence, 1.0);
    EXPECT_EQ(obs[0].metadata["source"], source);
  }
  std::cout << "overflow observations during the flood: " << got.count(is_overflow) << "\n";
}

TEST(AIPipeline, ThrowingDetectorYieldsAFailureObservationAndOthersStillRun) {
  Fixture fx;
  fx.mediapipe = std::make_shared<FakeDetector>("mediapipe_face", Observations{}, nullptr, true);
  fx.onnx = std::make_shared<FakeDetector>("onnx_object", Observations{}, nullptr, true);
  AIPipeline p(false, fx.factories());
  p.preload();
  ASSERT_TRUE(p.wait_until_loaded(10));
  // The second round shows that a detector which has thrown stays in the list and is tried again
  // on the next frame.
  for (int i = 0; i < 2; ++i) {
    auto obs = p.analyze_faces("SECONDARY_CAMERA", frame_no(i));
    ASSERT_EQ(obs.size(), 2u) << fixtures::kinds(obs);
    EXPECT_EQ(obs[0].kind, "INFERENCE_ERROR");
    EXPECT_EQ(obs[0].source, "SYSTEM");  // SYSTEM keeps its source
    EXPECT_EQ(obs[0].metadata["detector"], "mediapipe_face");
    EXPECT_EQ(obs[0].metadata["error"], "model exploded");
    EXPECT_EQ(obs[1].kind, "FACE_PRESENT");
    EXPECT_EQ(obs[1].source, "SECONDARY_CAMERA");
  }
  // The worker reports the failure per frame and carries on.
  Collector got;
  p.set_callback(got.callback());
  p.start();
  p.submit("PRIMARY_CAMERA", frame_no(1));
  // Waiting for the first result before submitting again shows that the worker survived the
  // exception and went on to a new frame.
  ASSERT_TRUE(got.wait_for_count(1, is_analysis));
  p.submit("PRIMARY_CAMERA", frame_no(2));
  ASSERT_TRUE(got.wait_for_count(2, is_analysis));
  p.stop();
  for (const auto& [source, obs] : got.calls()) {
    ASSERT_EQ(obs.size(), 1u);
    EXPECT_EQ(obs[0].kind, "INFERENCE_ERROR");
  }
  // analyze_now runs everything; the primary source is left as it is.
  auto all = p.analyze_now("PRIMARY_CAMERA", frame_no(3));
  // The order is MediaPipe, Haar, ONNX, so index 1 is the Haar result between two failures.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].source, "PRIMARY_CAMERA");
}

TEST(AIPipeline, SimulationModeRunsTheScenarioOnlyAsAnObjectDetector) {
  Fixture fx;
  AIPipeline p(true, fx.factories());
  EXPECT_TRUE(p.simulation_mode());
  EXPECT_EQ(names(p.object_detectors()), (std::vector<std::string>{"simulation"}));
  p.simulation()->set_scenario("phone_detection");
  EXPECT_TRUE(p.analyze_faces("PRIMARY_CAMERA", frame_no(1)).empty());
  auto obs = p.analyze_objects("PRIMARY_CAMERA", frame_no(1));
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].kind, "PHONE_DETECTED");
  // In simulation mode preload starts nothing, so the ONNX factory is never called.
  p.preload();
  EXPECT_FALSE(p.objects_loading());
  EXPECT_EQ(fx.onnx_loads.load(), 0);
  Collector got;
  p.set_callback(got.callback());
  p.start();
  p.submit("SECONDARY_CAMERA", frame_no(2));
  ASSERT_TRUE(got.wait_for_count(1, is_analysis));
  p.stop();
  auto calls = got.calls();
  EXPECT_EQ(calls[0].second[0].source, "SECONDARY_CAMERA");
  EXPECT_DOUBLE_EQ(calls[0].second[0].confidence, 0.91);
}

TEST(AIPipeline, SimulationComesFromTheSettingWhenNotGiven) {
  ovira::testing::EnvGuard env;
  env.set("SIMULATION_MODE", "true");
  config::reset_settings_cache();
  Fixture fx;
  // Without an explicit value the pipeline takes the mode from the settings, while the explicit
  // false given to q wins over the same setting.
  AIPipeline p(std::nullopt, fx.factories());
  EXPECT_TRUE(p.simulation_mode());
  AIPipeline q(false, fx.factories());
  EXPECT_FALSE(q.simulation_mode());
  // Settings are cached, so the cache is reset after each change to the environment. Without this
  // last reset, later tests could still read simulation mode as on.
  env.unset("SIMULATION_MODE");
  config::reset_settings_cache();
}

TEST(AIPipeline, StopAndStartAgain) {
  Fixture fx;
  AIPipeline p(false, fx.factories());
  Collector got;
  p.set_callback(got.callback());
  p.start();
  EXPECT_TRUE(p.running());
  // start begins the load itself. Waiting for it makes sure the ONNX detector is in place to see
  // frame 1, which the final list expects.
  ASSERT_TRUE(p.wait_until_loaded(10));
  p.submit("PRIMARY_CAMERA", frame_no(1));
  ASSERT_TRUE(got.wait_for_count(1, is_analysis));
  p.stop();
  EXPECT_FALSE(p.running());
  // The second start needs no new callback or load: frame 2 reaches the same detector and the same
  // collector.
  p.start();
  p.submit("PRIMARY_CAMERA", frame_no(2));
  ASSERT_TRUE(got.wait_for_count(2, is_analysis));
  p.stop();
  EXPECT_EQ(fx.onnx->seen(), (std::vector<int>{1, 2}));
}

TEST(AIPipeline, RealDetectorsFromTheModelsFolder) {
  ovira::testing::EnvGuard env;
  ovira::testing::TempDir empty;
  env.set("AI_MODELS_DIR", empty.path().string());
  config::reset_settings_cache();
  {
    // The inner scope destroys this pipeline before the models folder setting changes for the next
    // one. With an empty folder only the Haar detector remains.
    AIPipeline p(false);
    p.preload();
    ASSERT_TRUE(p.wait_until_loaded(30));
    EXPECT_EQ(names(p.face_detectors()), (std::vector<std::string>{"opencv_haar_face"}));
    EXPECT_TRUE(p.object_detectors().empty());
  }
  const auto models = fixtures::repo_models_dir();
  // The model file is optional: without it the test prints a note and still passes on the
  // empty-folder half.
  if (std::filesystem::exists(models / "face_detection_front_128x128_barracuda.onnx")) {
    env.set("AI_MODELS_DIR", models.string());
    config::reset_settings_cache();
    AIPipeline p(false);
    p.preload();
    ASSERT_TRUE(p.wait_until_loaded(30));
    EXPECT_EQ(names(p.face_detectors()),
              (std::vector<std::string>{"mediapipe_face", "opencv_haar_face"}));
    cv::Mat pair = fixtures::two_portraits();
    if (!pair.empty()) {
      auto obs = p.analyze_faces("PRIMARY_CAMERA", pair);
      EXPECT_EQ(fixtures::count_kind(obs, "MULTIPLE_FACES"), 2) << fixtures::kinds(obs);
    }
  } else {
    std::cout << "BlazeFace model absent (run scripts/fetch-models.sh): MediaPipe part skipped\n";
  }
  env.unset("AI_MODELS_DIR");
  config::reset_settings_cache();
}

}  // namespace
}  // namespace ovira::ai
