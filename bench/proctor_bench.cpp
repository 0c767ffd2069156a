// A live exam's proctoring against the bare work it wraps.
//
// The exam: the real orchestrator on a 640 x 480, 15 fps camera showing the
// Debian portraits (the student, now and then out of view), Haar faces at
// 2.5 Hz on 360-px frames, the object detector at 1 Hz on 640-px frames (the
// stand-in network of standin_yolo.h, with the published detector's shapes),
// the microphone analysis on 0.1 s blocks of room noise, the screen
// monitor's poll on every 400 ms device tick with its process scans, real
// evidence files and a real local store. It runs on a virtual clock with
// every part on this thread (detectors included), so the process CPU time
// per second of exam is what a live exam costs, without the camera's own
// capture and decode.
//
// Two exams are run: two portraits taking turns, one of them missed by the
// main face cascade (the face detector's costliest path half of the time),
// and one student in six poses that the main cascade finds.
//
// Printed, besides the bare benchmarks:
// - each exam's share of one core, beside the same detectors alone on the
//   same pictures as often (counted by scene during the exam, timed after
//   it), and their ratio: what the orchestrator adds to its detectors;
// - for the first, beside one main cascade on one picture x 2.5 and one
//   forward x 1 per second, as reported before;
// - the GUI-thread device tick (the orchestrator's own work) at the median
//   and its worst, against a bare enqueue and take of a face pass's
//   observations, and against that plus the event engine's own ingest of
//   them, warm in loops of their own; and against the same batches taken
//   and put back just before it in the exam, and ingested by an engine of
//   the bench's own just after it (cold like the tick, which runs right
//   after the detectors have filled the caches); the screen poll the window
//   runs on the same timer, on a line of its own;
// - GUI-thread stalls: timer rounds (poll and tick) over 100 ms in the exam;
// - resident memory, at its peak during the exam.
// The exam lasts EXAM_SECONDS of recording time (first argument
// --exam_seconds=N to change it).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <QGuiApplication>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <random>
#include <string>
#include <vector>

#include "app/ai/adapters/inference.h"
#include "app/ai/adapters/onnx_object.h"
#include "app/ai/adapters/opencv_face.h"
#include "app/ai/cascades.h"
#include "app/ai/frame_quality.h"
#include "app/ai/hardware.h"
#include "app/audio/audio_monitor.h"
#include "app/database/local_store.h"
#include "app/events/event_engine.h"
#include "app/evidence/capture/evidence_buffer.h"
#include "app/proctoring/live/observation_queue.h"
#include "app/proctoring/live/orchestrator.h"
#include "app/proctoring/live/recorded_camera.h"
#include "app/proctoring/live/replay.h"
#include "app/proctoring/policy_engine.h"
#include "app/screen/screen_monitor.h"
#include "bare_cascade.h"
#include "bench_main.h"
#include "standin_yolo.h"

