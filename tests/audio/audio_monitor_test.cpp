// The microphone analysis: level arithmetic, the timeline of a voice stretch
// on blocks of known level, voice clips, and real speech from espeak-ng
// mixed with sox noise.
#include "app/audio/audio_monitor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/audio/audio_level.h"
#include "app/audio/wav_file.h"
#include "support/test_support.h"

namespace ovira::testing {
namespace {

using audio::AudioMonitor;
using audio::AudioOptions;
using audio::Observations;

constexpr double BLOCK_S = 0.1;

std::vector<float> level_block(double rms) {
  // A constant block has exactly the wanted RMS.
  return std::vector<float>(1600, static_cast<float>(rms));
}

std::vector<std::string> kinds(const Observations& obs) {
  std::vector<std::string> out;
  for (const auto& o : obs) out.push_back(o.kind);
  return out;
}

// Stands in for the voice judgement where a test is about the level and
// timing rules: a constant block is no voice to the real judge, so here the
// test says whether the sound is one.
class ScriptedJudge : public audio::VoiceJudge {
 public:
  explicit ScriptedJudge(std::shared_ptr<bool> voice) : voice_(std::move(voice)) {}
  audio::SpeechEvidenceFigures judge(std::span<const float>) override {
    audio::SpeechEvidenceFigures f;
    f.voice = *voice_;
    f.voice_share = *voice_ ? 1.0 : 0.0;
    return f;
  }

