// Real speech from espeak-ng mixed with sox noise, analysed by the monitor
// and by ovira-devices audio as a process.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/audio/audio_level.h"
#include "app/audio/audio_monitor.h"
#include "app/audio/wav_file.h"
#include "support/test_support.h"

namespace ovira::testing {
namespace {

using Json = nlohmann::ordered_json;

void run_ok(const std::string& program, const std::vector<std::string>& args) {
  const auto r = run_process(program, args);
  ASSERT_EQ(r.exit_status, 0) << program << ": " << r.err;
}

// Recordings made once for all tests of this file.
class RealSpeech : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    const auto p = [](const char* name) { return (*dir_ / name).string(); };
    const auto speech = [&](const char* voice, const char* text, const char* out) {
      run_ok("/usr/bin/espeak-ng", {"-v", voice, "-w", p("raw.wav"), text});
      run_ok("/usr/bin/sox", {p("raw.wav"), "-r", "16000", "-c", "1", "-b", "16", p(out)});
    };
    const auto noise = [&](const char* kind, const char* seconds, const char* vol,
                           const char* out) {
      run_ok("/usr/bin/sox", {"-n", "-r", "16000", "-c", "1", "-b", "16", p(out), "synth", seconds,
                              kind, "vol", vol});
    };
    speech("en", "The examination begins at nine. Please keep your notes closed until then.",
           "sentence.wav");
    speech("en+m3", "Did you get the answer to question four yet", "voice_a.wav");
    speech("en+f3", "I think it is the second option about the rivers of Europe", "voice_b.wav");
    noise("whitenoise", "4", "0.003", "quiet4.wav");
    // Turns follow each other closely, as in a quick exchange.
    noise("whitenoise", "0.1", "0.003", "gap.wav");
    // Quiet room, a sentence, quiet room; room noise underneath throughout.
    run_ok("/usr/bin/sox",
           {p("quiet4.wav"), p("sentence.wav"), p("quiet4.wav"), p("sentence_seq.wav")});
    run_ok("/usr/bin/sox", {p("voice_a.wav"), p("gap.wav"), p("voice_b.wav"), p("gap.wav"),
                            p("voice_a.wav"), p("gap.wav"), p("voice_b.wav"), p("talk.wav")});
    run_ok("/usr/bin/sox", {p("quiet4.wav"), p("talk.wav"), p("quiet4.wav"), p("talk_seq.wav")});
    noise("pinknoise", "60", "0.002", "floor.wav");
    for (const char* name : {"sentence", "talk"}) {
      const std::string seq = p(name) + std::string("_seq.wav");
      run_ok("/usr/bin/sox",
             {"-m", "-v", "1", seq, "-v", "1", p("floor.wav"), p(name) + std::string(".wav"),
              "trim", "0", std::to_string(audio::read_wav_mono16k(seq).size() / 16000.0)});
    }
    sentence_seconds_ = audio::read_wav_mono16k(p("sentence_seq.wav")).size() / 16000.0 - 8.0;
  }
  static void TearDownTestSuite() { dir_.reset(); }

  // Replay lines of one file, blocks stamped by their last sample.
  static std::vector<std::pair<double, audio::Observations>> analyse(const std::string& name) {
    const auto samples = audio::read_wav_mono16k(*dir_ / name);
    audio::AudioOptions o;
    o.evidence_dir = *dir_ / "evidence";
    audio::AudioMonitor m(o);
    std::vector<std::pair<double, audio::Observations>> out;
    for (std::size_t at = 0; at + 1600 <= samples.size(); at += 1600) {
      const double t = (at + 1600) / 16000.0;
      auto obs = m.handle_block(std::span(samples).subspan(at, 1600), t);
      if (!obs.empty()) out.emplace_back(t, std::move(obs));
    }
    return out;
  }

  static std::unique_ptr<TempDir> dir_;
  static double sentence_seconds_;
};

std::unique_ptr<TempDir> RealSpeech::dir_;
double RealSpeech::sentence_seconds_ = 0.0;

bool has_kind(const audio::Observations& obs, const std::string& kind) {
  for (const auto& o : obs)
    if (o.kind == kind) return true;
  return false;
}

TEST_F(RealSpeech, ASentenceBetweenQuietStretchesIsSpeechOnlyWhileItLasts) {
  const auto lines = analyse("sentence.wav");
  ASSERT_FALSE(lines.empty());
  const double speech_end = 4.0 + sentence_seconds_;
  for (const auto& [t, obs] : lines) {
    // Nothing in the quiet room before, at most a block of tail after.
    EXPECT_GT(t, 4.55) << t;
    EXPECT_LT(t, speech_end + 0.2) << t;
  }
  bool sustained = false;
  for (const auto& [t, obs] : lines) sustained = sustained || has_kind(obs, "SUSTAINED_SPEECH");
  EXPECT_TRUE(sustained);
  // The first report carries a clip of the sound just before it.
  ASSERT_TRUE(lines[0].second[0].metadata.contains("audio_path"));
  const auto clip =
      audio::read_wav_mono16k(lines[0].second[0].metadata["audio_path"].get<std::string>());
  EXPECT_EQ(clip.size(), 40000u);
  EXPECT_GT(audio::rms_of(std::span(clip).last(8000)), 0.02);
}

