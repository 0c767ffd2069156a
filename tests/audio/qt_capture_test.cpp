// The Qt Multimedia capture path: format conversion of real espeak-ng speech
// in the shapes a device may deliver, block stamping, backend choice, and the
// "no device" path run for real (this machine has no sound device).
#include "app/audio/qt_capture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "app/audio/audio_monitor.h"
#include "app/audio/sample_convert.h"
#include "support/test_support.h"

namespace ovira::testing {
namespace {

using audio::BlockFeed;
using audio::InputFormat;
using audio::SampleType;

template <class T>
std::vector<std::byte> bytes_of(std::initializer_list<T> values) {
  std::vector<std::byte> out(values.size() * sizeof(T));
  std::memcpy(out.data(), std::data(values), out.size());
  return out;
}

std::vector<std::byte> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> c((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::byte> out(c.size());
  std::memcpy(out.data(), c.data(), c.size());
  return out;
}

TEST(SampleConvert, ToMonoScalesEachTypeAndAveragesChannels) {
  struct Case {
    const char* name;
    std::vector<std::byte> bytes;
    SampleType type;
    int channels;
    std::vector<float> want;
  };
  const float nan = std::nanf("");
  const std::vector<Case> cases = {
      {"int16 extremes",
       bytes_of<std::int16_t>({-32768, 0, 16384, 32767}),
       SampleType::Int16,
       1,
       {-1.0f, 0.0f, 0.5f, 32767.0f / 32768.0f}},
      {"int16 stereo averaged",
       bytes_of<std::int16_t>({16384, -16384, 32767, 32767}),
       SampleType::Int16,
       2,
       {0.0f, 32767.0f / 32768.0f}},
      {"int32", bytes_of<std::int32_t>({INT32_MIN, 1 << 30}), SampleType::Int32, 1, {-1.0f, 0.5f}},
      {"uint8 centre is silence",
       bytes_of<std::uint8_t>({128, 0, 192}),
       SampleType::UInt8,
       1,
       {0.0f, -1.0f, 0.5f}},
      {"float, non-finite is silence",
       bytes_of<float>({0.25f, nan, -0.5f}),
       SampleType::Float32,
       1,
       {0.25f, 0.0f, -0.5f}},
      {"trailing partial frame ignored",
       bytes_of<std::int16_t>({100, 200, 300}),
       SampleType::Int16,
       2,
       {150.0f / 32768.0f}},
      {"three channels", bytes_of<float>({0.3f, 0.6f, 0.9f}), SampleType::Float32, 3, {0.6f}},
  };
  for (const auto& c : cases) {
    const auto got = audio::to_mono(c.bytes, c.type, c.channels);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 1e-6) << c.name;
  }
  EXPECT_THROW(audio::to_mono({}, SampleType::Int16, 0), std::invalid_argument);
}

TEST(SampleConvert, ResamplerInPiecesEqualsWholeAndKeepsTheRate) {
  for (int rate : {8000, 16000, 22050, 44100, 48000}) {
    std::vector<float> in(rate);  // one second of a 440 Hz tone
    for (std::size_t i = 0; i < in.size(); ++i)
      in[i] = static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / rate));
    const auto whole = audio::resample_to_16k(in, rate);
    EXPECT_NEAR(static_cast<double>(whole.size()), 16000.0, 2.0) << rate;
    audio::Resampler r(rate);
    std::vector<float> pieces;
    for (std::size_t at = 0, step = 1; at < in.size(); at += step, step = step * 3 % 997 + 1) {
      const auto part = r.push(std::span(in).subspan(at, std::min(step, in.size() - at)));
      pieces.insert(pieces.end(), part.begin(), part.end());
    }
    ASSERT_EQ(pieces.size(), whole.size()) << rate;
    for (std::size_t i = 0; i < whole.size(); ++i) ASSERT_NEAR(pieces[i], whole[i], 1e-6) << rate;
    // Still the 440 Hz tone at 16 kHz.
    double err = 0;
    for (std::size_t i = 0; i < whole.size(); ++i)
      err = std::max(err, std::abs(whole[i] - std::sin(2 * M_PI * 440.0 * i / 16000.0)));
    EXPECT_LT(err, 0.02) << rate;
  }
  EXPECT_THROW(audio::Resampler(0), std::invalid_argument);
}

