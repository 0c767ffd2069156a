#pragma once

// The commands of ovira-policy, separated from main() so that they read and
// write streams rather than the process's own.

#include <iosfwd>
#include <string>
#include <vector>

namespace ovira::tools {

// Runs one command line (without the program name). Returns the exit
// status: 0 on success, 1 when some replay lines were bad, 2 on a usage or
// input error.
int run_policy_tool(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                    std::ostream& err);

}  // namespace ovira::tools
