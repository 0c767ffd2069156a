// Microphone analysis cost as a ratio against the raw operation it wraps:
//   AudioMonitor::handle_block on one 0.1 s block (listening, quiet room)
//   vs a bare RMS over the same 1600 samples,
// plus the analysis' share of one core at live capture (10 blocks a second).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "app/audio/audio_level.h"
#include "app/audio/audio_monitor.h"
#include "bench_main.h"

namespace {

using namespace ovira;

std::vector<float> room_block() {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.001f);
  std::vector<float> block(1600);
  for (auto& s : block) s = noise(rng);
  return block;
}

void BM_handle_block(benchmark::State& state) {
  audio::AudioOptions options;
  options.save_clips = false;
  audio::AudioMonitor monitor(options);
  const auto block = room_block();
  double t = 0.0;
  for (int i = 0; i < 30; ++i, t += 0.1) monitor.handle_block(block, t);  // calibrated
  for (auto _ : state) {
    benchmark::DoNotOptimize(monitor.handle_block(block, t));
    t += 0.1;
  }
}
BENCHMARK(BM_handle_block);

void BM_bare_rms(benchmark::State& state) {
  const auto block = room_block();
  for (auto _ : state) {
    double sum = 0.0;
    for (const float s : block) sum += static_cast<double>(s) * s;
    benchmark::DoNotOptimize(std::sqrt(sum / 1600.0));
  }
}
BENCHMARK(BM_bare_rms);

}  // namespace

int main(int argc, char** argv) {
  return ovira::bench::run_benchmarks(argc, argv, [](const ovira::bench::RatioReporter& r) {
    r.print_ratio("AudioMonitor::handle_block / bare RMS (0.1 s block)", "BM_handle_block",
                  "BM_bare_rms");
    const double ns = r.nanoseconds("BM_handle_block");
    if (ns > 0) std::printf("audio analysis at 10 blocks/s: %.4f %% of one core\n", ns * 10 / 1e7);
  });
}
