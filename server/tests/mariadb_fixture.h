#pragma once

// The MariaDB server the tests use: the Debian package's mariadbd on a free
// loopback port with its data in a temporary folder.
//
// Under ctest one server is shared by every test process: the "mariadb"
// fixture starts it before the first test that needs it and stops it after
// the last (`ovira-test-mariadb start|stop DIR`), and the tests find it
// through OVIRA_TEST_MARIADB=DIR. Each test makes its own database on it, so
// the tests stay independent and run in parallel. A test program run on
// its own starts a private server on first use, stopped when the process
// ends. The system tables are made once per machine (mariadb-install-db
// takes seconds) and copied for each server (a fraction of a second).

#include <arpa/inet.h>
#include <fcntl.h>
#include <mysql.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace ovira::server::testing {

// Where a running mariadbd is, as the shared fixture writes it down.
struct MariaDbAddress {
  int port = 0;
  std::string socket;
  int pid = 0;
  // Why there is no server ("" when there is one).
  std::string unavailable;

  static constexpr const char* STATE_FILE = "state";

  void save(const std::filesystem::path& dir) const {
    std::ofstream out(dir / STATE_FILE, std::ios::trunc);
    out << "port=" << port << "\nsocket=" << socket << "\npid=" << pid
        << "\nunavailable=" << unavailable << "\n";
  }
  // Nothing when there is no (readable) state file in `dir`.
  static std::optional<MariaDbAddress> load(const std::filesystem::path& dir) {
    std::ifstream in(dir / STATE_FILE);
    if (!in) return std::nullopt;
    MariaDbAddress a;
    bool complete = false;
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "port") a.port = std::atoi(value.c_str());
      if (key == "socket") a.socket = value;
      if (key == "pid") a.pid = std::atoi(value.c_str());
      if (key == "unavailable") {
        a.unavailable = value;
        complete = true;
      }
    }
    if (!complete) return std::nullopt;
    return a;
  }
};

class MariaDbServer {
 public:
  static MariaDbServer& instance() {
    static MariaDbServer server;
    return server;
  }
  bool available() const { return reason_.empty(); }
  // Why the server could not be started ("" when it runs).
  const std::string& reason() const { return reason_; }
  static constexpr const char* PASSWORD = "ovira-test-db-pw";
  // The variable naming the shared server's folder.
  static constexpr const char* SHARED_ENV = "OVIRA_TEST_MARIADB";

  // A new empty database and its --db address (the password is in
  // OVIRA_DB_PASSWORD of this process and so of every child). Names are
  // unique across the processes sharing the server, also when a process
  // id comes round again.
  std::string new_database() {
    const std::string name = "exam_" + std::to_string(::getpid()) + "_" +
                             std::to_string(++databases_) + "_" +
                             std::to_string(std::random_device{}() % 1000000);
    root_query("CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_bin");
    return "mysql://ovira@127.0.0.1:" + std::to_string(address_.port) + "/" + name;
  }

  // Starts a server with its data in `dir` (which must exist). `detached`:
  // in its own session with no tie to this process, left running when this
  // process ends (the shared server); otherwise stopped with this process.
  // The address says why when it could not start.
  static MariaDbAddress launch(const std::filesystem::path& dir, bool detached) {
    namespace fs = std::filesystem;
    MariaDbAddress a;
    const std::string daemon = find_program({"/usr/sbin/mariadbd", "/usr/bin/mariadbd"});
    const std::string install = find_program({"/usr/bin/mariadb-install-db"});
    if (daemon.empty() || install.empty()) {
      a.unavailable = "MariaDB is not installed here (Debian package mariadb-server)";
      return a;
    }
    const fs::path tmpl =
        fs::temp_directory_path() / ("ovira-test-mariadb-" + std::to_string(::getuid()));
    if (std::string why = make_template(install, tmpl); !why.empty()) {
      a.unavailable = why;
      return a;
    }
    std::error_code ec;
    fs::copy(tmpl / "data", dir / "data", fs::copy_options::recursive, ec);
    if (ec) {
      a.unavailable = "cannot copy the MariaDB data folder: " + ec.message();
      return a;
    }
    a.port = free_port();
    a.socket = (dir / "sock").string();
    std::vector<std::string> args = common_args(dir / "data");
    args.insert(args.end(), {"--socket=" + a.socket, "--port=" + std::to_string(a.port),
                             "--bind-address=127.0.0.1", "--skip-name-resolve",
                             "--max-connections=400", "--pid-file=" + (dir / "pid").string(),
                             "--log-error=" + (dir / "error.log").string()});
    a.pid = spawn(daemon, args, dir / "out.log", detached);
    if (a.pid <= 0) {
      a.unavailable = "cannot start mariadbd";
      return a;
    }
    const bool up = ovira::testing::wait_until(
        [&] {
          if (MYSQL* c = connect_root(a.socket)) {
            mysql_close(c);
            return true;
          }
          return false;
        },
        30.0);
    if (!up) {
      stop(a.pid, 5.0);
      a.unavailable =
          "mariadbd did not start: " + ovira::testing::read_text(dir / "error.log").substr(0, 2000);
      return a;
    }
    if (std::string why = root_query(a.socket,
                                     "CREATE USER IF NOT EXISTS 'ovira'@'127.0.0.1' "
                                     "IDENTIFIED BY '" +
                                         std::string(PASSWORD) + "'");
        !why.empty()) {
      stop(a.pid, 5.0);
      a.unavailable = why;
      return a;
    }
    root_query(a.socket, "GRANT ALL PRIVILEGES ON *.* TO 'ovira'@'127.0.0.1'");
    return a;
  }

