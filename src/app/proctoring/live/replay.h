#pragma once

// Runs the real orchestrator over a recorded exam: the video's frames at
// their own times on a virtual clock (a ten-minute recording runs as fast as
// the detectors allow), the device tick every 400 ms of recording time, and
// optionally the microphone analysis over a WAV file. Reviewers use it to see
// what a recording would have raised.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/events/records.h"
#include "app/proctoring/live/orchestrator.h"
#include "app/proctoring/live/recorded_camera.h"

namespace ovira::database {
class LocalStore;
}

namespace ovira::proctoring::live {

struct ReplayOptions {
  std::filesystem::path video;
  std::optional<std::filesystem::path> audio;  // mono WAV
  std::optional<std::string> simulate;         // a simulation scenario
  std::string preset = "HIGH_SECURITY";
  Json overrides;  // the exam's policy JSON, when any
  bool logout_on_violation = true;
  std::filesystem::path evidence_dir;
  std::optional<std::string> models_dir;
  // Seconds of recording time at which the virtual clock starts.
  double start_time = 1000.0;
  // Seconds of ticks after the last frame (pending clips finish, absences end).
  double tail_seconds = 1.0;
};

// One decided event as a reviewer reads it.
struct ReplayEvent {
  events::ProctorEvent event;
  double t = 0.0;  // recording time (seconds from the start)
  double risk_after = 0.0;
  std::vector<std::string> evidence;  // files recorded for it
};

struct ReplaySummary {
  int frames = 0;
  double seconds = 0.0;  // recording time covered
  std::size_t events = 0;
  std::size_t warnings = 0;
  std::size_t lockouts = 0;
  double final_risk = 0.0;
  std::string band;
  std::vector<std::pair<std::string, std::size_t>> by_type;

  Json to_dict() const;
};

class ReplayRun {
 public:
  ReplayRun(database::LocalStore& store, ReplayOptions options);
  ~ReplayRun();

  ProctoringOrchestrator& orchestrator() { return *orchestrator_; }
  RecordedCamera& camera() { return *camera_; }
  double clock() const { return *t_; }

  // Binds the attempt (a server's session id when it has one).
  void bind(const std::string& attempt_uuid, const std::optional<std::string>& session_uuid,
            bool keep_evidence = true);
  // Plays the whole recording; calls `on_event` per decided event as it
  // happens. Throws std::runtime_error when the video cannot be read.
  ReplaySummary run(const std::function<void(const ReplayEvent&)>& on_event = {});

  const std::vector<ReplayEvent>& events() const { return events_; }
  // (ui_action, event_type) of every call into the window, in order.
  const std::vector<std::pair<std::string, std::string>>& ui_calls() const { return ui_calls_; }

 private:
  void tick_until(double t);

  database::LocalStore& store_;
  ReplayOptions options_;
  std::shared_ptr<double> t_;
  std::shared_ptr<RecordedCamera> camera_;
  std::unique_ptr<ProctoringOrchestrator> orchestrator_;
  double next_tick_ = 0.0;
  std::vector<ReplayEvent> events_;
  std::vector<std::pair<std::string, std::string>> ui_calls_;
};

// The orchestrator's parts for a recorded exam on a virtual clock: the
// recorded camera, evidence files in `evidence_dir`, the detectors of
// `models_dir` (the default models when none) on the medium profile at two
// samples a second, since a recording is judged the same on every computer,
// and every pass on the caller's thread. No screen, phone or microphone.
OrchestratorFactories recorded_exam_factories(const Clock& clock,
                                              std::shared_ptr<RecordedCamera> camera,
                                              const std::filesystem::path& evidence_dir,
                                              const std::optional<std::string>& models_dir);

// Evidence files recorded for an event in the store's outbox.
std::vector<std::string> evidence_files_for(database::LocalStore& store,
                                            const std::string& event_id);

}  // namespace ovira::proctoring::live
