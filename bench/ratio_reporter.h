#pragma once

// Shared by the benchmark programs: keeps each benchmark's time per
// iteration so that, after the runs, a program prints its ratios against the
// raw operation it wraps. Absolute times only inform; the ratios are the
// figures we track.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace ovira::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // CPU time suits a shared machine; real time suits work that waits on a
  // disk flush or a socket.
  enum class Clock { Cpu, Real };

  explicit RatioReporter(Clock clock = Clock::Cpu) : clock_(clock) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations <= 0) continue;
      const double t = clock_ == Clock::Cpu ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime();
      ns_[base_name(run.benchmark_name())] =
          t * (1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit));
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Nanoseconds per iteration of a benchmark (its name without the
  // "/min_time:", "/process_time" or "/real_time" parts); 0 when it did not run.
  double nanoseconds(const std::string& name) const {
    const auto it = ns_.find(name);
    return it == ns_.end() ? 0.0 : it->second;
  }

  // "ratio <what> <a / (factor x b)>  (a vs b)" when both ran.
  void print_ratio(const char* what, const std::string& a, const std::string& b,
                   double factor = 1.0) const {
    const double ta = nanoseconds(a), tb = nanoseconds(b);
    if (ta <= 0 || tb <= 0) return;
    std::printf("ratio %-50s %8.2f  (%.1f us vs %.1f us)\n", what, ta / (factor * tb), ta / 1e3,
                tb / 1e3);
  }

 private:
  static std::string base_name(std::string name) {
    for (const char* part : {"/min_time:", "/process_time", "/real_time"}) {
      const auto at = name.find(part);
      if (at == std::string::npos) continue;
      const auto end = name.find('/', at + 1);
      name.erase(at, end == std::string::npos ? std::string::npos : end - at);
    }
    return name;
  }

  Clock clock_;
  std::map<std::string, double> ns_;
};

}  // namespace ovira::bench