TEST_F(RealSpeech, TwoVoicesAlternatingReadAsAPossibleConversation) {
  const auto lines = analyse("talk.wav");
  bool conversation = false;
  for (const auto& [t, obs] : lines) {
    EXPECT_GT(t, 4.55);
    conversation = conversation || has_kind(obs, "POSSIBLE_CONVERSATION");
  }
  EXPECT_TRUE(conversation);
}

std::vector<Json> json_lines(const std::string& text) {
  std::vector<Json> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(Json::parse(line));
  return out;
}

// Live capture through the real PortAudio and ALSA path: ALSA's default
// device is pointed at a `file` PCM that reads the recording (raw float32,
// 16 kHz mono) over a `null` slave. That source is untimed, so the monitor's
// block stamps (stream start + samples read / 16000) are the only clock.
TEST_F(RealSpeech, LiveCaptureFromAlsaFilePcmReportsTheSentence) {
  const fs::path raw = *dir_ / "sentence_seq.f32";
  run_ok("/usr/bin/sox", {(*dir_ / "sentence_seq.wav").string(), "-r", "16000", "-c", "1", "-e",
                          "floating-point", "-b", "32", "-t", "raw", raw.string()});
  const fs::path conf = *dir_ / "asound.conf";
  write_text(conf,
             "pcm.!default {\n  type file\n  slave.pcm \"quiet\"\n  file \"/dev/null\"\n"
             "  infile \"" +
                 raw.string() +
                 "\"\n  format \"raw\"\n}\n"
                 "pcm.quiet {\n  type null\n}\n");
  EnvGuard env;
  env.set("ALSA_CONFIG_PATH", conf.string());

  audio::AudioOptions o;
  o.evidence_dir = *dir_ / "live-evidence";
  audio::AudioMonitor m(o);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> kinds;
  m.set_callback([&](const audio::Observations& obs) {
    std::lock_guard lock(mu);
    for (const auto& ob : obs) kinds.push_back(ob.kind);
    cv.notify_all();
  });
  m.start();
  bool sustained = false;
  {
    std::unique_lock lock(mu);
    sustained = cv.wait_for(lock, std::chrono::seconds(60), [&] {
      return std::find(kinds.begin(), kinds.end(), "SUSTAINED_SPEECH") != kinds.end() ||
             std::find(kinds.begin(), kinds.end(), "MICROPHONE_DISCONNECTED") != kinds.end();
    });
  }
  const bool was_connected = m.connected();
  m.stop();
  ASSERT_TRUE(sustained) << "no speech reported from the live capture";
  EXPECT_TRUE(was_connected);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "MICROPHONE_DISCONNECTED"), 0);
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "SPEECH_ACTIVITY"), kinds.end());
  EXPECT_FALSE(m.connected());
}

TEST_F(RealSpeech, DevicesToolPrintsReplayLinesAndKeepsClipsOnlyWhenAsked) {
  const std::string wav = (*dir_ / "sentence.wav").string();
  const auto plain = run_process(OVIRA_DEVICES_BIN, {"audio", wav});
  ASSERT_EQ(plain.exit_status, 0) << plain.err;
  const auto lines = json_lines(plain.out);
  ASSERT_EQ(lines.size(), analyse("sentence.wav").size());
  for (const auto& line : lines) {
    ASSERT_TRUE(line["t"].is_number());
    ASSERT_FALSE(line["observations"].empty());
    for (const auto& o : line["observations"]) {
      EXPECT_EQ(o["source"], "MICROPHONE");
      EXPECT_TRUE(o["confidence"].is_number());
      EXPECT_FALSE(o["metadata"].contains("audio_path"));
    }
  }

  TempDir evidence;
  const auto kept = run_process(OVIRA_DEVICES_BIN,
                                {"audio", wav, "--evidence-dir", (evidence / "clips").string()});
  ASSERT_EQ(kept.exit_status, 0) << kept.err;
  const auto kept_lines = json_lines(kept.out);
  ASSERT_FALSE(kept_lines.empty());
  const fs::path clip =
      kept_lines[0]["observations"][0]["metadata"]["audio_path"].get<std::string>();
  EXPECT_EQ(clip.parent_path(), evidence / "clips");
  EXPECT_EQ(fs::status(clip).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(evidence / "clips").permissions() & fs::perms::all, fs::perms::owner_all);

  for (const std::vector<std::string>& bad : {std::vector<std::string>{"audio"},
                                              {"audio", wav, "--evidence-dir"},
                                              {"audio", wav, "--loud"},
                                              {"audio", wav, wav}}) {
    const auto r = run_process(OVIRA_DEVICES_BIN, bad);
    EXPECT_EQ(r.exit_status, 2) << bad.size();
    EXPECT_TRUE(r.out.empty());
  }
  const auto missing = run_process(OVIRA_DEVICES_BIN, {"audio", (*dir_ / "none.wav").string()});
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_TRUE(missing.out.empty());
}

}  // namespace
}  // namespace ovira::testing
