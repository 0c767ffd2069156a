/*
 * Holds the database schema as one list of table definitions, turns it into DDL for MySQL or
 * SQLite, and creates the tables in an empty database. build_tables fills the list once and
 * schema_tables shares it; schema_ddl walks it and has table_ddl write each table, with small
 * helpers for quoting, types and defaults. create_or_migrate compares the version found in the
 * database with SCHEMA_VERSION, runs the DDL where there is none yet, and records the version
 * after the tables. A column added to a definition thus changes the DDL of both dialects, but not
 * a database that already has the current version.
 */
#include "schema.h"

#include <fmt/format.h>

#include <stdexcept>

#include "db.h"

namespace ovira::server {

namespace {

using T = ColType;
using K = ColKey;

// An INTEGER primary key with no referenced table is what table_ddl takes as the sign to number
// rows automatically.
Column id_pk() {
  return {"id", T::INTEGER, 0, false, "", K::PRIMARY, "", ""};
}
// The default is SQL text, not a plain value: "7200" becomes DEFAULT 7200. Empty text means no
// DEFAULT clause, so an insert must then supply a value unless the column is nullable.
Column col(std::string name, ColType type, bool nullable = false, std::string def = "",
           ColKey key = K::NONE) {
  return {std::move(name), type, 0, nullable, std::move(def), key, "", ""};
}
// A text default must bring its own SQL quotes, as in "'en'"; without them it would be read as a
// name or keyword. The size becomes the n of VARCHAR(n), which MySQL enforces and SQLite does not.
Column str(std::string name, int size, bool nullable = false, std::string def = "",
           ColKey key = K::NONE) {
  return {std::move(name), T::STRING, size, nullable, std::move(def), key, "", ""};
}
// The key kind sets how many rows may share a parent: INDEX allows many, while UNIQUE,
// UNIQUE_INDEX and PRIMARY allow one. Deleting the parent then follows on_delete, and "SET NULL"
// needs nullable to be true.
Column fk(std::string name, std::string table, std::string on_delete, bool nullable = false,
          ColKey key = K::INDEX) {
  return {std::move(name),  T::INTEGER,          0, nullable, "", key,
          std::move(table), std::move(on_delete)};
}

// Tables may refer to ones further down, as exam_assignments does to candidates. SQLite accepts
// that at creation, and the MySQL script turns its foreign key checks off for it. Entries in a
// table's last list span several columns; the flag in them means unique.
std::vector<Table> build_tables() {
  std::vector<Table> t;
  // marking_scheme has neither a default nor a null, so each insert has to give it; the JSON
  // policy column beside it may stay null.
  t.push_back({"exams",
               {id_pk(),
                str("uuid", 36, false, "", K::UNIQUE_INDEX),
                str("name", 160),
                str("code", 64, false, "", K::UNIQUE_INDEX),
                col("duration_seconds", T::INTEGER, false, "7200"),
                col("question_count", T::INTEGER, false, "160"),
                col("negative_marking", T::BOOLEAN, false, "true"),
                col("marking_scheme", T::JSON),
                col("shuffle_questions", T::BOOLEAN, false, "true"),
                col("shuffle_options", T::BOOLEAN, false, "true"),
                col("allow_back_navigation", T::BOOLEAN, false, "true"),
                col("allow_question_review", T::BOOLEAN, false, "true"),
                col("auto_submit_on_timeout", T::BOOLEAN, false, "true"),
                col("fullscreen_required", T::BOOLEAN, false, "true"),
                col("primary_camera_required", T::BOOLEAN, false, "true"),
                col("secondary_camera_required", T::BOOLEAN, false, "false"),
                col("microphone_required", T::BOOLEAN, false, "false"),
                col("screen_monitoring_required", T::BOOLEAN, false, "true"),
                col("proctoring_required", T::BOOLEAN, false, "true"),
                str("secondary_camera_disconnect_policy", 16, false, "'PAUSE'"),
                col("secondary_camera_grace_seconds", T::INTEGER, false, "30"),
                col("pause_timer_on_policy_pause", T::BOOLEAN, false, "false"),
                str("proctoring_preset", 32, false, "'HIGH_SECURITY'"),
                col("proctoring_policy_json", T::JSON, true),
                col("logout_on_violation", T::BOOLEAN, false, "true"),
                col("identity_verification_enabled", T::BOOLEAN, false, "false"),
                col("is_active", T::BOOLEAN, false, "true"),
                col("notes", T::TEXT, true),
                str("grade", 8, true),
                str("stream", 16, true),
                col("scheduled_start_local", T::TIMESTAMP, true),
                col("scheduled_end_local", T::TIMESTAMP, true)},
               {}});
  // The unique pair allows one section per subject in an exam, while the same subject may appear
  // in other exams.
  t.push_back({"exam_sections",
               {id_pk(), fk("exam_id", "exams", "CASCADE"), str("subject", 64),
                col("question_count", T::INTEGER), col("display_order", T::INTEGER, false, "0")},
               {{"uq_exam_sections_exam_subject", true, {"exam_id", "subject"}}}});
  t.push_back(
      {"exam_assignments",
       {id_pk(), fk("exam_id", "exams", "CASCADE"), fk("candidate_id", "candidates", "CASCADE")},
       {{"uq_exam_assignments_exam_candidate", true, {"exam_id", "candidate_id"}}}});
  // is_active matters to the paper query, which skips questions where it is not 1 even when an
  // exam still lists them.
  t.push_back(
      {"questions",
       {id_pk(), str("uuid", 36, false, "", K::UNIQUE_INDEX),
        str("subject", 64, false, "", K::INDEX), str("chapter", 128, true), str("topic", 128, true),
        col("question_text", T::TEXT), str("question_type", 32, false, "'single_correct'"),
        str("difficulty", 16, false, "'medium'"), col("marks", T::DOUBLE, false, "4.0"),
        col("negative_marks", T::DOUBLE, false, "1.0"), col("explanation", T::TEXT, true),
        str("language", 16, false, "'en'"), str("image_path", 512, true),
        col("formula", T::TEXT, true), col("numerical_answer", T::DOUBLE, true),
        col("numerical_tolerance", T::DOUBLE, false, "0.0"),
        col("is_active", T::BOOLEAN, false, "true"), col("display_order", T::INTEGER, false, "0")},
       {{"ix_questions_subject_active", false, {"subject", "is_active"}}}});
  // Its primary key is the question's own id, so a question has at most one row here and the row
  // goes when the question goes. The reference also keeps table_ddl from numbering it
  // automatically.
  t.push_back({"question_details",
               {fk("question_id", "questions", "CASCADE", false, K::PRIMARY),
                col("solution", T::TEXT, true), col("options_explanation", T::TEXT, true),
                col("learning_objective", T::TEXT, true), str("video_identifier", 128, true),
                str("source_question_id", 64, true), str("group_id", 64, true),
                col("tagging", T::JSON, true), col("extra", T::JSON, true)},
               {}});
  t.push_back(
      {"exam_details",
       {fk("exam_id", "exams", "CASCADE", false, K::PRIMARY), col("instructions", T::TEXT, true),
        str("source_url", 1024, true), str("source_paper_id", 64, true),
        str("source_unique_identifier", 128, true), col("paper_meta", T::JSON, true)},
       {}});
  t.push_back({"question_options",
               {id_pk(), fk("question_id", "questions", "CASCADE"), str("label", 8),
                col("option_text", T::TEXT), col("is_correct", T::BOOLEAN, false, "false"),
                col("display_order", T::INTEGER, false, "0")},
               {}});
  // RESTRICT keeps a question from being deleted while an exam lists it. Deleting a section only
  // clears section_id, so the question stays on the paper and is sorted after the sections with
  // ordinary order numbers.
  t.push_back(
      {"exam_questions",
       {id_pk(), fk("exam_id", "exams", "CASCADE"), fk("question_id", "questions", "RESTRICT"),
        fk("section_id", "exam_sections", "SET NULL", true, K::NONE),
        col("display_order", T::INTEGER, false, "0")},
       {{"uq_exam_questions_exam_question", true, {"exam_id", "question_id"}}}});
  // RESTRICT on both parents means that an exam or candidate with attempts cannot be deleted until
  // those attempts are gone. This also blocks a delete that would reach the candidate by cascade
  // from users.
  t.push_back(
      {"exam_attempts",
       {id_pk(), str("uuid", 36, false, "", K::UNIQUE_INDEX), fk("exam_id", "exams", "RESTRICT"),
        fk("candidate_id", "candidates", "RESTRICT"),
        str("status", 32, false, "'in_progress'", K::INDEX),
        col("started_at", T::TIMESTAMP_TZ, true), col("ended_at", T::TIMESTAMP_TZ, true),
        col("start_wall_utc", T::TIMESTAMP_TZ, true),
        col("last_heartbeat_wall_utc", T::TIMESTAMP_TZ, true),
        col("elapsed_ms", T::INTEGER, false, "0"), col("remaining_ms", T::INTEGER, false, "0"),
        col("current_question_index", T::INTEGER, true),
        col("recovery_count", T::INTEGER, false, "0"),
        col("consent_accepted_at", T::TIMESTAMP_TZ, true), str("review_status", 32, true),
        col("question_order", T::JSON, true), col("option_order", T::JSON, true),
        col("excluded_subjects", T::JSON, true)},
       {{"ix_exam_attempts_candidate_exam", false, {"candidate_id", "exam_id"}}}});
  // One row per question and attempt, so a changed answer has to update its row rather than add
  // another. The unique idempotency_key separately refuses a second row with the same key.
  t.push_back(
      {"attempt_answers",
       {id_pk(), str("uuid", 36, false, "", K::UNIQUE_INDEX),
        fk("attempt_id", "exam_attempts", "CASCADE"), fk("question_id", "questions", "RESTRICT"),
        col("selected_labels", T::JSON, true), col("numerical_value", T::DOUBLE, true),
        str("status", 32, false, "'unvisited'"), col("time_spent_ms", T::INTEGER, false, "0"),
        col("client_updated_at", T::TIMESTAMP_TZ, true),
        str("idempotency_key", 64, false, "", K::UNIQUE_INDEX)},
       {{"uq_attempt_answers_attempt_question", true, {"attempt_id", "question_id"}}}});
  // The unique attempt_id allows one result per attempt, so storing a new result means replacing
  // the old one.
  t.push_back(
      {"exam_results",
       {id_pk(), fk("attempt_id", "exam_attempts", "CASCADE", false, K::UNIQUE),
        col("total_questions", T::INTEGER), col("attempted", T::INTEGER),
        col("unattempted", T::INTEGER), col("correct", T::INTEGER), col("incorrect", T::INTEGER),
        col("marks", T::DOUBLE), col("negative_marks", T::DOUBLE), col("final_score", T::DOUBLE),
        col("max_score", T::DOUBLE), col("percentage", T::DOUBLE),
        col("time_used_seconds", T::INTEGER), col("subject_breakdown", T::JSON),
        str("review_status", 32, false, "'INCONCLUSIVE'")},
       {}});
  t.push_back({"users",
               {id_pk(), str("uuid", 36, false, "", K::UNIQUE_INDEX),
                str("username", 64, false, "", K::UNIQUE_INDEX), str("password_hash", 128),
                str("role", 16, false, "", K::INDEX), col("is_active", T::BOOLEAN, false, "true"),
                col("last_login_at", T::TIMESTAMP_TZ, true)},
               {}});
  t.push_back({"candidates",
               {id_pk(), fk("user_id", "users", "CASCADE", false, K::UNIQUE),
                str("roll_number", 64, false, "", K::UNIQUE_INDEX), str("full_name", 128),
                str("email", 128, true), str("phone", 32, true), str("grade", 8, true),
                str("stream", 32, true), str("batch", 64, true),
                str("timezone", 64, false, "'Asia/Kolkata'")},
               {}});
  t.push_back({"admins",
               {id_pk(), fk("user_id", "users", "CASCADE", false, K::UNIQUE), str("full_name", 128),
                str("title", 64, true)},
               {}});
  // Deleting a user clears actor_user_id here and keeps the log entry.
  t.push_back(
      {"audit_logs",
       {id_pk(), fk("actor_user_id", "users", "SET NULL", true),
        str("action", 64, false, "", K::INDEX), str("entity", 64, true), str("entity_id", 64, true),
        col("details_json", T::JSON, true), str("ip_address", 64, true)},
       {}});
  t.push_back({"application_settings",
               {id_pk(), str("key", 64, false, "", K::UNIQUE), col("value_json", T::JSON),
                col("description", T::TEXT, true)},
               {}});
  t.push_back({"risk_weights",
               {id_pk(), str("event_type", 64, false, "", K::UNIQUE), col("weight", T::DOUBLE),
                col("enabled", T::BOOLEAN, false, "true")},
               {}});
  t.push_back(
      {"proctoring_sessions",
       {id_pk(), str("uuid", 36, false, "", K::UNIQUE_INDEX),
        fk("attempt_id", "exam_attempts", "CASCADE", false, K::UNIQUE_INDEX),
        str("hardware_profile", 16, false, "'MEDIUM'"), str("ai_mode", 32, false, "'cpu'"),
        col("sample_fps", T::DOUBLE, false, "2.0"), col("started_at", T::TIMESTAMP_TZ, true),
        col("ended_at", T::TIMESTAMP_TZ, true), str("status", 16, false, "'active'")},
       {}});
  t.push_back({"proctoring_devices",
               {id_pk(), fk("session_id", "proctoring_sessions", "CASCADE"), str("device_type", 32),
                str("status", 16, false, "'WAITING'"), col("last_seen_at", T::TIMESTAMP_TZ, true),
                col("metadata_json", T::JSON, true)},
               {}});
  t.push_back({"proctoring_events",
               {id_pk(), str("uuid", 36, false, "", K::UNIQUE_INDEX),
                fk("session_id", "proctoring_sessions", "CASCADE"),
                str("event_type", 64, false, "", K::INDEX), str("source", 32),
                col("confidence", T::DOUBLE, false, "0.0"), str("severity", 16, false, "'LOW'"),
                col("duration_ms", T::INTEGER, false, "0"),
                col("risk_contribution", T::DOUBLE, false, "0.0"),
                col("metadata_json", T::JSON, true), col("started_at", T::TIMESTAMP_TZ),
                col("ended_at", T::TIMESTAMP_TZ, true), str("incident_id", 36, true, "", K::INDEX),
                str("action_taken", 32, true), str("evidence_policy", 32, true),
                str("review_outcome", 32, true), str("reviewed_by", 128, true),
                col("reviewed_at", T::TIMESTAMP_TZ, true), col("review_comment", T::TEXT, true)},
               {{"ix_proctoring_events_session_ts", false, {"session_id", "started_at"}}}});
  t.push_back({"proctoring_alerts",
               {id_pk(), fk("event_id", "proctoring_events", "CASCADE"), str("message", 512),
                col("acknowledged", T::BOOLEAN, false, "false"), col("notes", T::TEXT, true)},
               {}});
  t.push_back(
      {"event_reviews",
       {id_pk(), fk("event_id", "proctoring_events", "CASCADE"), str("outcome", 32),
        str("reviewer", 128), col("comment", T::TEXT, true), col("reviewed_at", T::TIMESTAMP_TZ)},
       {}});
  t.push_back(
      {"risk_scores",
       {id_pk(), fk("session_id", "proctoring_sessions", "CASCADE"), col("score", T::DOUBLE),
        str("band", 16), col("breakdown_json", T::JSON), col("computed_at", T::TIMESTAMP_TZ)},
       {}});
  // The two parents differ: deleting the session removes its evidence rows, while deleting a
  // single event only clears event_id and leaves the row.
  t.push_back(
      {"evidence",
       {id_pk(), str("uuid", 36, false, "", K::UNIQUE_INDEX),
        fk("session_id", "proctoring_sessions", "CASCADE"),
        fk("event_id", "proctoring_events", "SET NULL", true, K::NONE),
        str("kind", 16, false, "'clip'"), str("path", 1024), str("sha256", 64, true),
        col("pre_seconds", T::INTEGER, false, "15"), col("post_seconds", T::INTEGER, false, "15"),
        col("uploaded", T::BOOLEAN, false, "false")},
       {}});

  // The server's own tables: sign-in sessions, per-exam and per-attempt
  // settings the relational schema has no column for, sync receipts, and the
  // records of the pre-exam gates and released papers.
  auto own = [&t](Table table) {
    // schema_ddl prints a heading before the first table with this flag. Tables added through own
    // must therefore stay after the others, or shared tables would end up under that heading.
    table.server_only = true;
    t.push_back(std::move(table));
  };
  own({"auth_tokens",
       {id_pk(), fk("user_id", "users", "CASCADE"),
        str("token_hash", 64, false, "", K::UNIQUE_INDEX), col("expires_at", T::TIMESTAMP_TZ, true),
        col("revoked_at", T::TIMESTAMP_TZ, true), str("revoked_reason", 32, true),
        col("last_used_at", T::TIMESTAMP_TZ, true)},
       {}});
  own({"exam_options",
       {fk("exam_id", "exams", "CASCADE", false, K::PRIMARY),
        col("show_result_after_submit", T::BOOLEAN, false, "false"),
        col("max_attempts", T::INTEGER, false, "1"),
        col("keep_evidence_on_retake", T::BOOLEAN, false, "true"),
        col("fixed_end_time", T::BOOLEAN, false, "false"),
        col("zephyrion_branding", T::BOOLEAN, false, "false"),
        col("policy_revision", T::INTEGER, false, "0")},
       {}});
  // Shares its primary key with the attempt, so there is at most one state row for each, removed
  // together with the attempt.
  own({"attempt_state",
       {fk("attempt_id", "exam_attempts", "CASCADE", false, K::PRIMARY),
        col("attempt_no", T::INTEGER, false, "1"), col("extra_ms", T::INTEGER, false, "0"),
        col("pending_grant_ms", T::INTEGER, false, "0"),
        col("close_pending", T::BOOLEAN, false, "false"), str("closed_reason", 32, true),
        str("close_message", 512, true), col("reopened", T::BOOLEAN, false, "false")},
       {}});
  own({"sync_receipts",
       {id_pk(), str("idempotency_key", 128, false, "", K::UNIQUE_INDEX), str("entity_type", 32),
        fk("candidate_id", "candidates", "CASCADE")},
       {}});
  // revision_id is a plain number without a foreign key, so the database does not check that it
  // refers to anything.
  own({"terms_acceptances",
       {id_pk(), fk("candidate_id", "candidates", "CASCADE"), col("revision_id", T::INTEGER),
        col("signature", T::LONG_TEXT), str("os", 64, true), str("client_version", 32, true),
        col("accepted_at", T::TIMESTAMP_TZ)},
       {}});
  own({"identity_references",
       {fk("candidate_id", "candidates", "CASCADE", false, K::PRIMARY), str("model", 64, true),
        col("vector", T::JSON, true), col("photo", T::LONG_TEXT, true)},
       {}});
  // Removing the exam clears exam_id but keeps the check; removing the candidate removes it.
  own({"identity_checks",
       {id_pk(), fk("candidate_id", "candidates", "CASCADE"), str("stage", 16),
        fk("exam_id", "exams", "SET NULL", true, K::NONE), str("id_card_result", 32, true),
        str("face_result", 32, true), str("decision", 32), col("details_json", T::JSON, true),
        col("id_image", T::LONG_TEXT, true), col("face_image", T::LONG_TEXT, true),
        str("client_version", 32, true)},
       {}});
  own({"readiness_reports",
       {id_pk(), str("uuid", 36, false, "", K::UNIQUE_INDEX),
        fk("candidate_id", "candidates", "CASCADE"),
        fk("exam_id", "exams", "SET NULL", true, K::NONE), str("overall_status", 32),
        col("report_json", T::JSON)},
       {}});
  // An exam holds one paper of each kind, so releasing the same kind again needs an update or a
  // delete first.
  own({"released_papers",
       {id_pk(), fk("exam_id", "exams", "CASCADE"), str("kind", 32), str("file_name", 160),
        str("content_sha256", 64), col("size_bytes", T::INTEGER), col("content", T::BLOB)},
       {{"uq_released_papers_exam_kind", true, {"exam_id", "kind"}}}});
  return t;
}

// MySQL reads double quotes as string quotes in its default mode, hence the backticks. The name
// goes in as it stands, which suits the plain identifiers of build_tables.
std::string quote(Dialect d, const std::string& name) {
  return d == Dialect::MYSQL ? "`" + name + "`" : "\"" + name + "\"";
}

// SQLite gets its few storage types, with booleans as INTEGER and times and JSON as TEXT; row_json
// turns booleans and JSON back by the column's type.
std::string type_sql(Dialect d, const Column& c) {
  bool my = d == Dialect::MYSQL;
  switch (c.type) {
    case T::INTEGER:
      // MySQL's INT ends at 2147483647. For a column in milliseconds such as elapsed_ms that is
      // about 24.8 days.
      return my ? "INT" : "INTEGER";
    case T::STRING:
      return fmt::format("VARCHAR({})", c.size);
    case T::TEXT:
      return "TEXT";
    case T::LONG_TEXT:
      return my ? "LONGTEXT" : "TEXT";
    case T::DOUBLE:
      return my ? "DOUBLE" : "REAL";
    case T::BOOLEAN:
      return my ? "BOOLEAN" : "INTEGER";
    case T::JSON:
      return my ? "JSON" : "TEXT";
    case T::TIMESTAMP_TZ:
      // MySQL converts TIMESTAMP between the session's time zone and UTC, while DATETIME below
      // keeps the clock time as written. The (6) keeps microseconds.
      return my ? "TIMESTAMP(6)" : "TEXT";
    case T::TIMESTAMP:
      return my ? "DATETIME(6)" : "TEXT";
    case T::BLOB:
      return my ? "LONGBLOB" : "BLOB";
  }
  // Reached only by a value that none of the cases names.
  return "TEXT";
}

// Only the exact words true and false are translated, to match the type that type_sql gives a
// BOOLEAN. Other text passes unchanged, so it must be valid SQL in both dialects.
std::string default_sql(Dialect d, const Column& c) {
  if (c.default_value == "true") return d == Dialect::MYSQL ? "TRUE" : "1";
  if (c.default_value == "false") return d == Dialect::MYSQL ? "FALSE" : "0";
  return c.default_value;
}

// Collects the parts of the CREATE TABLE body in lines, then joins them with commas. SQLite wants
// table constraints after all columns, so primary keys wait in keys; its plain indexes are
// separate statements and wait in after.
std::string table_ddl(Dialect d, const Table& t) {
  bool my = d == Dialect::MYSQL;
  std::vector<std::string> lines;
  std::vector<std::string> after;  // CREATE INDEX statements (SQLite)
  std::vector<std::string> keys;   // table constraints
  for (const auto& c : t.columns) {
    std::string line = "  " + quote(d, c.name) + " " + type_sql(d, c);
    // A primary key that refers to another table takes its value from the parent, so it must not
    // number itself.
    bool auto_pk = c.key == K::PRIMARY && c.ref_table.empty() && c.type == T::INTEGER;
    // SQLite accepts AUTOINCREMENT only on an INTEGER PRIMARY KEY declared within the column
    // itself. For exams the line is "id" INTEGER NOT NULL CONSTRAINT "pk_exams" PRIMARY KEY
    // AUTOINCREMENT, and nothing goes into keys.
    if (auto_pk && !my) {
      line += " NOT NULL CONSTRAINT " + quote(d, "pk_" + t.name) + " PRIMARY KEY AUTOINCREMENT";
    } else {
      line += c.nullable ? " NULL" : " NOT NULL";
      if (auto_pk) line += " AUTO_INCREMENT";
      // MySQL refuses a literal default on TEXT, JSON and BLOB columns, so definitions of those
      // types leave it empty.
      if (!c.default_value.empty()) line += " DEFAULT " + default_sql(d, c);
      if (c.key == K::PRIMARY) {
        keys.push_back("  CONSTRAINT " + quote(d, "pk_" + t.name) + " PRIMARY KEY (" +
                       quote(d, c.name) + ")");
      }
    }
    // MySQL's JSON type refuses invalid text by itself; on SQLite the column is TEXT and needs
    // this check. For marking_scheme in exams the constraint is named
    // ck_exams_marking_scheme_json.
    if (!my && c.type == T::JSON) {
      line += " CONSTRAINT " + quote(d, "ck_" + t.name + "_" + c.name + "_json") + " CHECK (" +
              quote(d, c.name) + " IS NULL OR json_valid(" + quote(d, c.name) + "))";
    }
    lines.push_back(line);
  }
  // Both dialects add these two columns to every table here, outside the definitions, so code that
  // walks schema_tables does not see them.
  if (my) {
    lines.push_back("  `created_at` TIMESTAMP(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6)");
    lines.push_back(
        "  `updated_at` TIMESTAMP(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6) ON UPDATE "
        "CURRENT_TIMESTAMP(6)");
  } else {
    // SQLite takes an expression as a default only in parentheses. 'now' is UTC and %f gives
    // seconds with three decimals, so a value looks like 2025-01-31T09:30:00.125+00:00; with this
    // fixed width, text order is time order.
    const char* now = "(strftime('%Y-%m-%dT%H:%M:%f+00:00','now'))";
    lines.push_back(std::string("  \"created_at\" TEXT NOT NULL DEFAULT ") + now);
    lines.push_back(std::string("  \"updated_at\" TEXT NOT NULL DEFAULT ") + now);
  }
  // Added after created_at and updated_at because no column may follow a table constraint in
  // SQLite.
  for (const auto& k : keys) lines.push_back(k);
  for (const auto& c : t.columns) {
    // SQLite index names are shared by the whole database, so the table's name is part of each:
    // uuid gives ix_exams_uuid in one table and ix_questions_uuid in another.
    std::string idx = "ix_" + t.name + "_" + c.name;
    if (c.key == K::UNIQUE) {
      lines.push_back("  CONSTRAINT " + quote(d, "uq_" + t.name + "_" + c.name) + " UNIQUE (" +
                      quote(d, c.name) + ")");
    } else if (c.key == K::UNIQUE_INDEX || c.key == K::INDEX) {
      bool unique = c.key == K::UNIQUE_INDEX;
      if (my) {
        lines.push_back(std::string("  ") + (unique ? "UNIQUE INDEX " : "INDEX ") + quote(d, idx) +
                        " (" + quote(d, c.name) + ")");
      } else {
        // SQLite has no index clause within CREATE TABLE, so the index becomes a statement of its
        // own after the table.
        after.push_back(std::string("CREATE ") + (unique ? "UNIQUE INDEX " : "INDEX ") +
                        quote(d, idx) + " ON " + quote(d, t.name) + " (" + quote(d, c.name) + ");");
      }
    }
  }
  for (const auto& m : t.multi) {
    std::string cols;
    // The column order is kept, and it matters: an index on (subject, is_active) serves a search
    // by subject alone, but not one by is_active alone.
    for (const auto& c : m.columns) cols += (cols.empty() ? "" : ", ") + quote(d, c);
    if (m.unique) {
      lines.push_back("  CONSTRAINT " + quote(d, m.name) + " UNIQUE (" + cols + ")");
    } else if (my) {
      lines.push_back("  INDEX " + quote(d, m.name) + " (" + cols + ")");
    } else {
      after.push_back("CREATE INDEX " + quote(d, m.name) + " ON " + quote(d, t.name) + " (" + cols +
                      ");");
    }
  }
  for (const auto& c : t.columns) {
    if (c.ref_table.empty()) continue;
    // Finds the parent's primary key by name, since some tables use one other than id. If no table
    // matches, id remains. The call to schema_tables also means that build_tables must never call
    // this function, because the list would still be under construction.
    std::string ref_col = "id";
    for (const auto& other : schema_tables()) {
      if (other.name != c.ref_table) continue;
      for (const auto& oc : other.columns)
        if (oc.key == K::PRIMARY) ref_col = oc.name;
    }
    // For section_id in exam_questions the name is fk_exam_questions_section_id_exam_sections,
    // ending in ON DELETE SET NULL.
    lines.push_back("  CONSTRAINT " + quote(d, "fk_" + t.name + "_" + c.name + "_" + c.ref_table) +
                    " FOREIGN KEY (" + quote(d, c.name) + ") REFERENCES " + quote(d, c.ref_table) +
                    " (" + quote(d, ref_col) + ") ON DELETE " + c.on_delete);
  }
  std::string out = "CREATE TABLE " + quote(d, t.name) + " (\n";
  // SQL allows no comma after the last part, so the final line gets only a line break.
  for (std::size_t i = 0; i < lines.size(); ++i)
    out += lines[i] + (i + 1 < lines.size() ? ",\n" : "\n");
  // Binary collation: names, keys and ids compare exactly, as on SQLite.
  out += my ? ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;\n" : ");\n";
  // These statements name the table and so must follow its CREATE TABLE.
  for (const auto& a : after) out += a + "\n";
  // MySQL does this through ON UPDATE above, which SQLite lacks. An update that itself sets
  // updated_at to a different value keeps that value, since the WHEN clause is then false.
  if (!my) {
    // updated_at follows every change; the WHEN clause stops the trigger's
    // own update from firing it again.
    out += "CREATE TRIGGER " + quote(d, "trg_" + t.name + "_updated_at") + " AFTER UPDATE ON " +
           quote(d, t.name) +
           " FOR EACH ROW WHEN NEW.\"updated_at\" = OLD.\"updated_at\" BEGIN UPDATE " +
           quote(d, t.name) +
           " SET \"updated_at\" = strftime('%Y-%m-%dT%H:%M:%f+00:00','now') WHERE rowid = "
           "NEW.rowid; END;\n";
  }
  return out;
}

}  // namespace

