// ovira-devices os: this computer as the readiness report describes it.
#include "app/preflight/preflight.h"
#include "devices_tool.h"

namespace ovira::tools {

int os_command(const std::vector<std::string>& args, std::FILE* out) {
  if (!args.empty()) throw UsageError("os takes no arguments");
  write_line(out, preflight::describe_computer());
  return EXIT_OK;
}

}  // namespace ovira::tools
