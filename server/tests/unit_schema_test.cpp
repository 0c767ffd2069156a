// The relational schema on a real SQLite file: versioning, named objects, and
// the keys and delete rules the data depends on.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "db.h"
#include "schema.h"
#include "support/test_support.h"

using namespace ovira::server;

namespace {

// Builds a fresh SQLite file for each fixture test, creates the schema in it and then checks the
// rules by running plain SQL. Tests that need rows call seed() first, which fills one linked chain
// from user to evidence; statements that must fail go through expect_refused(). The last test
// stands outside the fixture and compares the generated MySQL text with the committed file.
class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = std::make_unique<Db>((dir / "exam.db").string());
    create_or_migrate(*db);
  }
  // A user, candidate, exam with one section and one question, an attempt
  // with a proctoring session and one event.
  void seed() {
    // The literal 1 in later statements is the id each first row gets in an empty table, so seed()
    // must run once, before other inserts. Parents come before the rows that refer to them, or the
    // foreign keys would refuse the insert.
    db->run(
        "INSERT INTO users (uuid, username, password_hash, role) VALUES ('u1', 'amit', 'x', "
        "'student')");
    db->run("INSERT INTO candidates (user_id, roll_number, full_name) VALUES (1, 'R1', 'Amit')");
    db->run(
        "INSERT INTO exams (uuid, name, code, marking_scheme) VALUES ('e1', 'Mock', 'M1', '{}')");
    db->run(
        "INSERT INTO exam_sections (exam_id, subject, question_count) VALUES (1, 'Physics', 1)");
    db->run("INSERT INTO questions (uuid, subject, question_text) VALUES ('q1', 'Physics', 'Q?')");
    db->run("INSERT INTO exam_questions (exam_id, question_id, section_id) VALUES (1, 1, 1)");
    db->run("INSERT INTO exam_assignments (exam_id, candidate_id) VALUES (1, 1)");
    db->run("INSERT INTO exam_attempts (uuid, exam_id, candidate_id) VALUES ('a1', 1, 1)");
    db->run(
        "INSERT INTO attempt_answers (uuid, attempt_id, question_id, idempotency_key) VALUES "
        "('x1', 1, 1, 'a1:1')");
    db->run("INSERT INTO proctoring_sessions (uuid, attempt_id) VALUES ('s1', 1)");
    db->run(
        "INSERT INTO proctoring_events (uuid, session_id, event_type, source, started_at) "
        "VALUES ('ev1', 1, 'PHONE_DETECTED', 'camera', '2026-01-01T00:00:00+00:00')");
    db->run(
        "INSERT INTO evidence (uuid, session_id, event_id, path) VALUES ('d1', 1, 1, "
        "'/tmp/clip.mp4')");
  }
  // Only a constraint error counts as a refusal. A misspelt column also raises an error, but
  // is_constraint() should then be false and the test fails instead of passing by accident.
  void expect_refused(const std::string& sql) {
    try {
      db->run(sql);
      ADD_FAILURE() << "accepted: " << sql;
    } catch (const DbError& e) {
      EXPECT_TRUE(e.is_constraint()) << e.what();
    }
  }
  // Declared before db because members are destroyed in reverse order: the database object goes
  // first, while its directory object still exists.
  ovira::testing::TempDir dir;
  std::unique_ptr<Db> db;
};

TEST_F(SchemaTest, VersionIsRecordedAndMigrationIsIdempotent) {
  EXPECT_EQ(schema_version(*db), SCHEMA_VERSION);
  EXPECT_EQ(create_or_migrate(*db), SCHEMA_VERSION);  // nothing to do the second time
  // Overwrites the recorded version with one the code does not know; migration must then throw and
  // not carry on.
  db->exec("PRAGMA user_version = 99");
  EXPECT_THROW(create_or_migrate(*db), std::runtime_error);
}

TEST_F(SchemaTest, EveryRelationalTableAndNamedIndexExists) {
  for (const char* t : {"exams",
                        "exam_sections",
                        "exam_assignments",
                        "questions",
                        "question_details",
                        "exam_details",
                        "question_options",
                        "exam_questions",
                        "exam_attempts",
                        "attempt_answers",
                        "exam_results",
                        "users",
                        "candidates",
                        "admins",
                        "audit_logs",
                        "application_settings",
                        "risk_weights",
                        "proctoring_sessions",
                        "proctoring_devices",
                        "proctoring_events",
                        "proctoring_alerts",
                        "event_reviews",
                        "risk_scores",
                        "evidence"}) {
    // Tests whether the optional holds a value, that is, whether a row was found.
    EXPECT_TRUE(db->scalar_int("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?",
                               {std::string(t)}))
        << t;
    auto has_created = db->scalar_int(
        "SELECT COUNT(*) FROM pragma_table_info(?) WHERE name IN ('created_at', 'updated_at')",
        {std::string(t)});
    // Both columns are required: a table with only created_at counts 1, and a missing table counts
    // 0.
    EXPECT_EQ(has_created.value_or(0), 2) << t;
  }
  for (const char* ix :
       {"ix_exams_uuid", "ix_exams_code", "ix_questions_subject_active",
        "ix_exam_attempts_candidate_exam", "ix_proctoring_events_session_ts",
        "ix_attempt_answers_idempotency_key", "ix_proctoring_sessions_attempt_id"}) {
    EXPECT_TRUE(db->scalar_int("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?",
                               {std::string(ix)}))
        << ix;
  }
  // SQLite does not list constraint names as objects in sqlite_master, so these are looked for in
  // the generated DDL text.
  std::string ddl = schema_ddl(Dialect::SQLITE);
  for (const char* name : {"uq_exam_sections_exam_subject", "uq_exam_assignments_exam_candidate",
                           "uq_exam_questions_exam_question", "uq_attempt_answers_attempt_question",
                           "fk_exam_questions_section_id_exam_sections", "pk_question_details",
                           "uq_exam_results_attempt_id"}) {
    EXPECT_NE(ddl.find(name), std::string::npos) << name;
  }
}

