/*
 * Sorts the machine into a profile that sets the sampling rate. detect_hardware() collects memory,
 * processor count and execution providers, and choose_hardware_profile() applies the rule to them
 * without probing anything itself. A GPU-class provider decides first, then memory and processors
 * together. A probe that fails counts as a missing resource and does not stop the start.
 */
#include "app/ai/hardware.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <thread>

#include "app/ai/adapters/inference.h"
#include "app/config/settings.h"
#include "app/logging/log.h"

namespace ovira::ai {

const std::vector<std::string> GPU_PROVIDERS = {
    "DmlExecutionProvider", "CUDAExecutionProvider", "CoreMLExecutionProvider",
    "OpenVINOExecutionProvider", "TensorrtExecutionProvider"};

HardwareProfile choose_hardware_profile(double ram_bytes, int cpu_count,
                                        const std::vector<std::string>& providers) {
  const auto settings = config::get_settings();
  HardwareProfile hp;
  // The limits below use this exact value, not the rounded one. A machine with 11.96 GiB and 8
  // processors reports 12.0 yet misses the 12 GiB branch and takes the 8 GiB one.
  const double ram_gib = ram_bytes / 1073741824.0;
  hp.ram_gb = std::round(ram_gib * 10.0) / 10.0;
  hp.cpu_count = cpu_count > 0 ? cpu_count : 2;
  hp.has_gpu = std::any_of(providers.begin(), providers.end(), [](const std::string& p) {
    return std::find(GPU_PROVIDERS.begin(), GPU_PROVIDERS.end(), p) != GPU_PROVIDERS.end();
  });
  if (hp.has_gpu) {
    hp.profile = PROFILE_HIGH;
    hp.sample_fps = settings->ai_sample_fps_high;
    hp.notes = "GPU execution provider available";
  } else if (ram_gib >= 12.0 && hp.cpu_count >= 6) {
    hp.profile = PROFILE_MEDIUM;
    hp.sample_fps = settings->ai_sample_fps_medium;
    hp.notes = "Adequate CPU/RAM";
  } else if (ram_gib >= 8.0 && hp.cpu_count >= 4) {
    hp.profile = PROFILE_MEDIUM;
    hp.sample_fps = settings->ai_sample_fps_medium;
    hp.notes = "Minimum recommended CPU/RAM";
  } else {
    hp.profile = PROFILE_LOW;
    hp.sample_fps = settings->ai_sample_fps_low;
    hp.notes = "Limited CPU/RAM \u2014 reduced sampling";
  }
  return hp;
}

HardwareProfile detect_hardware() {
  double ram_bytes = 0.0;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  // sysconf() returns -1 when it can't tell. Memory then stays 0, which leads to LOW unless a GPU
  // provider is listed.
  if (pages > 0 && page_size > 0) ram_bytes = static_cast<double>(pages) * page_size;
  // hardware_concurrency() may return 0 when the count is unknown, so 2 is passed on instead.
  const int cpus = static_cast<int>(std::thread::hardware_concurrency());
  std::vector<std::string> providers;
  try {
    providers = available_execution_providers();
  } catch (const std::exception&) {
    providers.clear();  // a failed probe means no GPU
  }
  HardwareProfile hp = choose_hardware_profile(ram_bytes, cpus > 0 ? cpus : 2, providers);
  logging::get_logger("hardware")
      ->info("Hardware profile {} fps={} ram={:.1f}GB cpu={} gpu={}", hp.profile, hp.sample_fps,
             hp.ram_gb, hp.cpu_count, hp.has_gpu ? "True" : "False");
  return hp;
}

}  // namespace ovira::ai
