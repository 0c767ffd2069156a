/*
 * Exercises LocalStore, a SQLite store of attempts, answers, key-values and an outbox of rows to
 * send, against real files in temporary folders. Most tests write through the store's calls and
 * read the rows back as JSON; a second raw connection inspects, alters or locks the same file
 * where the store's own view is not enough. save_answer fills both the answers table and the
 * outbox under one idempotency key, so several tests check that the two agree. Tests that depend
 * on the order or passing of time install their own clock before writing. The later ones cover
 * file modes, hold-back timing and rows queued for a writer thread.
 */
#include "app/database/local_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "app/core/time_utils.h"
#include "support/test_support.h"

using ovira::database::Json;
using ovira::database::LocalStore;
using ovira::database::StoreError;
using ovira::testing::TempDir;

namespace {

// A second, raw connection to the same file, for looking behind the store.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& p) {
    if (sqlite3_open(p.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open");
  }
  // sqlite3_close refuses while a statement is still open, so column() finalizes its own before
  // returning. Closing also rolls back a transaction left open on this connection.
  ~RawDb() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      // The message was allocated by SQLite and must go back through sqlite3_free, so it is copied
      // first and the copy is thrown.
      std::string m = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(m);
    }
  }
  // One column of every row, as text ("NULL" for null).
  std::vector<std::string> column(const std::string& sql, int index = 0) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_));
    }
    std::vector<std::string> out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      // SQLite owns this text and may drop it at the next step or finalize, so each value is
      // copied into a std::string at once. A null pointer here means an SQL null.
      const auto* t = sqlite3_column_text(st, index);
      out.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    sqlite3_finalize(st);
    return out;
  }
  // First column of the first row. No rows gives an empty string, which differs from the "NULL"
  // given for a row holding null.
  std::string one(const std::string& sql) {
    auto c = column(sql);
    return c.empty() ? "" : c.front();
  }

 private:
  sqlite3* db_ = nullptr;
};

// A clock that moves one second per reading, so "most recent" is certain.
struct StepClock {
  // Shared with every function fn() hands out, so the count lives on after a temporary such as
  // StepClock{} is gone.
  std::shared_ptr<int> tick = std::make_shared<int>(0);
  std::function<std::string()> fn() {
    auto t = tick;
    return [t] {
      char buf[64];
      // Reading 0 gives 03:00:00 and reading 61 gives 03:01:01. The fields have fixed width, so
      // text order equals time order, but minutes wrap after 3600 readings and time would then run
      // backwards.
      std::snprintf(buf, sizeof buf, "2026-12-15T03:%02d:%02d.000000+00:00", (*t / 60) % 60,
                    *t % 60);
      ++*t;
      return std::string(buf);
    };
  }
};

// Builds a complete attempt record with five minutes already used: a duration of 3600000 leaves
// 3300000 remaining. The candidate comes before the exam and both are long long, so swapped
// arguments would still compile.
Json attempt(const std::string& uuid, long long candidate, long long exam,
             const std::string& status, long long duration_ms = 3600000) {
  return Json{{"uuid", uuid},
              {"exam_id", exam},
              {"candidate_id", candidate},
              {"status", status},
              {"start_wall_utc", "2026-12-15T01:00:00.000000+00:00"},
              {"last_heartbeat_wall_utc", "2026-12-15T01:05:00.000000+00:00"},
              {"elapsed_ms", 300000},
              {"remaining_ms", duration_ms - 300000},
              {"duration_ms", duration_ms},
              {"last_clock_rollback", false},
              {"payload", {{"answers", Json::object()}, {"current_index", 0}}}};
}

class LocalStoreTest : public ::testing::Test {
 protected:
  // Declaration order matters: db_path is built from dir and store from db_path. Destruction runs
  // in reverse, so the store closes while dir still exists.
  TempDir dir;
  // Nothing in the fixture creates these two inner folders, so opening the store has to.
  std::filesystem::path db_path = dir / "nested" / "data" / "local_state.db";
  std::unique_ptr<LocalStore> store = std::make_unique<LocalStore>(db_path, "test pass");

  // Keys in the exact order pending_outbox returns its rows, so a test can compare order and
  // content in one check.
  std::vector<std::string> pending_keys(int limit = 50) {
    std::vector<std::string> keys;
    for (const auto& row : store->pending_outbox(limit)) {
      keys.push_back(row["idempotency_key"].get<std::string>());
    }
    return keys;
  }
};

}  // namespace

TEST_F(LocalStoreTest, OpensInWalModeWithSchemaIndexesAndOwnerOnlyFile) {
  ASSERT_TRUE(std::filesystem::exists(db_path));
  struct stat st {};
  ASSERT_EQ(::stat(db_path.c_str(), &st), 0);
  // The mask strips the file type bits that st_mode also carries, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  RawDb raw(db_path);
  // WAL mode is recorded in the database file itself, which is why a separate connection can see
  // that the store set it.
  EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
  const auto names = raw.column("SELECT name FROM sqlite_master ORDER BY name");
  const std::set<std::string> got(names.begin(), names.end());
  // Checks membership rather than equality, so further tables or SQLite's own automatic indexes do
  // not fail the test.
  for (const char* want :
       {"local_attempts", "local_answers", "sync_outbox", "kv", "ix_local_answers_attempt",
        "ix_outbox_unsynced", "ix_outbox_pending_type"}) {
    EXPECT_TRUE(got.count(want)) << want;
  }
  // The pending query uses the unsynced index rather than scanning history.
  bool uses_index = false;
  // Each row of a query plan is id, parent, an unused column and detail; index 3 picks the detail
  // text, which names the index used.
  for (const auto& detail :
       raw.column("EXPLAIN QUERY PLAN SELECT id FROM sync_outbox WHERE synced_at IS NULL", 3)) {
    if (detail.find("ix_outbox_unsynced") != std::string::npos) uses_index = true;
  }
  EXPECT_TRUE(uses_index);
}

