// Reading --db values: SQLite files and mysql:// addresses, with the
// password kept out of the address and out of anything shown.
#include <gtest/gtest.h>

#include "db.h"

using namespace ovira::server;

namespace {

// Runs DbTarget::parse over two tables. Accepted values are compared field by field and by their
// display() text, while refused ones must throw std::invalid_argument. The accepted rows pass the
// password as a separate argument, and display() must not repeat it.
TEST(DbTarget, ReadsFilesAndServerAddresses) {
  struct Case {
    std::string db_url;
    DbBackend backend;
    std::string user, host, database;
    // Compared for MARIADB rows only. An address without a port gets 3306, and display() then
    // spells it out.
    int port;
    std::string shown;
  } cases[] = {
      {"exam.db", DbBackend::SQLITE, "", "", "", 3306, "exam.db"},
      {"/var/lib/ovira/exam.db", DbBackend::SQLITE, "", "", "", 3306, "/var/lib/ovira/exam.db"},
      {"mysql://ovira@db.centre.lan:3307/exams", DbBackend::MARIADB, "ovira", "db.centre.lan",
       "exams", 3307, "mysql://ovira@db.centre.lan:3307/exams"},
      {"mysql://ovira@10.0.0.5/exams", DbBackend::MARIADB, "ovira", "10.0.0.5", "exams", 3306,
       "mysql://ovira@10.0.0.5:3306/exams"},
      {"mysql://ovira@[::1]:3308/exams", DbBackend::MARIADB, "ovira", "::1", "exams", 3308,
       "mysql://ovira@[::1]:3308/exams"},
  };
  for (const auto& c : cases) {
    const DbTarget t = DbTarget::parse(c.db_url, "s3cret-pw");
    EXPECT_EQ(t.backend, c.backend) << c.db_url;
    EXPECT_EQ(t.user, c.user) << c.db_url;
    // An IPv6 host is held without its brackets: [::1] parses to ::1, and display() puts them
    // back.
    EXPECT_EQ(t.host, c.host) << c.db_url;
    EXPECT_EQ(t.database, c.database) << c.db_url;
    if (c.backend == DbBackend::MARIADB) {
      EXPECT_EQ(t.port, c.port) << c.db_url;
      EXPECT_EQ(t.password, "s3cret-pw");
    }
    EXPECT_EQ(t.display(), c.shown);
    EXPECT_EQ(t.display().find("s3cret"), std::string::npos);
  }
}

TEST(DbTarget, RefusesBrokenAddressesAndPasswordsInThem) {
  // Apart from the password case, the entries cover a missing user, an empty database name, a port
  // above 65535, trailing letters after a port, another scheme, an unclosed bracket and a
  // backtick.
  for (const std::string db_url :
       {"mysql://ovira:pw@host:3306/exams", "mysql://host:3306/exams", "mysql://ovira@host:3306/",
        "mysql://ovira@host:70000/exams", "mysql://ovira@host:33x/exams", "postgres://a@b/c",
        "mysql://ovira@[::1/exams", "mysql://ovira@host/exa`ms"}) {
    try {
      DbTarget::parse(db_url);
      ADD_FAILURE() << db_url << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).find("pw@"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