TEST(SampleConvert, BlocksAreWholeAndStampedFromStreamStartAndSamplesDelivered) {
  // 2.05 s of stereo int16 at 48 kHz, delivered in odd pieces that split
  // frames and samples.
  std::vector<std::int16_t> pcm(48000 * 2 * 205 / 100);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>(i % 2000);
  std::vector<std::byte> bytes(pcm.size() * 2);
  std::memcpy(bytes.data(), pcm.data(), bytes.size());
  BlockFeed feed({SampleType::Int16, 2, 48000}, 100.0);
  std::vector<double> stamps;
  std::vector<std::size_t> sizes;
  const auto sink = [&](std::span<const float> block, double now) {
    sizes.push_back(block.size());
    stamps.push_back(now);
  };
  for (std::size_t at = 0, step = 3; at < bytes.size(); at += step, step = step * 7 % 4099 + 1)
    feed.push(std::span(bytes).subspan(at, std::min(step, bytes.size() - at)), sink);
  ASSERT_EQ(stamps.size(), 20u);  // 20 whole blocks; the last 0.05 s waits for more
  for (std::size_t k = 0; k < stamps.size(); ++k) {
    EXPECT_EQ(sizes[k], 1600u);
    EXPECT_DOUBLE_EQ(stamps[k], 100.0 + 0.1 * static_cast<double>(k + 1));
  }
  EXPECT_EQ(feed.samples_delivered(), 32000u);
}

// espeak-ng speaks at 22,050 Hz; sox turns the recording into the shapes a
// device may deliver, and its own high-quality 16 kHz conversion is the
// reference the feed must match.
class RealSpeechFormats : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    const auto p = [](const char* n) { return (*dir_ / n).string(); };
    auto r = run_process("/usr/bin/espeak-ng",
                         {"-v", "en", "-w", p("raw.wav"),
                          "Please show both hands to the camera and keep your desk clear."});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // Quiet before (calibration) and after the sentence.
    r = run_process("/usr/bin/sox", {p("raw.wav"), p("padded.wav"), "pad", "3", "1"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    r = run_process("/usr/bin/sox", {p("padded.wav"), "-t", "raw", "-e", "floating-point", "-b",
                                     "32", "-r", "16000", "-c", "1", p("ref.f32")});
    ASSERT_EQ(r.exit_status, 0) << r.err;
  }
  static void TearDownTestSuite() { dir_.reset(); }

  static std::vector<float> reference() {
    const auto b = read_bytes(*dir_ / "ref.f32");
    return audio::to_mono(b, SampleType::Float32, 1);
  }

  static std::unique_ptr<TempDir> dir_;
};
std::unique_ptr<TempDir> RealSpeechFormats::dir_;

double rms(std::span<const float> s) {
  double sum = 0;
  for (float v : s) sum += static_cast<double>(v) * v;
  return s.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(s.size()));
}