// The table made here lacks time_spent_ms. Opening the store must add the column without losing
// the row, which then reads as 0. The raw connection sits in its own block so that it is closed
// before the store opens the file.
TEST(LocalStoreMigration, AddsTimeSpentToAnOlderAnswersTable) {
  TempDir dir;
  const auto p = dir / "old.db";
  {
    RawDb raw(p);
    raw.exec(
        "CREATE TABLE local_answers (idempotency_key TEXT PRIMARY KEY, attempt_uuid TEXT NOT "
        "NULL, question_id INTEGER NOT NULL, selected_labels TEXT, numerical_value REAL, status "
        "TEXT NOT NULL, client_updated_at TEXT NOT NULL, synced INTEGER NOT NULL DEFAULT 0)");
    raw.exec("INSERT INTO local_answers VALUES ('a:1','a',1,'[\"B\"]',NULL,'ANSWERED','t',1)");
  }
  LocalStore store(p, "x");
  const auto rows = store.list_answers("a");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["time_spent_ms"], 0);
  EXPECT_EQ(rows[0]["selected_labels"], Json::array({"B"}));
  // The key a:1 matches the old row, so this updates it instead of adding a second one, and the
  // larger of 0 and 700 is kept.
  store.save_answer("a", 1, std::vector<std::string>{"C"}, std::nullopt, "ANSWERED", 700, "a:1");
  EXPECT_EQ(store.list_answers("a")[0]["time_spent_ms"], 700);
  // A second open finds the column and changes nothing.
  LocalStore again(p, "x");
  EXPECT_EQ(again.list_answers("a")[0]["time_spent_ms"], 700);
}

// Three saves with times 500, 200 and 300 under one key. Labels and status follow the last save
// while the time keeps its maximum, 500. The outbox row must carry that same merged time, not the
// 300 passed in last.
TEST_F(LocalStoreTest, ResavingOneQuestionKeepsOneRowTheLastLabelsAndTheLargestTime) {
  const std::string key = "att-1:7";
  store->save_answer("att-1", 7, std::vector<std::string>{"A"}, std::nullopt, "ANSWERED", 500, key);
  store->save_answer("att-1", 7, std::vector<std::string>{"B", "C"}, std::nullopt, "ANSWERED", 200,
                     key);
  // A key supplied by the caller is returned unchanged.
  EXPECT_EQ(store->save_answer("att-1", 7, std::vector<std::string>{"D"}, std::nullopt,
                               "MARKED_ANSWERED", 300, key),
            key);
  const auto answers = store->list_answers("att-1");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["selected_labels"], Json::array({"D"}));
  EXPECT_EQ(answers[0]["time_spent_ms"], 500);
  EXPECT_EQ(answers[0]["status"], "MARKED_ANSWERED");
  const auto pending = store->pending_outbox();
  ASSERT_EQ(pending.size(), 1u);
  const Json& payload = pending[0]["payload"];
  EXPECT_EQ(pending[0]["entity_type"], "attempt_answer");
  EXPECT_EQ(payload["selected_labels"], Json::array({"D"}));
  EXPECT_EQ(payload["time_spent_ms"], 500);
  EXPECT_EQ(payload["idempotency_key"], key);
  EXPECT_EQ(payload["question_id"], 7);
  EXPECT_TRUE(payload["numerical_value"].is_null());
  // The wire form keeps its key order.
  std::vector<std::string> order;
  for (auto it = payload.begin(); it != payload.end(); ++it) order.push_back(it.key());
  // Holds only while Json iterates in insertion order; a type that sorts its keys would put
  // client_updated_at second.
  EXPECT_EQ(order, (std::vector<std::string>{"attempt_uuid", "question_id", "selected_labels",
                                             "numerical_value", "status", "time_spent_ms",
                                             "client_updated_at", "idempotency_key"}));
}

// The key identifies a row, not the question, so two saves of question 3 without a key give two
// answers and two outbox rows. A negative time is stored as 0.
TEST_F(LocalStoreTest, SaveAnswerWithoutKeyMakesAUniqueKeyAndClampsTime) {
  const auto k1 = store->save_answer("att", 3, std::nullopt, 2.5, "ANSWERED", -40);
  const auto k2 = store->save_answer("att", 3, std::nullopt, 2.5, "ANSWERED");
  EXPECT_NE(k1, k2);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // generated part adds 36 characters, 42 in all.
  EXPECT_EQ(k1.rfind("att:3:", 0), 0u);
  EXPECT_EQ(k1.size(), std::string("att:3:").size() + 36);
  const auto rows = store->list_answers("att");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0]["selected_labels"].is_null());
  EXPECT_DOUBLE_EQ(rows[0]["numerical_value"].get<double>(), 2.5);
  EXPECT_EQ(rows[0]["time_spent_ms"], 0);
  EXPECT_EQ(store->pending_outbox().size(), 2u);
}

