#pragma once

// The exam countdown. It advances on a monotonic clock and takes the wall
// clock as a lower bound on the time used (a closed laptop or a stopped
// program still uses time); it never gives time back when the system clock
// is set backwards. Pauses are kept per reason. The server may grant extra
// time (adds) or cap the time left (only lowers).
//
// Every operation takes optional wall (epoch seconds) and monotonic (seconds)
// readings; a missing reading comes from the timer's clock, which tests
// replace.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace ovira::exam {

inline constexpr std::string_view DURATION_NOT_POSITIVE_TEXT = "Duration must be positive";

struct TimerClock {
  std::function<double()> wall;  // seconds since the Unix epoch
  std::function<double()> mono;  // seconds on a clock that never goes back

  static TimerClock system();
};

struct TimerSnapshot {
  std::string start_wall_utc;
  std::string last_heartbeat_wall_utc;
  std::int64_t elapsed_ms = 0;
  std::int64_t remaining_ms = 0;
  std::int64_t duration_ms = 0;
  bool clock_rollback_detected = false;

  nlohmann::ordered_json to_dict() const;
};

class ExamTimer {
 public:
  using Reading = std::optional<double>;

  // Throws std::invalid_argument("Duration must be positive") for 0 or less.
  explicit ExamTimer(double duration_seconds, TimerClock clock = TimerClock::system());

  void start(Reading now_wall = std::nullopt, Reading now_mono = std::nullopt);
  // Advances the clock; returns the time left.
  std::int64_t tick(Reading now_wall = std::nullopt, Reading now_mono = std::nullopt);
  void pause(std::string_view reason = "manual", Reading now_wall = std::nullopt,
             Reading now_mono = std::nullopt);
  void resume(std::string_view reason = "manual", Reading now_wall = std::nullopt,
              Reading now_mono = std::nullopt);
  // Rebuilds the state after a restart. With `honor_wall` false the stored
  // elapsed time is kept (an attempt reopened after submission is not charged
  // for the time it stood closed). Pauses are not restored. Throws
  // std::invalid_argument when a snapshot time cannot be read.
  void restore(const TimerSnapshot& snapshot, Reading now_wall = std::nullopt,
               Reading now_mono = std::nullopt, bool honor_wall = true);
  std::int64_t grant_extra_ms(std::int64_t extra_ms);
  // Lowers the time left; a cap of 0 stops the clock at `now_mono`.
  bool cap_remaining(std::int64_t cap_ms, Reading now_mono = std::nullopt);
  bool expired() const { return remaining_ms_ <= 0; }
  // Throws std::logic_error before start() or restore(). While the clock is
  // stopped for a pause, the start is given as if the pause ended at
  // `now_wall`: a restart from this snapshot charges the time after it (the
  // program was down) but not the pause before it.
  TimerSnapshot snapshot(Reading now_wall = std::nullopt) const;

  // Monotonic seconds the clock has run, up to `now_mono` while it runs, or
  // up to the moment it stopped (a pause, the time-out, a cap of 0). Only
  // differences of two readings mean anything; time spent on a question is
  // measured with it, so it never counts time the exam did not run.
  double running_seconds(Reading now_mono = std::nullopt) const;

  std::int64_t duration_ms() const { return duration_ms_; }
  std::int64_t elapsed_ms() const { return elapsed_ms_; }
  std::int64_t remaining_ms() const { return remaining_ms_; }
  bool running() const { return running_; }
  bool started() const { return start_wall_.has_value(); }
  bool paused() const { return !pause_reasons_.empty(); }
  const std::set<std::string, std::less<>>& pause_reasons() const { return pause_reasons_; }
  bool clock_rollback_detected() const { return clock_rollback_detected_; }
  std::optional<double> start_wall() const { return start_wall_; }
  std::optional<double> pause_started_wall() const { return pause_started_wall_; }
  double start_mono() const { return start_mono_; }
  double last_mono() const { return last_mono_; }
  double last_wall() const { return last_wall_; }
  bool keep_running() const { return keep_running_; }
  // A fixed end time for everyone: pauses are recorded but the clock runs on.
  void set_keep_running(bool value) { keep_running_ = value; }

 private:
  double wall_or_now(Reading r) const { return r ? *r : clock_.wall(); }
  double mono_or_now(Reading r) const { return r ? *r : clock_.mono(); }

  TimerClock clock_;
  std::int64_t duration_ms_ = 0;
  std::optional<double> start_wall_;
  double start_mono_ = 0.0;
  double last_mono_ = 0.0;
  double last_wall_ = 0.0;
  // Monotonic time already read but not yet charged (below one millisecond),
  // so that ticking often does not lose a fraction of a millisecond each time.
  double mono_carry_ = 0.0;
  // Monotonic seconds run up to `last_mono_` (never goes back).
  double run_seconds_ = 0.0;
  std::int64_t elapsed_ms_ = 0;
  std::int64_t remaining_ms_ = 0;
  bool running_ = false;
  bool clock_rollback_detected_ = false;
  std::set<std::string, std::less<>> pause_reasons_;
  std::optional<double> pause_started_wall_;
  bool keep_running_ = false;
};

}  // namespace ovira::exam
