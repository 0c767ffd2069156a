// ovira-devices screen commands run as a real process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/core/text.h"
#include "support/test_support.h"

namespace ovira::testing {
namespace {

using Json = nlohmann::ordered_json;

TEST(ScreenTool, ParsesReportLinesFromStandardInput) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("ovira-screen-tool-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto input = (dir / "stream.bin").string();
  // Noise before a line, a line split by a control byte, a non-object, an
  // unfinished last line, and more than the channel keeps without a feed.
  core::write_file(input, "xx{\"displays\":99,\"seq\":-3}\n[1,2]\n" + std::string(300000, 'z') +
                              "\n{\"computer\":\"P\x01"
                              "C\",\"v\":\"2\"}\n{\"displays\":1");
  const auto r = run_process("/bin/sh", {"-c", std::string("\"$0\" screen parse-report < \"$1\""),
                                         OVIRA_DEVICES_BIN, input});
  std::filesystem::remove_all(dir);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  std::vector<Json> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(
      lines[0].dump(),
      R"({"displays":32,"display_names":[],"processes":[],"windows":[],"computer":"","seq":0,"v":0})");
  EXPECT_EQ(lines[1]["computer"], "PC");
  EXPECT_EQ(lines[1]["v"], 2);
}

TEST(ScreenTool, BadUsageExitsWithTwo) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"screen"}, {"screen", "parse-report", "extra"}, {"screen", "nonsense"}}) {
    const auto r = run_process(OVIRA_DEVICES_BIN, args);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_TRUE(r.out.empty());
  }
}

}  // namespace
}  // namespace ovira::testing