TEST_F(LocalStoreTest, ResavingASyncedAnswerMakesItPendingAgain) {
  const auto key = store->save_answer("att", 1, std::vector<std::string>{"A"}, std::nullopt,
                                      "ANSWERED", 10, "att:1");
  // Without a payload argument the key is marked whatever its content. The mark reaches both
  // tables: synced becomes 1 on the answer and synced_at is filled on the outbox row, which stays
  // listed by list_outbox but leaves pending_outbox.
  store->mark_synced(key);
  EXPECT_EQ(store->list_answers("att")[0]["synced"], 1);
  EXPECT_TRUE(store->pending_outbox().empty());
  EXPECT_FALSE(store->list_outbox()[0]["synced_at"].is_null());

  store->save_answer("att", 1, std::vector<std::string>{"B"}, std::nullopt, "ANSWERED", 10,
                     "att:1");
  // The new save must undo both marks; if either stayed, label B would be held locally and never
  // offered for sending.
  EXPECT_EQ(store->list_answers("att")[0]["synced"], 0);
  const auto pending = store->pending_outbox();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_TRUE(pending[0]["synced_at"].is_null());
  EXPECT_EQ(pending[0]["payload"]["selected_labels"], Json::array({"B"}));
}

// A save that lands while an older payload of the same key is on the wire
// must not be marked synced by the reply to that older payload.
TEST_F(LocalStoreTest, MarkSyncedWithTheSentPayloadLeavesANewerSavePending) {
  store->save_answer("att", 1, std::vector<std::string>{"A"}, std::nullopt, "ANSWERED", 0, "k");
  const Json sent = store->pending_outbox()[0]["payload"];
  store->save_answer("att", 1, std::vector<std::string>{"B"}, std::nullopt, "ANSWERED", 0, "k");
  // The stored payload now holds label B while the sent copy holds A, so nothing is marked and the
  // result is false. The answer row must stay unsynced as well.
  EXPECT_FALSE(store->mark_synced("k", sent));
  ASSERT_EQ(pending_keys(), std::vector<std::string>{"k"});
  EXPECT_EQ(store->list_answers("att")[0]["synced"], 0);

  const Json newest = store->pending_outbox()[0]["payload"];
  EXPECT_TRUE(store->mark_synced("k", newest));
  EXPECT_TRUE(pending_keys().empty());
  EXPECT_EQ(store->list_answers("att")[0]["synced"], 1);
  // A key with no outbox row also gives false rather than an error.
  EXPECT_FALSE(store->mark_synced("unknown", newest));
}

TEST_F(LocalStoreTest, MarkSyncedManyMarksOnlyMatchingPayloadsInOneGo) {
  store->save_answer("att", 1, std::vector<std::string>{"A"}, std::nullopt, "ANSWERED", 0, "k1");
  store->save_answer("att", 2, std::vector<std::string>{"A"}, std::nullopt, "ANSWERED", 0, "k2");
  store->enqueue("proctoring_event", "e1", {{"n", 1}});
  // The snapshot is taken before k2 is saved again below, so its copy of k2 is out of date by the
  // time it is marked.
  std::vector<std::pair<std::string, Json>> sent;
  for (const auto& row : store->pending_outbox()) {
    sent.emplace_back(row["idempotency_key"], row["payload"]);
  }
  sent.emplace_back("never-enqueued", Json{{"n", 0}});
  store->save_answer("att", 2, std::vector<std::string>{"B"}, std::nullopt, "ANSWERED", 0, "k2");
  // Of the four pairs, k1 and e1 match. k2 has a newer payload and never-enqueued has no row, so
  // the count is 2, and neither mismatch stops the others from being marked.
  EXPECT_EQ(store->mark_synced_many(sent), 2);
  EXPECT_EQ(pending_keys(), std::vector<std::string>{"k2"});
  const auto answers = store->list_answers("att");
  EXPECT_EQ(answers[0]["synced"], 1);
  EXPECT_EQ(answers[1]["synced"], 0);
  EXPECT_EQ(store->mark_synced_many({}), 0);
}

TEST_F(LocalStoreTest, PendingOutboxFollowsSendPriorityThenInsertionOrder) {
  // Written in reverse of the send order, with an unknown type first of all.
  store->enqueue("custom_kind", "other", {{"x", 1}});
  store->enqueue("attempt_status", "att:status", {{"status", "submitted"}});
  store->enqueue("evidence", "ev-1", {{"uuid", "ev-1"}});
  store->enqueue("risk_score", "risk-1", {{"score", 3}});
  store->enqueue("proctoring_event", "evt-1", {{"t", "FACE"}});
  store->save_answer("att", 1, std::vector<std::string>{"A"}, std::nullopt, "ANSWERED", 0, "att:1");
  store->save_answer("att", 2, std::vector<std::string>{"B"}, std::nullopt, "ANSWERED", 0, "att:2");
  store->enqueue("attempt_heartbeat", "att:hb", {{"remaining_ms", 5}});
  store->enqueue("proctoring_session", "sess-1", {{"id", "sess-1"}});
  // att:1 and att:2 share a type and therefore a priority, so insertion order decides between
  // them. The unknown type comes last although it was written first.
  EXPECT_EQ(pending_keys(), (std::vector<std::string>{"sess-1", "att:hb", "att:1", "att:2", "evt-1",
                                                      "risk-1", "ev-1", "att:status", "other"}));
  // The limit must apply after sorting. Cutting to three rows first would give other, att:status
  // and ev-1 instead.
  EXPECT_EQ(pending_keys(3), (std::vector<std::string>{"sess-1", "att:hb", "att:1"}));
  EXPECT_EQ(ovira::database::outbox_priority("attempt_answer"), 2);
  // Types without a priority of their own get 9, which places them behind attempt_status.
  EXPECT_EQ(ovira::database::outbox_priority("nope"), 9);
}