TEST_F(RealSpeechFormats, EveryDeviceShapeGivesTheSameSpeechAsTheReference) {
  struct Case {
    const char* name;
    SampleType type;
    const char* encoding;
    int bits, channels, rate;
  };
  const Case cases[] = {
      {"float mono 16k", SampleType::Float32, "floating-point", 32, 1, 16000},
      {"int16 mono 22.05k (espeak's own)", SampleType::Int16, "signed", 16, 1, 22050},
      {"int16 stereo 48k", SampleType::Int16, "signed", 16, 2, 48000},
      {"int32 stereo 44.1k", SampleType::Int32, "signed", 32, 2, 44100},
      {"float stereo 48k", SampleType::Float32, "floating-point", 32, 2, 48000},
  };
  const auto ref = reference();
  ASSERT_GT(ref.size(), 16000u * 5);

  // What the monitor reports for the reference itself.
  const auto analyse = [&](const std::vector<float>& samples) {
    TempDir ev;
    audio::AudioOptions o;
    o.save_clips = false;
    o.evidence_dir = ev.path();
    audio::AudioMonitor m(o);
    std::optional<double> first, sustained;
    for (std::size_t at = 0; at + 1600 <= samples.size(); at += 1600) {
      const double t = static_cast<double>(at + 1600) / 16000.0;
      for (const auto& obs : m.handle_block(std::span(samples).subspan(at, 1600), t)) {
        if (obs.kind == "SPEECH_ACTIVITY" && !first) first = t;
        if (obs.kind == "SUSTAINED_SPEECH" && !sustained) sustained = t;
      }
    }
    return std::pair{first, sustained};
  };
  const auto [ref_first, ref_sustained] = analyse(ref);
  ASSERT_TRUE(ref_first && ref_sustained);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string raw = (*dir_ / "device.raw").string();
    const auto r =
        run_process("/usr/bin/sox", {(*dir_ / "padded.wav").string(), "-t", "raw", "-e", c.encoding,
                                     "-b", std::to_string(c.bits), "-r", std::to_string(c.rate),
                                     "-c", std::to_string(c.channels), raw});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const auto bytes = read_bytes(raw);
    BlockFeed feed({c.type, c.channels, c.rate}, 0.0);
    std::vector<float> got;
    std::vector<double> stamps;
    // Reads of about 80 ms at the device's rate, as the window-thread poll does.
    const std::size_t piece = static_cast<std::size_t>(c.rate) * 8 / 100 * c.bits / 8 + 5;
    for (std::size_t at = 0; at < bytes.size(); at += piece)
      feed.push(std::span(bytes).subspan(at, std::min(piece, bytes.size() - at)),
                [&](std::span<const float> block, double now) {
                  got.insert(got.end(), block.begin(), block.end());
                  stamps.push_back(now);
                });
    // Whole blocks of the same length as the reference (up to the last one).
    EXPECT_LE(std::abs(static_cast<double>(got.size()) - static_cast<double>(ref.size())), 1600.0);
    ASSERT_FALSE(stamps.empty());
    EXPECT_DOUBLE_EQ(stamps.back(), static_cast<double>(got.size()) / 16000.0);
    // Level per 0.1 s block within 1.5 dB of the reference wherever there is voice.
    int voiced = 0;
    for (std::size_t at = 0; at + 1600 <= std::min(got.size(), ref.size()); at += 1600) {
      const double a = rms(std::span(ref).subspan(at, 1600));
      const double b = rms(std::span(got).subspan(at, 1600));
      if (a < 0.01) continue;
      ++voiced;
      EXPECT_NEAR(20 * std::log10(b / a), 0.0, 1.5) << "block at " << at / 16000.0 << " s";
    }
    EXPECT_GT(voiced, 15);
    const auto [first, sustained] = analyse(got);
    ASSERT_TRUE(first && sustained);
    EXPECT_NEAR(*first, *ref_first, 0.11);
    EXPECT_NEAR(*sustained, *ref_sustained, 0.11);
  }
}

TEST(CaptureBackend, ChosenBySettingTextWithThePlatformDefault) {
  EXPECT_EQ(audio::parse_capture_backend("qt"), audio::CaptureBackend::Qt);
  EXPECT_EQ(audio::parse_capture_backend("PortAudio"), audio::CaptureBackend::PortAudio);
  EXPECT_EQ(audio::parse_capture_backend(""), audio::default_capture_backend());
  EXPECT_THROW(audio::parse_capture_backend("wasapi"), std::invalid_argument);
#ifdef _WIN32
  EXPECT_EQ(audio::default_capture_backend(), audio::CaptureBackend::Qt);
#else
  EXPECT_EQ(audio::default_capture_backend(), audio::CaptureBackend::PortAudio);
#endif
}

