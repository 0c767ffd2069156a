/*
 * Passes the arguments after the program name to run_main and returns its result.
 */
#include <string>
#include <vector>

#include "app/ui/application.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return ovira::ui::run_main(args);
}