TEST_F(SchemaTest, UniqueRulesRefuseDuplicates) {
  seed();
  // Exam and subject alone make the clash; the different question_count of 3 does not help.
  expect_refused(
      "INSERT INTO exam_sections (exam_id, subject, question_count) VALUES (1, 'Physics', 3)");
  // The uuid and idempotency key are new, so only the repeated attempt and question pair can cause
  // the refusal.
  expect_refused(
      "INSERT INTO attempt_answers (uuid, attempt_id, question_id, idempotency_key) VALUES ('x2', "
      "1, 1, 'k2')");
  expect_refused("INSERT INTO exam_assignments (exam_id, candidate_id) VALUES (1, 1)");
  expect_refused("INSERT INTO proctoring_sessions (uuid, attempt_id) VALUES ('s2', 1)");
  expect_refused(
      "INSERT INTO exams (uuid, name, code, marking_scheme) VALUES ('e2', 'Other', 'M1', '{}')");
  // Not a duplicate: uuid and code are both new, and the refusal comes from marking_scheme not
  // being valid JSON.
  expect_refused(
      "INSERT INTO exams (uuid, name, code, marking_scheme) VALUES ('e3', 'Bad json', 'M3', "
      "'{oops')");
}

TEST_F(SchemaTest, DeleteRulesFollowTheRelations) {
  seed();
  expect_refused("DELETE FROM questions WHERE id = 1");  // still on an exam and answered
  db->run("DELETE FROM exam_sections WHERE id = 1");
  // An empty optional could mean a NULL section_id or a deleted row. The count on the next line
  // settles it: the question stays on the exam and only loses its section.
  EXPECT_FALSE(db->scalar_int("SELECT section_id FROM exam_questions WHERE id = 1").has_value());
  EXPECT_EQ(db->scalar_int("SELECT COUNT(*) FROM exam_questions").value_or(0), 1);
  db->run("DELETE FROM proctoring_events WHERE id = 1");
  // Evidence outlives its event in the same way, with event_id set to NULL.
  EXPECT_EQ(db->scalar_int("SELECT COUNT(*) FROM evidence").value_or(0), 1);
  EXPECT_FALSE(db->scalar_int("SELECT event_id FROM evidence WHERE id = 1").has_value());
  expect_refused("DELETE FROM exams WHERE id = 1");  // an attempt still refers to it
  // Deleting the attempt removes its answers and its session, and the evidence goes with the
  // session, since its event link is already NULL.
  db->run("DELETE FROM exam_attempts WHERE id = 1");
  // The fallback is -1 so that a query without a result cannot pass for the expected 0.
  EXPECT_EQ(db->scalar_int("SELECT COUNT(*) FROM attempt_answers").value_or(-1), 0);
  EXPECT_EQ(db->scalar_int("SELECT COUNT(*) FROM proctoring_sessions").value_or(-1), 0);
  EXPECT_EQ(db->scalar_int("SELECT COUNT(*) FROM evidence").value_or(-1), 0);
}

TEST_F(SchemaTest, UpdatedAtFollowsChanges) {
  seed();
  // Sets an old time first, so the next update, which does not mention updated_at, must visibly
  // move it without the test having to wait.
  db->run("UPDATE exams SET updated_at = '2000-01-01T00:00:00+00:00' WHERE id = 1");
  db->run("UPDATE exams SET name = 'Renamed' WHERE id = 1");
  auto updated = db->scalar_text("SELECT updated_at FROM exams WHERE id = 1");
  ASSERT_TRUE(updated);
  // Comparing as text works because timestamps written year first sort in time order.
  EXPECT_GT(*updated, std::string("2000-01-01T00:00:00+00:00"));
}

TEST(SchemaFile, CommittedMysqlDdlMatchesTheDefinitions) {
  std::ifstream in(std::string(OVIRA_TEST_SOURCE_DIR) + "/server/sql/schema.mysql.sql");
  std::stringstream ss;
  // A file that cannot be opened leaves the stream empty, so the comparison fails. The match is
  // exact, whitespace included.
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), schema_ddl(Dialect::MYSQL))
      << "regenerate with: ovira-exam-server print-schema --dialect mysql > "
         "server/sql/schema.mysql.sql";
}

}  // namespace
