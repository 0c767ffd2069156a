// The real monitor on recordings of a room and of voices. Room sounds (a fan,
// an air conditioner, typing, rain, a road, a television in another room)
// start after the calibration in a quiet room and must never read as speech;
// a person reading aloud (at an ordinary and a slow pace), two people taking
// turns and a whisper close to the microphone must be heard promptly. The recordings are made at test time by
// tests/audio/make_recordings.py (numpy, espeak-ng, sox).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/audio/audio_level.h"
#include "app/audio/audio_monitor.h"
#include "app/audio/wav_file.h"
#include "support/test_support.h"

namespace ovira::testing {
namespace {

using Json = nlohmann::json;

struct Result {
  std::map<std::string, int> by_kind;  // observations by kind
  std::optional<double> first;       // stamp of the first speech observation
  std::optional<double> last;
  double calibrated_baseline = 0.0;
  double baseline_at_last_speech = 0.0;
  double final_threshold = 0.0;
  bool clip_saved = false;

  int count(const std::string& kind) const {
    const auto it = by_kind.find(kind);
    return it == by_kind.end() ? 0 : it->second;
  }
};

class RoomAndVoice : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    const auto r = run_process("/usr/bin/python3", {std::string(OVIRA_TEST_SOURCE_DIR) +
                                                        "/tests/audio/make_recordings.py",
                                                    dir_->path().string()});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::ifstream in(*dir_ / "recordings.json");
    manifest_ = Json::parse(in);
  }
  static void TearDownTestSuite() {
    // One table for every recording, in the order the tests ran.
    std::printf("\n%-16s %-5s %7s %7s %9s %12s %15s\n", "recording", "kind", "speech", "voice",
                "sustained", "conversation", "first delay (s)");
    for (const auto& line : table_) std::printf("%s\n", line.c_str());
    dir_.reset();
  }

  // Replays one recording through the real monitor in 0.1 s blocks, each
  // stamped with the time its last sample arrived.
  static Result analyse(const std::string& name) {
    const auto samples = audio::read_wav_mono16k(*dir_ / (name + ".wav"));
    audio::AudioOptions o;
    o.evidence_dir = *dir_ / ("evidence-" + name);
    audio::AudioMonitor m(o);
    Result r;
    for (std::size_t at = 0; at + 1600 <= samples.size(); at += 1600) {
      const double t = static_cast<double>(at + 1600) / 16000.0;
      const bool was_calibrated = m.calibrated();
      const auto obs = m.handle_block(std::span(samples).subspan(at, 1600), t);
      if (!was_calibrated && m.calibrated()) r.calibrated_baseline = m.baseline_rms();
      for (const auto& o : obs) {
        ++r.by_kind[o.kind];
        r.clip_saved = r.clip_saved || o.metadata.contains("audio_path");
      }
      if (!obs.empty()) {
        if (!r.first) r.first = t;
        r.last = t;
        r.baseline_at_last_speech = m.baseline_rms();
      }
    }
    r.final_threshold = m.voice_threshold();
    const auto& entry = manifest_[name];
    char delay[32] = "-";
    if (r.first) std::snprintf(delay, sizeof delay, "%.2f", *r.first - entry["onset"].get<double>());
    char line[200];
    std::snprintf(line, sizeof line, "%-16s %-5s %7d %7d %9d %12d %15s", name.c_str(),
                  entry["kind"].get<std::string>().c_str(), r.count("SPEECH_ACTIVITY"),
                  r.count("VOICE_ACTIVITY"), r.count("SUSTAINED_SPEECH"),
                  r.count("POSSIBLE_CONVERSATION"), delay);
    table_.push_back(line);
    return r;
  }

  static std::unique_ptr<TempDir> dir_;
  static Json manifest_;
  static std::vector<std::string> table_;
};

std::unique_ptr<TempDir> RoomAndVoice::dir_;
Json RoomAndVoice::manifest_;
std::vector<std::string> RoomAndVoice::table_;

TEST_F(RoomAndVoice, RoomSoundsAfterCalibrationAreNeverSpeech) {
  struct Case {
    const char* name;
    // Loud and steady enough that the level gate alone would have fired
    // for as long as it lasted: the baseline must end up following it.
    bool above_the_quiet_threshold;
  };
  const Case cases[] = {
      {"fan", true},    {"air_conditioner", true}, {"typing", true},
      {"rain", true},   {"traffic", true},         {"television", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = analyse(c.name);
    const double level = manifest_[c.name]["rms"].get<double>();
    const double quiet_threshold = audio::threshold_from_baseline(r.calibrated_baseline);
    EXPECT_EQ(c.above_the_quiet_threshold, level > quiet_threshold) << level;
    EXPECT_EQ(r.count("SUSTAINED_SPEECH"), 0);
    EXPECT_EQ(r.count("POSSIBLE_CONVERSATION"), 0);
    EXPECT_EQ(r.count("SPEECH_ACTIVITY"), 0);
    EXPECT_FALSE(r.clip_saved);
    // The room got louder and the monitor's idea of the room went with it.
    if (c.above_the_quiet_threshold && std::string(c.name) != "typing") {
      EXPECT_GT(r.final_threshold, level);
    }
  }
}

TEST_F(RoomAndVoice, RealVoicesAreHeardWithinASecondAndAHalf) {
  struct Case {
    const char* name;
    bool sustained;  // must reach SUSTAINED_SPEECH
  };
  const Case cases[] = {
      {"reading", true}, {"slow_reading", true}, {"conversation", true}, {"whisper", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = analyse(c.name);
    const double onset = manifest_[c.name]["onset"].get<double>();
    const double end = manifest_[c.name]["end"].get<double>();
    ASSERT_TRUE(r.first) << "never heard";
    EXPECT_GT(r.count("SPEECH_ACTIVITY"), 0);
    EXPECT_EQ(r.count("VOICE_ACTIVITY"), r.count("SPEECH_ACTIVITY"));
    if (c.sustained) {
      EXPECT_GT(r.count("SUSTAINED_SPEECH"), 0);
    }
    // Not before the voice, promptly after it, and not long after it ends.
    EXPECT_GT(*r.first, onset);
    EXPECT_LE(*r.first - onset, 1.5);
    EXPECT_LE(*r.last, end + 0.3);
    EXPECT_TRUE(r.clip_saved);
    // A voice is never taken for the room: the baseline does not climb
    // toward it. (The soft ends of words, below the threshold, nudge it up
    // by a few decibels, as any quiet sound does; a voice mistaken for a
    // fan would lift it by tens.)
    EXPECT_LT(audio::db_from_rms(r.baseline_at_last_speech) -
                  audio::db_from_rms(r.calibrated_baseline),
              6.0);
  }
}

}  // namespace
}  // namespace ovira::testing