 private:
  std::shared_ptr<bool> voice_;
};

AudioOptions options_in(const fs::path& dir,
                        std::shared_ptr<bool> voice = std::make_shared<bool>(true)) {
  AudioOptions o;
  o.evidence_dir = dir / "evidence";
  o.voice_judge = [voice] { return std::make_unique<ScriptedJudge>(voice); };
  return o;
}

// Feeds 2.5 s of calibration at `level` starting at `t`; returns the next time.
double calibrate(AudioMonitor& m, double level, double t = 0.0) {
  for (int i = 0; i < 40 && !m.calibrated(); ++i, t += BLOCK_S)
    m.handle_block(level_block(level), t);
  EXPECT_TRUE(m.calibrated());
  return t;
}

int mode_of(const fs::path& p) {
  return static_cast<int>(fs::status(p).permissions() & fs::perms::all);
}

TEST(AudioLevel, ThresholdAndConfidenceAtTheEdges) {
  const double t = audio::threshold_from_baseline(0.001);
  EXPECT_NEAR(t, 0.00794, 0.00001);
  EXPECT_NEAR(audio::threshold_from_baseline(0.0), 0.000794, 0.000001);  // floor 0.0001
  struct Case {
    double rms;
    bool observed;
    double confidence;
  };
  const std::vector<Case> cases = {
      {0.0079, false, 0.0},   // below the threshold
      {0.009, false, 0.0},    // above it by 1.1 dB: confidence under 0.6
      {0.0095, true, 0.601},  // 1.55 dB above
      {1.0, true, 0.85},      // capped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rms);
    const auto obs = audio::speech_activity(level_block(c.rms), t);
    ASSERT_EQ(obs.has_value(), c.observed);
    if (!obs) continue;
    EXPECT_NEAR(obs->confidence, c.confidence, 0.001);
    EXPECT_EQ(obs->kind, "SPEECH_ACTIVITY");
    EXPECT_EQ(obs->source, "MICROPHONE");
    EXPECT_EQ(obs->metadata["source"], "microphone");
    EXPECT_NEAR(obs->metadata["rms"].get<double>(), c.rms, 1e-6);
  }
  // Without a threshold the static voice level applies.
  EXPECT_FALSE(audio::speech_activity(level_block(0.05)));
  EXPECT_TRUE(audio::speech_activity(level_block(0.1)));
  EXPECT_EQ(audio::rms_of({}), 0.0);
  EXPECT_NEAR(audio::db_from_rms(0.0), -160.0, 1e-9);
}

TEST(AudioMonitorTimeline, VoiceStretchGrowsFromSpeechToConversation) {
  TempDir dir;
  AudioMonitor m(options_in(dir.path()));
  Observations seen;
  m.set_callback([&](const Observations& obs) { seen.insert(seen.end(), obs.begin(), obs.end()); });
  double t = calibrate(m, 0.001);
  EXPECT_NEAR(m.baseline_rms(), 0.001, 1e-9);

  // 0.5 s above the threshold, then quiet: nothing.
  for (int i = 0; i < 5; ++i, t += BLOCK_S)
    EXPECT_TRUE(m.handle_block(level_block(0.05), t).empty());
  EXPECT_TRUE(m.handle_block(level_block(0.001), t).empty());
  t += BLOCK_S;
  EXPECT_TRUE(seen.empty());

  // A rise at t0: the block 0.6 s after it is the first voice.
  const double t0 = t;
  std::map<int, std::vector<std::string>> by_step;
  std::map<int, double> duration;
  for (int step = 0; step <= 25; ++step) {
    const auto obs = m.handle_block(level_block(0.05), t0 + step * BLOCK_S);
    by_step[step] = kinds(obs);
    if (!obs.empty()) duration[step] = obs[0].metadata["duration_s"].get<double>();
  }
  for (int step = 0; step < 6; ++step) EXPECT_TRUE(by_step[step].empty()) << step;
  const std::vector<std::string> voice = {"SPEECH_ACTIVITY", "VOICE_ACTIVITY"};
  EXPECT_EQ(by_step[6], voice);
  EXPECT_NEAR(duration[6], 0.55, 1e-9);
  EXPECT_EQ(by_step[10], voice);
  EXPECT_EQ(by_step[11],
            (std::vector<std::string>{"SPEECH_ACTIVITY", "VOICE_ACTIVITY", "SUSTAINED_SPEECH"}));
  EXPECT_NEAR(duration[11], 1.05, 1e-9);
  EXPECT_EQ(by_step[20].size(), 3u);
  EXPECT_EQ(by_step[21], (std::vector<std::string>{"SPEECH_ACTIVITY", "VOICE_ACTIVITY",
                                                   "SUSTAINED_SPEECH", "POSSIBLE_CONVERSATION"}));
  // Everything returned also went to the callback, each with its own metadata.
  std::size_t returned = 0;
  for (const auto& [step, k] : by_step) returned += k.size();
  EXPECT_EQ(seen.size(), returned);
  seen[0].metadata["rms"] = -1;
  EXPECT_NE(seen[1].metadata["rms"], -1);
  for (const char* key : {"rms", "rms_db", "baseline_rms", "baseline_db", "margin_db", "threshold",
                          "duration_s", "source", "audio_path"})
    EXPECT_TRUE(seen[1].metadata.contains(key)) << key;
  // Steady speech never moves the baseline.
  EXPECT_NEAR(m.baseline_rms(), 0.001, 1e-9);
}

TEST(AudioMonitorTimeline, BaselineCreepsOnlyInQuietAndSurvivesASilentCalibration) {
  TempDir dir;
  AudioMonitor m(options_in(dir.path()));
  double t = calibrate(m, 0.001);
  m.handle_block(level_block(0.002), t);
  EXPECT_NEAR(m.baseline_rms(), 0.97 * 0.001 + 0.03 * 0.002, 1e-9);
  m.handle_block(level_block(0.5), t + BLOCK_S);  // loud: no change
  EXPECT_NEAR(m.baseline_rms(), 0.97 * 0.001 + 0.03 * 0.002, 1e-9);
  const double before = m.baseline_rms();

  // A recalibration in a room giving only zeros keeps the baseline.
  m.restart_calibration();
  EXPECT_FALSE(m.calibrated());
  calibrate(m, 0.0, 100.0);
  EXPECT_NEAR(m.baseline_rms(), before, 1e-12);

  // The 20th percentile of the calibration, not its loud moments.
  AudioMonitor fresh(options_in(dir.path()));
  std::vector<double> levels = {0.001, 0.002, 0.003, 0.004, 0.005, 0.2, 0.3, 0.4, 0.5, 0.6};
  double u = 0.0;
  for (int i = 0; i < 40 && !fresh.calibrated(); ++i, u += BLOCK_S)
    fresh.handle_block(level_block(levels[i % 10]), u);
  ASSERT_TRUE(fresh.calibrated());
  EXPECT_LT(fresh.baseline_rms(), 0.004);
  EXPECT_GT(fresh.baseline_rms(), 0.001);
}

TEST(AudioMonitorTimeline, LoudSoundThatIsNoVoiceRaisesTheBaselineAndNeverSpeaks) {
  TempDir dir;
  auto voice = std::make_shared<bool>(false);
  AudioMonitor m(options_in(dir.path(), voice));
  Observations seen;
  m.set_callback([&](const Observations& obs) { seen.insert(seen.end(), obs.begin(), obs.end()); });
  double t = calibrate(m, 0.001);
  const double calibrated = m.baseline_rms();
  // A fan switched on after calibration, 30 dB above the room.
  const double fan = 0.03;
  ASSERT_GT(fan, m.voice_threshold());
  // For the first second it might still become a voice: nothing moves.
  for (int i = 0; i < 10; ++i, t += BLOCK_S) m.handle_block(level_block(fan), t);
  EXPECT_DOUBLE_EQ(m.baseline_rms(), calibrated);
  // Then the baseline follows it, a little each block (slower than quiet).
  m.handle_block(level_block(fan), t);
  t += BLOCK_S;
  EXPECT_NEAR(m.baseline_rms(), 0.99 * calibrated + 0.01 * fan, 1e-9);
  // Within a few seconds the threshold is above the fan, and the room's
  // baseline settles on it as if the fan had been on at calibration.
  for (int i = 0; i < 200; ++i, t += BLOCK_S) m.handle_block(level_block(fan), t);
  EXPECT_GT(m.voice_threshold(), fan);
  EXPECT_NEAR(m.baseline_rms(), fan, 0.001);
  EXPECT_TRUE(seen.empty());

  // A voice over it, loud enough to clear the new threshold: heard, and the
  // baseline stays where the fan put it.
  *voice = true;
  const double before = m.baseline_rms();
  for (int i = 0; i < 12; ++i, t += BLOCK_S) m.handle_block(level_block(0.9), t);
  EXPECT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].kind, "SPEECH_ACTIVITY");
  EXPECT_NEAR(m.baseline_rms(), before, 1e-12);
}

