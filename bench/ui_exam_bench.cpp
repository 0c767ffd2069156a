// The exam screen: moving to the next question of a 90-question paper with
// formulas and pictures (rendered HTML cached after the first visit) against
// a bare QTextBrowser::setHtml of the same question; and an answer click up
// to "Saved" (store write and outbox item) against the bare store write.
// Runs on the offscreen platform with a store in a temporary folder.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QTextBrowser>
#include <filesystem>
#include <memory>

#include "app/database/local_store.h"
#include "app/exam/runtime/runtime_session.h"
#include "app/questions/renderer.h"
#include "app/ui/screens/exam_screen.h"
#include "app/ui/widgets/exam_widgets.h"
#include "qt_bench.h"

namespace {

namespace fs = std::filesystem;
using namespace ovira;

constexpr int QUESTIONS = 90;

// A 120 x 80 PNG as a data URI: a picture in every third question.
std::string picture() {
  static const std::string html = [] {
    QImage image(120, 80, QImage::Format_RGB32);
    image.fill(QColor(200, 220, 255));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return "<p><img src=\"data:image/png;base64," + png.toBase64().toStdString() +
           "\" width=\"120\" height=\"80\"></p>";
  }();
  return html;
}

std::vector<exam::LoadedQuestion> paper() {
  std::vector<exam::LoadedQuestion> qs;
  for (int i = 1; i <= QUESTIONS; ++i) {
    exam::LoadedQuestion q;
    q.id = i;
    q.subject = i <= 30 ? "Physics" : i <= 60 ? "Chemistry" : "Mathematics";
    q.question_type = i % 10 == 0 ? "numerical" : "single_correct";
    q.text = "<p>A block of mass <i>m</i> = " + std::to_string(i) +
             " kg slides down a rough incline of angle 30&deg;. Find its acceleration when "
             "&mu; = 0.2, with <b>g</b> = 9.8 m s<sup>-2</sup>.</p><p>$$a = g(\\sin\\theta - "
             "\\mu\\cos\\theta)$$</p>" +
             (i % 3 == 0 ? picture() : std::string());
    if (q.question_type != "numerical") {
      for (const char* label : {"A", "B", "C", "D"}) {
        q.options.push_back({label, std::string("<p>") + label + ") " + std::to_string(i * 0.37) +
                                        " m s<sup>-2</sup></p>"});
      }
    }
    qs.push_back(std::move(q));
  }
  return qs;
}

struct Fixture {
  fs::path dir = fs::temp_directory_path() / ("ovira-ui-exam-bench-" + std::to_string(::getpid()));
  std::unique_ptr<database::LocalStore> store;
  std::unique_ptr<exam::RuntimeSession> session;
  std::unique_ptr<ui::screens::ExamScreen> screen;

  Fixture() {
    fs::create_directories(dir);
    store = std::make_unique<database::LocalStore>(dir / "local_state.db");
    exam::ExamInfo info;
    info.id = 1;
    info.name = "Benchmark paper";
    info.duration_seconds = 3 * 3600;
    exam::ExamTimer timer(static_cast<double>(info.duration_seconds));
    timer.start();
    session = std::make_unique<exam::RuntimeSession>(*store, info, 42, "bench-attempt",
                                                     exam::ExamEngine(paper()), std::move(timer));
    screen = std::make_unique<ui::screens::ExamScreen>();
    screen->resize(1366, 768);
    screen->show();
    screen->bind(session.get());
    // Every question once, so the rendered HTML is cached as in a real exam
    // after the first pass.
    for (int i = 0; i < QUESTIONS; ++i) screen->jump_to(i);
    screen->jump_to(0);
    QApplication::processEvents();
  }
  ~Fixture() {
    screen.reset();
    session.reset();
    store.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Made on first use and dropped before the QApplication ends (widgets must
// not outlive it).
std::unique_ptr<Fixture>& fixture_holder() {
  static std::unique_ptr<Fixture> f;
  return f;
}

Fixture& fixture() {
  if (!fixture_holder()) fixture_holder() = std::make_unique<Fixture>();
  return *fixture_holder();
}

void BM_NextQuestion90(benchmark::State& state) {
  auto& f = fixture();
  int i = 0;
  bench::ui_loop(state, [&] {
    i = (i + 1) % QUESTIONS;
    f.screen->jump_to(i);
  });
}
BENCHMARK(BM_NextQuestion90)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareSetHtml(benchmark::State& state) {
  QTextBrowser browser;
  browser.resize(900, 500);
  browser.show();
  std::vector<QString> html;
  for (const auto& q : paper()) {
    html.push_back(QString::fromStdString(
        questions::wrap_question_document(questions::render_question_html(q.text))));
  }
  int i = 0;
  bench::ui_loop(state, [&] {
    i = (i + 1) % QUESTIONS;
    browser.setHtml(html[static_cast<std::size_t>(i)]);
  });
}
BENCHMARK(BM_BareSetHtml)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AnswerClickToSaved(benchmark::State& state) {
  auto& f = fixture();
  f.screen->jump_to(0);
  const auto& cards = f.screen->option_cards();
  int k = 0;
  for (auto _ : state) {
    cards[static_cast<std::size_t>(k++ % 2)]->activate_from_click();
    if (f.screen->save_status()->text() != QLatin1String("Saved")) state.SkipWithError("not saved");
  }
}
BENCHMARK(BM_AnswerClickToSaved)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareStoreWrite(benchmark::State& state) {
  auto& f = fixture();
  int k = 0;
  for (auto _ : state) {
    f.store->save_answer("bench-attempt", 1, std::vector<std::string>{k++ % 2 ? "A" : "B"},
                         std::nullopt, "answered", 0, std::string("bench-attempt:1"));
  }
}
BENCHMARK(BM_BareStoreWrite)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return ovira::bench::run_qt_benchmarks(argc, argv, [](const ovira::bench::RatioReporter& r) {
    r.print_ratio("next question of 90 / bare QTextBrowser::setHtml", "BM_NextQuestion90",
                  "BM_BareSetHtml");
    r.print_ratio("answer click to Saved / bare store write", "BM_AnswerClickToSaved",
                  "BM_BareStoreWrite");
    fixture_holder().reset();
  });
}
