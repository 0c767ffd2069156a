#pragma once

#include <string>
#include <vector>

namespace ovira::ai {

inline constexpr const char* PROFILE_HIGH = "HIGH";
inline constexpr const char* PROFILE_MEDIUM = "MEDIUM";
inline constexpr const char* PROFILE_LOW = "LOW";

// Provider names that count as GPU-class inference.
extern const std::vector<std::string> GPU_PROVIDERS;

// What the machine can afford. Only the evidence sampling rate and the
// session report depend on it; inference always runs on the processor.
struct HardwareProfile {
  std::string profile = PROFILE_LOW;
  long long sample_fps = 1;
  bool has_gpu = false;
  double ram_gb = 0.0;  // GiB, one decimal
  int cpu_count = 2;
  std::string notes;
};

// The rule itself, for given facts (memory in bytes, logical processors,
// the inference backend's providers). Rates come from the settings.
HardwareProfile choose_hardware_profile(double ram_bytes, int cpu_count,
                                        const std::vector<std::string>& providers);

// Probes this machine and logs the result.
HardwareProfile detect_hardware();

}  // namespace ovira::ai
