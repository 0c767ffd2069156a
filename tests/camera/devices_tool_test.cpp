// The ovira-devices tool run as a real process.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "support/test_support.h"

namespace ovira::testing {
namespace {

using Json = nlohmann::ordered_json;

const std::string BINARY = OVIRA_DEVICES_BIN;

std::vector<Json> json_lines(const std::string& text) {
  std::vector<Json> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

TEST(DevicesTool, PicksTheCameraFormat) {
  const auto r = run_process(
      BINARY, {"camera", "--pick-format", "1920x1080@30,1280x720@30,1280x720@15,640x480@60"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const auto lines = json_lines(r.out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["format"], "1280x720@15");
  EXPECT_EQ(lines[0]["width"], 1280);
  EXPECT_EQ(lines[0]["height"], 720);
}

TEST(DevicesTool, DescribesThisComputer) {
  const auto r = run_process(BINARY, {"os"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const auto lines = json_lines(r.out);
  ASSERT_EQ(lines.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : lines[0].items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"os_name", "os_version", "runtime_version", "app_version"}));
  // This machine is Linux: the kernel release stands beside the distribution.
  EXPECT_EQ(lines[0]["os_name"], "Linux");
  EXPECT_NE(lines[0]["os_version"].get<std::string>().find(", kernel "), std::string::npos);
}

TEST(DevicesTool, BadUsageExitsWithTwoAndPrintsNothingOnStandardOutput) {
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"nonsense"},
      {"camera"},
      {"camera", "--pick-format", "1280x720"},
      {"camera", "--pick-format"},
      {"camera", "--source", "x", "--seconds", "soon"},
      {"evidence"},
      {"evidence", "clip", "x.avi"},
      {"evidence", "upload-copy"},
      {"evidence", "upload-copy", "x.jpg", "--kind", "movie"},
      {"os", "--verbose"},
  };
  for (const auto& args : bad) {
    const auto r = run_process(BINARY, args);
    EXPECT_EQ(r.exit_status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(args);
  }
}

}  // namespace
}  // namespace ovira::testing
