// Local scoring and navigation against the raw work they wrap.
//
// calculate_score on a full paper is compared with a bare loop that looks up
// each answer and compares its label set with the correct set; the engine's
// set_choice + next with a bare map lookup and label assignment; summary()
// with one bare counting pass over the answers.
// Printed: each benchmark's time, then the ratios of CPU times (the machine
// is shared, so wall times are noisier).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "app/exam/engine.h"
#include "app/exam/scoring.h"
#include "bench_main.h"

namespace {

using namespace ovira::exam;

// A paper of `n` questions over three subjects, a third of each type, and a
// student who answered about 80 % of it.
struct Fixture {
  std::vector<LoadedQuestion> paper;
  AnswerMap answers;
};

Fixture make_fixture(int n) {
  Fixture f;
  std::mt19937_64 rng(42);
  const char* subjects[] = {"Physics", "Chemistry", "Maths"};
  const char* types[] = {"single_correct", "multiple_correct", "numerical"};
  for (int i = 0; i < n; ++i) {
    LoadedQuestion q;
    q.id = 1000 + i;
    q.subject = subjects[i * 3 / n];
    q.question_type = types[i % 3];
    q.marks = 4;
    q.negative_marks = 1;
    if (q.question_type == "numerical") {
      q.numerical_answer = 2.5;
      q.numerical_tolerance = 0.01;
    } else {
      for (const char* label : {"A", "B", "C", "D"}) {
        q.options.push_back({label, label, rng() % 2 == 0});
      }
    }
    AnswerState a;
    a.question_id = q.id;
    if (rng() % 5 != 0) {
      if (q.question_type == "numerical") {
        a.numerical_value = (rng() % 2) ? 2.5 : 3.0;
      } else {
        a.selected_labels = {"A", "C"};
        if (q.question_type == "single_correct") a.selected_labels = {"B"};
      }
      a.status = "answered";
    }
    f.answers[q.id] = a;
    f.paper.push_back(std::move(q));
  }
  return f;
}

// The raw operation: find each answer and compare label sets / values.
double raw_score(const Fixture& f) {
  double total = 0;
  for (const auto& q : f.paper) {
    const auto& a = f.answers.at(q.id);
    if (q.numerical_answer) {
      if (a.numerical_value && *a.numerical_value == *q.numerical_answer) total += 4;
      continue;
    }
    std::vector<std::string> correct;
    for (const auto& o : q.options) {
      if (o.is_correct) correct.push_back(o.label);
    }
    if (!a.selected_labels.empty()) total += (a.selected_labels == correct) ? 4 : -1;
  }
  return total;
}

void BM_raw_score(benchmark::State& state) {
  const Fixture f = make_fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(raw_score(f));
}
BENCHMARK(BM_raw_score)->Arg(90)->Arg(300);

void BM_calculate_score(benchmark::State& state) {
  const Fixture f = make_fixture(static_cast<int>(state.range(0)));
  const auto& scheme = ovira::config::default_jee_marking();
  for (auto _ : state) {
    ScoreReport r = calculate_score(f.paper, f.answers, scheme, 3600);
    benchmark::DoNotOptimize(r.marks);
  }
}
BENCHMARK(BM_calculate_score)->Arg(90)->Arg(300);

// Raw: look up the current answer, assign one label, step the index.
void BM_raw_navigation(benchmark::State& state) {
  const Fixture f = make_fixture(90);
  AnswerMap answers = f.answers;
  std::size_t index = 0;
  const std::vector<std::string> pick = {"C"};
  for (auto _ : state) {
    auto& a = answers[f.paper[index].id];
    a.selected_labels = pick;
    a.status = "answered";
    index = (index + 1) % f.paper.size();
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_raw_navigation);

void BM_engine_choice_and_next(benchmark::State& state) {
  const Fixture f = make_fixture(90);
  ExamEngine engine(f.paper);
  const std::vector<std::string> pick = {"C"};
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine.set_choice(pick));
    if (!engine.next()) engine.go_to(0);
  }
}
BENCHMARK(BM_engine_choice_and_next);

// Raw: one pass over the answers counting answered and marked ones.
void BM_raw_count(benchmark::State& state) {
  const Fixture f = make_fixture(90);
  for (auto _ : state) {
    int answered = 0, marked = 0;
    for (const auto& [id, a] : f.answers) {
      answered += a.is_answered() ? 1 : 0;
      marked += a.marked ? 1 : 0;
    }
    benchmark::DoNotOptimize(answered + marked);
  }
}
BENCHMARK(BM_raw_count);

void BM_engine_summary(benchmark::State& state) {
  const Fixture f = make_fixture(90);
  ExamEngine engine(f.paper, true, 0, f.answers);
  for (auto _ : state) benchmark::DoNotOptimize(engine.summary());
}
BENCHMARK(BM_engine_summary);

}  // namespace

int main(int argc, char** argv) {
  return ovira::bench::run_benchmarks(argc, argv, [](const ovira::bench::RatioReporter& r) {
    r.print_ratio("calculate_score / raw score, 90 questions", "BM_calculate_score/90",
                  "BM_raw_score/90");
    r.print_ratio("calculate_score / raw score, 300 questions", "BM_calculate_score/300",
                  "BM_raw_score/300");
    r.print_ratio("set_choice+next / raw assignment", "BM_engine_choice_and_next",
                  "BM_raw_navigation");
    r.print_ratio("summary / raw count, 90 answers", "BM_engine_summary", "BM_raw_count");
  });
}