namespace {

using namespace ovira;
using namespace ovira::proctoring::live;
namespace fs = std::filesystem;

double g_exam_seconds = 600.0;

const char* const PHOTOS[] = {
    "/usr/lib/python3/dist-packages/skimage/data/astronaut.png",
    "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg",
    "/usr/lib/python3/dist-packages/skimage/data/coffee.png",
};

fs::path bench_dir() {
  static const fs::path dir = [] {
    const fs::path d = fs::temp_directory_path() / "ovira_proctor_bench";
    fs::remove_all(d);
    fs::create_directories(d / "models");
    return d;
  }();
  return dir;
}

// The object model in a folder of its own, where the adapter finds it.
fs::path models_dir() {
  static const fs::path dir = [] {
    const fs::path model = bench_dir() / "models" / "yolov8n.onnx";
    return ovira::bench::write_standin_yolo(model) ? model.parent_path() : fs::path();
  }();
  return dir;
}

cv::Mat photo(std::size_t i, cv::Size size) {
  cv::Mat img = cv::imread(PHOTOS[i % 3]);
  if (img.empty()) img = cv::Mat(size, CV_8UC3, cv::Scalar::all(90 + 40 * static_cast<int>(i)));
  cv::Mat out;
  cv::resize(img, out, size, 0, 0, cv::INTER_AREA);
  return out;
}

// A webcam's noise, so that no two frames are alike.
std::vector<cv::Mat> noisy_frames(const cv::Mat& base, uint64_t seed) {
  std::vector<cv::Mat> frames;
  cv::RNG rng(seed);
  for (int i = 0; i < 8; ++i) {
    cv::Mat noise(base.size(), base.type());
    rng.fill(noise, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(3));
    cv::Mat f;
    cv::add(base, noise, f);
    frames.push_back(f);
  }
  return frames;
}

// The picture moved by (dx, dy) pixels and scaled about its centre: the
// student leaning left, right, in or back.
cv::Mat posed(const cv::Mat& base, double dx, double dy, double scale) {
  cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(base.cols / 2.0f, base.rows / 2.0f), 0.0, scale);
  m.at<double>(0, 2) += dx;
  m.at<double>(1, 2) += dy;
  cv::Mat out;
  cv::warpAffine(base, out, m, base.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
  return out;
}

// What the camera shows during an exam: scenes of a few noisy 640 x 480
// frames each, a new pose every 5 s, and the last scene (the empty desk)
// for 8 s in every two minutes.
struct Scenario {
  std::string name;
  std::string about;
  std::vector<std::vector<cv::Mat>> scenes;

  std::size_t scene_at(double s) const {
    const double in_cycle = std::fmod(s, 120.0);
    if (in_cycle >= 100.0 && in_cycle < 108.0) return scenes.size() - 1;
    return static_cast<std::size_t>(s / 5.0) % (scenes.size() - 1);
  }
};

// One student in six poses; the main face cascade finds the face in nearly
// every picture, as with a webcam facing a lit student.
Scenario one_student() {
  const cv::Mat face = photo(0, cv::Size(640, 480));
  const double poses[][3] = {{0, 0, 1.0},  {-40, 10, 1.0}, {40, -10, 1.0},
                             {0, 20, 1.1}, {20, 0, 0.9},   {0, 0, 0.85}};
  Scenario sc{"one student", "one portrait in six poses, found by the main face cascade", {}};
  uint64_t seed = 1;
  for (const auto& p : poses)
    sc.scenes.push_back(noisy_frames(posed(face, p[0], p[1], p[2]), seed++));
  sc.scenes.push_back(noisy_frames(photo(2, cv::Size(640, 480)), seed));
  return sc;
}

// Two portraits taking turns; the darker one is missed by the main face
// cascade, so its passes run the second cascade and, when that misses too,
// both again on the contrast-enhanced picture: the face detector's costliest
// path, half of the time.
Scenario two_portraits() {
  return {
      "two portraits",
      "two portraits taking turns, the darker one missed by the main face cascade",
      {noisy_frames(photo(0, cv::Size(640, 480)), 1), noisy_frames(photo(1, cv::Size(640, 480)), 2),
       noisy_frames(photo(2, cv::Size(640, 480)), 3)}};
}

// Counts the pictures a detector is given, by the scene the camera showed,
// so that the bare detectors can be timed afterwards on the same pictures
// as often as in the exam.
class CountingDetector : public ai::Detector {
 public:
  CountingDetector(ai::DetectorPtr inner, std::shared_ptr<const std::size_t> scene,
                   std::shared_ptr<std::vector<long>> counts)
      : inner_(std::move(inner)), scene_(std::move(scene)), counts_(std::move(counts)) {}
  std::string name() const override { return inner_->name(); }
  ai::Observations analyze(const cv::Mat& frame) override {
    ++(*counts_)[*scene_];
    return inner_->analyze(frame);
  }
  void close() override { inner_->close(); }