// The list is built on the first call, which C++ makes thread-safe for a local static, and never
// changes afterwards. References and pointers into it, such as the one row_json holds, stay valid
// while the program runs.
const std::vector<Table>& schema_tables() {
  static const std::vector<Table> tables = build_tables();
  return tables;
}

// Returns several statements in one string, so whatever runs it must accept more than one at a
// time. Only the MySQL text has the header and the foreign key switch.
std::string schema_ddl(Dialect dialect) {
  std::string out;
  if (dialect == Dialect::MYSQL) {
    out += fmt::format(
        "-- Ovira examination server schema, version {} (MySQL 8).\n"
        "-- Generated by `ovira-exam-server print-schema --dialect mysql`; the SQLite\n"
        "-- schema the server creates comes from the same table definitions.\n"
        "SET FOREIGN_KEY_CHECKS = 0;\n\n",
        SCHEMA_VERSION);
  }
  // Makes the heading appear once, before the first server_only table, and not at all if there is
  // none.
  bool own_started = false;
  for (const auto& t : schema_tables()) {
    if (t.server_only && !own_started) {
      own_started = true;
      out +=
          "-- Tables of the examination server's own work (sign-in sessions, sync\n"
          "-- receipts, gate records, released papers).\n\n";
    }
    out += table_ddl(dialect, t) + "\n";
  }
  // The setting lasts for the session, so it is turned back on for whatever the same connection
  // does next.
  if (dialect == Dialect::MYSQL) out += "SET FOREIGN_KEY_CHECKS = 1;\n";
  return out;
}

