// ovira-devices COMMAND ...: the client's device code on real captures and
// files. JSON lines on standard output, logs on standard error; exit 0 on
// success, 2 on bad usage, 1 on failure.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "devices_tool.h"

namespace {

using namespace ovira::tools;

constexpr const char* USAGE =
    "usage: ovira-devices audio FILE.wav [--evidence-dir DIR]\n"
    "       ovira-devices camera --source PIPELINE|FILE|INDEX [--seconds N] [--out DIR]\n"
    "       ovira-devices camera --pick-format WxH@FPS[,WxH@FPS...]\n"
    "       ovira-devices cert --data DIR [EXTRA_HOST...]\n"
    "       ovira-devices evidence clip VIDEO --fps F --pre S --post S --at T --dir DIR\n"
    "       ovira-devices evidence upload-copy FILE [--kind snapshot|clip|audio]\n"
    "       ovira-devices gateway --bind ADDRESS --data DIR [--ttl S] [--frames-out DIR]\n"
    "       ovira-devices os\n"
    "       ovira-devices screen inspect [--drm-root DIR] [--remote-allowed] [--remote-session]\n"
    "                                    [--client-report FILE]\n"
    "       ovira-devices screen parse-report < BYTES\n"
    "       ovira-devices screen replay TIMELINE.jsonl\n";

using Command = int (*)(const std::vector<std::string>&, std::FILE*);

// The table is built on the first call and later calls return that same map, so main can compare
// the iterator from find with end() across separate calls.
const std::map<std::string, Command>& commands() {
  static const std::map<std::string, Command> table = {
      {"audio", audio_command},       {"camera", camera_command},   {"cert", cert_command},
      {"evidence", evidence_command}, {"gateway", gateway_command}, {"os", os_command},
      {"screen", screen_command},
  };
  return table;
}

}  // namespace

namespace ovira::tools {

void write_line(std::FILE* out, const Json& line) {
  // Indent -1 keeps the object on one line, which the one-object-per-line output needs. The
  // replace handler turns invalid UTF-8 bytes into the replacement character where the default
  // handler would throw.
  const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::fprintf(out, "%s\n", text.c_str());
  // Flushing per line lets a program reading the pipe see a result while the command is still
  // running.
  std::fflush(out);
}

// Moves i onto the value it returns, so the caller's own ++i then lands on the next option. With
// {"--ttl", "30"} and i = 0 it returns "30" and leaves i at 1. A value that itself starts with
// dashes is taken as it is.
std::string option_value(const std::vector<std::string>& args, std::size_t& i) {
  if (i + 1 >= args.size()) throw UsageError(args[i] + " needs a value");
  return args[++i];
}

double number_value(const std::vector<std::string>& args, std::size_t& i) {
  // Copied before option_value moves i; afterwards args[i] is the value and the error would name
  // that in place of the option.
  const std::string name = args[i];
  const std::string text = option_value(args, i);
  try {
    std::size_t used = 0;
    const double v = std::stod(text, &used);
    // stod stops at the first character it can't use, so "30s" gives 30 with used = 2 of 3 and is
    // refused. The isfinite test refuses "inf" and "nan", which stod accepts.
    if (used == text.size() && std::isfinite(v)) return v;
  } catch (const std::exception&) {
  }
  throw UsageError(name + " takes a number");
}

}  // namespace ovira::tools

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
    std::fputs(USAGE, stdout);
    return EXIT_OK;
  }
  // Without arguments the lookup is skipped, since args[0] would not exist, and end() leads to the
  // usage text.
  const auto command = args.empty() ? commands().end() : commands().find(args[0]);
  if (command == commands().end()) {
    std::fputs(USAGE, stderr);
    return EXIT_USAGE;
  }

  // Result lines get the real standard output; everything else that writes
  // there (the console log) goes to standard error.
  const int out_fd = dup(STDOUT_FILENO);
  std::FILE* out = out_fd >= 0 ? fdopen(out_fd, "w") : nullptr;
  if (!out || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::fprintf(stderr, "ovira-devices: cannot set up output\n");
    return EXIT_FAILED;
  }
  int status = EXIT_FAILED;
  try {
    status = command->second({args.begin() + 1, args.end()}, out);
  } catch (const UsageError& e) {
    // Handlers are tried in order, so bad usage gets the usage text and its own exit code before
    // the general handler can treat it as a failure.
    std::fprintf(stderr, "ovira-devices %s: %s\n%s", args[0].c_str(), e.what(), USAGE);
    status = EXIT_USAGE;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ovira-devices %s: %s\n", args[0].c_str(), e.what());
    status = EXIT_FAILED;
  }
  std::fclose(out);
  return status;
}
