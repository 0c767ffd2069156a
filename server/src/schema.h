#pragma once

#include <string>
#include <vector>

namespace ovira::server {

class Db;

// Column types of the relational schema.
// LONG_TEXT is text that may pass 64 KiB (photos and signatures as base64):
// MySQL's TEXT stops there, SQLite's does not.
enum class ColType {
  INTEGER,
  STRING,
  TEXT,
  LONG_TEXT,
  DOUBLE,
  BOOLEAN,
  JSON,
  TIMESTAMP_TZ,
  TIMESTAMP,
  BLOB
};

// How a single column is keyed.
enum class ColKey { NONE, PRIMARY, UNIQUE_INDEX, INDEX, UNIQUE };

struct Column {
  std::string name;
  ColType type = ColType::INTEGER;
  int size = 0;  // for STRING
  bool nullable = false;
  std::string default_value;  // neutral literal: 7200, true, 'PAUSE'; empty for none
  ColKey key = ColKey::NONE;
  std::string ref_table;  // foreign key target (column "id", or the target's key)
  std::string on_delete;  // CASCADE, RESTRICT, SET NULL
};

struct MultiConstraint {
  std::string name;
  bool unique = true;  // false: plain index
  std::vector<std::string> columns;
};

struct Table {
  std::string name;
  std::vector<Column> columns;
  std::vector<MultiConstraint> multi;
  // Tables this server adds for its own work (sessions, receipts, ...).
  bool server_only = false;
};

// Every table, the relational schema first, then the server's own tables.
const std::vector<Table>& schema_tables();

// The version written by create_or_migrate; a later change adds a step.
constexpr int SCHEMA_VERSION = 1;

enum class Dialect { SQLITE, MYSQL };

// CREATE statements for the whole schema in the given dialect.
std::string schema_ddl(Dialect dialect);

// Brings a database to SCHEMA_VERSION (creating it when empty); returns the
// version found before. Refuses a database newer than this program.
int create_or_migrate(Db& db);

int schema_version(Db& db);

}  // namespace ovira::server
