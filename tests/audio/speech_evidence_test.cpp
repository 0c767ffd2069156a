// The voice evidence on synthetic sound with known marks: steady noise, key
// clicks, a sudden step in loudness and a syllable-like rise and fall, each
// with the detector's verdicts given; and WebRTC's detector framing blocks of
// any length.
#include "app/audio/speech_evidence.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/audio/voice_detector.h"

namespace ovira::testing {
namespace {

constexpr int RATE = 16000;
constexpr std::size_t BLOCK = 1600;

// `seconds` of Gaussian noise shaped by `gain(t)` (a linear amplitude).
std::vector<float> shaped_noise(double seconds, const std::function<double(double)>& gain,
                                unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> n(0.0, 1.0);
  std::vector<float> out(static_cast<std::size_t>(seconds * RATE));
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<float>(gain(static_cast<double>(i) / RATE) * n(rng));
  return out;
}

double from_db(double db) {
  return std::pow(10.0, db / 20.0);
}

struct Sound {
  const char* name;
  std::function<std::vector<float>()> make;
  double voiced_share;  // the detector's verdicts, as a share of frames
  bool voice;           // expected once the window is full
};

// Feeds the sound block by block; returns the verdict of every block from
// the first whole window on.
std::vector<bool> verdicts_of(const Sound& s) {
  audio::SpeechEvidence evidence;
  const auto samples = s.make();
  std::vector<bool> out;
  for (std::size_t at = 0; at + BLOCK <= samples.size(); at += BLOCK) {
    const int voiced = static_cast<int>(std::lround(10 * s.voiced_share));
    evidence.add(std::span(samples).subspan(at, BLOCK), audio::VoiceFrames{10, voiced});
    if ((at + BLOCK) / static_cast<double>(RATE) >= audio::VOICE_WINDOW_SECONDS)
      out.push_back(evidence.voice());
  }
  return out;
}

TEST(SpeechEvidence, OnlyASyllableRhythmTheDetectorHearsIsAVoice) {
  // Loudness rising and falling by 30 dB four times a second, as syllables do.
  const auto syllables = [] {
    return shaped_noise(3.0, [](double t) {
      return from_db(-25.0 + 15.0 * std::sin(2 * std::numbers::pi * 4.0 * t));
    });
  };
  // Five key clicks a second: 8 ms bursts over a quiet room.
  const auto clicks = [] {
    return shaped_noise(3.0, [](double t) {
      const double since = std::fmod(t, 0.2);
      return since < 0.008 ? 0.3 * std::exp(-since / 0.003) : 0.001;
    });
  };
  const auto steady = [] { return shaped_noise(3.0, [](double) { return 0.03; }); };
  // A quiet room, then a fan switched on at 1.5 s.
  const auto step = [] {
    return shaped_noise(3.0, [](double t) { return t < 1.5 ? 0.001 : 0.03; });
  };
  const Sound sounds[] = {
      {"syllables the detector calls voice", syllables, 1.0, true},
      {"syllables, detector unsure (60 %)", syllables, 0.6, true},
      {"syllables the detector calls no voice", syllables, 0.3, false},
      {"steady noise the detector calls voice", steady, 1.0, false},
      {"key clicks the detector calls voice", clicks, 1.0, false},
      {"a fan switched on, detector calls voice", step, 1.0, false},
  };
  for (const auto& s : sounds) {
    SCOPED_TRACE(s.name);
    const auto verdicts = verdicts_of(s);
    ASSERT_FALSE(verdicts.empty());
    for (std::size_t i = 0; i < verdicts.size(); ++i)
      EXPECT_EQ(verdicts[i], s.voice) << "block " << i << " after the first window";
  }
}

TEST(SpeechEvidence, NoVerdictBeforeHalfAWindowOfSound) {
  audio::SpeechEvidence evidence;
  const auto samples = shaped_noise(1.0, [](double t) {
    return from_db(-25.0 + 15.0 * std::sin(2 * std::numbers::pi * 4.0 * t));
  });
  evidence.add(std::span(samples).first(2 * BLOCK), audio::VoiceFrames{20, 20});
  EXPECT_FALSE(evidence.voice());
  evidence.add(std::span(samples).subspan(2 * BLOCK, 2 * BLOCK), audio::VoiceFrames{20, 20});
  EXPECT_TRUE(evidence.voice());
  const auto f = evidence.figures();
  EXPECT_DOUBLE_EQ(f.voice_share, 1.0);
  EXPECT_GT(f.modulation_db, audio::MIN_SYLLABLE_MODULATION_DB);
  EXPECT_GT(f.active_share, audio::MIN_ACTIVE_SHARE);
}

TEST(WebRtcVoiceDetector, JudgesEveryWholeFrameWhateverTheBlockLength) {
  const auto samples = shaped_noise(1.0, [](double) { return 0.02; });
  // 0.1 s blocks (PortAudio), 80 ms (a Qt poll), odd pieces and single samples.
  std::optional<int> first_voiced;
  for (const std::size_t piece : {std::size_t{1600}, std::size_t{1280}, std::size_t{97},
                                  std::size_t{1}}) {
    SCOPED_TRACE(piece);
    auto detector = audio::make_voice_detector();
    int frames = 0;
    int voiced = 0;
    for (std::size_t at = 0; at < samples.size(); at += piece) {
      const auto r = detector->analyse(
          std::span(samples).subspan(at, std::min(piece, samples.size() - at)));
      EXPECT_LE(r.voiced, r.frames);
      frames += r.frames;
      voiced += r.voiced;
    }
    EXPECT_EQ(frames, 100);
    // The same stream gives the same verdicts however it is cut.
    if (!first_voiced) first_voiced = voiced;
    EXPECT_EQ(voiced, *first_voiced);
  }
}

}  // namespace
}  // namespace ovira::testing