// Enqueueing an existing key is an update in place. Only the payload changes and synced_at is
// cleared; id, creation time, type, attempt count and last error stay as they were.
TEST_F(LocalStoreTest, ReEnqueueReplacesPayloadButKeepsPositionTypeAndCounters) {
  store->set_clock(StepClock{}.fn());
  store->enqueue("attempt_heartbeat", "a:hb", {{"n", 1}});
  store->enqueue("proctoring_event", "e1", {{"n", 2}});
  store->mark_outbox_error("a:hb", "waiting");
  store->mark_synced("a:hb");
  const Json before = store->list_outbox("attempt_heartbeat")[0];
  store->enqueue("something_else", "a:hb", {{"n", 3}});
  // Finding the row under its first type shows that the type passed with the second enqueue was
  // ignored.
  const Json after = store->list_outbox("attempt_heartbeat")[0];
  EXPECT_EQ(after["id"], before["id"]);
  EXPECT_EQ(after["created_at"], before["created_at"]);
  EXPECT_EQ(after["attempts"], 1);
  EXPECT_EQ(after["last_error"], "waiting");
  EXPECT_TRUE(after["synced_at"].is_null());
  EXPECT_EQ(after["payload"], (Json{{"n", 3}}));
  EXPECT_EQ(store->list_outbox().size(), 2u);
  // No type means no filter, so this checks the limit alone.
  EXPECT_EQ(store->list_outbox(std::nullopt, 1).size(), 1u);
  EXPECT_TRUE(store->list_outbox("absent").empty());
}

TEST_F(LocalStoreTest, MarkOutboxErrorCutsTheReasonTo500CharactersAndCounts) {
  store->enqueue("attempt_answer", "k", {{"a", 1}});
  store->mark_outbox_error("k", std::string(600, 'r'));
  // Multi-byte characters are counted as characters and never split.
  std::string wide;
  // Each character here takes two bytes, so the text is 600 characters or 1200 bytes. Keeping 500
  // characters leaves 1000 bytes; a cut at 500 bytes would keep only 250 characters.
  for (int i = 0; i < 600; ++i) wide += "\xc3\xa9";
  store->mark_outbox_error("k", wide);
  const auto row = store->list_outbox()[0];
  EXPECT_EQ(row["attempts"], 2);
  EXPECT_EQ(row["last_error"].get<std::string>(), wide.substr(0, 1000));
  store->mark_outbox_error("k", std::string(600, 'r'));
  EXPECT_EQ(store->list_outbox()[0]["last_error"].get<std::string>(), std::string(500, 'r'));
  // Recording an error counts an attempt but leaves the row unsynced.
  EXPECT_TRUE(store->list_outbox()[0]["synced_at"].is_null());
}

// The timer's start moves later after a pause and its duration grows with
// extra time: the row follows both, so a restart charges neither the pause
// nor loses the extra time. The exam and candidate never change.
TEST_F(LocalStoreTest, SecondSaveAttemptFollowsTheTimerButKeepsExamAndCandidate) {
  store->set_clock(StepClock{}.fn());
  store->save_attempt(attempt("u1", 5, 9, "in_progress", 3600000));
  // Candidate 6 and exam 10 differ from the first save on purpose; the row must keep 5 and 9.
  Json second = attempt("u1", 6, 10, "paused", 4200000);
  second["start_wall_utc"] = "2026-12-15T01:20:00.000000+00:00";
  second["elapsed_ms"] = 42;
  second["last_clock_rollback"] = true;
  second["payload"] = {{"current_index", 4}};
  store->save_attempt(second);
  const auto row = store->get_attempt("u1");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["duration_ms"], 4200000);
  EXPECT_EQ((*row)["start_wall_utc"], "2026-12-15T01:20:00.000000+00:00");
  EXPECT_EQ((*row)["exam_id"], 9);
  EXPECT_EQ((*row)["candidate_id"], 5);
  EXPECT_EQ((*row)["status"], "paused");
  EXPECT_EQ((*row)["elapsed_ms"], 42);
  // The flag is stored as an integer, so true reads back as 1.
  EXPECT_EQ((*row)["last_clock_rollback"], 1);
  // Attempt rows return their payload as JSON text in payload_json, unlike outbox rows, whose
  // payload arrives already parsed.
  EXPECT_EQ(Json::parse((*row)["payload_json"].get<std::string>()), (Json{{"current_index", 4}}));
  // Each save takes one clock reading: the first got 03:00:00 and the second 03:00:01.
  EXPECT_EQ((*row)["updated_at"], "2026-12-15T03:00:01.000000+00:00");

  // A record that does not name the start or duration leaves them alone.
  Json partial = attempt("u1", 5, 9, "in_progress");
  // An absent field and a null one are treated alike. The helper's default duration is 3600000, so
  // without the null the stored 4200000 would be replaced.
  partial.erase("start_wall_utc");
  partial["duration_ms"] = nullptr;
  store->save_attempt(partial);
  EXPECT_EQ(store->get_attempt("u1").value()["start_wall_utc"], "2026-12-15T01:20:00.000000+00:00");
  EXPECT_EQ(store->get_attempt("u1").value()["duration_ms"], 4200000);

  Json bare = attempt("u2", 5, 9, "in_progress");
  bare.erase("payload");
  store->save_attempt(bare);
  EXPECT_EQ(store->get_attempt("u2").value()["payload_json"], "{}");
  EXPECT_FALSE(store->get_attempt("none"));
  // A record that has only an exam id is a caller error and raises std::invalid_argument, not
  // StoreError.
  EXPECT_THROW(store->save_attempt(Json{{"exam_id", 1}}), std::invalid_argument);
}

