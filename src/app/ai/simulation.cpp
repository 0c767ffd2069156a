/*
 * Turns a scenario name into a fixed set of observations and plays it back as a detector whose
 * result does not depend on the frame. Names are checked when they are set or queued, so analyze()
 * works with a name from SCENARIOS. The current name and the queue share one mutex, held just long
 * enough to read or change them.
 */
#include "app/ai/simulation.h"

#include <algorithm>

namespace ovira::ai {

// Each name needs a branch of the same spelling in scenario_observations(). A name added here
// alone would pass check_scenario() and then make analyze() throw; a branch added there alone
// could not be selected on the detector.
const std::vector<std::string> SCENARIOS = {"clear",
                                            "face_absent",
                                            "multiple_faces",
                                            "multiple_persons",
                                            "phone_detection",
                                            "phone_low_confidence",
                                            "looking_away",
                                            "headphones",
                                            "book_detected",
                                            "paper_detected",
                                            "camera_blocked",
                                            "camera_disconnect",
                                            "mobile_disconnect",
                                            "screen_focus_loss",
                                            "network_failure"};

Observations scenario_observations(const std::string& s) {
  const std::string P = SOURCE_PRIMARY_CAMERA;
  if (s == "clear") return {};
  if (s == "face_absent") return {make_observation(P, "FACE_ABSENT", 0.9)};
  if (s == "multiple_faces") return {make_observation(P, "MULTIPLE_FACES", 0.96, {{"faces", 2}})};
  if (s == "multiple_persons")
    return {make_observation(P, "MULTIPLE_PERSONS", 0.93, {{"persons", 2}})};
  // This and the next scenario report the same kind and label, and differ in confidence (0.91
  // against 0.42) and tier, so both strengths of a phone finding can be played.
  if (s == "phone_detection")
    return {make_observation(P, "PHONE_DETECTED", 0.91,
                             {{"label", "cell phone"}, {"tier", "phone_clear"}})};
  if (s == "phone_low_confidence")
    return {make_observation(P, "PHONE_DETECTED", 0.42,
                             {{"label", "cell phone"}, {"tier", "low_confidence_object"}})};
  if (s == "looking_away")
    return {make_observation(P, "LOOKING_AWAY", 0.72, {{"note", "probabilistic_head_pose"}})};
  if (s == "headphones") return {make_observation(P, "HEADPHONES_DETECTED", 0.88)};
  if (s == "book_detected") return {make_observation(P, "BOOK_DETECTED", 0.86)};
  if (s == "paper_detected")
    return {make_observation(P, "PAPER_DETECTED", 0.55, {{"note", "paper_like_object"}})};
  if (s == "camera_blocked") return {make_observation(P, "CAMERA_BLOCKED", 0.88)};
  if (s == "camera_disconnect") return {make_observation(P, "PRIMARY_CAMERA_DISCONNECTED", 1.0)};
  if (s == "mobile_disconnect")
    return {make_observation(SOURCE_SECONDARY_CAMERA, "SECONDARY_CAMERA_DISCONNECTED", 1.0)};
  if (s == "screen_focus_loss") return {make_observation("SCREEN", "SCREEN_FOCUS_LOST", 1.0)};
  if (s == "network_failure") return {make_observation(SOURCE_SYSTEM, "NETWORK_DISCONNECTED", 1.0)};
  throw std::invalid_argument("Unknown simulation scenario: " + s);
}

namespace {
// Runs before the lock is taken, so an unknown name throws in the caller and leaves the current
// scenario and the queue as they were.
void check_scenario(const std::string& s) {
  if (std::find(SCENARIOS.begin(), SCENARIOS.end(), s) == SCENARIOS.end()) {
    throw std::invalid_argument("Unknown simulation scenario: " + s);
  }
}
}  // namespace

void SimulationDetector::set_scenario(const std::string& scenario) {
  check_scenario(scenario);
  std::lock_guard lock(mutex_);
  current_ = scenario;
}

void SimulationDetector::queue_scenario(const std::string& scenario) {
  check_scenario(scenario);
  std::lock_guard lock(mutex_);
  queued_.push_back(scenario);
}

std::string SimulationDetector::scenario() const {
  std::lock_guard lock(mutex_);
  return current_;
}

// A queued scenario is used up by one call, oldest first, and the current one then resumes. With
// "clear" current and "headphones" then "book_detected" queued, three calls return headphones, a
// book and nothing.
Observations SimulationDetector::analyze(const cv::Mat& /*frame*/) {
  std::string s;
  {
    std::lock_guard lock(mutex_);
    if (!queued_.empty()) {
      s = queued_.front();
      queued_.pop_front();
    } else {
      s = current_;
    }
  }
  return scenario_observations(s);
}

}  // namespace ovira::ai
