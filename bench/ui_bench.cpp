// The exam list: 50 exams turned into cards, laid out and painted, against a
// bare list widget given 50 plain labels and painted the same way. Runs on
// the offscreen platform.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QListWidget>

#include "app/ui/screens/exam_list_screen.h"
#include "qt_bench.h"

namespace {

using ovira::api::Json;

constexpr int EXAMS = 50;

Json fifty_exams() {
  Json exams = Json::array();
  for (int i = 1; i <= EXAMS; ++i) {
    Json e = {{"id", i},
              {"name", "Weekly practice paper " + std::to_string(i)},
              {"duration_seconds", 3600 + 60 * i},
              {"question_count", 30},
              {"grade", "12"},
              {"stream", "PCM"},
              {"availability", {{"window_status", "open"}}}};
    if (i % 5 == 0) e["attempt_status"] = "submitted";
    if (i % 7 == 0) e["attempts"] = {{"attempts_taken", 1}, {"attempts_left", 2}};
    exams.push_back(e);
  }
  return exams;
}

using ovira::bench::paint;
using ovira::bench::ui_loop;

// The server's records to rows, the list replaced, laid out and painted.
void BM_ExamList50(benchmark::State& state) {
  const Json exams = fifty_exams();
  ovira::ui::screens::ExamListScreen screen;
  screen.resize(1366, 768);
  screen.show();
  QApplication::processEvents();
  ui_loop(state, [&] {
    screen.set_exams(ovira::ui::screens::exam_rows(exams));
    QApplication::processEvents();
    paint(screen);
  });
}
BENCHMARK(BM_ExamList50)->Unit(benchmark::kMillisecond)->UseRealTime();

// A bare list widget: 50 plain labels, laid out and painted.
void BM_BareList50(benchmark::State& state) {
  QListWidget list;
  list.resize(1366, 768);
  list.show();
  QApplication::processEvents();
  QStringList labels;
  for (int i = 1; i <= EXAMS; ++i) labels << QStringLiteral("Weekly practice paper %1").arg(i);
  ui_loop(state, [&] {
    list.clear();
    list.addItems(labels);
    QApplication::processEvents();
    paint(list);
  });
}
BENCHMARK(BM_BareList50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return ovira::bench::run_qt_benchmarks(argc, argv, [](const ovira::bench::RatioReporter& r) {
    r.print_ratio("exam list of 50 exams / bare list of 50 labels", "BM_ExamList50",
                  "BM_BareList50");
  });
}