TEST_F(LocalStoreTest, FindsTheRightAttemptsAndClosesAndReopensThem) {
  store->set_clock(StepClock{}.fn());
  store->save_attempt(attempt("old", 5, 1, "in_progress"));
  store->save_attempt(attempt("done", 5, 1, "submitted"));
  store->save_attempt(attempt("reset", 5, 2, "reset"));
  store->save_attempt(attempt("new", 5, 3, "in_progress"));
  // Saved last and for another candidate, so a lookup that forgot to filter by candidate would
  // return this one instead of new.
  store->save_attempt(attempt("someone-else", 6, 3, "in_progress"));
  EXPECT_EQ(store->find_in_progress(5).value()["uuid"], "new");
  // Touching the older one makes it the most recent.
  store->save_attempt(attempt("old", 5, 1, "paused"));
  // A paused attempt still counts as in progress; submitted and reset ones do not.
  EXPECT_EQ(store->find_in_progress(5).value()["uuid"], "old");
  EXPECT_FALSE(store->find_in_progress(7));

  // The lookup by exam does not filter on status: both old and done belong to exam 1, and old wins
  // because it was touched later. Further down the same call returns an attempt that was reset.
  EXPECT_EQ(store->find_latest_for_exam(5, 1).value()["uuid"], "old");
  store->close_attempt("old", "reset");
  EXPECT_EQ(store->get_attempt("old").value()["status"], "reset");
  EXPECT_EQ(store->find_in_progress(5).value()["uuid"], "new");
  store->close_attempt("new", "submitted");
  EXPECT_FALSE(store->find_in_progress(5));
  EXPECT_EQ(store->find_latest_for_exam(5, 2).value()["uuid"], "reset");
  EXPECT_FALSE(store->find_latest_for_exam(5, 99));

  store->reopen_attempt("done");
  EXPECT_EQ(store->get_attempt("done").value()["status"], "in_progress");
  // By now old is reset and new is submitted, so the reopened attempt is the candidate's only open
  // one.
  EXPECT_EQ(store->find_in_progress(5).value()["uuid"], "done");
}

// A key that was never set gives an empty optional, and a second write to a key replaces the
// first.
TEST_F(LocalStoreTest, KeyValuesUpsertAndReadBack) {
  EXPECT_FALSE(store->get_kv("pending_evidence_upload"));
  store->set_kv("pending_evidence_upload", "{\"session_id\":\"s\"}");
  store->set_kv("pending_evidence_upload", "");
  EXPECT_EQ(store->get_kv("pending_evidence_upload"), std::optional<std::string>(""));
  store->set_kv("evidence_uploaded:e1", "1");
  EXPECT_EQ(store->get_kv("evidence_uploaded:e1"), std::optional<std::string>("1"));
}

TEST_F(LocalStoreTest, RowsWithUnreadableJsonRaiseAndTheStoreCarriesOn) {
  store->enqueue("attempt_answer", "good", {{"a", 1}});
  store->save_answer("att", 1, std::vector<std::string>{"A"}, std::nullopt, "ANSWERED", 0, "att:1");
  {
    RawDb raw(db_path);
    // Damages one row in each table behind the store's back. The outbox row of att:1 stays
    // readable, yet one bad row makes a whole listing raise rather than being skipped.
    raw.exec("UPDATE sync_outbox SET payload='{not json' WHERE idempotency_key='good'");
    raw.exec("UPDATE local_answers SET selected_labels='[\"A\"' WHERE idempotency_key='att:1'");
  }
  EXPECT_THROW(store->pending_outbox(), StoreError);
  EXPECT_THROW(store->list_outbox(), StoreError);
  EXPECT_THROW(store->list_answers("att"), StoreError);
  // The connection and its statements remain usable.
  store->set_kv("still", "works");
  EXPECT_EQ(store->get_kv("still"), std::optional<std::string>("works"));
  // The filter selects no rows, so the damaged payload is never parsed and the call succeeds.
  EXPECT_EQ(store->list_outbox("proctoring_event").size(), 0u);
}

