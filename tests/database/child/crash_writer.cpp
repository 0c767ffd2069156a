// Saves answers and heartbeats into the store given on the command line, in
// an endless loop, and reports each save on standard output only after it
// returned. The crash test kills it with SIGKILL at a random moment.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "app/database/local_store.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string attempt = argv[2];
  long long i = std::atoll(argv[3]);
  ovira::database::LocalStore store(std::filesystem::path(argv[1]), std::string("crash-test"));
  for (;; ++i) {
    const std::string key = attempt + ":" + std::to_string(i);
    store.save_answer(attempt, i, std::vector<std::string>{"L" + std::to_string(i)}, std::nullopt,
                      "ANSWERED", i, key);
    std::string line = "A " + key + "\n";
    if (::write(1, line.data(), line.size()) < 0) return 3;
    ovira::database::Json hb = {{"attempt_uuid", attempt}, {"seq", i}};
    store.enqueue(ovira::database::ENTITY_ATTEMPT_HEARTBEAT, attempt + ":hb", hb);
    line = "H " + std::to_string(i) + "\n";
    if (::write(1, line.data(), line.size()) < 0) return 3;
  }
}