namespace {
// MariaDB has no user_version: the version lives in a one-row table of its own.
constexpr const char* MYSQL_VERSION_TABLE = "ovira_schema_version";
}  // namespace

// Returns 0 when no version is recorded. A new SQLite file has user_version 0 already, while on
// MariaDB the version table may not exist, so information_schema is asked first; selecting from a
// missing table would be an error.
int schema_version(Db& db) {
  if (db.backend() == DbBackend::SQLITE)
    return static_cast<int>(db.scalar_int("PRAGMA user_version").value_or(0));
  if (!db.scalar_int("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = "
                     "DATABASE() AND table_name = ?",
                     {std::string(MYSQL_VERSION_TABLE)})
           .value_or(0))
    return 0;
  // create_or_migrate inserts a row and removes none, so MAX picks the newest version if there are
  // several.
  return static_cast<int>(
      db.scalar_int(fmt::format("SELECT MAX(version) FROM {}", MYSQL_VERSION_TABLE)).value_or(0));
}

// Returns the version found on entry, not the one reached: 0 tells the caller that the tables were
// just created, and a value equal to SCHEMA_VERSION that nothing was changed. A newer database or
// a MariaDB database with tables but no version is refused with an exception.
int create_or_migrate(Db& db) {
  int found = schema_version(db);
  if (found > SCHEMA_VERSION) {
    throw std::runtime_error(
        fmt::format("database schema version {} is newer than this server understands ({})", found,
                    SCHEMA_VERSION));
  }
  // Leaves before any write, so a start with a current database changes nothing and adds no second
  // version row.
  if (found == SCHEMA_VERSION) return found;
  if (db.backend() == DbBackend::MARIADB) {
    // MariaDB commits each CREATE on its own; the version row is written
    // last, so an interrupted creation is found unfinished and refused
    // rather than half used.
    if (found < 1) {
      // Counts every table in the database, whoever made it. One leftover from an interrupted
      // creation is enough to stop here, and the database has to be emptied before another try.
      if (db.scalar_int("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = "
                        "DATABASE()")
              .value_or(0) > 0)
        throw std::runtime_error(
            "the database is not empty and has no Ovira schema version; give an empty database");
      db.exec(schema_ddl(Dialect::MYSQL));
    }
    // Later versions add their steps here: if (found < 2) { ... }
    db.exec(fmt::format("CREATE TABLE IF NOT EXISTS {} (version INT NOT NULL) ENGINE=InnoDB",
                        MYSQL_VERSION_TABLE));
    // Must stay after all schema steps, because this row is what marks them as complete for the
    // next start.
    db.run(fmt::format("INSERT INTO {} (version) VALUES (?)", MYSQL_VERSION_TABLE),
           {static_cast<std::int64_t>(SCHEMA_VERSION)});
    return found;
  }
  // SQLite can hold CREATE statements and user_version in one transaction, so the tables and their
  // version take effect together and the empty-database test of the MariaDB branch is not repeated
  // here.
  Transaction tx(db);
  if (found < 1) db.exec(schema_ddl(Dialect::SQLITE));
  // Later versions add their steps here: if (found < 2) { ... }
  db.exec(fmt::format("PRAGMA user_version = {}", SCHEMA_VERSION));
  // Until this commit, other connections see neither the tables nor the new version.
  tx.commit();
  return found;
}

}  // namespace ovira::server
