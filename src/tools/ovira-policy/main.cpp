#include <iostream>
#include <string>
#include <vector>

#include "policy_tool.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  std::vector<std::string> args(argv + 1, argv + argc);
  return ovira::tools::run_policy_tool(args, std::cin, std::cout, std::cerr);
}
