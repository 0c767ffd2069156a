/*
 * Counts an exam down in whole milliseconds from two clocks. start or restore sets the reference
 * readings, tick charges the time since the last one, and pause and resume stop and restart the
 * charging. Remaining time is derived from duration less elapsed, so grants and caps change those
 * figures too. run_seconds_ is kept apart from elapsed time: it holds only monotonic time run,
 * without wall-clock corrections or caps.
 */
#include "app/exam/timer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "app/core/time_utils.h"

namespace ovira::exam {

namespace {

// Whole milliseconds in a span of seconds, fraction dropped. The tiny guard
// keeps a span such as 0.3 s, which subtraction of two readings can turn
// into 0.29999999999 s, at 300 ms.
std::int64_t whole_ms(double seconds) {
  return static_cast<std::int64_t>(std::floor(seconds * 1000.0 + 1e-6));
}

double parse_snapshot_time(const std::string& text, const char* what) {
  const auto seconds = core::parse_iso_seconds(text);
  if (!seconds) {
    throw std::invalid_argument(std::string("Timer snapshot has an unreadable ") + what +
                                " time: '" + text + "'");
  }
  return *seconds;
}

}  // namespace

TimerClock TimerClock::system() {
  return {core::wall_seconds, core::monotonic_seconds};
}

nlohmann::ordered_json TimerSnapshot::to_dict() const {
  nlohmann::ordered_json out;
  out["start_wall_utc"] = start_wall_utc;
  out["last_heartbeat_wall_utc"] = last_heartbeat_wall_utc;
  out["elapsed_ms"] = elapsed_ms;
  out["remaining_ms"] = remaining_ms;
  out["duration_ms"] = duration_ms;
  out["clock_rollback_detected"] = clock_rollback_detected;
  return out;
}

ExamTimer::ExamTimer(double duration_seconds, TimerClock clock) : clock_(std::move(clock)) {
  // Written as a negated comparison so that NaN is rejected as well.
  if (!(duration_seconds > 0)) throw std::invalid_argument(std::string(DURATION_NOT_POSITIVE_TEXT));
  duration_ms_ = static_cast<std::int64_t>(duration_seconds * 1000.0);
  // A positive span below one millisecond, such as 0.0004 s, truncates to 0 and is refused here.
  if (duration_ms_ <= 0) throw std::invalid_argument(std::string(DURATION_NOT_POSITIVE_TEXT));
  remaining_ms_ = duration_ms_;
}

void ExamTimer::start(Reading now_wall, Reading now_mono) {
  const double wall = wall_or_now(now_wall);
  const double mono = mono_or_now(now_mono);
  start_wall_ = wall;
  start_mono_ = mono;
  last_wall_ = wall;
  last_mono_ = mono;
  mono_carry_ = 0.0;
  elapsed_ms_ = 0;
  remaining_ms_ = duration_ms_;
  running_ = true;
  pause_reasons_.clear();
  pause_started_wall_.reset();
}

std::int64_t ExamTimer::tick(Reading now_wall, Reading now_mono) {
  // While stopped, the last readings stay untouched and the time left is simply repeated.
  if (!running_ || !start_wall_) return remaining_ms_;
  const double wall = wall_or_now(now_wall);
  const double mono = mono_or_now(now_mono);

  const double ran = std::max(0.0, mono - last_mono_);
  const std::int64_t remaining_before = remaining_ms_;
  const double step_s = ran + mono_carry_;
  const std::int64_t step_ms = std::max<std::int64_t>(0, whole_ms(step_s));
  // Two steps of 0.0166 s: the first charges 16 ms and carries 0.0006 s, the second makes 0.0172
  // s, charging 17 ms and carrying 0.0002 s.
  mono_carry_ = std::max(0.0, step_s - static_cast<double>(step_ms) / 1000.0);

  if (wall < last_wall_) {
    // The system clock went back: trust only the monotonic clock.
    clock_rollback_detected_ = true;
    elapsed_ms_ += step_ms;
  } else {
    const std::int64_t wall_elapsed = whole_ms(wall - *start_wall_);
    // The larger figure is taken, not the sum, since both clocks usually cover the same time. If 5
    // s were charged and the wall clock then shows 65 s since the start while the monotonic clock
    // barely moved, elapsed becomes 65 s.
    elapsed_ms_ = std::max(elapsed_ms_ + step_ms, wall_elapsed);
  }
  elapsed_ms_ = std::min(elapsed_ms_, duration_ms_);
  last_wall_ = wall;
  last_mono_ = mono;
  remaining_ms_ = std::max<std::int64_t>(0, duration_ms_ - elapsed_ms_);
  if (remaining_ms_ == 0) {
    // The time ran out somewhere in this step: the clock ran no longer than
    // what was left, however late this tick came.
    run_seconds_ += std::min(ran, static_cast<double>(remaining_before) / 1000.0);
    running_ = false;
  } else {
    run_seconds_ += ran;
  }
  return remaining_ms_;
}

void ExamTimer::pause(std::string_view reason, Reading now_wall, Reading now_mono) {
  // Recorded even when the clock is already stopped or must run on, so paused() can be true while
  // running() is too.
  pause_reasons_.emplace(reason);
  if (!running_ || keep_running_) return;
  const double wall = wall_or_now(now_wall);
  // The tick must come before running_ is cleared, because a stopped timer ignores ticks and the
  // time up to the pause would go uncharged.
  tick(wall, mono_or_now(now_mono));
  pause_started_wall_ = wall;
  running_ = false;
}

void ExamTimer::resume(std::string_view reason, Reading now_wall, Reading now_mono) {
  if (auto it = pause_reasons_.find(reason); it != pause_reasons_.end()) pause_reasons_.erase(it);
  // A timer that never started stays that way; resuming must not start it.
  if (!pause_reasons_.empty() || running_ || !start_wall_) return;
  const double wall = wall_or_now(now_wall);
  const double mono = mono_or_now(now_mono);
  if (pause_started_wall_) {
    const double paused_for = wall - *pause_started_wall_;
    // Moves the start by the length of the pause, or the next tick would charge the pause through
    // the wall clock. Start 100, paused from 160 to 200: the start becomes 140, and at 200 the
    // wall clock still shows 60 s used.
    if (paused_for > 0) *start_wall_ += paused_for;
  }
  // Fresh readings keep the stopped time out of the next monotonic step.
  last_mono_ = mono;
  last_wall_ = wall;
  mono_carry_ = 0.0;
  pause_started_wall_.reset();
  running_ = remaining_ms_ > 0;
}

void ExamTimer::restore(const TimerSnapshot& snapshot, Reading now_wall, Reading now_mono,
                        bool honor_wall) {
  const double wall = wall_or_now(now_wall);
  const double mono = mono_or_now(now_mono);
  // Both times are parsed before any member changes, so a throw leaves the timer as it was.
  const double stored_start = parse_snapshot_time(snapshot.start_wall_utc, "start");
  const double stored_heartbeat =
      parse_snapshot_time(snapshot.last_heartbeat_wall_utc, "last heartbeat");
  const std::int64_t wall_elapsed = whole_ms(wall - stored_start);

  bool rollback = snapshot.clock_rollback_detected;
  std::int64_t elapsed = 0;
  if (!honor_wall) {
    elapsed = snapshot.elapsed_ms;
  } else if (wall < stored_heartbeat) {
    elapsed = snapshot.elapsed_ms;
    rollback = true;
  } else {
    // Time since the stored start counts even though the program was not running, but never less
    // than what was already charged.
    elapsed = std::max(snapshot.elapsed_ms, wall_elapsed);
  }
  const std::int64_t duration = std::max<std::int64_t>(0, snapshot.duration_ms);
  elapsed = std::clamp<std::int64_t>(elapsed, 0, duration);

  duration_ms_ = duration;
  elapsed_ms_ = elapsed;
  // Without honor_wall the start is placed so that the wall clock agrees with the stored elapsed
  // time; the old start would make the next tick charge the closed period.
  start_wall_ = honor_wall ? stored_start : wall - static_cast<double>(elapsed) / 1000.0;
  start_mono_ = mono;
  last_mono_ = mono;
  last_wall_ = wall;
  mono_carry_ = 0.0;
  clock_rollback_detected_ = rollback;
  remaining_ms_ = std::max<std::int64_t>(0, duration_ms_ - elapsed_ms_);
  running_ = remaining_ms_ > 0;
  pause_reasons_.clear();
  pause_started_wall_.reset();
}

std::int64_t ExamTimer::grant_extra_ms(std::int64_t extra_ms) {
  if (extra_ms <= 0) return remaining_ms_;
  // Duration and remaining grow together while elapsed stays: 60000 ms with 50000 used and 5000
  // granted leaves 15000.
  duration_ms_ += extra_ms;
  remaining_ms_ += extra_ms;
  if (!running_ && pause_reasons_.empty() && remaining_ms_ > 0 && start_wall_) running_ = true;
  return remaining_ms_;
}

bool ExamTimer::cap_remaining(std::int64_t cap_ms, Reading now_mono) {
  const std::int64_t cap = std::max<std::int64_t>(0, cap_ms);
  if (cap >= remaining_ms_) return false;
  const std::int64_t remaining_before = remaining_ms_;
  // Elapsed is raised because tick derives the time left from it; lowering remaining alone would
  // be undone. With duration 60000 and a cap of 20000, elapsed becomes 40000.
  elapsed_ms_ = std::max<std::int64_t>(0, duration_ms_ - cap);
  remaining_ms_ = cap;
  if (remaining_ms_ == 0 && running_) {
    // The clock stops here, not at the last tick: count the run up to now
    // (no longer than the time that was left).
    const double mono = mono_or_now(now_mono);
    run_seconds_ +=
        std::min(std::max(0.0, mono - last_mono_), static_cast<double>(remaining_before) / 1000.0);
    last_mono_ = mono;
    mono_carry_ = 0.0;
    running_ = false;
  }
  return true;
}

double ExamTimer::running_seconds(Reading now_mono) const {
  if (!running_) return run_seconds_;
  // Between ticks the clock may already have run out: no more than what is left.
  return run_seconds_ + std::min(std::max(0.0, mono_or_now(now_mono) - last_mono_),
                                 static_cast<double>(remaining_ms_) / 1000.0);
}

TimerSnapshot ExamTimer::snapshot(Reading now_wall) const {
  if (!start_wall_) throw std::logic_error("The exam timer has not been started");
  double start = *start_wall_;
  if (pause_started_wall_ && !running_) {
    // The same move `resume` will make, up to now.
    start += std::max(0.0, wall_or_now(now_wall) - *pause_started_wall_);
  }
  TimerSnapshot s;
  s.start_wall_utc = core::iso_utc_from_seconds(start);
  // The time of the last reading taken in, not of this call; restore compares the wall clock with
  // it to detect a clock set back.
  s.last_heartbeat_wall_utc = core::iso_utc_from_seconds(last_wall_);
  s.elapsed_ms = elapsed_ms_;
  s.remaining_ms = remaining_ms_;
  s.duration_ms = duration_ms_;
  s.clock_rollback_detected = clock_rollback_detected_;
  return s;
}

}  // namespace ovira::exam
