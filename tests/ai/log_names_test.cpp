// The AI code logs under the names support staff filter on: "ai.opencv" for
// the Haar face detector and "hardware" for the hardware profile.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "app/ai/adapters/opencv_face.h"
#include "app/ai/cascades.h"
#include "app/ai/hardware.h"
#include "app/config/settings.h"
#include "app/logging/log.h"
#include "support/test_support.h"

namespace ovira::ai {
namespace {

TEST(AiLoggers, HaarAndHardwareLogUnderTheirNames) {
  ovira::testing::EnvGuard env;
  ovira::testing::TempDir dir;
  env.set("LOG_DIR", (dir.path() / "logs").string());
  env.set("LOG_LEVEL", "INFO");
  config::reset_settings_cache();
  logging::reset_logging_for_tests();

  set_cascade_search_dirs_for_tests(std::vector<std::filesystem::path>{});
  { OpenCVFaceFallback haar; }  // logs that its cascade is missing
  set_cascade_search_dirs_for_tests(std::nullopt);
  (void)detect_hardware();

  std::set<std::string> loggers;
  for (const auto& line : ovira::testing::read_lines(dir.path() / "logs/ovira.log")) {
    const auto record = nlohmann::json::parse(line);
    const std::string message = record["message"];
    if (message.rfind("Haar cascade not available", 0) == 0 ||
        message.rfind("Hardware profile", 0) == 0) {
      loggers.insert(record["logger"].get<std::string>());
    }
  }
  logging::reset_logging_for_tests();
  config::reset_settings_cache();
  EXPECT_EQ(loggers, (std::set<std::string>{"ovira.ai.opencv", "ovira.hardware"}));
}

}  // namespace
}  // namespace ovira::ai