TEST(AudioMonitorTimeline, AVoiceSurvivesAShortLapseButNotALongOne) {
  struct Case {
    const char* name;
    int lapse_blocks;  // loud blocks the judge does not call a voice
    bool continues;    // the stretch goes on (duration keeps counting)
  };
  const Case cases[] = {
      {"0.2 s lapse", 2, true},
      {"0.3 s lapse", 3, false},
      {"1 s lapse", 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto voice = std::make_shared<bool>(true);
    AudioMonitor m(options_in(dir.path(), voice));
    double t = calibrate(m, 0.001);
    const double calibrated = m.baseline_rms();
    for (int i = 0; i < 8; ++i, t += BLOCK_S) m.handle_block(level_block(0.05), t);
    *voice = false;
    for (int i = 0; i < c.lapse_blocks; ++i, t += BLOCK_S)
      EXPECT_TRUE(m.handle_block(level_block(0.05), t).empty());
    *voice = true;
    const auto obs = m.handle_block(level_block(0.05), t);
    if (c.continues) {
      // Rose at the first loud block, confirmed 0.55 s later: the stretch
      // began 0.05 s after the rise and has run through the lapse.
      ASSERT_FALSE(obs.empty());
      EXPECT_NEAR(obs[0].metadata["duration_s"].get<double>(),
                  (8 + c.lapse_blocks) * BLOCK_S - 0.05, 1e-9);
    } else {
      // A new stretch: the minimum voice time starts again.
      EXPECT_TRUE(obs.empty());
    }
    // A lapse never moves the baseline: it is too short to be the room.
    EXPECT_DOUBLE_EQ(m.baseline_rms(), calibrated);
  }
}

TEST(AudioMonitorTimeline, WithoutAJudgeEveryLoudBlockCounts) {
  TempDir dir;
  AudioOptions o = options_in(dir.path());
  o.voice_judge = nullptr;
  AudioMonitor m(o);
  double t = calibrate(m, 0.001);
  Observations obs;
  for (int i = 0; i < 7 && obs.empty(); ++i, t += BLOCK_S)
    obs = m.handle_block(level_block(0.05), t);
  EXPECT_EQ(kinds(obs), (std::vector<std::string>{"SPEECH_ACTIVITY", "VOICE_ACTIVITY"}));
}

TEST(AudioMonitorClips, OneOwnerOnlyClipPerCooldownNamedByLaterSpeech) {
  TempDir dir;
  AudioMonitor m(options_in(dir.path()));
  double t = calibrate(m, 0.001);
  auto speak = [&](double seconds) {
    Observations first;
    for (double end = t + seconds; t < end - 1e-9; t += BLOCK_S) {
      auto obs = m.handle_block(level_block(0.05), t);
      if (first.empty()) first = obs;
    }
    m.handle_block(level_block(0.001), t);
    t += BLOCK_S;
    return first;
  };
  const auto first = speak(1.0);
  ASSERT_FALSE(first.empty());
  const fs::path clip = first[0].metadata["audio_path"].get<std::string>();
  EXPECT_EQ(clip.parent_path(), dir / "evidence");
  EXPECT_EQ(clip.filename().string().rfind("voice_", 0), 0u);
  EXPECT_EQ(clip.filename().string().size(), std::string("voice_").size() + 12 + 4);
  EXPECT_EQ(mode_of(dir / "evidence"), 0700);
  EXPECT_EQ(mode_of(clip), 0600);
  // The clip is the last 2.5 s of sound, readable as a WAV again.
  const auto samples = audio::read_wav_mono16k(clip);
  EXPECT_EQ(samples.size(), 40000u);
  EXPECT_NEAR(samples.back(), 0.05f, 0.001f);

  for (int i = 0; i < 90; ++i, t += BLOCK_S) m.handle_block(level_block(0.001), t);  // 9 s quiet
  const auto second = speak(1.0);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second[0].metadata["audio_path"], clip.string());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "evidence"), fs::directory_iterator()), 1);

  for (int i = 0; i < 150; ++i, t += BLOCK_S)
    m.handle_block(level_block(0.001), t);  // past cooldown
  const auto third = speak(1.0);
  ASSERT_FALSE(third.empty());
  EXPECT_NE(third[0].metadata["audio_path"], clip.string());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "evidence"), fs::directory_iterator()), 2);
}

