#pragma once

#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/ai/detector.h"

namespace ovira::ai {

// Names of the scripted scenarios, in table order.
extern const std::vector<std::string> SCENARIOS;

// The observations a scenario reports on every analysed frame. Throws
// std::invalid_argument for an unknown name.
Observations scenario_observations(const std::string& scenario);

// A scripted detector for simulation mode: every frame yields the current
// scenario's observations, or those of the oldest queued one-off scenario.
// The orchestrator sets scenarios from its own thread while the pipeline's
// worker analyses, so the scenario state is guarded.
class SimulationDetector : public Detector {
 public:
  static constexpr const char* NAME = "simulation";
  std::string name() const override { return NAME; }

  void set_scenario(const std::string& scenario);
  void queue_scenario(const std::string& scenario);
  std::string scenario() const;

  Observations analyze(const cv::Mat& frame) override;

 private:
  mutable std::mutex mutex_;
  std::string current_ = "clear";
  std::deque<std::string> queued_;
};

}  // namespace ovira::ai
