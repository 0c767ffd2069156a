/*
 * Checks how memory, processor count and inference providers are turned into a profile, a sampling
 * rate and a note. Most cases pass made-up figures to the pure chooser, so they do not depend on
 * the machine; the last one runs real detection and compares it with the providers the backend
 * reports.
 */
#include "app/ai/hardware.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/ai/adapters/inference.h"
#include "app/config/settings.h"
#include "support/test_support.h"

namespace ovira::ai {
namespace {

constexpr double GIB = 1073741824.0;

// Row order decides: an accelerated provider gives HIGH even with 4 GiB and 2 processors. 12 GiB
// with 5 processors misses the adequate row and falls to the minimum one, which differs just in
// its note. Memory and processors must both suffice, so 32 GiB with 3 is still LOW.
TEST(HardwareProfile, FirstMatchingRowWins) {
  struct Case {
    double ram_gib;
    int cpus;
    std::vector<std::string> providers;
    const char* profile;
    long long fps;
    const char* notes;
  } cases[] = {
      {4,
       2,
       {"CPUExecutionProvider", "CUDAExecutionProvider"},
       "HIGH",
       5,
       "GPU execution provider available"},
      {4, 2, {"DmlExecutionProvider"}, "HIGH", 5, "GPU execution provider available"},
      {16, 8, {"CPUExecutionProvider"}, "MEDIUM", 2, "Adequate CPU/RAM"},
      {12, 6, {}, "MEDIUM", 2, "Adequate CPU/RAM"},
      {12, 5, {}, "MEDIUM", 2, "Minimum recommended CPU/RAM"},
      {8, 4, {"CPUExecutionProvider"}, "MEDIUM", 2, "Minimum recommended CPU/RAM"},
      {7.9, 4, {}, "LOW", 1, "Limited CPU/RAM \u2014 reduced sampling"},
      {32, 3, {}, "LOW", 1, "Limited CPU/RAM \u2014 reduced sampling"},
  };
  for (const auto& c : cases) {
    auto hp = choose_hardware_profile(c.ram_gib * GIB, c.cpus, c.providers);
    EXPECT_EQ(hp.profile, c.profile) << c.ram_gib << " GiB " << c.cpus;
    EXPECT_EQ(hp.sample_fps, c.fps) << c.ram_gib << " GiB " << c.cpus;
    EXPECT_EQ(hp.notes, c.notes);
  }
}

TEST(HardwareProfile, ComparesUnroundedMemoryButKeepsOneDecimal) {
  // 7.96 GiB rounds to 8.0 for the record but is below the 8 GiB line.
  auto hp = choose_hardware_profile(7.96 * GIB, 4, {});
  EXPECT_EQ(hp.profile, "LOW");
  EXPECT_DOUBLE_EQ(hp.ram_gb, 8.0);
  EXPECT_EQ(choose_hardware_profile(8 * GIB, 0, {}).cpu_count, 2);  // unknown count
}

TEST(HardwareProfile, RatesComeFromSettings) {
  testing::EnvGuard env;
  env.set("AI_SAMPLE_FPS_MEDIUM", "3");
  // Settings are cached, so a changed variable has no effect until the cache is reset. The second
  // reset keeps the rate of 3 from leaking into later tests.
  config::reset_settings_cache();
  EXPECT_EQ(choose_hardware_profile(8 * GIB, 4, {}).sample_fps, 3);
  env.unset("AI_SAMPLE_FPS_MEDIUM");
  config::reset_settings_cache();
}

TEST(HardwareProfile, GpuFlagFollowsTheBackendsProviders) {
  // Debian's OpenCV has no accelerated DNN backend: no GPU here.
  const auto providers = available_execution_providers();
  EXPECT_NE(std::find(providers.begin(), providers.end(), "CPUExecutionProvider"), providers.end());
  // The expected flag is computed from the provider list rather than fixed, so the test also holds
  // on a machine with acceleration.
  const bool gpu = std::any_of(providers.begin(), providers.end(), [](const std::string& p) {
    return std::find(GPU_PROVIDERS.begin(), GPU_PROVIDERS.end(), p) != GPU_PROVIDERS.end();
  });
  const auto hp = detect_hardware();
  EXPECT_EQ(hp.has_gpu, gpu);
  EXPECT_EQ(hp.profile == PROFILE_HIGH, gpu);
  EXPECT_GT(hp.ram_gb, 0.0);
  EXPECT_GE(hp.cpu_count, 1);
}

}  // namespace
}  // namespace ovira::ai