TEST(AudioMonitorClips, AClipThatCannotBeWrittenStillReportsTheSpeech) {
  TempDir dir;
  write_text(dir / "evidence", "a file where the folder should be");
  AudioMonitor m(options_in(dir.path()));
  double t = calibrate(m, 0.001);
  Observations obs;
  for (int i = 0; i < 8 && obs.empty(); ++i, t += BLOCK_S)
    obs = m.handle_block(level_block(0.05), t);
  ASSERT_EQ(kinds(obs), (std::vector<std::string>{"SPEECH_ACTIVITY", "VOICE_ACTIVITY"}));
  EXPECT_FALSE(obs[0].metadata.contains("audio_path"));
  EXPECT_FALSE(m.last_audio_path());
}

TEST(AudioMonitorCapture, NoSoundDeviceReportsNoBackendOnce) {
  // This machine has no sound card: the real PortAudio path finds no input.
  TempDir dir;
  AudioMonitor m(options_in(dir.path()));
  std::mutex mu;
  std::condition_variable cv;
  Observations seen;
  m.set_callback([&](const Observations& obs) {
    std::lock_guard lock(mu);
    seen.insert(seen.end(), obs.begin(), obs.end());
    cv.notify_all();
  });
  m.start();
  m.start();  // a second start while running does nothing
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return !seen.empty(); }));
  }
  m.stop();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, "MICROPHONE_DISCONNECTED");
  EXPECT_EQ(seen[0].metadata["reason"], "no_backend");
  EXPECT_DOUBLE_EQ(seen[0].confidence, 0.9);
  EXPECT_FALSE(m.connected());
}

TEST(WavFile, RejectsOtherShapesAndDamage) {
  TempDir dir;
  write_text(dir / "text.wav", "not a wav at all");
  EXPECT_THROW(audio::read_wav_mono16k(dir / "text.wav"), std::runtime_error);
  EXPECT_THROW(audio::read_wav_mono16k(dir / "missing.wav"), std::runtime_error);
  const auto r =
      run_process("/usr/bin/sox", {"-n", "-r", "44100", "-c", "2", (dir / "stereo.wav").string(),
                                   "synth", "0.1", "sine", "440"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_THROW(audio::read_wav_mono16k(dir / "stereo.wav"), std::runtime_error);
}

}  // namespace
}  // namespace ovira::testing
