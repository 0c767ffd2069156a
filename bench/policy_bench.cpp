// Draining the observation queue through the event engine and the policy
// engine, against the bare bookkeeping of the same observations.
//
// The GUI thread drains a queue of at most 64 batches every 400 ms; a full
// queue (64 batches of 8 observations) must be handled well inside one
// frame. Reported as a ratio against a trivial per-observation baseline
// (one hash-map update per observation) and as time per drain.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/events/event_engine.h"
#include "app/proctoring/policy_engine.h"
#include "app/risk/risk_engine.h"
#include "bench_main.h"

namespace {

using ovira::events::EventEngine;
using ovira::events::Json;
using ovira::events::Observation;
using ovira::proctoring::PolicyEngine;

constexpr int BATCHES = 64;
constexpr int PER_BATCH = 8;

// A realistic mix: camera, gaze, objects, audio and some samples below their
// thresholds.
std::vector<std::vector<Observation>> full_queue() {
  const std::vector<Observation> kinds = {
      {"PRIMARY_CAMERA", "FACE_PRESENT", 0.98, Json::object()},
      {"PRIMARY_CAMERA", "LOOKING_AWAY", 0.72, Json::object()},
      {"PRIMARY_CAMERA", "PHONE_DETECTED", 0.93, Json{{"label", "cell phone"}}},
      {"PRIMARY_CAMERA", "MULTIPLE_FACES", 0.81, Json::object()},
      {"MICROPHONE", "SPEECH_ACTIVITY", 0.9, Json{{"rms_db", -31.5}}},
      {"PRIMARY_CAMERA", "BOOK_DETECTED", 0.4, Json::object()},
      {"PRIMARY_CAMERA", "CAMERA_BLOCKED", 0.85, Json::object()},
      {"SECONDARY_CAMERA", "PERSON_DETECTED", 0.66, Json::object()},
  };
  std::vector<std::vector<Observation>> queue(BATCHES);
  for (auto& batch : queue) batch = kinds;
  return queue;
}

void BM_DrainBaseline(benchmark::State& state) {
  const auto queue = full_queue();
  std::unordered_map<std::string, long long> counts;
  for (auto _ : state) {
    for (const auto& batch : queue) {
      for (const auto& o : batch) ++counts[o.kind];
    }
    benchmark::DoNotOptimize(counts);
  }
  state.SetItemsProcessed(state.iterations() * BATCHES * PER_BATCH);
}
BENCHMARK(BM_DrainBaseline);

// ingest + evaluate (+ stamping and the risk engine, as the orchestrator
// does) for one full queue per 400 ms poll.
void BM_DrainIngestEvaluate(benchmark::State& state) {
  const auto queue = full_queue();
  auto policy = std::make_shared<PolicyEngine>(PolicyEngine::from_preset("HIGH_SECURITY"));
  EventEngine engine(1.5, 8.0, policy);
  ovira::risk::RiskEngine risk(policy->risk_weights(), 1.5, policy->max_contributions(), 0.0);
  double now = 0.0;
  long long events = 0;
  for (auto _ : state) {
    now += 0.4;
    for (const auto& batch : queue) {
      for (auto& event : engine.ingest(batch, "bench-session", now)) {
        const auto decision = policy->evaluate(event);
        if (decision.accepted) {
          ovira::proctoring::stamp_decision(event, decision, policy->preset);
          risk.ingest(event, now, decision.risk_contribution, decision.max_contribution);
        }
        ++events;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * BATCHES * PER_BATCH);
  state.counters["events_per_drain"] =
      benchmark::Counter(static_cast<double>(events) / state.iterations());
}
BENCHMARK(BM_DrainIngestEvaluate);

// Worst case: every one of the 512 observations opens its own incident with
// no wait, so every observation becomes an event that the policy judges.
void BM_DrainWorstCase(benchmark::State& state) {
  std::vector<std::vector<Observation>> queue(BATCHES);
  int n = 0;
  for (auto& batch : queue) {
    for (int i = 0; i < PER_BATCH; ++i) {
      batch.push_back(
          {"SOURCE_" + std::to_string(n++), "SECOND_COMPUTER_DETECTED", 0.9, Json::object()});
    }
  }
  auto policy = std::make_shared<PolicyEngine>(PolicyEngine::from_preset(
      "HIGH_SECURITY",
      Json::parse(R"({"SECOND_COMPUTER_DETECTED": {"duration_threshold_seconds": 0}})")));
  long long events = 0;
  for (auto _ : state) {
    EventEngine engine(1.5, 8.0, policy);
    for (const auto& batch : queue) {
      for (auto& event : engine.ingest(batch, "bench-session", 1.0)) {
        benchmark::DoNotOptimize(policy->evaluate(event));
        ++events;
      }
    }
  }
  state.counters["events_per_drain"] =
      benchmark::Counter(static_cast<double>(events) / state.iterations());
}
BENCHMARK(BM_DrainWorstCase);

void BM_EvaluateBaseline(benchmark::State& state) {
  std::map<std::string, std::string, std::less<>> actions;
  for (const auto& rule : PolicyEngine::from_preset("HIGH_SECURITY").rules)
    actions[rule.event_type] = rule.action;
  for (auto _ : state) benchmark::DoNotOptimize(actions.find("PHONE_DETECTED")->second.size());
}
BENCHMARK(BM_EvaluateBaseline);

void BM_Evaluate(benchmark::State& state) {
  auto policy = PolicyEngine::from_preset("HIGH_SECURITY");
  auto event = EventEngine::emit_immediate("PHONE_DETECTED", "PRIMARY_CAMERA", 0.9, "s");
  for (auto _ : state) benchmark::DoNotOptimize(policy.evaluate(event));
}
BENCHMARK(BM_Evaluate);

}  // namespace

int main(int argc, char** argv) {
  return ovira::bench::run_benchmarks(argc, argv, [](const ovira::bench::RatioReporter& reporter) {
    const double drain = reporter.nanoseconds("BM_DrainIngestEvaluate");
    const double drain_base = reporter.nanoseconds("BM_DrainBaseline");
    const double worst = reporter.nanoseconds("BM_DrainWorstCase");
    const double eval = reporter.nanoseconds("BM_Evaluate");
    const double eval_base = reporter.nanoseconds("BM_EvaluateBaseline");
    if (drain > 0 && drain_base > 0) {
      std::printf(
          "full queue (64 x 8 observations) through ingest+evaluate: %.1f us CPU per drain, %.1fx "
          "the baseline\n",
          drain / 1000.0, drain / drain_base);
    }
    if (worst > 0 && drain_base > 0) {
      std::printf(
          "worst case, every observation an event: %.1f us CPU per drain, %.1fx the baseline\n",
          worst / 1000.0, worst / drain_base);
    }
    if (eval > 0 && eval_base > 0) {
      std::printf("evaluate: %.0f ns CPU per event, %.1fx a bare rule lookup\n", eval,
                  eval / eval_base);
    }
  });
}