 private:
  ai::DetectorPtr inner_;
  std::shared_ptr<const std::size_t> scene_;
  std::shared_ptr<std::vector<long>> counts_;
};

cv::Mat face_pass_frame() {
  return limit_edge(photo(1, cv::Size(640, 480)), FACE_FRAME_EDGE);
}

// ---- the bare operations --------------------------------------------------

void BM_bare_cascade(benchmark::State& state) {
  ovira::bench::run_bare_cascade(state, face_pass_frame());
}
BENCHMARK(BM_bare_cascade)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_bare_forward(benchmark::State& state) {
  if (models_dir().empty()) return state.SkipWithError("python3-onnx missing");
  auto session = ai::open_inference_session(models_dir() / "yolov8n.onnx");
  double scale = 1;
  const cv::Mat blob = ai::letterbox(photo(2, cv::Size(640, 480)), 640, scale);
  for (auto _ : state) benchmark::DoNotOptimize(session->run(blob));
}
BENCHMARK(BM_bare_forward)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// What a face pass hands to the device tick: its observations through the
// queue and out again.
void BM_bare_enqueue(benchmark::State& state) {
  ai::OpenCVFaceFallback haar;
  const ai::Observations observations = haar.analyze(face_pass_frame());
  ObservationQueue queue;
  double t = 0.0;
  for (auto _ : state) {
    queue.put(t += 0.4, observations);
    benchmark::DoNotOptimize(queue.take_all());
  }
}
BENCHMARK(BM_bare_enqueue);

// The event engine's own work on those observations, which the tick drains
// them into: the part of the tick that is not the orchestrator's.
void BM_bare_ingest(benchmark::State& state) {
  ai::OpenCVFaceFallback haar;
  const ai::Observations observations = haar.analyze(face_pass_frame());
  events::EventEngine engine(1.5, 8.0,
                             std::make_shared<proctoring::PolicyEngine>(
                                 proctoring::PolicyEngine::from_preset("HIGH_SECURITY")));
  double t = 0.0;
  for (auto _ : state) benchmark::DoNotOptimize(engine.ingest(observations, "bench", t += 0.4));
}
BENCHMARK(BM_bare_ingest);

// The device tick alone on a face pass's observations: the orchestrator
// live on a recorded camera (no passes run here), one batch put and one tick
// per iteration, 400 ms apart on the virtual clock. The same loop without
// the tick is timed too; the difference is the tick's own cost.
void run_tick_loop(benchmark::State& state, bool tick) {
  ai::OpenCVFaceFallback haar;
  const ai::Observations observations = haar.analyze(face_pass_frame());
  const fs::path dir = bench_dir() / "tick";
  fs::remove_all(dir);
  fs::create_directories(dir);
  database::LocalStore store(dir / "store.db", std::string("bench-key"));
  auto t = std::make_shared<double>(1000.0);
  auto camera = std::make_shared<RecordedCamera>();
  OrchestratorFactories f =
      recorded_exam_factories([t] { return *t; }, camera, dir / "evidence", std::nullopt);
  ProctoringOrchestrator orch(store, false, "HIGH_SECURITY", f);
  orch.start(ATTEMPT_PENDING);
  orch.bind_attempt(events::new_uuid());
  orch.start_ai();
  const cv::Mat frame = face_pass_frame();
  long i = 0;
  for (auto _ : state) {
    *t += DEVICE_TICK_MS / 1000.0;
    // A picture now and then, so that the camera is not taken for stalled.
    if (i++ % 5 == 0) camera->publish(frame, *t);
    orch.observation_queue().put(*t, observations);
    if (tick) {
      orch.device_tick(*t);
    } else {
      benchmark::DoNotOptimize(orch.observation_queue().take_all());
    }
  }
  orch.stop(false);
}
void BM_tick_on_a_face_pass(benchmark::State& state) {
  run_tick_loop(state, true);
}
BENCHMARK(BM_tick_on_a_face_pass);
void BM_tick_loop_without_the_tick(benchmark::State& state) {
  run_tick_loop(state, false);
}
BENCHMARK(BM_tick_loop_without_the_tick);

// ---- the exam -------------------------------------------------------------

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct ExamFigures {
  double seconds = 0.0;
  double cpu_seconds = 0.0;
  std::vector<double> tick_ms;  // the orchestrator's device tick
  std::vector<double> poll_ms;  // the screen poll before it
  // The same batches taken and put back just before the tick (cold, too).
  std::vector<double> take_put_ms;
  std::vector<double> take_put_ingest_ms;  // and ingested by an engine of the bench's own
  long peak_kib = 0;
  std::size_t events = 0;
  // What each tick drained, for the bare work on the same observations.
  std::vector<std::vector<ObservationBatch>> drained;
  // Pictures given to the face and object detectors, by scene.
  std::vector<long> face_passes, object_passes;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

double largest(const std::vector<double>& v) {
  return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
}

ExamFigures run_exam(const Scenario& scenario, double exam_seconds) {
  const fs::path dir = bench_dir() / "exam";
  fs::remove_all(dir);
  fs::create_directories(dir);
  database::LocalStore store(dir / "store.db", std::string("bench-key"));
  auto t = std::make_shared<double>(1000.0);
  const Clock clock = [t] { return *t; };
  auto camera = std::make_shared<RecordedCamera>();
  screen::ScreenSources sources;
  sources.clock = clock;
  auto monitor = std::make_shared<screen::ScreenMonitor>(sources);

  OrchestratorFactories f =
      recorded_exam_factories(clock, camera, dir / "evidence", models_dir().string());
  auto scene = std::make_shared<std::size_t>(0);
  auto face_passes = std::make_shared<std::vector<long>>(scenario.scenes.size(), 0);
  auto object_passes = std::make_shared<std::vector<long>>(scenario.scenes.size(), 0);
  for (auto [factory, counts] : {std::pair{&f.detectors.face_fallback, face_passes},
                                 std::pair{&f.detectors.onnx, object_passes}}) {
    *factory = [inner = *factory, scene, counts]() -> ai::DetectorPtr {
      ai::DetectorPtr d = inner();
      if (!d) return nullptr;
      return std::make_shared<CountingDetector>(std::move(d), scene, counts);
    };
  }
  f.screen = [monitor]() -> std::shared_ptr<ScreenSource> {
    return std::make_shared<ScreenMonitorSource>(monitor);
  };
  ProctoringOrchestrator orch(store, false, "HIGH_SECURITY", f);

  audio::AudioOptions ao;
  ao.save_clips = false;
  audio::AudioMonitor mic(ao);
  mic.set_callback(
      [&orch, t](const audio::Observations& obs) { orch.observation_queue().put(*t, obs); });
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.002f);
  std::vector<float> block(1600);

  events::EventEngine bare_engine(1.5, 8.0,
                                  std::make_shared<proctoring::PolicyEngine>(
                                      proctoring::PolicyEngine::from_preset("HIGH_SECURITY")));
  ExamFigures out;
  const double start = *t;
  orch.start(ATTEMPT_PENDING);
  orch.bind_attempt(events::new_uuid());
  orch.start_ai();
  const double cpu0 = process_cpu_seconds();
  double next_tick = start, next_block = start, next_memory = start;
  const double frame_step = 1.0 / 15.0;
  for (long i = 0;; ++i) {
    const double now = start + static_cast<double>(i) * frame_step;
    if (now - start >= exam_seconds) break;
    *t = now;
    *scene = scenario.scene_at(now - start);
    const auto& frames = scenario.scenes[*scene];
    camera->publish(frames[static_cast<std::size_t>(i) % frames.size()], now);
    orch.sample_pass();
    while (next_block <= now) {
      for (auto& s : block) s = noise(rng);
      mic.handle_block(block, next_block);
      next_block += 0.1;
    }
    while (next_tick <= now) {
      *t = next_tick;
      // The window polls the screen on the same timer, before the tick.
      const auto a = std::chrono::steady_clock::now();
      monitor->poll(true);
      // A copy of what this tick will drain, put back unchanged: the bare
      // take and put of the same batches, as cold as the tick that follows.
      const auto a2 = std::chrono::steady_clock::now();
      std::vector<ObservationBatch> due = orch.observation_queue().take_all();
      for (const auto& batch : due) orch.observation_queue().put(batch.t, batch.observations);
      const auto b = std::chrono::steady_clock::now();
      orch.device_tick(next_tick);
      const auto c = std::chrono::steady_clock::now();
      // And the event engine's own ingest of them, on an engine of the
      // bench's own, after the tick: what the tick touched is warm for it.
      std::vector<events::Observation> all;
      for (const auto& batch : due)
        all.insert(all.end(), batch.observations.begin(), batch.observations.end());
      if (!all.empty()) benchmark::DoNotOptimize(bare_engine.ingest(all, "bench", next_tick));
      const auto d = std::chrono::steady_clock::now();
      out.drained.push_back(std::move(due));
      out.poll_ms.push_back(std::chrono::duration<double, std::milli>(a2 - a).count());
      out.take_put_ms.push_back(std::chrono::duration<double, std::milli>(b - a2).count());
      out.take_put_ingest_ms.push_back(
          std::chrono::duration<double, std::milli>((b - a2) + (d - c)).count());
      out.tick_ms.push_back(std::chrono::duration<double, std::milli>(c - b).count());
      next_tick += DEVICE_TICK_MS / 1000.0;
    }
    if (now >= next_memory) {
      out.peak_kib = std::max(out.peak_kib, ovira::bench::resident_kib());
      next_memory += 10.0;
    }
  }
  monitor->wait_for_scan();
  out.cpu_seconds = process_cpu_seconds() - cpu0;
  out.seconds = exam_seconds;
  out.peak_kib = std::max(out.peak_kib, ovira::bench::resident_kib());
  out.events = orch.recent_events().size();
  orch.stop(false);
  out.face_passes = *face_passes;
  out.object_passes = *object_passes;
  return out;
}

// The detectors alone on each scene's pictures, in CPU seconds per picture:
// fresh adapters, as the exam's own, the face detector on the 360-px
// picture, the object detector on the camera's 640-px one over a multiple of
// four pictures, so that its zoom-out passes count as often as in the exam.
struct SceneCosts {
  std::vector<double> face_s, object_s;
};

SceneCosts bare_scene_costs(const Scenario& scenario) {
  SceneCosts out;
  for (const auto& frames : scenario.scenes) {
    std::vector<cv::Mat> small;
    for (const auto& f : frames) small.push_back(limit_edge(f, FACE_FRAME_EDGE));
    ai::OpenCVFaceFallback haar;
    haar.analyze(small.front());
    constexpr int FACE_RUNS = 24;
    double c0 = process_cpu_seconds();
    for (int i = 0; i < FACE_RUNS; ++i)
      benchmark::DoNotOptimize(haar.analyze(small[i % small.size()]));
    out.face_s.push_back((process_cpu_seconds() - c0) / FACE_RUNS);

    double object = 0.0;
    if (!models_dir().empty()) {
      ai::OnnxObjectAdapter onnx(models_dir());
      if (onnx.available()) {
        for (int i = 0; i < 4; ++i) onnx.analyze(frames[i % frames.size()]);
        constexpr int OBJECT_RUNS = 8;
        c0 = process_cpu_seconds();
        for (int i = 0; i < OBJECT_RUNS; ++i)
          benchmark::DoNotOptimize(onnx.analyze(frames[i % frames.size()]));
        object = (process_cpu_seconds() - c0) / OBJECT_RUNS;
      }
    }
    out.object_s.push_back(object);
  }
  return out;
}

// The exam's CPU beside the detectors' own on the same pictures, as often.
// Returns the exam's share of one core.
double report_exam_cpu(const Scenario& scenario, const ExamFigures& exam) {
  const double share = 100.0 * exam.cpu_seconds / exam.seconds;
  const SceneCosts costs = bare_scene_costs(scenario);
  double bare = 0.0;
  long faces = 0, objects = 0;
  for (std::size_t i = 0; i < scenario.scenes.size(); ++i) {
    bare += static_cast<double>(exam.face_passes[i]) * costs.face_s[i] +
            static_cast<double>(exam.object_passes[i]) * costs.object_s[i];
    faces += exam.face_passes[i];
    objects += exam.object_passes[i];
  }
  const double bare_share = 100.0 * bare / exam.seconds;
  std::printf("[%s: %s]\n", scenario.name.c_str(), scenario.about.c_str());
  std::printf("  exam CPU: %.1f %% of one core (target <= 15 %%), %zu events\n", share,
              exam.events);
  std::printf(
      "  face passes %ld, object passes %ld; per scene, ms of CPU per picture (face / object):",
      faces, objects);
  for (std::size_t i = 0; i < scenario.scenes.size(); ++i)
    std::printf(" %.1f/%.1f", costs.face_s[i] * 1e3, costs.object_s[i] * 1e3);
  std::printf("\n  the same detectors alone on the same pictures, as often: %.1f %% of one core\n",
              bare_share);
  if (bare_share > 0) {
    std::printf("  ratio %-48s %8.2f  (the rest: %.1f %% of one core)\n",
                "exam CPU / the same detectors alone", share / bare_share, share - bare_share);
  }
  return share;
}

// The bare work on exactly what each tick drained: the batches through a
// queue and out again, and the event engine's ingest of their observations
// (one engine across the ticks, as in the exam). Microseconds per tick.
struct BareTicks {
  std::vector<double> enqueue_us;
  std::vector<double> enqueue_ingest_us;
  std::vector<std::size_t> observations;
};

BareTicks bare_ticks(const std::vector<std::vector<ObservationBatch>>& drained) {
  BareTicks out;
  ObservationQueue queue;
  events::EventEngine engine(1.5, 8.0,
                             std::make_shared<proctoring::PolicyEngine>(
                                 proctoring::PolicyEngine::from_preset("HIGH_SECURITY")));
  using clock = std::chrono::steady_clock;
  double t = 0.0;
  for (const auto& batches : drained) {
    t += DEVICE_TICK_MS / 1000.0;
    std::vector<std::vector<events::Observation>> copies;
    std::size_t n = 0;
    for (const auto& b : batches) {
      copies.push_back(b.observations);
      n += b.observations.size();
    }
    const auto a = clock::now();
    for (std::size_t i = 0; i < batches.size(); ++i) queue.put(batches[i].t, std::move(copies[i]));
    std::vector<events::Observation> all;
    for (auto& b : queue.take_all()) {
      for (auto& o : b.observations) all.push_back(std::move(o));
    }
    const auto b = clock::now();
    benchmark::DoNotOptimize(engine.ingest(all, "bench", t));
    const auto c = clock::now();
    out.enqueue_us.push_back(std::chrono::duration<double, std::micro>(b - a).count());
    out.enqueue_ingest_us.push_back(std::chrono::duration<double, std::micro>(c - a).count());
    out.observations.push_back(n);
  }
  return out;
}

void report(const ovira::bench::RatioReporter& r) {
  const double cascade = r.nanoseconds("BM_bare_cascade");
  const double forward = r.nanoseconds("BM_bare_forward");
  const double enqueue = r.nanoseconds("BM_bare_enqueue");
  const double ingest = r.nanoseconds("BM_bare_ingest");
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("load average before the exam: %.2f %.2f %.2f\n", load[0], load[1], load[2]);

  // The two portraits first: the tick's figures below are from that exam.
  const Scenario portraits = two_portraits();
  const ExamFigures exam = run_exam(portraits, g_exam_seconds);
  const Scenario student = one_student();
  const ExamFigures student_exam = run_exam(student, g_exam_seconds);
  getloadavg(load, 3);
  std::printf("two exams of %.0f s of recording each, load average after: %.2f %.2f %.2f\n",
              exam.seconds, load[0], load[1], load[2]);
  const double share = report_exam_cpu(portraits, exam);
  report_exam_cpu(student, student_exam);
  const double bare_share = 100.0 * (2.5 * cascade + 1.0 * forward) / 1e9;
  if (bare_share > 0) {
    std::printf(
        "one main cascade on one picture x 2.5 + one forward x 1 per s (cascade %.2f ms, forward "
        "%.2f ms): %.1f %% of one core\n",
        cascade / 1e6, forward / 1e6, bare_share);
    std::printf("ratio %-50s %8.2f\n", "two-portrait exam CPU / that", share / bare_share);
  }
  {
    // The tick's own cost, warm: the loop with the tick less the same loop
    // with only the put and take.
    const double with_tick = r.nanoseconds("BM_tick_on_a_face_pass");
    const double without = r.nanoseconds("BM_tick_loop_without_the_tick");
    if (enqueue > 0 && with_tick > 0 && without > 0) {
      std::printf("ratio %-50s %8.2f  (%.2f us - %.2f us vs %.2f us; target <= 2)\n",
                  "warm tick on a face pass / bare enqueue",
                  (with_tick - without + enqueue) / enqueue, with_tick / 1e3, without / 1e3,
                  enqueue / 1e3);
    }
  }
  const double median = percentile(exam.tick_ms, 0.5);
  std::printf("device tick: median %.3f ms, p99 %.3f ms, worst %.3f ms, %zu ticks\n", median,
              percentile(exam.tick_ms, 0.99), largest(exam.tick_ms), exam.tick_ms.size());
  if (enqueue > 0) {
    // In the exam the tick runs right after the detectors have filled the
    // caches: cold, unlike the warm loops above; reported beside them.
    std::printf("ratio %-50s %8.2f  (%.2f us vs %.2f us, cold)\n",
                "device tick median / bare enqueue of its observations", median * 1e6 / enqueue,
                median * 1e3, enqueue / 1e3);
  }
  if (enqueue > 0 && ingest > 0) {
    std::printf("ratio %-50s %8.2f  (%.2f us vs %.2f us + %.2f us)\n",
                "device tick median / (bare enqueue + event engine ingest)",
                median * 1e6 / (enqueue + ingest), median * 1e3, enqueue / 1e3, ingest / 1e3);
  }
  {
    const BareTicks bare = bare_ticks(exam.drained);
    std::vector<double> per_obs;
    for (std::size_t n : bare.observations) per_obs.push_back(static_cast<double>(n));
    const double e = percentile(bare.enqueue_us, 0.5);
    const double ei = percentile(bare.enqueue_ingest_us, 0.5);
    std::printf("observations drained per tick: median %.0f, most %.0f\n", percentile(per_obs, 0.5),
                largest(per_obs));
    const double cold = percentile(exam.take_put_ms, 0.5);
    if (cold > 0) {
      std::printf("ratio %-50s %8.2f  (%.2f us vs %.2f us)\n",
                  "tick median / same batches taken + put, cold", median / cold, median * 1e3,
                  cold * 1e3);
    }
    const double cold_ingest = percentile(exam.take_put_ingest_ms, 0.5);
    if (cold_ingest > 0) {
      std::printf("ratio %-50s %8.2f  (%.2f us vs %.2f us)\n",
                  "tick median / same taken + put + ingested, cold", median / cold_ingest,
                  median * 1e3, cold_ingest * 1e3);
    }
    if (e > 0) {
      std::printf("ratio %-50s %8.2f  (%.2f us vs %.2f us)\n",
                  "tick median / bare enqueue of the same batches", median * 1e3 / e, median * 1e3,
                  e);
    }
    if (ei > 0) {
      std::printf("ratio %-50s %8.2f  (%.2f us vs %.2f us)\n",
                  "tick median / same batches enqueued + ingested", median * 1e3 / ei, median * 1e3,
                  ei);
    }
  }
  std::printf(
      "screen poll (same timer, before the tick): median %.3f ms, p99 %.3f ms, worst %.3f ms\n",
      percentile(exam.poll_ms, 0.5), percentile(exam.poll_ms, 0.99), largest(exam.poll_ms));
  long stalls = 0;
  for (std::size_t i = 0; i < exam.tick_ms.size(); ++i) {
    if (exam.tick_ms[i] + exam.poll_ms[i] > 100.0) ++stalls;
  }
  std::printf("GUI-thread stalls over 100 ms from the poll and tick: %ld (target 0)\n", stalls);
  std::printf("resident memory at its peak: %.1f MB (target <= 250 MB)\n",
              static_cast<double>(exam.peak_kib) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--exam_seconds=", 15) == 0) {
      g_exam_seconds = std::atof(argv[i] + 15);
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      --i;
    }
  }
  // The screen monitor reads the displays through Qt.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const int status = ovira::bench::run_benchmarks(argc, argv, report);
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return status;
}
