#pragma once

// Shared by the benchmark programs: the program's main (the registered runs
// with a ratio reporter on the chosen clock, then the program's own ratios
// and figures), and the resident memory of the process. The widget
// benchmarks wrap it in qt_bench.h.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "ratio_reporter.h"

namespace ovira::bench {

// Runs the registered benchmarks; `report` prints the ratios once every run
// is done. Returns the program's exit status (1 on an unknown argument).
inline int run_benchmarks(int argc, char** argv,
                          const std::function<void(const RatioReporter&)>& report,
                          RatioReporter::Clock clock = RatioReporter::Clock::Cpu) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(clock);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  report(reporter);
  std::fflush(stdout);
  benchmark::Shutdown();
  return 0;
}

// Resident memory of this process in KiB.
inline long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace ovira::bench
