// ovira-devices screen parse-report: reads the Remote Desktop add-on's byte
// stream on standard input, as the channel receives it, and prints one
// normalised report per complete report line.
#include <cstdio>

#include "app/screen/client_report.h"
#include "devices_tool.h"

namespace ovira::tools {

namespace {

int parse_report_command(std::FILE* out) {
  screen::LineBuffer buffer;
  std::string chunk(65536, '\0');
  while (true) {
    const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), stdin);
    if (n > 0) {
      for (const auto& line : buffer.feed(std::string_view(chunk.data(), n))) {
        if (const auto report = screen::parse_report(line)) write_line(out, report->to_dict());
      }
    }
    if (n < chunk.size()) {
      if (std::ferror(stdin)) {
        std::fputs("ovira-devices: reading standard input failed\n", stderr);
        return EXIT_FAILED;
      }
      if (std::feof(stdin)) break;
    }
  }
  return EXIT_OK;
}

}  // namespace

int screen_command(const std::vector<std::string>& args, std::FILE* out) {
  if (args.size() == 1 && args[0] == "parse-report") return parse_report_command(out);
  throw UsageError("screen takes parse-report");
}

}  // namespace ovira::tools
