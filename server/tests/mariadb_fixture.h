#pragma once

// A private MariaDB server for one test process: the Debian package's
// mariadbd on a free loopback port with its data in a temporary folder,
// started on first use and stopped when the process ends. The system
// tables are made once per machine (mariadb-install-db takes seconds) and
// copied for each process (a fraction of a second).

#include <arpa/inet.h>
#include <fcntl.h>
#include <mysql.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "support/test_support.h"

namespace ovira::server::testing {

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

  // A new empty database and its --db address (the password is in
  // OVIRA_DB_PASSWORD of this process and so of every child).
  std::string new_database() {
    const std::string name =
        "exam_" + std::to_string(::getpid()) + "_" + std::to_string(++databases_);
    root_query("CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_bin");
    return "mysql://ovira@127.0.0.1:" + std::to_string(port_) + "/" + name;
  }

 private:
  MariaDbServer() {
    namespace fs = std::filesystem;
    const std::string daemon = find_program({"/usr/sbin/mariadbd", "/usr/bin/mariadbd"});
    const std::string install = find_program({"/usr/bin/mariadb-install-db"});
    if (daemon.empty() || install.empty()) {
      reason_ = "MariaDB is not installed here (Debian package mariadb-server)";
      return;
    }
    const fs::path tmpl =
        fs::temp_directory_path() / ("ovira-test-mariadb-" + std::to_string(::getuid()));
    if (!make_template(install, tmpl)) return;
    dir_ = std::make_unique<ovira::testing::TempDir>();
    std::error_code ec;
    fs::copy(tmpl / "data", dir_->path() / "data", fs::copy_options::recursive, ec);
    if (ec) {
      reason_ = "cannot copy the MariaDB data folder: " + ec.message();
      return;
    }
    port_ = free_port();
    socket_ = (dir_->path() / "sock").string();
    std::vector<std::string> args = common_args(dir_->path() / "data");
    args.insert(args.end(),
                {"--socket=" + socket_, "--port=" + std::to_string(port_),
                 "--bind-address=127.0.0.1", "--skip-name-resolve", "--max-connections=400",
                 "--pid-file=" + (dir_->path() / "pid").string(),
                 "--log-error=" + (dir_->path() / "error.log").string()});
    proc_ = std::make_unique<ovira::testing::ChildProcess>(
        daemon, args, std::map<std::string, std::string>{}, dir_->path() / "out.log",
        dir_->path() / "err.log");
    const bool up = ovira::testing::wait_until(
        [&] {
          MYSQL* c = connect_root();
          if (!c) return false;
          mysql_close(c);
          return true;
        },
        30.0);
    if (!up) {
      reason_ = "mariadbd did not start: " +
                ovira::testing::read_text(dir_->path() / "error.log").substr(0, 2000);
      return;
    }
    root_query("CREATE USER IF NOT EXISTS 'ovira'@'127.0.0.1' IDENTIFIED BY '" +
               std::string(PASSWORD) + "'");
    root_query("GRANT ALL PRIVILEGES ON *.* TO 'ovira'@'127.0.0.1'");
    ::setenv("OVIRA_DB_PASSWORD", PASSWORD, 1);
  }

  ~MariaDbServer() {
    if (proc_) {
      proc_->send_signal(SIGTERM);
      proc_->wait(20.0);
      proc_.reset();
    }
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

  // The system tables, once per machine and user, under a lock.
  bool make_template(const std::string& install, const std::filesystem::path& tmpl) {
    namespace fs = std::filesystem;
    const std::string lock_path = tmpl.string() + ".lock";
    const int fd = ::open(lock_path.c_str(), O_CREAT | O_RDWR, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
      reason_ = "cannot lock " + lock_path;
      if (fd >= 0) ::close(fd);
      return false;
    }
    bool ok = fs::exists(tmpl / "ready");
    if (!ok) {
      std::error_code ec;
      fs::remove_all(tmpl, ec);
      fs::create_directories(tmpl, ec);
      std::vector<std::string> args = common_args(tmpl / "data");
      args.insert(args.end(), {"--auth-root-authentication-method=normal", "--skip-test-db"});
      const auto r = ovira::testing::run_process(install, args, {}, 180.0);
      ok = r.exit_status == 0;
      if (ok)
        ovira::testing::write_text(tmpl / "ready", "1");
      else
        reason_ = "mariadb-install-db failed: " + r.err.substr(0, 2000);
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return ok;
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

  MYSQL* connect_root() const {
    MYSQL* c = mysql_init(nullptr);
    if (!c) return nullptr;
    if (!mysql_real_connect(c, nullptr, "root", "", nullptr, 0, socket_.c_str(), 0)) {
      mysql_close(c);
      return nullptr;
    }
    return c;
  }

  void root_query(const std::string& sql) {
    MYSQL* c = connect_root();
    if (!c) throw std::runtime_error("cannot reach the test MariaDB server");
    const bool ok = mysql_query(c, sql.c_str()) == 0;
    const std::string err = ok ? "" : mysql_error(c);
    mysql_close(c);
    if (!ok) throw std::runtime_error("test MariaDB: " + err);
  }

  std::string reason_;
  std::unique_ptr<ovira::testing::TempDir> dir_;
  std::unique_ptr<ovira::testing::ChildProcess> proc_;
  int port_ = 0;
  std::string socket_;
  std::atomic<int> databases_{0};
};

}  // namespace ovira::server::testing
