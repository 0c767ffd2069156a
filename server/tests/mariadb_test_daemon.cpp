// ovira-test-mariadb start|stop DIR: the MariaDB server shared by the test
// processes of one ctest run (the "mariadb" fixture). `start` launches it
// detached with its data in a new temporary folder and writes where it is
// to DIR/state (or why there is none: the tests then skip); `stop` ends it
// and removes its data. A server left over from an interrupted run is
// stopped before a new one starts.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "mariadb_fixture.h"

namespace fs = std::filesystem;
using ovira::server::testing::MariaDbAddress;
using ovira::server::testing::MariaDbServer;

namespace {

constexpr const char* DATA_PREFIX = "ovira-test-mariadb-shared-";

// Stops the server DIR/state names and removes its data folder (where its
// socket lies).
void stop_recorded(const fs::path& dir) {
  const auto a = MariaDbAddress::load(dir);
  if (!a) return;
  if (a->pid > 0) {
    // Only a mariadbd: after a reboot the number may belong to anything.
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(a->pid) + "/exe", ec);
    if (!ec && exe.filename().string().find("mariadbd") != std::string::npos)
      // Its data is thrown away: no need to wait for a clean shut-down.
      MariaDbServer::stop(a->pid, 0.0);
  }
  const fs::path data = fs::path(a->socket).parent_path();
  if (data.filename().string().rfind(DATA_PREFIX, 0) == 0) {
    std::error_code ec;
    fs::remove_all(data, ec);
  }
  fs::remove(dir / MariaDbAddress::STATE_FILE);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc == 3 ? argv[1] : "";
  if (command != "start" && command != "stop") {
    std::fprintf(stderr, "usage: ovira-test-mariadb start|stop DIR\n");
    return 2;
  }
  const fs::path dir = argv[2];
  fs::create_directories(dir);
  stop_recorded(dir);
  if (command == "stop") return 0;

  std::string data = (fs::temp_directory_path() / (std::string(DATA_PREFIX) + "XXXXXX")).string();
  if (!::mkdtemp(data.data())) {
    MariaDbAddress{0, "", 0, "cannot make a temporary folder"}.save(dir);
    return 0;
  }
  const MariaDbAddress a = MariaDbServer::launch(data, true);
  if (!a.unavailable.empty()) {
    std::error_code ec;
    fs::remove_all(data, ec);
  }
  a.save(dir);
  // A missing server is no failure here: the tests that need it say why they skip.
  std::printf("%s\n", a.unavailable.empty() ? ("mariadbd on port " + std::to_string(a.port)).c_str()
                                            : a.unavailable.c_str());
  return 0;
}
