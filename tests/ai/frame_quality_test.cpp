/*
 * Feeds synthetic grey pictures, hand-made face boxes and scripted scenario names to the camera
 * checks, so no photo, camera or model is needed. The picture helpers set brightness and contrast
 * separately, which lets a case sit on one side of a single threshold. The trackers and monitors
 * take their time as an argument, so seconds are plain numbers and nothing sleeps. Calls inside a
 * test build on each other: track ids, absence start and recent arrivals carry over from one call
 * to the next, so their order matters.
 */
#include "app/ai/frame_quality.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "app/ai/face_tracker.h"
#include "app/ai/simulation.h"

namespace ovira::ai {
namespace {

cv::Mat uniform(int level) {
  return cv::Mat(240, 320, CV_8UC1, cv::Scalar(level));
}

// A grey picture with the given mean and a checkerboard of +-amp, which
// gives a standard deviation of amp on every fourth-pixel sample.
cv::Mat textured(int mean, int amp) {
  cv::Mat m(240, 320, CV_8UC1);
  // The sum of the two block indices flips parity at each 4-pixel step in x or y, giving equal
  // shares of mean + amp and mean - amp. Keep mean - amp at 0 or more and mean + amp at 255 or
  // less, or the uchar wraps round.
  for (int y = 0; y < m.rows; ++y) {
    for (int x = 0; x < m.cols; ++x)
      m.at<uchar>(y, x) = ((x / 4 + y / 4) % 2) ? mean + amp : mean - amp;
  }
  return m;
}

TEST(LooksCovered, FlatPicturesAndRealRooms) {
  struct Case {
    const char* what;
    cv::Mat picture;
    bool covered;
  } cases[] = {
      {"black", uniform(0), true},
      {"dim grey shutter at 100", uniform(100), true},
      {"bright grey at 130 (not dark enough)", uniform(130), false},
  };
  // A checkerboard of 4-pixel squares blurs away after the 80x60 shrink, as
  // sensor noise does: featureless although its raw variance is large.
  auto noise = textured(90, 30);
  auto [noise_covered, noise_info] = looks_covered(noise);
  EXPECT_TRUE(noise_covered) << noise_info.dump();
  // Amplitude 30 gives a raw variance near 30 * 30 = 900, so this proves the picture counts as
  // covered despite high variance, not for lack of it.
  EXPECT_GT(noise_info["variance"].get<double>(), 800.0);

  // A real structure (two halves) keeps its deviation.
  cv::Mat halves = uniform(40);
  // The left half becomes 200 and the right stays 40: mean 120, deviation 80. Areas this wide
  // survive the shrink, unlike the 4-pixel squares.
  halves(cv::Rect(0, 0, 160, 240)).setTo(200);
  for (auto& c : cases) {
    auto [covered, info] = looks_covered(c.picture);
    EXPECT_EQ(covered, c.covered) << c.what << " " << info.dump();
    EXPECT_TRUE(info.contains("mean") && info.contains("blurred_std") && info.contains("variance"));
  }
  EXPECT_FALSE(looks_covered(halves).first);
  // Colour frames are accepted too.
  cv::Mat bgr(120, 160, CV_8UC3, cv::Scalar(0, 0, 0));
  EXPECT_TRUE(looks_covered(bgr).first);
}

// Either reason is enough alone: 70/40 is dark with good contrast, 120/20 is bright enough but
// flat, and 120/40 is neither.
TEST(NeedsEnhancement, DarkOrFlatPictures) {
  struct Case {
    int mean, amp;
    bool expected;
  } cases[] = {{70, 40, true}, {120, 20, true}, {120, 40, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(needs_enhancement(textured(c.mean, c.amp)), c.expected) << c.mean << "/" << c.amp;
  }
}

TEST(Enhance, BoostsContrastAndKeepsShape) {
  cv::Mat flat = textured(120, 8);
  cv::Mat boosted = enhance_gray(flat);
  cv::Scalar m0, s0, m1, s1;
  cv::meanStdDev(flat, m0, s0);
  cv::meanStdDev(boosted, m1, s1);
  EXPECT_GT(s1[0], s0[0]);
  cv::Mat colour;
  cv::cvtColor(flat, colour, cv::COLOR_GRAY2BGR);
  cv::Mat boosted_colour = enhance_bgr(colour);
  EXPECT_EQ(boosted_colour.size(), colour.size());
  EXPECT_EQ(boosted_colour.type(), CV_8UC3);
}

TEST(FrameQualityMonitor, ArrivalsAndStalls) {
  FrameQualityMonitor m;
  // Before the first arrival there is no age to report, so the result is empty rather than zero;
  // callers must check before dereferencing.
  EXPECT_FALSE(m.seconds_since_frame(100.0).has_value());
  m.note_arrival(100.0);
  m.note_arrival(102.0);
  EXPECT_DOUBLE_EQ(*m.seconds_since_frame(104.5), 2.5);
  m.note_arrival(106.5);  // 100.0 is now older than 5 s
  // At 106.5 the arrival at 102.0 is 4.5 s old and still counts, while 100.0 is 6.5 s old and has
  // dropped out.
  EXPECT_EQ(m.recent_arrivals(), 2u);
}

// Ids rise through this test and are not reused: 1 for the first face, 2 after the jump, 3 on the
// return, 4 for the extra box. Inserting an update in the middle shifts the later expectations.
TEST(FaceTracker, KeepsIdsForSmallMovesAndStartsNewOnJumps) {
  FaceTracker t;
  auto s1 = t.update({Box(0.1, 0.1, 0.2, 0.2)}, 1.0);
  ASSERT_EQ(s1.face_count, 1);
  EXPECT_EQ(s1.tracks[0].track_id, 1);
  EXPECT_DOUBLE_EQ(s1.tracks[0].movement, 0.0);
  // Moves by 10 % of its size: same track, movement measured.
  auto s2 = t.update({Box(0.12, 0.1, 0.2, 0.2)}, 1.4);
  EXPECT_EQ(s2.tracks[0].track_id, 1);
  // Movement is in frame fractions, not relative to the face: x goes from 0.10 to 0.12, hence
  // 0.02.
  EXPECT_NEAR(s2.tracks[0].movement, 0.02, 1e-9);
  // Jumps to the other side: a new track, the old one ends.
  auto s3 = t.update({Box(0.7, 0.1, 0.2, 0.2)}, 1.8);
  EXPECT_EQ(s3.tracks[0].track_id, 2);
  // Coming back does not revive track 1.
  auto s4 = t.update({Box(0.12, 0.1, 0.2, 0.2)}, 2.2);
  EXPECT_EQ(s4.tracks[0].track_id, 3);
  // Two boxes never share one track.
  auto s5 = t.update({Box(0.12, 0.1, 0.2, 0.2), Box(0.13, 0.1, 0.2, 0.2)}, 2.6);
  ASSERT_EQ(s5.face_count, 2);
  EXPECT_EQ(s5.tracks[0].track_id, 3);
  EXPECT_EQ(s5.tracks[1].track_id, 4);
  EXPECT_FALSE(s5.tracks[0].identity_recognition);
}

TEST(FaceTracker, AbsenceRunsFromTheFirstEmptyFrame) {
  FaceTracker t;
  EXPECT_DOUBLE_EQ(t.update({}, 10.0).duration_absent_s, 0.0);
  EXPECT_NEAR(t.update({}, 10.4).duration_absent_s, 0.4, 1e-9);
  EXPECT_NEAR(t.update({}, 10.8).duration_absent_s, 0.8, 1e-9);
  // A face at 11.2 clears the absence. The next empty frame at 12.0 starts again from zero, so
  // 13.0 reads 1.0 and not 3.0.
  EXPECT_DOUBLE_EQ(t.update({Box(0.4, 0.4, 0.2, 0.2)}, 11.2).duration_absent_s, 0.0);
  EXPECT_DOUBLE_EQ(t.update({}, 12.0).duration_absent_s, 0.0);
  EXPECT_NEAR(t.update({}, 13.0).duration_absent_s, 1.0, 1e-9);
}

TEST(FaceTracker, KeepsGivenVisibilityAndPose) {
  FaceTracker t;
  // Visibility and the yaw/pitch pair are passed as lists parallel to the boxes, one entry per
  // face.
  auto s = t.update({Box(0.1, 0.1, 0.2, 0.2)}, 0.0, {0.6}, {{0.2, -0.1}});
  EXPECT_DOUBLE_EQ(s.tracks[0].visibility, 0.6);
  EXPECT_DOUBLE_EQ(*s.tracks[0].yaw, 0.2);
  EXPECT_DOUBLE_EQ(*s.tracks[0].pitch, -0.1);
}

TEST(SimulationDetector, ScenariosAndOneOffQueue) {
  SimulationDetector sim;
  // The frame stays empty throughout, since the simulated result depends on the scenario and not
  // on the picture.
  cv::Mat frame;
  EXPECT_TRUE(sim.analyze(frame).empty());  // "clear"
  sim.set_scenario("phone_detection");
  for (int i = 0; i < 3; ++i) {
    auto obs = sim.analyze(frame);
    ASSERT_EQ(obs.size(), 1u);
    EXPECT_EQ(obs[0].kind, "PHONE_DETECTED");
    EXPECT_DOUBLE_EQ(obs[0].confidence, 0.91);
    EXPECT_EQ(obs[0].metadata["tier"], "phone_clear");
  }
  // A queued scenario replaces the standing one for a single analyze call; the next call returns
  // to the phone.
  sim.queue_scenario("face_absent");
  auto once = sim.analyze(frame);
  ASSERT_EQ(once.size(), 1u);
  EXPECT_EQ(once[0].kind, "FACE_ABSENT");
  EXPECT_DOUBLE_EQ(once[0].confidence, 0.9);
  EXPECT_EQ(sim.analyze(frame)[0].kind, "PHONE_DETECTED");
  EXPECT_THROW(sim.set_scenario("nonsense"), std::invalid_argument);
  EXPECT_THROW(sim.queue_scenario(""), std::invalid_argument);
  // The rejected names above must leave the standing scenario untouched.
  EXPECT_EQ(sim.scenario(), "phone_detection");
}

TEST(SimulationDetector, EveryScenarioHasItsSourceAndKind) {
  struct Row {
    const char* scenario;
    const char* source;
    const char* kind;
    double confidence;
  } rows[] = {
      {"face_absent", "PRIMARY_CAMERA", "FACE_ABSENT", 0.9},
      {"multiple_faces", "PRIMARY_CAMERA", "MULTIPLE_FACES", 0.96},
      {"multiple_persons", "PRIMARY_CAMERA", "MULTIPLE_PERSONS", 0.93},
      {"phone_low_confidence", "PRIMARY_CAMERA", "PHONE_DETECTED", 0.42},
      {"looking_away", "PRIMARY_CAMERA", "LOOKING_AWAY", 0.72},
      {"headphones", "PRIMARY_CAMERA", "HEADPHONES_DETECTED", 0.88},
      {"book_detected", "PRIMARY_CAMERA", "BOOK_DETECTED", 0.86},
      {"paper_detected", "PRIMARY_CAMERA", "PAPER_DETECTED", 0.55},
      {"camera_blocked", "PRIMARY_CAMERA", "CAMERA_BLOCKED", 0.88},
      {"camera_disconnect", "PRIMARY_CAMERA", "PRIMARY_CAMERA_DISCONNECTED", 1.0},
      {"mobile_disconnect", "SECONDARY_CAMERA", "SECONDARY_CAMERA_DISCONNECTED", 1.0},
      {"screen_focus_loss", "SCREEN", "SCREEN_FOCUS_LOST", 1.0},
      {"network_failure", "SYSTEM", "NETWORK_DISCONNECTED", 1.0},
  };
  // The size check makes a newly added scenario fail here until it gets a row or the 2 is raised.
  EXPECT_EQ(SCENARIOS.size(), std::size(rows) + 2);  // plus "clear" and "phone_detection"
  for (const auto& r : rows) {
    auto obs = scenario_observations(r.scenario);
    ASSERT_EQ(obs.size(), 1u) << r.scenario;
    EXPECT_EQ(obs[0].source, r.source) << r.scenario;
    EXPECT_EQ(obs[0].kind, r.kind) << r.scenario;
    EXPECT_DOUBLE_EQ(obs[0].confidence, r.confidence) << r.scenario;
  }
}

}  // namespace
}  // namespace ovira::ai