  // Stops a server started by launch: TERM, then KILL after `timeout_seconds`.
  static void stop(int pid, double timeout_seconds) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    const bool gone = ovira::testing::wait_until(
        [&] {
          // Our own child is reaped here; a detached one is gone when kill fails.
          if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
          return ::kill(pid, 0) != 0;
        },
        timeout_seconds);
    if (!gone) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

 private:
  MariaDbServer() {
    namespace fs = std::filesystem;
    const char* shared = std::getenv(SHARED_ENV);
    if (shared && *shared) {
      if (auto a = MariaDbAddress::load(shared)) {
        address_ = *a;
        reason_ = a->unavailable;
        if (reason_.empty()) {
          if (MYSQL* c = connect_root(address_.socket)) {
            mysql_close(c);
            ::setenv("OVIRA_DB_PASSWORD", PASSWORD, 1);
            return;
          }
        } else {
          return;
        }
      }
      // No usable shared server: this process starts its own.
      reason_.clear();
    }
    dir_ = std::make_unique<ovira::testing::TempDir>();
    address_ = launch(dir_->path(), false);
    reason_ = address_.unavailable;
    if (reason_.empty()) {
      owned_ = true;
      ::setenv("OVIRA_DB_PASSWORD", PASSWORD, 1);
    }
  }

  ~MariaDbServer() {
    if (owned_) stop(address_.pid, 20.0);
  }

  // fork + exec with the output in `log`; a detached child gets a new
  // session and no inherited descriptors, so ctest does not wait for it.
  static int spawn(const std::string& program, const std::vector<std::string>& args,
                   const std::filesystem::path& log, bool detached) {
    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (detached) ::setsid();
      ::dup2(in, STDIN_FILENO);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      if (detached)
        for (int fd = 3; fd < 1024; ++fd) ::close(fd);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out);
    ::close(in);
    return pid;
  }

  static std::string find_program(std::initializer_list<const char*> candidates) {
    for (const char* c : candidates)
      if (::access(c, X_OK) == 0) return c;
    return {};
  }

  static std::vector<std::string> common_args(const std::filesystem::path& data) {
    std::vector<std::string> a = {"--no-defaults", "--datadir=" + data.string(),
                                  // A throw-away server: small, and no waiting for the disk.
                                  "--innodb-buffer-pool-size=64M", "--innodb-log-file-size=16M",
                                  "--innodb-flush-log-at-trx-commit=0", "--innodb-doublewrite=0",
                                  "--skip-log-bin", "--character-set-server=utf8mb4",
                                  "--collation-server=utf8mb4_bin"};
    if (::geteuid() == 0) a.push_back("--user=root");
    return a;
  }

  // The system tables, once per machine and user, under a lock. Returns why
  // they could not be made ("" when they are there).
  static std::string make_template(const std::string& install, const std::filesystem::path& tmpl) {
    namespace fs = std::filesystem;
    const std::string lock_path = tmpl.string() + ".lock";
    const int fd = ::open(lock_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
      if (fd >= 0) ::close(fd);
      return "cannot lock " + lock_path;
    }
    std::string why;
    if (!fs::exists(tmpl / "ready")) {
      std::error_code ec;
      fs::remove_all(tmpl, ec);
      fs::create_directories(tmpl, ec);
      std::vector<std::string> args = common_args(tmpl / "data");
      args.insert(args.end(), {"--auth-root-authentication-method=normal", "--skip-test-db"});
      const auto r = ovira::testing::run_process(install, args, {}, 180.0);
      if (r.exit_status == 0)
        ovira::testing::write_text(tmpl / "ready", "1");
      else
        why = "mariadb-install-db failed: " + r.err.substr(0, 2000);
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return why;
  }

  static int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  }

  static MYSQL* connect_root(const std::string& socket) {
    MYSQL* c = mysql_init(nullptr);
    if (!c) return nullptr;
    if (!mysql_real_connect(c, nullptr, "root", "", nullptr, 0, socket.c_str(), 0)) {
      mysql_close(c);
      return nullptr;
    }
    return c;
  }

  // Runs `sql` as root; returns the error ("" on success).
  static std::string root_query(const std::string& socket, const std::string& sql) {
    MYSQL* c = connect_root(socket);
    if (!c) return "cannot reach the test MariaDB server";
    const bool ok = mysql_query(c, sql.c_str()) == 0;
    std::string err = ok ? "" : "test MariaDB: " + std::string(mysql_error(c));
    mysql_close(c);
    return err;
  }

  void root_query(const std::string& sql) const {
    if (std::string err = root_query(address_.socket, sql); !err.empty())
      throw std::runtime_error(err);
  }

  std::string reason_;
  std::unique_ptr<ovira::testing::TempDir> dir_;
  MariaDbAddress address_;
  bool owned_ = false;
  std::atomic<int> databases_{0};
};

}  // namespace ovira::server::testing
