#pragma once

// Shared by the widget benchmarks: the timed loop that does one step and
// lets Qt lay out and paint what it changed, and the program's main (the
// offscreen platform, a QApplication, the runs, then the ratios).

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "bench_main.h"

namespace ovira::bench {

// One iteration = `step` and the event processing it causes (layout,
// deferred fits, paint requests), as the student would wait for it.
template <typename Step>
void ui_loop(benchmark::State& state, Step&& step) {
  for (auto _ : state) {
    step();
    QApplication::processEvents();
  }
}

// Paints `w` into an image (what a frame costs, offscreen).
inline void paint(QWidget& w) {
  QImage image(w.size(), QImage::Format_ARGB32_Premultiplied);
  w.render(&image);
  benchmark::DoNotOptimize(image.constBits());
}

// Runs the registered benchmarks on the offscreen platform with real-time
// ratios; `ratios` prints them once every run is done.
inline int run_qt_benchmarks(int argc, char** argv,
                             const std::function<void(const RatioReporter&)>& ratios) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  return run_benchmarks(argc, argv, ratios, RatioReporter::Clock::Real);
}

}  // namespace ovira::bench
