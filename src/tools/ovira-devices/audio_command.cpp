// ovira-devices audio FILE.wav [--evidence-dir DIR]: the microphone analysis
// run on a recording in 0.1 s blocks, one replay line per block that gives
// observations.
#include <filesystem>
#include <span>

#include "app/ai/detector.h"
#include "app/audio/audio_level.h"
#include "app/audio/audio_monitor.h"
#include "app/audio/wav_file.h"
#include "devices_tool.h"

namespace ovira::tools {

int audio_command(const std::vector<std::string>& args, std::FILE* out) {
  std::optional<std::filesystem::path> file;
  audio::AudioOptions options = audio::AudioOptions::from_settings();
  bool keep_clips = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--evidence-dir") {
      options.evidence_dir = option_value(args, i);
      keep_clips = true;
    } else if (!args[i].empty() && args[i][0] == '-') {
      throw UsageError("unknown option " + args[i]);
    } else if (!file) {
      file = args[i];
    } else {
      throw UsageError("one file only");
    }
  }
  if (!file) throw UsageError("audio needs a WAV file");
  const std::vector<float> samples = audio::read_wav_mono16k(*file);

  options.save_clips = keep_clips;
  audio::AudioMonitor monitor(options);
  constexpr std::size_t BLOCK = 1600;
  for (std::size_t at = 0; at < samples.size(); at += BLOCK) {
    const std::size_t n = std::min(BLOCK, samples.size() - at);
    // A block is stamped with the time its last sample was recorded.
    const double t = static_cast<double>(at + n) / audio::SAMPLE_RATE;
    const auto observations = monitor.handle_block(std::span(samples).subspan(at, n), t);
    if (observations.empty()) continue;
    Json line;
    line["t"] = t;
    line["observations"] = Json::array();
    for (const auto& obs : observations)
      line["observations"].push_back(ai::observation_to_json(obs));
    write_line(out, line);
  }
  return EXIT_OK;
}

}  // namespace ovira::tools
