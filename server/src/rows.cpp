/*
 * Turns database rows and stored JSON text into JSON values, led by the column types in
 * schema_tables. row_json finds the table's definition, builds a SELECT from its columns and
 * converts each value by type, passing JSON columns to parse_stored_json.
 */
#include "rows.h"

#include <stdexcept>

#include "app/core/json_depth.h"
#include "schema.h"

namespace ovira::server {

// Stored text that is the literal null gives the same result as bad text, so a caller cannot tell
// the two apart.
Json parse_stored_json(const std::string& text) {
  if (text.empty() || !ovira::core::json_depth_within(text, MAX_JSON_DEPTH)) return nullptr;
  try {
    return Json::parse(text);
  } catch (const Json::parse_error&) {
    return nullptr;
  }
}

Json row_json(Db& db, const std::string& table, const std::string& where_column,
              std::int64_t value) {
  // SQL names cannot be bound as parameters, so table and column must both match the schema before
  // they enter the statement; only the value is bound.
  const Table* def = nullptr;
  for (const auto& t : schema_tables())
    if (t.name == table) def = &t;
  if (!def) throw std::logic_error("unknown table " + table);
  bool where_ok = false;
  std::string cols;
  for (const auto& c : def->columns) {
    cols += (cols.empty() ? "\"" : ", \"") + c.name + "\"";
    if (c.name == where_column) where_ok = true;
  }
  if (!where_ok) throw std::logic_error("unknown column " + where_column);
  Stmt st(db, "SELECT " + cols + " FROM \"" + table + "\" WHERE \"" + where_column + "\" = ?");
  st.bind(1, value);
  if (!st.step()) return nullptr;
  Json out = Json::object();
  // Column i of the definition is column i of the SELECT list. created_at and updated_at are not
  // in the definition, so they do not appear.
  for (std::size_t i = 0; i < def->columns.size(); ++i) {
    const auto& c = def->columns[i];
    int col = static_cast<int>(i);
    if (st.is_null(col)) {
      out[c.name] = nullptr;
      continue;
    }
    switch (c.type) {
      case ColType::INTEGER:
        out[c.name] = st.get_int(col);
        break;
      case ColType::BOOLEAN:
        out[c.name] = st.get_int(col) != 0;
        break;
      case ColType::DOUBLE:
        out[c.name] = st.get_double(col);
        break;
      case ColType::JSON:
        out[c.name] = parse_stored_json(st.get_text(col));
        break;
      // The content stays out of the JSON, though a null BLOB still gets its key from the test
      // above.
      case ColType::BLOB:
        break;
      default:
        out[c.name] = st.get_text(col);
        break;
    }
  }
  return out;
}

}  // namespace ovira::server
