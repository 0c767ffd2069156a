#pragma once

// Shared by the commands of ovira-devices: each command reads its own
// arguments, prints JSON lines on `out` and returns the exit status
// (0 success, 1 failure, 2 bad usage). Log lines go to standard error.

#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace ovira::tools {

using Json = nlohmann::ordered_json;

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;

// Thrown for a command line that cannot be run; main prints the usage.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One JSON object on its own line, flushed at once.
void write_line(std::FILE* out, const Json& line);

// The value after option `args[i]`, advancing `i`; UsageError when missing.
std::string option_value(const std::vector<std::string>& args, std::size_t& i);
double number_value(const std::vector<std::string>& args, std::size_t& i);

// Commands: `args` excludes the program and command names.
// Microphone analysis of a WAV file as policy replay lines.
int audio_command(const std::vector<std::string>& args, std::FILE* out);
int camera_command(const std::vector<std::string>& args, std::FILE* out);
// The phone camera page's certificate in DIR/certs: {"cert", "key", "serial",
// "created", "sha256"}.
int cert_command(const std::vector<std::string>& args, std::FILE* out);
// The phone camera gateway on ADDRESS until SIGTERM or the end of input.
int gateway_command(const std::vector<std::string>& args, std::FILE* out);
int evidence_command(const std::vector<std::string>& args, std::FILE* out);
// {"os_name", "os_version", "runtime_version", "app_version"}.
int os_command(const std::vector<std::string>& args, std::FILE* out);
// `screen inspect`: the environment status (exit 1 when not ok);
// `screen parse-report`: add-on report lines from standard input;
// `screen replay FILE`: the screen monitor over a timeline of facts.
int screen_command(const std::vector<std::string>& args, std::FILE* out);

}  // namespace ovira::tools