TEST(QtCapture, LossIsAStopWithAnErrorOnly) {
  EXPECT_TRUE(audio::loss_reason(QAudio::StoppedState, QAudio::IOError));
  EXPECT_TRUE(audio::loss_reason(QAudio::StoppedState, QAudio::FatalError));
  EXPECT_TRUE(audio::loss_reason(QAudio::StoppedState, QAudio::OpenError));
  EXPECT_FALSE(audio::loss_reason(QAudio::StoppedState, QAudio::NoError));
  EXPECT_FALSE(audio::loss_reason(QAudio::StoppedState, QAudio::UnderrunError));
  EXPECT_FALSE(audio::loss_reason(QAudio::ActiveState, QAudio::IOError));
  EXPECT_FALSE(audio::loss_reason(QAudio::IdleState, QAudio::NoError));
}

TEST(QtCapture, FormatsTheConverterReads) {
  QAudioFormat f;
  EXPECT_FALSE(audio::input_format_of(f));  // invalid
  f.setSampleRate(48000);
  f.setChannelCount(2);
  f.setSampleFormat(QAudioFormat::Int16);
  const auto got = audio::input_format_of(f);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->type, SampleType::Int16);
  EXPECT_EQ(got->channels, 2);
  EXPECT_EQ(got->sample_rate, 48000);
  f.setSampleFormat(QAudioFormat::Float);
  EXPECT_EQ(audio::input_format_of(f)->type, SampleType::Float32);
}

// Collects what the monitor reports until `done` holds or 20 s pass,
// running the window thread's events meanwhile.
struct Seen {
  std::mutex mu;
  audio::Observations obs;
  std::vector<std::string> reasons() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& o : obs) {
      EXPECT_EQ(o.kind, "MICROPHONE_DISCONNECTED");
      out.push_back(o.metadata.value("reason", ""));
    }
    return out;
  }
};

TEST(QtCapture, NoSoundDeviceReportsNoDeviceOnceThenThePortAudioFallback) {
  int argc = 1;
  char name[] = "test_audio";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  TempDir dir;
  audio::AudioOptions o;
  o.evidence_dir = dir.path();
  o.backend = audio::CaptureBackend::Qt;
  const auto run = [&](bool from_worker) {
    audio::AudioMonitor m(o);
    Seen seen;
    m.set_callback([&](const audio::Observations& obs) {
      std::lock_guard lock(seen.mu);
      seen.obs.insert(seen.obs.end(), obs.begin(), obs.end());
    });
    std::thread worker;
    if (from_worker)
      worker = std::thread([&] { m.start(); });  // posted to the window thread
    else
      m.start();
    for (int i = 0; i < 2000 && seen.reasons().size() < 2; ++i)
      app.processEvents(QEventLoop::AllEvents, 10);
    if (worker.joinable()) worker.join();
    m.stop();
    // The Qt path finds no input, then PortAudio finds none either.
    EXPECT_EQ(seen.reasons(), (std::vector<std::string>{"no_device", "no_backend"}))
        << (from_worker ? "from a worker" : "on the window thread");
    EXPECT_FALSE(m.connected());
  };
  run(false);
}

TEST(QtCapture, WithoutAnApplicationObjectOnlyPortAudioIsTried) {
  ASSERT_FALSE(QCoreApplication::instance());
  TempDir dir;
  audio::AudioOptions o;
  o.evidence_dir = dir.path();
  o.backend = audio::CaptureBackend::Qt;
  audio::AudioMonitor m(o);
  Seen seen;
  std::condition_variable cv;
  m.set_callback([&](const audio::Observations& obs) {
    std::lock_guard lock(seen.mu);
    seen.obs.insert(seen.obs.end(), obs.begin(), obs.end());
    cv.notify_all();
  });
  m.start();
  {
    std::unique_lock lock(seen.mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return !seen.obs.empty(); }));
  }
  m.stop();
  EXPECT_EQ(seen.reasons(), (std::vector<std::string>{"no_backend"}));
}

}  // namespace
}  // namespace ovira::testing
