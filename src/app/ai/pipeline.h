#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/ai/detector.h"
#include "app/ai/hardware.h"
#include "app/ai/simulation.h"
#include "app/ai/still_faces.h"

namespace ovira::ai {

using DetectorPtr = std::shared_ptr<Detector>;
using DetectorList = std::vector<DetectorPtr>;
using ObservationCallback = std::function<void(const std::string& source, const Observations&)>;

// Sets the calling thread's name as the system shows it (cut to the 15
// characters Linux allows) and as current_thread_name() returns it (in full).
void set_thread_name(const std::string& name);
std::string current_thread_name();

// How the pipeline builds its detectors. The defaults build the real ones;
// tests pass their own. A heavy factory returns null when its model is
// absent; it may throw.
struct DetectorFactories {
  std::function<DetectorPtr()> face_fallback;  // the Haar detector
  std::function<DetectorPtr()> mediapipe;      // null when not available
  std::function<DetectorPtr()> onnx;           // null when not available
  std::function<HardwareProfile()> hardware;
  // Whether MediaPipe may be loaded here (false where it aborts the process).
  std::function<bool()> mediapipe_safe;

  static DetectorFactories defaults();
};

// Owns the detectors and runs them without ever blocking the exam window.
//
// Face detectors run synchronously on the caller's (sampling) thread through
// analyze_faces(), which weighs their findings of one sample against each
// other (face_consensus.h). Object detectors run on the worker thread "ai-pipeline"
// fed by submit(), which never blocks: the queue holds 2 frames and drops the
// oldest. Heavy models load in the background (preload()); until then the
// Haar face detector alone is active. Detector lists are replaced whole under
// a lock, so a copy taken under the lock stays valid while it runs.
class AIPipeline {
 public:
  static constexpr std::size_t QUEUE_CAPACITY = 2;
  static constexpr double WORKER_WAIT_S = 0.2;

  explicit AIPipeline(std::optional<bool> simulation = std::nullopt,
                      DetectorFactories factories = DetectorFactories::defaults());
  ~AIPipeline();
  AIPipeline(const AIPipeline&) = delete;
  AIPipeline& operator=(const AIPipeline&) = delete;

  bool simulation_mode() const { return simulation_mode_; }
  const HardwareProfile& hardware() const { return hardware_; }
  const std::shared_ptr<SimulationDetector>& simulation() const { return simulation_; }
  DetectorList face_detectors() const;
  DetectorList object_detectors() const;
  DetectorList detectors() const;
  bool objects_loading() const;
  bool objects_ready() const;

  // Starts the background model load once; returns at once.
  void preload();
  // Waits (on a condition, not a timer loop) until the load has finished.
  bool wait_until_loaded(double timeout_s) const;

  void start();
  void stop();
  bool running() const;
  void set_callback(ObservationCallback callback);

  // Hands a copy of the frame to the worker (the caller may reuse its buffer
  // at once); never blocks.
  void submit(const std::string& source, const cv::Mat& frame);

  Observations analyze_now(const std::string& source, const cv::Mat& frame);
  // `now` (monotonic seconds, the clock when absent) times the judgement of
  // faces that keep still (still_faces.h).
  Observations analyze_faces(const std::string& source, const cv::Mat& frame,
                             std::optional<double> now = std::nullopt);
  Observations analyze_objects(const std::string& source, const cv::Mat& frame);

  // Switches a face detector off for the session; refuses to remove the last.
  bool drop_face_detector(const std::string& name);

 private:
  // State shared with the background load thread, which may outlive the
  // pipeline object (it is never joined, so it cannot delay exit).
  struct Shared {
    mutable std::mutex lock;
    DetectorList face_detectors;
    DetectorList object_detectors;
    DetectorList detectors;
    std::atomic<bool> objects_loading{false};
    std::atomic<bool> objects_ready{false};
    mutable std::condition_variable loaded_cv;
  };

  static void run_load(std::shared_ptr<Shared> shared, DetectorFactories factories);
  static Observations run_one(Detector& det, const std::string& source, const cv::Mat& frame);
  static Observations run_list(const DetectorList& list, const std::string& source,
                               const cv::Mat& frame);
  void worker_loop();
  bool try_put(const std::string& source, const cv::Mat& frame);
  bool try_drop_oldest();

  bool simulation_mode_;
  HardwareProfile hardware_;
  std::shared_ptr<SimulationDetector> simulation_;
  DetectorFactories factories_;
  std::shared_ptr<Shared> shared_;

  mutable std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::pair<std::string, cv::Mat>> queue_;

  std::mutex still_faces_mutex_;
  std::map<std::string, StillFaceJudge> still_faces_;  // by source

  std::mutex callback_mutex_;
  ObservationCallback callback_;

  std::mutex worker_mutex_;
  std::atomic<bool> running_{false};
  std::thread worker_;
};

}  // namespace ovira::ai
