// A real crash: a child process (this test program, running the disabled
// child test below) takes an attempt on a real store, saves answers, persists
// and is killed with SIGKILL; this process then recovers the attempt.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/core/time_utils.h"
#include "app/database/local_store.h"
#include "app/exam/runtime/recovery.h"
#include "app/exam/runtime/runtime_session.h"
#include "support/test_support.h"

namespace ovira::exam {
namespace {

namespace fs = std::filesystem;
using database::LocalStore;

constexpr const char* kDirVar = "OVIRA_EXAM_CRASH_DIR";
constexpr const char* kPassPhrase = "crash test pass phrase";

std::vector<LoadedQuestion> crash_paper() {
  std::vector<LoadedQuestion> qs;
  for (QuestionId id : {31, 32, 33, 34, 35}) {
    LoadedQuestion q;
    q.id = id;
    q.subject = id < 33 ? "Physics" : "Chemistry";
    q.question_type = id == 34 ? "numerical" : (id == 32 ? "multiple_correct" : "single_correct");
    if (q.question_type != "numerical") {
      for (const char* l : {"A", "B", "C", "D"}) q.options.push_back({l, l, false});
    }
    q.marks = 4;
    qs.push_back(std::move(q));
  }
  return qs;
}

// The child: runs an attempt in a non-trivial question order with the real
// clocks, saves three answers, persists, tells the parent and waits to die.
TEST(CrashChild, DISABLED_RunAttemptUntilKilled) {
  const char* dir = std::getenv(kDirVar);
  if (!dir) GTEST_SKIP() << "run by CrashRecovery only";
  LocalStore store(fs::path(dir) / "local_state.db", std::string(kPassPhrase));
  ExamInfo exam;
  exam.id = 7;
  exam.duration_seconds = 3600;
  auto paper = crash_paper();
  std::reverse(paper.begin(), paper.end());  // 35 34 33 32 31
  ExamTimer timer(3600);
  timer.start();
  RuntimeSession session(store, exam, 42, "crash-att", ExamEngine(paper), std::move(timer));
  session.engine.set_choice({"C"});  // 35
  session.save_current_answer();
  session.engine.next();
  session.engine.set_numerical(-2.25);  // 34
  session.save_current_answer();
  session.engine.next();
  session.engine.next();
  session.engine.set_choice({"D", "A", "D"});  // 32
  session.engine.toggle_mark();
  session.save_current_answer();
  session.timer.tick();
  session.persist();
  { std::ofstream(fs::path(dir) / "ready") << "ready\n"; }
  for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

TEST(CrashRecovery, KilledAttemptRecoversAnswersOrderAndChargesTheTimeDown) {
  testing::TempDir dir;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  testing::ChildProcess child(self,
                              {"--gtest_filter=CrashChild.DISABLED_RunAttemptUntilKilled",
                               "--gtest_also_run_disabled_tests"},
                              {{kDirVar, dir.path().string()}}, dir / "child.out",
                              dir / "child.err");
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(dir / "ready"); }, 60))
      << testing::read_text(dir / "child.out") << testing::read_text(dir / "child.err");
  child.send_signal(SIGKILL);
  const auto ended = child.wait(30);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->term_signal, SIGKILL);

  // The program stays down for ten minutes before the student starts it again.
  LocalStore store(dir / "local_state.db", std::string(kPassPhrase));
  const auto row = store.get_attempt("crash-att");
  ASSERT_TRUE(row);
  const double start = *core::parse_iso_seconds((*row)["start_wall_utc"].get<std::string>());
  const double heartbeat =
      *core::parse_iso_seconds((*row)["last_heartbeat_wall_utc"].get<std::string>());
  const double restart_wall = heartbeat + 600;
  TimerClock clock{[&] { return restart_wall; }, [] { return 1.0; }};

  const auto rec = recover_local_attempt(store, 42, 7, false, clock);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->record["uuid"], "crash-att");
  EXPECT_EQ(rec->question_order, (std::vector<QuestionId>{35, 34, 33, 32, 31}));
  EXPECT_EQ(rec->current_index, 3u);
  EXPECT_EQ(rec->answers.at(35).selected_labels, std::vector<std::string>{"C"});
  EXPECT_EQ(rec->answers.at(34).numerical_value, -2.25);
  EXPECT_EQ(rec->answers.at(33).status, "visited");
  EXPECT_EQ(rec->answers.at(32).selected_labels, (std::vector<std::string>{"A", "D"}));
  EXPECT_EQ(rec->answers.at(32).status, "answered_and_marked");
  EXPECT_EQ(rec->answers.at(31).status, "unvisited");
  const double charged_ms = (restart_wall - start) * 1000.0;
  EXPECT_GE(rec->timer.elapsed_ms(), 600'000);
  EXPECT_NEAR(static_cast<double>(rec->timer.elapsed_ms()), charged_ms, 2.0);
  EXPECT_EQ(rec->timer.remaining_ms(), 3'600'000 - rec->timer.elapsed_ms());
  EXPECT_TRUE(rec->timer.running());

  // Every saved answer is still queued for the server, one row per question.
  const auto answers = store.list_outbox(std::string("attempt_answer"));
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[2]["idempotency_key"], "crash-att:32");
  EXPECT_EQ(store.list_outbox(std::string("attempt_heartbeat")).size(), 1u);
}