TEST_F(LocalStoreTest, ALockedDatabaseRaisesAndRollsBack) {
  RawDb other(db_path);
  // BEGIN IMMEDIATE takes the write lock at once, without writing anything, and holds it until the
  // ROLLBACK below.
  other.exec("BEGIN IMMEDIATE");
  EXPECT_THROW(store->set_kv("k", "v"), StoreError);
  EXPECT_THROW(store->save_answer("a", 1, std::nullopt, std::nullopt, "NOT_VISITED", 0, "a:1"),
               StoreError);
  other.exec("ROLLBACK");
  store->set_kv("k", "v");
  EXPECT_EQ(store->get_kv("k"), std::optional<std::string>("v"));
  // The save that failed under the lock must leave no answer behind, and the store must write
  // normally once the lock is gone.
  EXPECT_TRUE(store->list_answers("a").empty());
}

// SQLite cannot open a directory as a database, so the constructor itself raises and no store
// object exists.
TEST(LocalStoreOpen, AFolderInPlaceOfTheFileRaises) {
  TempDir dir;
  std::filesystem::create_directories(dir / "db_is_a_folder");
  EXPECT_THROW(LocalStore(dir / "db_is_a_folder", "x"), StoreError);
}

TEST_F(LocalStoreTest, ManyThreadsAtOnceLoseAndCorruptNothing) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 60;
  std::atomic<bool> go{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop variable changes while threads run;
    // everything else is shared by reference and outlives them, since they are joined below.
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      try {
        const std::string att = "att-" + std::to_string(t);
        for (int i = 0; i < kPerThread; ++i) {
          // Questions repeat, so upserts of the same key race with reads.
          const long long q = i % 20;
          store->save_answer(att, q, std::vector<std::string>{std::to_string(i)}, std::nullopt,
                             "ANSWERED", i, att + ":" + std::to_string(q));
          store->enqueue("attempt_heartbeat", att + ":hb", {{"i", i}});
          store->set_kv("kv:" + att, std::to_string(i));
          for (const auto& row : store->pending_outbox(5)) {
            if (row["entity_type"] == "proctoring_event") {
              store->mark_synced(row["idempotency_key"], row["payload"]);
            }
          }
          store->enqueue("proctoring_event", att + ":e" + std::to_string(i), {{"i", i}});
        }
      } catch (const std::exception& e) {
        // An exception leaving a thread function would end the whole process, so it is counted and
        // reported here.
        ++failures;
        ADD_FAILURE() << e.what();
      }
    });
  }
  // Threads spin until this is set, so they start their work together instead of one after another
  // as they are created.
  go = true;
  for (auto& th : threads) th.join();
  // Checked only after every join: leaving the test early with a joinable thread would terminate
  // the process.
  ASSERT_EQ(failures, 0);

  for (int t = 0; t < kThreads; ++t) {
    const std::string att = "att-" + std::to_string(t);
    const auto answers = store->list_answers(att);
    ASSERT_EQ(answers.size(), 20u) << att;
    for (const auto& a : answers) {
      // The last save of question q was i = q + 40, with time spent i.
      const long long q = a["question_id"];
      // Question 3, for example, is saved at i = 3, 23 and 43, so it must end with label 43 and
      // time 43.
      EXPECT_EQ(a["selected_labels"], Json::array({std::to_string(q + 40)}));
      EXPECT_EQ(a["time_spent_ms"], q + 40);
    }
    EXPECT_EQ(store->get_kv("kv:" + att),
              std::optional<std::string>(std::to_string(kPerThread - 1)));
    const auto hb = store->list_outbox("attempt_heartbeat");
    // The heartbeat key is fixed for each thread, so 60 enqueues leave one row per thread.
    EXPECT_EQ(hb.size(), static_cast<std::size_t>(kThreads));
  }
  EXPECT_EQ(store->list_outbox("attempt_answer").size(), static_cast<std::size_t>(kThreads * 20));
  // Event keys are all different, giving 8 x 60 = 480 rows. list_outbox includes synced rows, so
  // events marked by any thread still count.
  EXPECT_EQ(store->list_outbox("proctoring_event").size(),
            static_cast<std::size_t>(kThreads * kPerThread));
  RawDb raw(db_path);
  EXPECT_EQ(raw.one("PRAGMA integrity_check"), "ok");
}

namespace {

// Watches every SQLite connection the process opens: at each commit (the
// store's first commit builds the schema, inside its constructor) the modes of the database file
// and its -wal and -shm are recorded, so a file readable by others at any moment of opening shows
// up.
struct ModeWatch {
  // Guards path and seen, because the hooks run on whichever thread opens a connection or commits.
  // They are static because SQLite calls plain functions, not an object.
  static inline std::mutex mutex;
  static inline std::string path;
  static inline std::vector<std::pair<std::string, unsigned>> seen;

  static int on_commit(void*) {
    std::lock_guard lock(mutex);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      struct stat st {};
      const std::string p = path + suffix;
      // A companion file that does not exist yet fails stat and is left out, so early commits may
      // record fewer than three files.
      if (::stat(p.c_str(), &st) == 0) seen.emplace_back(p, st.st_mode & 0777);
    }
    return 0;  // let the commit go on
  }
  static int on_open(sqlite3* db, const char**, const sqlite3_api_routines*) {
    {
      std::lock_guard lock(mutex);
      struct stat st {};
      // Catches a file that is still 0644 when a connection opens, even if its mode were tightened
      // before the first commit.
      if (::stat(path.c_str(), &st) == 0) seen.emplace_back(path, st.st_mode & 0777);
    }
    sqlite3_commit_hook(db, on_commit, nullptr);
    return SQLITE_OK;
  }
};

}  // namespace

