/*
 * Runs the detectors on camera frames and hands their observations on. Construction gives a light
 * face detector at once, while preload() brings in the larger models on a background thread and
 * swaps the lists under the shared lock. Frames given to submit() pass through a bounded queue to
 * one worker, which runs the object detectors and calls the callback. Face analysis takes another
 * path: analyze_faces() runs in the caller's thread and returns its result directly. The detector
 * lists are handed out as copies, so a swap never disturbs a loop that is already running.
 */
#include "app/ai/pipeline.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <pthread.h>

#include <chrono>
#include <exception>

#include "app/ai/adapters/mediapipe_face.h"
#include "app/ai/adapters/onnx_object.h"
#include "app/ai/adapters/opencv_face.h"
#include "app/ai/face_consensus.h"
#include "app/config/settings.h"
#include "app/core/time_utils.h"
#include "app/logging/log.h"

namespace ovira::ai {

namespace {

std::shared_ptr<logging::Logger> log() {
  return logging::get_logger("ai.pipeline");
}

// Keeps the full name, as the system's own copy may be cut short.
thread_local std::string t_thread_name;

std::vector<std::string> names_of(const DetectorList& list) {
  std::vector<std::string> names;
  for (const auto& d : list) names.push_back(d->name());
  return names;
}

std::string name_list(const DetectorList& list) {
  return fmt::format("[{}]", fmt::join(names_of(list), ", "));
}

DetectorList concat(const DetectorList& a, const DetectorList& b) {
  DetectorList out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

void set_thread_name(const std::string& name) {
  t_thread_name = name;
  // Linux accepts at most 15 characters plus the terminator and refuses longer names outright.
  // "ai-load-mediapipe" therefore shows up as "ai-load-mediapi".
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::string current_thread_name() {
  return t_thread_name;
}

DetectorFactories DetectorFactories::defaults() {
  DetectorFactories f;
  f.face_fallback = [] { return std::make_shared<OpenCVFaceFallback>(); };
  f.mediapipe = []() -> DetectorPtr {
    auto adapter = std::make_shared<MediaPipeFaceAdapter>();
    // An adapter that isn't available becomes null, which run_load() leaves out of the lists.
    return adapter->available() ? adapter : nullptr;
  };
  f.onnx = []() -> DetectorPtr {
    auto adapter = std::make_shared<OnnxObjectAdapter>();
    return adapter->available() ? adapter : nullptr;
  };
  f.hardware = detect_hardware;
  f.mediapipe_safe = mediapipe_safe_on_this_platform;
  return f;
}

AIPipeline::AIPipeline(std::optional<bool> simulation, DetectorFactories factories)
    : factories_(std::move(factories)), shared_(std::make_shared<Shared>()) {
  const bool setting = config::get_settings()->simulation_mode;
  // An explicit argument wins over the setting, also when it is false.
  simulation_mode_ = simulation.value_or(setting);
  log()->info("AI pipeline simulation argument={} setting={} resolved={}",
              simulation ? (*simulation ? "True" : "False") : "None", setting ? "True" : "False",
              simulation_mode_ ? "True" : "False");
  hardware_ = factories_.hardware ? factories_.hardware() : detect_hardware();
  simulation_ = std::make_shared<SimulationDetector>();
  std::lock_guard lock(shared_->lock);
  if (simulation_mode_) {
    shared_->detectors = {simulation_};
    // With no face detectors here, analyze_faces() yields nothing in simulation; the simulated
    // findings come through the object path and analyze_now().
    shared_->face_detectors = {};
    shared_->object_detectors = {simulation_};
    log()->info("AI pipeline in simulation mode");
  } else {
    shared_->face_detectors = {factories_.face_fallback()};
    shared_->object_detectors = {};
    // The combined list must stay equal to faces followed by objects, so whoever changes one of
    // the parts rebuilds it under the same lock.
    shared_->detectors = shared_->face_detectors;
    log()->info("AI detectors (fast start): faces={} objects=[]",
                name_list(shared_->face_detectors));
  }
}

AIPipeline::~AIPipeline() {
  // The worker uses this object's members, so it has to be told to end and then joined before they
  // are destroyed. Joining without stop() would wait forever.
  stop();
  std::lock_guard lock(worker_mutex_);
  if (worker_.joinable()) worker_.join();
}

DetectorList AIPipeline::face_detectors() const {
  std::lock_guard lock(shared_->lock);
  return shared_->face_detectors;
}

DetectorList AIPipeline::object_detectors() const {
  std::lock_guard lock(shared_->lock);
  return shared_->object_detectors;
}

DetectorList AIPipeline::detectors() const {
  std::lock_guard lock(shared_->lock);
  return shared_->detectors;
}

bool AIPipeline::objects_loading() const {
  return shared_->objects_loading.load();
}
bool AIPipeline::objects_ready() const {
  return shared_->objects_ready.load();
}

void AIPipeline::preload() {
  if (simulation_mode_ || shared_->objects_ready.load()) return;
  {
    std::lock_guard lock(shared_->lock);
    // The flags are tested again under the lock, so that two callers arriving together start only
    // one load.
    if (shared_->objects_loading.load() || shared_->objects_ready.load()) return;
    shared_->objects_loading.store(true);
  }
  try {
    // The detached thread gets its own reference to the shared state and a copy of the factories,
    // never this pipeline, so a load may outlast the object that began it.
    std::thread(run_load, shared_, factories_).detach();
  } catch (const std::exception& e) {
    log()->warning("AI model load thread not started: {}", e.what());
    std::lock_guard lock(shared_->lock);
    // Clearing the flag lets a later preload() try again.
    shared_->objects_loading.store(false);
    shared_->loaded_cv.notify_all();
  }
}

void AIPipeline::run_load(std::shared_ptr<Shared> shared, DetectorFactories factories) {
  set_thread_name("ai-model-load");
  try {
    DetectorPtr mediapipe, onnx;
    // Both loaders run side by side and write to separate local pointers captured by reference.
    // The joins below must come before these pointers are read or go out of scope.
    std::thread mp_thread([&] {
      set_thread_name("ai-load-mediapipe");
      const bool safe =
          factories.mediapipe_safe ? factories.mediapipe_safe() : mediapipe_safe_on_this_platform();
      if (!safe) {
        log()->info("MediaPipe skipped on this OS (native abort risk)");
        return;
      }
      try {
        if (factories.mediapipe) mediapipe = factories.mediapipe();
      } catch (const std::exception& e) {
        log()->warning("MediaPipe not loaded: {}", e.what());
      }
    });
    std::thread onnx_thread([&] {
      set_thread_name("ai-load-onnx");
      try {
        if (factories.onnx) onnx = factories.onnx();
      } catch (const std::exception& e) {
        log()->warning("ONNX not loaded: {}", e.what());
      }
    });
    mp_thread.join();
    onnx_thread.join();
    {
      std::lock_guard lock(shared->lock);
      DetectorList faces;
      // The stronger detector goes in front of those already running, so its findings lead the
      // list.
      if (mediapipe) faces.push_back(mediapipe);
      faces.insert(faces.end(), shared->face_detectors.begin(), shared->face_detectors.end());
      DetectorList objects;
      if (onnx) objects.push_back(onnx);
      shared->face_detectors = faces;
      shared->object_detectors = objects;
      shared->detectors = concat(faces, objects);
      // Ready means that loading has finished, not that a model exists: if both loaders come back
      // empty, the flag is still set and the object list is empty.
      shared->objects_ready.store(true);
      log()->info("AI detectors ready: faces={} objects={}", name_list(faces), name_list(objects));
    }
  } catch (const std::exception& e) {
    log()->warning("AI model load failed: {}", e.what());
  }
  std::lock_guard lock(shared->lock);
  shared->objects_loading.store(false);
  shared->loaded_cv.notify_all();
}

bool AIPipeline::wait_until_loaded(double timeout_s) const {
  std::unique_lock lock(shared_->lock);
  // Gives false when the time runs out. The predicate is checked before the first wait, so a
  // finished load returns at once.
  return shared_->loaded_cv.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] {
    return shared_->objects_ready.load() && !shared_->objects_loading.load();
  });
}

void AIPipeline::start() {
  std::lock_guard lock(worker_mutex_);
  if (running_.load()) return;
  // stop() does not join, so the old thread may still be attached here, and assigning a new thread
  // over a joinable one would terminate the program.
  if (worker_.joinable()) worker_.join();  // a worker from before a stop()
  // Must be set before the thread starts, or the worker could see false and leave its loop at
  // once.
  running_.store(true);
  preload();
  worker_ = std::thread([this] { worker_loop(); });
}

void AIPipeline::stop() {
  // Only signals and does not wait, so a callback on the worker thread may call it without joining
  // itself.
  running_.store(false);
  queue_cv_.notify_all();  // the worker ends now rather than at its next time-out
}

bool AIPipeline::running() const {
  return running_.load();
}

void AIPipeline::set_callback(ObservationCallback callback) {
  std::lock_guard lock(callback_mutex_);
  callback_ = std::move(callback);
}

bool AIPipeline::try_put(const std::string& source, const cv::Mat& frame) {
  {
    std::lock_guard lock(queue_mutex_);
    if (queue_.size() >= QUEUE_CAPACITY) return false;
    // Copies only the matrix header; the pixels are shared with the caller's matrix, which is why
    // submit() clones first.
    queue_.emplace_back(source, frame);
  }
  queue_cv_.notify_one();
  return true;
}

bool AIPipeline::try_drop_oldest() {
  std::lock_guard lock(queue_mutex_);
  if (queue_.empty()) return false;
  queue_.pop_front();
  return true;
}

void AIPipeline::submit(const std::string& source, const cv::Mat& frame) {
  // The queue keeps its own copy: producers reuse their frame buffers, and
  // the worker must analyse the picture it was handed, not a later one.
  const cv::Mat owned = frame.clone();
  if (try_put(source, owned)) return;
  // Newer pictures matter more than older ones: with a full queue the oldest entry makes room for
  // this one. The lock is released between the steps, so the second attempt can fail too.
  try_drop_oldest();
  if (try_put(source, owned)) return;
  // Another producer filled the slot between the two steps: drop this frame.
  ObservationCallback cb;
  {
    std::lock_guard lock(callback_mutex_);
    // The callback is copied and called outside the lock, so it may itself call set_callback()
    // without a deadlock.
    cb = callback_;
  }
  if (cb && !simulation_mode_) {
    try {
      cb(source, {make_observation(SOURCE_SYSTEM, "AI_QUEUE_OVERFLOW", 1.0, {{"source", source}})});
    } catch (const std::exception& e) {
      log()->warning("Observation callback failed: {}", e.what());
    }
  }
}

void AIPipeline::worker_loop() {
  set_thread_name("ai-pipeline");
  while (running_.load()) {
    std::pair<std::string, cv::Mat> item;
    {
      std::unique_lock lock(queue_mutex_);
      // The time-out bounds how long the worker can sleep past a stop() whose notification came
      // just before the wait began.
      if (!queue_cv_.wait_for(lock, std::chrono::duration<double>(WORKER_WAIT_S),
                              [&] { return !queue_.empty() || !running_.load(); })) {
        continue;
      }
      // Woken by stop() with nothing queued; the loop condition then ends the thread.
      if (queue_.empty()) continue;
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    const Observations obs = analyze_objects(item.first, item.second);
    ObservationCallback cb;
    {
      std::lock_guard lock(callback_mutex_);
      cb = callback_;
    }
    if (!cb) continue;
    try {
      // Runs for each analysed frame, also when the list is empty, so the receiver learns that
      // nothing was found.
      cb(item.first, obs);
    } catch (const std::exception& e) {
      log()->warning("Observation callback failed: {}", e.what());
    }
  }
}

Observations AIPipeline::run_one(Detector& det, const std::string& source, const cv::Mat& frame) {
  Observations out;
  try {
    out = det.analyze(frame);
  } catch (const std::exception& e) {
    log()->warning("Detector {} failed: {}", det.name(), e.what());
    // The failure becomes a finding of its own, and the other detectors in the list still get
    // their turn.
    out.push_back(make_observation(SOURCE_SYSTEM, "INFERENCE_ERROR", 1.0,
                                   {{"detector", det.name()}, {"error", e.what()}}));
  }
  if (!source.empty() && source != SOURCE_PRIMARY_CAMERA) {
    for (auto& o : out) {
      // Only the primary camera label is replaced by the real source. A "SYSTEM" finding such as
      // the error above keeps its label whichever camera the frame came from.
      if (o.source == SOURCE_PRIMARY_CAMERA) o.source = source;
    }
  }
  return out;
}

Observations AIPipeline::run_list(const DetectorList& list, const std::string& source,
                                  const cv::Mat& frame) {
  Observations out;
  for (const auto& det : list) {
    Observations found = run_one(*det, source, frame);
    out.insert(out.end(), std::make_move_iterator(found.begin()),
               std::make_move_iterator(found.end()));
  }
  return out;
}

Observations AIPipeline::analyze_now(const std::string& source, const cv::Mat& frame) {
  return run_list(detectors(), source, frame);
}

Observations AIPipeline::analyze_faces(const std::string& source, const cv::Mat& frame,
                                       std::optional<double> now) {
  // Each detector's findings are weighed against the others' of the same
  // sample, so that one detector's miss or false second face does not
  // overrule what the stronger one saw; second faces that keep still while
  // the student moves are pictures, judged over the samples before.
  std::vector<FaceReport> reports;
  for (const auto& det : face_detectors()) {
    reports.push_back({det->name(), run_one(*det, source, frame)});
  }
  {
    std::lock_guard lock(still_faces_mutex_);
    // Each source has its own history, created on first use, so faces from one camera are not
    // compared with those from another. The lock covers the judging too, because it works on that
    // stored entry.
    reports = still_faces_[source].judge(std::move(reports), now ? *now : core::monotonic_seconds());
  }
  return reconcile_face_reports(reports);
}

Observations AIPipeline::analyze_objects(const std::string& source, const cv::Mat& frame) {
  return run_list(object_detectors(), source, frame);
}

bool AIPipeline::drop_face_detector(const std::string& name) {
  std::lock_guard lock(shared_->lock);
  DetectorList faces;
  for (const auto& d : shared_->face_detectors) {
    if (d->name() != name) faces.push_back(d);
  }
  // Refuses when the name matches nothing or when no face detector would be left, so face analysis
  // never loses its last one. With a single detector in the list the answer is therefore false in
  // either case.
  if (faces.size() == shared_->face_detectors.size() || faces.empty()) return false;
  shared_->face_detectors = faces;
  shared_->detectors = concat(faces, shared_->object_detectors);
  log()->warning("Face detector {} switched off for this session", name);
  return true;
}

}  // namespace ovira::ai
