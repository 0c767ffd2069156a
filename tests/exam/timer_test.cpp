// The exam timer: monotonic advance with the wall clock as a lower bound,
// rollback, pauses by reason, keep_running, server corrections, restore.

#include "app/exam/timer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/core/time_utils.h"

namespace ovira::exam {
namespace {

constexpr double W0 = 1'765'770'000.0;  // a wall reading (epoch seconds)
constexpr double M0 = 5'000.0;          // a monotonic reading (seconds)

// A clock the test moves by hand; the timer reads it when a call passes no readings.
struct FakeClock {
  double wall = W0;
  double mono = M0;
  void advance(double seconds) {
    wall += seconds;
    mono += seconds;
  }
  TimerClock clock() {
    return {[this] { return wall; }, [this] { return mono; }};
  }
};

ExamTimer started_timer(double seconds, FakeClock& c) {
  ExamTimer t(seconds, c.clock());
  t.start();
  return t;
}

TEST(ExamTimer, RefusesNonPositiveDurations) {
  for (double seconds : {0.0, -1.0, -3600.0, 0.0004}) {
    try {
      ExamTimer t(seconds);
      FAIL() << seconds;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Duration must be positive") << seconds;
    }
  }
}

TEST(ExamTimer, NotStartedDoesNothing) {
  FakeClock c;
  ExamTimer t(3600, c.clock());
  EXPECT_EQ(t.duration_ms(), 3'600'000);
  EXPECT_EQ(t.remaining_ms(), 3'600'000);
  EXPECT_FALSE(t.running());
  EXPECT_FALSE(t.started());
  c.advance(100);
  EXPECT_EQ(t.tick(), 3'600'000);
  EXPECT_EQ(t.elapsed_ms(), 0);
  EXPECT_THROW(t.snapshot(), std::logic_error);
  // A pause reason is recorded but resuming does not start the clock.
  t.pause("network");
  EXPECT_TRUE(t.paused());
  t.resume("network");
  EXPECT_FALSE(t.running());
  EXPECT_FALSE(t.started());
  // Extra time before the start only changes the allowance.
  EXPECT_EQ(t.grant_extra_ms(1000), 3'601'000);
  EXPECT_FALSE(t.running());
}

// One tick after start at (W0, M0): how the readings move the elapsed time.
TEST(ExamTimer, TickTable) {
  struct Case {
    const char* name;
    double wall_step;
    double mono_step;
    std::int64_t elapsed;
    bool rollback;
  };
  const std::vector<Case> cases = {
      {"both clocks agree", 10, 10, 10'000, false},
      {"sub-millisecond dropped", 0.0004, 0.0004, 0, false},
      {"wall ahead of monotonic (sleep)", 600, 1, 600'000, false},
      {"monotonic ahead of wall (coarse wall)", 1, 5, 5'000, false},
      {"monotonic never goes back", 0, -30, 0, false},
      {"wall set back one hour", -3600, 5, 5'000, true},
      {"wall set back, monotonic stuck", -1, -1, 0, true},
      {"past the end is limited to the duration", 7200, 7200, 3'600'000, false},
  };
  for (const auto& c : cases) {
    ExamTimer t(3600);
    t.start(W0, M0);
    const auto remaining = t.tick(W0 + c.wall_step, M0 + c.mono_step);
    EXPECT_EQ(t.elapsed_ms(), c.elapsed) << c.name;
    EXPECT_EQ(remaining, 3'600'000 - c.elapsed) << c.name;
    EXPECT_EQ(t.remaining_ms(), 3'600'000 - c.elapsed) << c.name;
    EXPECT_EQ(t.clock_rollback_detected(), c.rollback) << c.name;
    EXPECT_EQ(t.running(), c.elapsed < 3'600'000) << c.name;
    EXPECT_EQ(t.last_wall(), W0 + c.wall_step) << c.name;
    EXPECT_EQ(t.last_mono(), M0 + c.mono_step) << c.name;
  }
}

TEST(ExamTimer, ClockSetBackGivesNoTimeForwardUsesIt) {
  FakeClock c;
  ExamTimer t = started_timer(3 * 3600, c);
  c.advance(600);
  t.tick();
  EXPECT_EQ(t.elapsed_ms(), 600'000);

  // The student sets the clock back an hour: only the monotonic 2 s count.
  c.wall -= 3600;
  c.advance(2);
  t.tick();
  EXPECT_EQ(t.elapsed_ms(), 602'000);
  EXPECT_TRUE(t.clock_rollback_detected());
  c.advance(60);
  t.tick();
  EXPECT_EQ(t.elapsed_ms(), 662'000);

  // Moving it forward ten minutes from the real time uses ten minutes at the next tick.
  FakeClock d;
  ExamTimer u = started_timer(3 * 3600, d);
  d.advance(60);
  u.tick();
  d.wall += 600;
  d.advance(0.2);
  u.tick();
  EXPECT_EQ(u.elapsed_ms(), 660'200);
  EXPECT_FALSE(u.clock_rollback_detected());
}

TEST(ExamTimer, FrequentTicksDoNotLoseMilliseconds) {
  // With the wall clock frozen (no wall bound), 5000 ticks of about 0.2 s
  // that are not whole milliseconds must still add up to the time that passed.
  ExamTimer t(3600);
  const double m0 = 98'765.432'109;
  t.start(W0, m0);
  for (int i = 1; i <= 5000; ++i) t.tick(W0, m0 + i * 0.2003456);
  EXPECT_NEAR(static_cast<double>(t.elapsed_ms()), 1'001'728.0, 1.0);
}

TEST(ExamTimer, ExpiresAndStops) {
  FakeClock c;
  ExamTimer t = started_timer(60, c);
  c.advance(59.9);
  EXPECT_EQ(t.tick(), 100);
  EXPECT_FALSE(t.expired());
  c.advance(0.5);
  EXPECT_EQ(t.tick(), 0);
  EXPECT_TRUE(t.expired());
  EXPECT_FALSE(t.running());
  EXPECT_EQ(t.elapsed_ms(), 60'000);
  c.advance(10);
  EXPECT_EQ(t.tick(), 0);
  EXPECT_EQ(t.last_wall(), W0 + 60.4);  // a stopped clock takes no readings
}

TEST(ExamTimer, PausesByReason) {
  FakeClock c;
  ExamTimer t = started_timer(3600, c);
  c.advance(100);
  t.pause("network");
  EXPECT_EQ(t.elapsed_ms(), 100'000);  // the pause charges up to its start
  EXPECT_FALSE(t.running());
  EXPECT_EQ(t.pause_started_wall(), W0 + 100);
  c.advance(50);
  t.pause("policy");
  EXPECT_EQ(t.pause_started_wall(), W0 + 100);  // the first pause start stays
  c.advance(200);
  t.resume("network");
  EXPECT_FALSE(t.running());
  EXPECT_TRUE(t.paused());
  c.advance(250);
  t.tick();
  EXPECT_EQ(t.elapsed_ms(), 100'000);
  t.resume("policy");
  EXPECT_TRUE(t.running());
  EXPECT_FALSE(t.paused());
  EXPECT_EQ(t.start_wall(), W0 + 500);  // moved by the 500 s paused
  c.advance(30);
  t.tick();
  // The wall bound does not charge the 500 s spent paused.
  EXPECT_EQ(t.elapsed_ms(), 130'000);
}

TEST(ExamTimer, ResumeOfUnknownReasonAndDefaultReason) {
  FakeClock c;
  ExamTimer t = started_timer(3600, c);
  t.pause();
  EXPECT_EQ(t.pause_reasons().count("manual"), 1u);
  t.resume("network");  // not a reason that is held
  EXPECT_TRUE(t.paused());
  EXPECT_FALSE(t.running());
  t.resume();
  EXPECT_TRUE(t.running());
}

TEST(ExamTimer, PauseWhileClockSetBackDoesNotMoveStart) {
  FakeClock c;
  ExamTimer t = started_timer(3600, c);
  c.advance(100);
  t.pause("network");
  c.wall -= 1000;  // the clock goes back during the pause
  c.mono += 20;
  t.resume("network");
  EXPECT_EQ(t.start_wall(), W0);
  c.advance(10);
  t.tick();
  EXPECT_EQ(t.elapsed_ms(), 110'000);
}

TEST(ExamTimer, KeepRunningRecordsPausesButRunsOn) {
  FakeClock c;
  ExamTimer t = started_timer(3600, c);
  t.set_keep_running(true);
  c.advance(10);
  t.pause("policy");
  EXPECT_TRUE(t.running());
  EXPECT_TRUE(t.paused());
  EXPECT_FALSE(t.pause_started_wall());
  c.advance(50);
  t.tick();
  EXPECT_EQ(t.elapsed_ms(), 60'000);
  t.resume("policy");
  EXPECT_FALSE(t.paused());
  EXPECT_EQ(t.start_wall(), W0);
  c.advance(10);
  t.tick();
  EXPECT_EQ(t.elapsed_ms(), 70'000);
}

TEST(ExamTimer, GrantExtraTime) {
  struct Case {
    const char* name;
    double run_for;     // seconds ticked before the grant (duration 60 s)
    const char* pause;  // reason held at the grant, or null
    std::int64_t extra;
    std::int64_t duration;
    std::int64_t remaining;
    bool running;
  };
  const std::vector<Case> cases = {
      {"running", 10, nullptr, 30'000, 90'000, 80'000, true},
      {"zero changes nothing", 10, nullptr, 0, 60'000, 50'000, true},
      {"negative changes nothing", 10, nullptr, -5'000, 60'000, 50'000, true},
      {"revives an expired unpaused timer", 70, nullptr, 60'000, 120'000, 60'000, true},
      {"paused timer stays stopped", 10, "network", 60'000, 120'000, 110'000, false},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    ExamTimer t = started_timer(60, clock);
    clock.advance(c.run_for);
    t.tick();
    if (c.pause) t.pause(c.pause);
    const auto remaining = t.grant_extra_ms(c.extra);
    EXPECT_EQ(remaining, c.remaining) << c.name;
    EXPECT_EQ(t.duration_ms(), c.duration) << c.name;
    EXPECT_EQ(t.remaining_ms(), c.remaining) << c.name;
    EXPECT_EQ(t.elapsed_ms(), std::min<std::int64_t>(60'000, c.run_for * 1000)) << c.name;
    EXPECT_EQ(t.running(), c.running) << c.name;
  }
}

TEST(ExamTimer, GrantedTimeIsUsedAfterResume) {
  FakeClock c;
  ExamTimer t = started_timer(60, c);
  c.advance(30);
  t.pause("policy");
  t.grant_extra_ms(60'000);
  c.advance(100);
  t.resume("policy");
  c.advance(20);
  EXPECT_EQ(t.tick(), 70'000);
}

TEST(ExamTimer, CapRemaining) {
  struct Case {
    const char* name;
    std::int64_t cap;
    bool lowered;
    std::int64_t elapsed;
    std::int64_t remaining;
    bool running;
  };
  // Duration 3600 s, 600 s used: 3000 s left.
  const std::vector<Case> cases = {
      {"above the time left", 3'500'000, false, 600'000, 3'000'000, true},
      {"equal to the time left", 3'000'000, false, 600'000, 3'000'000, true},
      {"below the time left", 600'000, true, 3'000'000, 600'000, true},
      {"zero ends the exam", 0, true, 3'600'000, 0, false},
      {"negative reads as zero", -10, true, 3'600'000, 0, false},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    ExamTimer t = started_timer(3600, clock);
    clock.advance(600);
    t.tick();
    EXPECT_EQ(t.cap_remaining(c.cap), c.lowered) << c.name;
    EXPECT_EQ(t.elapsed_ms(), c.elapsed) << c.name;
    EXPECT_EQ(t.remaining_ms(), c.remaining) << c.name;
    EXPECT_EQ(t.duration_ms(), 3'600'000) << c.name;
    EXPECT_EQ(t.running(), c.running) << c.name;
    EXPECT_EQ(t.expired(), c.remaining == 0) << c.name;
  }
}

TEST(ExamTimer, CapHoldsAgainstLaterTicks) {
  FakeClock c;
  ExamTimer t = started_timer(3 * 3600, c);
  ASSERT_TRUE(t.cap_remaining(600'000));
  c.advance(60);
  EXPECT_EQ(t.tick(), 540'000);
}

TimerSnapshot snapshot_at(double start, double heartbeat, std::int64_t elapsed,
                          std::int64_t duration, bool rollback = false) {
  TimerSnapshot s;
  s.start_wall_utc = core::iso_utc_from_seconds(start);
  s.last_heartbeat_wall_utc = core::iso_utc_from_seconds(heartbeat);
  s.elapsed_ms = elapsed;
  s.remaining_ms = duration - elapsed;
  s.duration_ms = duration;
  s.clock_rollback_detected = rollback;
  return s;
}

TEST(ExamTimer, RestoreTable) {
  struct Case {
    const char* name;
    TimerSnapshot snap;
    double now;
    bool honor_wall;
    std::int64_t elapsed;
    std::int64_t duration;
    bool rollback;
    bool running;
    double start_wall;
  };
  // Started at W0, last heartbeat 5 minutes later, 5 minutes used, 1 hour allowed.
  const auto five_of_sixty = snapshot_at(W0, W0 + 300, 300'000, 3'600'000);
  const std::vector<Case> cases = {
      {"wall bound charges the time closed", five_of_sixty, W0 + 1200, true, 1'200'000, 3'600'000,
       false, true, W0},
      {"without the wall bound", five_of_sixty, W0 + 1200, false, 300'000, 3'600'000, false, true,
       W0 + 900},
      {"clock before the last heartbeat", five_of_sixty, W0 + 200, true, 300'000, 3'600'000, true,
       true, W0},
      {"rollback ignored without the wall bound", five_of_sixty, W0 + 200, false, 300'000,
       3'600'000, false, true, W0 - 100},
      {"stored elapsed larger than the wall's", snapshot_at(W0, W0 + 300, 900'000, 3'600'000),
       W0 + 400, true, 900'000, 3'600'000, false, true, W0},
      {"closed past the end", five_of_sixty, W0 + 7200, true, 3'600'000, 3'600'000, false, false,
       W0},
      {"snapshot duration with extra time wins", snapshot_at(W0, W0 + 300, 300'000, 4'200'000),
       W0 + 300, true, 300'000, 4'200'000, false, true, W0},
      {"stored rollback flag is kept", snapshot_at(W0, W0 + 300, 300'000, 3'600'000, true),
       W0 + 600, true, 600'000, 3'600'000, true, true, W0},
      {"negative stored elapsed reads as 0", snapshot_at(W0, W0, -5'000, 3'600'000), W0, false, 0,
       3'600'000, false, true, W0},
  };
  for (const auto& c : cases) {
    ExamTimer t(60);  // the snapshot's duration replaces this one
    t.pause("network");
    t.restore(c.snap, c.now, M0, c.honor_wall);
    EXPECT_EQ(t.elapsed_ms(), c.elapsed) << c.name;
    EXPECT_EQ(t.duration_ms(), c.duration) << c.name;
    EXPECT_EQ(t.remaining_ms(), c.duration - c.elapsed) << c.name;
    EXPECT_EQ(t.clock_rollback_detected(), c.rollback) << c.name;
    EXPECT_EQ(t.running(), c.running) << c.name;
    EXPECT_FALSE(t.paused()) << c.name;
    ASSERT_TRUE(t.start_wall()) << c.name;
    EXPECT_NEAR(*t.start_wall(), c.start_wall, 1e-5) << c.name;
    EXPECT_EQ(t.last_mono(), M0) << c.name;
    EXPECT_EQ(t.last_wall(), c.now) << c.name;
  }
}

TEST(ExamTimer, RestoredWithoutWallBoundIsNotChargedLater) {
  // An attempt reopened after submission: the time it stood closed stays
  // uncharged on later ticks too.
  const auto snap = snapshot_at(W0, W0 + 300, 300'000, 3'600'000);
  FakeClock c;
  c.wall = W0 + 86'400;
  ExamTimer t(1, c.clock());
  t.restore(snap, std::nullopt, std::nullopt, /*honor_wall=*/false);
  c.advance(60);
  t.tick();
  EXPECT_EQ(t.elapsed_ms(), 360'000);
}

TEST(ExamTimer, RestoreRejectsUnreadableTimes) {
  auto snap = snapshot_at(W0, W0 + 300, 300'000, 3'600'000);
  snap.last_heartbeat_wall_utc = "yesterday";
  ExamTimer t(60);
  EXPECT_THROW(t.restore(snap, W0 + 400, M0), std::invalid_argument);
  EXPECT_FALSE(t.started());
}

TEST(ExamTimer, SnapshotRoundTrip) {
  FakeClock c;
  ExamTimer t = started_timer(3600, c);
  c.advance(754.25);
  t.tick();
  t.grant_extra_ms(120'000);
  const TimerSnapshot s = t.snapshot();
  EXPECT_EQ(s.start_wall_utc, core::iso_utc_from_seconds(W0));
  EXPECT_EQ(s.last_heartbeat_wall_utc, core::iso_utc_from_seconds(W0 + 754.25));
  EXPECT_EQ(s.elapsed_ms, 754'250);
  EXPECT_EQ(s.remaining_ms, 2'965'750);
  EXPECT_EQ(s.duration_ms, 3'720'000);
  EXPECT_FALSE(s.clock_rollback_detected);
  const auto d = s.to_dict();
  EXPECT_EQ(d.begin().key(), "start_wall_utc");
  EXPECT_EQ(d["duration_ms"], 3'720'000);

  // A restart right away restores the same state.
  ExamTimer u(1);
  u.restore(s, W0 + 754.25, 17.0);
  EXPECT_EQ(u.elapsed_ms(), 754'250);
  EXPECT_EQ(u.remaining_ms(), 2'965'750);
  EXPECT_TRUE(u.running());
}

// Time spent on a question is measured on the clock's running time: it must
// stop exactly where the clock stopped, whichever way it stopped.
TEST(ExamTimer, RunningSecondsStopWhereTheClockStopped) {
  struct Case {
    const char* name;
    std::function<void(ExamTimer&, FakeClock&)> play;
    double expected_s;
  };
  const std::vector<Case> cases = {
      {"runs with the clock, read without a tick",
       [](ExamTimer&, FakeClock& c) { c.advance(42.5); }, 42.5},
      {"a pause stops it, a resume goes on",
       [](ExamTimer& t, FakeClock& c) {
         c.advance(10);
         t.pause("network");
         c.advance(300);
         t.resume("network");
         c.advance(5);
       },
       15.0},
      {"the time-out stops it",
       [](ExamTimer& t, FakeClock& c) {
         c.advance(59.8);
         t.tick();
         c.advance(0.2);
         t.tick();  // remaining 0
         c.advance(120);
       },
       60.0},
      {"a late tick after the time-out counts only what was left",
       [](ExamTimer& t, FakeClock& c) {
         c.advance(59.9);
         t.tick();
         c.advance(10);
         EXPECT_NEAR(t.running_seconds(), 60.0, 1e-6);  // not ticked yet
         t.tick();
         c.advance(5);
       },
       60.0},
      {"a cap of 0 stops it at the cap's reading, between ticks",
       [](ExamTimer& t, FakeClock& c) {
         c.advance(20);
         t.tick();
         c.advance(0.15);
         EXPECT_TRUE(t.cap_remaining(0));
         c.advance(30);
       },
       20.15},
      {"a cap above 0 leaves it running",
       [](ExamTimer& t, FakeClock& c) {
         c.advance(5);
         t.cap_remaining(30'000);
         c.advance(5);
       },
       10.0},
      {"keep_running: a pause does not stop it",
       [](ExamTimer& t, FakeClock& c) {
         t.set_keep_running(true);
         t.pause("policy");
         c.advance(7);
       },
       7.0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeClock c;
    ExamTimer t = started_timer(60, c);
    const double at_start = t.running_seconds();
    tc.play(t, c);
    EXPECT_NEAR(t.running_seconds() - at_start, tc.expected_s, 1e-6);
    EXPECT_NEAR(t.running_seconds(c.mono) - at_start, tc.expected_s, 1e-6);
  }
}

// A snapshot taken during a pause gives the start the resume would give, so
// a crash in the middle of a pause does not charge the pause before it.
TEST(ExamTimer, SnapshotDuringAPauseLeavesThePauseOut) {
  FakeClock c;
  ExamTimer t = started_timer(3600, c);
  c.advance(600);
  t.pause("network");
  c.advance(1200);
  TimerSnapshot s = t.snapshot();
  EXPECT_EQ(s.start_wall_utc, core::iso_utc_from_seconds(W0 + 1200));
  EXPECT_EQ(s.last_heartbeat_wall_utc, core::iso_utc_from_seconds(W0 + 600));
  EXPECT_EQ(s.elapsed_ms, 600'000);
  EXPECT_EQ(t.snapshot(W0 + 1000).start_wall_utc, core::iso_utc_from_seconds(W0 + 400));

  // Restarted 30 s after that snapshot: 10 minutes run plus 30 s down.
  ExamTimer u(1);
  u.restore(s, W0 + 1830, 1.0);
  EXPECT_EQ(u.elapsed_ms(), 630'000);

  // After the resume the start has moved by the same amount.
  c.advance(60);
  t.resume("network");
  EXPECT_EQ(t.snapshot().start_wall_utc, core::iso_utc_from_seconds(W0 + 1260));
  // With keep_running the clock never stopped: nothing to leave out.
  FakeClock k;
  ExamTimer kept = started_timer(3600, k);
  kept.set_keep_running(true);
  kept.pause("policy");
  k.advance(100);
  EXPECT_EQ(kept.snapshot().start_wall_utc, core::iso_utc_from_seconds(W0));
}

}  // namespace
}  // namespace ovira::exam