TEST(LocalStoreFiles, DatabaseAndCompanionsAreOwnerOnlyFromTheStart) {
  TempDir dir;
  // The mask belongs to the whole process, so it is put back at the end. A stricter mask inherited
  // from the environment could hide a store that does not set modes itself.
  const mode_t old_mask = ::umask(022);  // the usual mask: 0644 for a plain create
  struct Case {
    const char* name;
    bool existing_readable;  // an older store file left readable by others
  };
  for (const Case c : {Case{"new/store.db", false}, Case{"old.db", true}}) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / c.name;
    if (c.existing_readable) {
      {
        // Made before the hook is registered, so this connection is not recorded; only the store's
        // own handling of the old file is judged.
        RawDb old(path);
        old.exec("CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
      }
      ::chmod(path.c_str(), 0644);
    }
    {
      // The lock must be released before the store opens: the hooks take the same mutex, which is
      // not recursive, and would wait forever.
      std::lock_guard lock(ModeWatch::mutex);
      ModeWatch::path = path.string();
      ModeWatch::seen.clear();
    }
    using Entry = void (*)();
    // SQLite declares the entry point as taking no arguments but calls it with the three that
    // on_open expects, hence the cast.
    sqlite3_auto_extension(reinterpret_cast<Entry>(&ModeWatch::on_open));
    {
      // Closed at the end of this block, so no hook adds to seen while it is read below.
      LocalStore store(path, "pass phrase");
      store.set_kv("k", "v");
    }
    // Without this, connections opened by later tests would go on being recorded.
    sqlite3_cancel_auto_extension(reinterpret_cast<Entry>(&ModeWatch::on_open));
    std::lock_guard lock(ModeWatch::mutex);
    std::set<std::string> files;
    for (const auto& [file, mode] : ModeWatch::seen) {
      files.insert(file);
      EXPECT_EQ(mode, 0600u) << file;
    }
    // With nothing recorded the mode loop would pass without checking anything, so seeing the
    // companion files proves that the hook ran.
    EXPECT_TRUE(files.count(path.string() + "-wal")) << "no commit was seen";
    EXPECT_TRUE(files.count(path.string() + "-shm"));
  }
  ::umask(old_mask);
}

// Rows the server keeps holding back ("waiting" for a session it does not
// know yet) must not starve the rows behind them: a send of 30 taken from
// the front would otherwise never reach risk, evidence or status rows.
TEST_F(LocalStoreTest, DeferredRowsStepAsideAndReturnToTheirPlaceWhenDue) {
  double now = 1'800'000'000.0;
  // The clock reads now by reference, so time stands still until the test moves it.
  store->set_clock([&now] { return ovira::core::iso_utc_from_seconds(now); });
  // 35 events exceed the limit of 30 used below, and events rank ahead of risk, evidence and
  // status, so they would fill a whole batch on their own.
  for (int i = 0; i < 35; ++i) store->enqueue("proctoring_event", "evt-" + std::to_string(i), {});
  store->enqueue("attempt_status", "att:status", {{"status", "submitted"}});
  store->enqueue("evidence", "ev-1", {{"kind", "clip"}});
  store->enqueue("risk_score", "risk-1", {{"score", 3}});
  for (int i = 0; i < 35; ++i)
    store->defer_outbox("evt-" + std::to_string(i), "session not synced yet");

  auto keys = [&](int limit) {
    std::vector<std::string> out;
    for (const auto& r : store->pending_outbox(limit)) out.push_back(r["idempotency_key"]);
    return out;
  };
  // All 35 events are waiting, so the three other rows move up in their own priority order.
  EXPECT_EQ(keys(30), (std::vector<std::string>{"risk-1", "ev-1", "att:status"}));
  const auto row = store->list_outbox("proctoring_event")[0];
  EXPECT_EQ(row["attempts"], 1);
  EXPECT_EQ(row["last_error"], "session not synced yet");

  // Due again after the back-off: back in the priority order.
  now += ovira::database::OUTBOX_RETRY_BASE_SECONDS;
  // All 38 rows are due at exactly the base wait, and the limit keeps the first 30, which are all
  // events.
  auto due = keys(30);
  ASSERT_EQ(due.size(), 30u);
  EXPECT_EQ(due.front(), "evt-0");

  // Each further hold-back doubles the wait, up to the maximum.
  store->defer_outbox("evt-0", "waiting");
  now += ovira::database::OUTBOX_RETRY_BASE_SECONDS;
  // This was the second hold-back of evt-0, so its wait is twice the base. After one base it is
  // still absent and another event leads; after the second it returns to the front.
  EXPECT_NE(keys(1).front(), "evt-0");
  now += ovira::database::OUTBOX_RETRY_BASE_SECONDS;
  EXPECT_EQ(keys(1).front(), "evt-0");
  // With 22 hold-backs in total, endless doubling would wait far beyond the maximum; the cap makes
  // the row due after exactly that long.
  for (int i = 0; i < 20; ++i) store->defer_outbox("evt-0", "waiting");
  now += ovira::database::OUTBOX_RETRY_MAX_SECONDS;
  EXPECT_EQ(keys(1).front(), "evt-0");

  // Writing the key again (a new payload) sends it at once.
  store->defer_outbox("evt-1", "waiting");
  store->enqueue("proctoring_event", "evt-1", {{"session_id", "bound"}});
  // evt-1 was waiting again, but the new payload clears the wait. It keeps its old place, right
  // behind evt-0.
  EXPECT_EQ(keys(2), (std::vector<std::string>{"evt-0", "evt-1"}));
}