// The second child: an attempt whose clock (a fake one that ends at the real
// time) ran 10 minutes, stood paused 20 minutes for the network and got 5
// minutes of extra time; then an answer is changed after the last persist.
TEST(CrashChild, DISABLED_PauseExtraTimeAndALateAnswerUntilKilled) {
  const char* dir = std::getenv(kDirVar);
  if (!dir) GTEST_SKIP() << "run by CrashRecovery only";
  LocalStore store(fs::path(dir) / "local_state.db", std::string(kPassPhrase));
  ExamInfo exam;
  exam.id = 7;
  exam.duration_seconds = 3600;
  double wall = core::wall_seconds() - 1800;
  double mono = core::monotonic_seconds() - 1800;
  const TimerClock clock{[&] { return wall; }, [&] { return mono; }};
  const auto advance = [&](double s) {
    wall += s;
    mono += s;
  };
  ExamTimer timer(3600, clock);
  timer.start();
  RuntimeSession session(store, exam, 42, "pause-att", ExamEngine(crash_paper()), std::move(timer),
                         std::nullopt, clock);
  session.engine.set_choice({"A"});  // 31
  session.save_current_answer();
  advance(600);
  session.timer.tick();
  session.pause_timer("network");
  session.persist();
  advance(1200);
  session.resume_timer("network");
  session.timer.grant_extra_ms(300'000);
  session.timer.tick();
  session.persist();
  session.engine.set_choice({"B"});  // saved at once; the next persist never comes
  session.save_current_answer();
  { std::ofstream(fs::path(dir) / "ready") << "ready\n"; }
  for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

TEST(CrashRecovery, KilledAfterAPauseChargesNoPauseKeepsExtraTimeAndTheNewestAnswer) {
  testing::TempDir dir;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  testing::ChildProcess child(
      self,
      {"--gtest_filter=CrashChild.DISABLED_PauseExtraTimeAndALateAnswerUntilKilled",
       "--gtest_also_run_disabled_tests"},
      {{kDirVar, dir.path().string()}}, dir / "child.out", dir / "child.err");
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(dir / "ready"); }, 60))
      << testing::read_text(dir / "child.out") << testing::read_text(dir / "child.err");
  child.send_signal(SIGKILL);
  const auto ended = child.wait(30);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->term_signal, SIGKILL);

  // Started again ten minutes after the last heartbeat.
  LocalStore store(dir / "local_state.db", std::string(kPassPhrase));
  const auto row = store.get_attempt("pause-att");
  ASSERT_TRUE(row);
  const double heartbeat =
      *core::parse_iso_seconds((*row)["last_heartbeat_wall_utc"].get<std::string>());
  const double restart_wall = heartbeat + 600;
  TimerClock clock{[&] { return restart_wall; }, [] { return 1.0; }};
  const auto rec = recover_local_attempt(store, 42, 7, false, clock);
  ASSERT_TRUE(rec);
  // 10 minutes running and 10 minutes down; the 20-minute pause is not charged.
  EXPECT_NEAR(static_cast<double>(rec->timer.elapsed_ms()), 1'200'000.0, 2.0);
  EXPECT_EQ(rec->timer.duration_ms(), 3'900'000);
  EXPECT_EQ(rec->timer.remaining_ms(), 3'900'000 - rec->timer.elapsed_ms());
  // The answer changed after the last persist comes back as changed, as the
  // outbox will send it.
  EXPECT_EQ(rec->answers.at(31).selected_labels, std::vector<std::string>{"B"});
  const auto items = store.list_outbox(std::string("attempt_answer"));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["payload"]["selected_labels"], nlohmann::ordered_json::array({"B"}));
}

}  // namespace
}  // namespace ovira::exam