TEST_F(LocalStoreTest, OldStoreGainsTheRetryColumnOnOpen) {
  const auto path = dir.path() / "old.db";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(db,
                     "CREATE TABLE sync_outbox (id INTEGER PRIMARY KEY AUTOINCREMENT,"
                     " idempotency_key TEXT UNIQUE NOT NULL, entity_type TEXT NOT NULL,"
                     " payload TEXT NOT NULL, created_at TEXT NOT NULL,"
                     " attempts INTEGER NOT NULL DEFAULT 0, last_error TEXT, synced_at TEXT);"
                     "INSERT INTO sync_outbox (idempotency_key, entity_type, payload, created_at)"
                     " VALUES ('k', 'risk_score', '{}', '2026-01-01T00:00:00.000000+00:00');",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);
  }
  LocalStore old(path, std::string("k"));
  // The row written before the column existed must count as due at once.
  ASSERT_EQ(old.pending_outbox().size(), 1u);
  // Deferring needs the new column, so the row leaving the pending list shows that the column was
  // added and is used.
  old.defer_outbox("k", "waiting");
  EXPECT_TRUE(old.pending_outbox().empty());
}

// Rows queued for the writer thread: every reader sees them at once, in the
// order queued, and a synchronous write of the same key lands after them.
TEST_F(LocalStoreTest, QueuedRowsLandInOrderBeforeAnyReaderOrLaterWrite) {
  for (int i = 0; i < 120; ++i) {
    // Each of the 40 keys is queued three times: ev7 gets 7, 47 and 87. The last one wins, while
    // the first fixes the row's place.
    store->enqueue_soon("proctoring_event", "ev" + std::to_string(i % 40), Json{{"n", i}});
  }
  // Rows for ev5 may still be queued, so they must be written before this one; otherwise a late 85
  // would overwrite it.
  store->enqueue("proctoring_event", "ev5", Json{{"n", "sync"}});
  const auto rows = store->list_outbox();
  ASSERT_EQ(rows.size(), 40u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // First-queued order of the keys; the newest payload of each.
    EXPECT_EQ(rows[i]["idempotency_key"], "ev" + std::to_string(i));
    if (i == 5) {
      EXPECT_EQ(rows[i]["payload"]["n"], "sync");
    } else {
      EXPECT_EQ(rows[i]["payload"]["n"], static_cast<int>(80 + i));
    }
  }
  store->enqueue_soon("risk_score", "r1", Json{{"risk", 3}});
  // Reading straight after queueing must already take r1 into account. Risk ranks behind events,
  // so ev0 still leads, and the count below is 40 + 1 = 41.
  EXPECT_EQ(pending_keys(50).front(), "ev0");
  EXPECT_EQ(store->unsynced_outbox(100).size(), 41u);
}

TEST_F(LocalStoreTest, QueuedRowsAreWrittenWhenTheStoreCloses) {
  for (int i = 0; i < 30; ++i) {
    store->enqueue_soon("evidence", "e" + std::to_string(i), Json{{"path", "clip.mp4"}});
  }
  // Destroying the store must write what is still queued before the connection closes. The raw
  // connection opens only afterwards, so it sees what reached the file.
  store.reset();
  RawDb raw(db_path);
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM sync_outbox"), "30");
}

// Another connection holding the write lock for a moment delays the queued
// rows; it does not cost them.
TEST_F(LocalStoreTest, QueuedRowsOutwaitABriefLockByAnotherConnection) {
  RawDb other(db_path);
  other.exec("BEGIN IMMEDIATE");
  store->enqueue_soon("proctoring_event", "held", Json{{"n", 1}});
  // The rollback runs on another thread because flush_queued blocks this one. The raw connection
  // is used by one thread at a time: the lock is taken before the thread starts.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    other.exec("ROLLBACK");
  });
  store->flush_queued();
  // Joined before other goes out of scope, since the thread uses it by reference.
  release.join();
  const auto rows = store->list_outbox();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["idempotency_key"], "held");
}

// A window title or device name that is not UTF-8 must not cost its row.
TEST_F(LocalStoreTest, PayloadTextThatIsNotUtf8IsKeptWithReplacementCharacters) {
  // 0xC3 opens a two-byte character, but 0x28, an opening bracket, cannot continue it. Only the
  // first byte is invalid, so it alone becomes U+FFFD and the bracket survives.
  const std::string bad = std::string("Notes ") + char(0xC3) + char(0x28) + " - Editor";
  store->enqueue("proctoring_event", "now", Json{{"title", bad}});
  // The direct and the queued write are both tried, as each must replace the bad byte rather than
  // fail.
  store->enqueue_soon("proctoring_event", "soon", Json{{"title", bad}});
  const auto rows = store->list_outbox();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_EQ(row["payload"]["title"], "Notes \xEF\xBF\xBD( - Editor") << row.dump();
  }
}
