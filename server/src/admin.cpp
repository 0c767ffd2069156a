/*
 * Runs administrator commands as SQL on the exam database and answers with JSON, or throws
 * AdminError with the reason for a refusal. The commands that change attempts, exams or settings
 * share one path: check the arguments, open a Transaction, check the rows, write, add an
 * audit_logs row, commit, reply. A throw on that path leaves before tx.commit(). Attempt commands
 * open the transaction on the owning account and then load the attempt, which also prepares its
 * attempt_state row. upsert_user opens no transaction and writes no audit row itself; add_student
 * calls it inside its own.
 */
#include "admin.h"

#include <QFile>
#include <QFileInfo>

#include "app/core/time_utils.h"
#include "crypto.h"
#include "rows.h"
#include "service.h"

namespace ovira::server {

namespace {

// Snapshot of an attempt as loaded. The status is not refreshed by later updates, so it still
// holds the previous value when reset_attempt writes its audit row.
struct Attempt {
  std::int64_t id;
  std::string status;
};

// Must run inside the caller's transaction, because it may write as well as read.
Attempt load_attempt(Db& db, const std::string& uuid) {
  Stmt st(db, "SELECT id, status FROM exam_attempts WHERE uuid = ?");
  st.bind(1, uuid);
  // attempt_owner has already found this uuid, but it looked before the transaction began, so the
  // row is checked again here.
  if (!st.step()) throw AdminError("no attempt with uuid " + uuid);
  Attempt a{st.get_int(0), st.get_text(1)};
  // The callers change attempt_state with plain UPDATEs, which would match nothing and lose the
  // change silently if the row did not exist. OR IGNORE skips the insert where it would break a
  // uniqueness rule.
  db.run("INSERT OR IGNORE INTO attempt_state (attempt_id) VALUES (?)", {a.id});
  return a;
}

// The account an attempt belongs to: a change to the attempt runs in that
// account's transaction, so it never interleaves with the student's own
// requests (a time grant read and cleared by a sync in between is not lost).
Transaction::Account attempt_owner(Db& db, const std::string& uuid) {
  // Evaluated as a constructor argument, so this query finishes before the transaction starts. The
  // inner join means an attempt without a candidates row is also reported as not found.
  auto user = db.scalar_int(
      "SELECT c.user_id FROM exam_attempts a JOIN candidates c ON c.id = a.candidate_id "
      "WHERE a.uuid = ?",
      {uuid});
  if (!user) throw AdminError("no attempt with uuid " + uuid);
  return {*user};
}

// Writes through the same connection, so when called before tx.commit() the audit row belongs to
// the same transaction as the change it describes. entity_id is text: attempts pass their uuid,
// exams and candidates their number as a string.
void audit(Db& db, const std::string& action, const std::string& entity, const std::string& id,
           const Json& details) {
  db.run(
      "INSERT INTO audit_logs (action, entity, entity_id, details_json, ip_address) VALUES (?, ?, "
      "?, ?, 'cli')",
      {action, entity, id, details.dump()});
}

}  // namespace

// Adds time to a running attempt; repeated grants add up. For 300 seconds, 300000 ms goes onto
// extra_ms, pending_grant_ms and remaining_ms alike, and all three must move together.
Json grant_time(Db& db, const std::string& uuid, std::int64_t seconds) {
  // The limit holds per call, not for the sum of grants. It also keeps the product below at
  // 86,400,000 ms or less.
  if (seconds <= 0 || seconds > 24 * 3600)
    throw AdminError("--seconds must be between 1 and 86400");
  Transaction tx(db, attempt_owner(db, uuid));
  Attempt a = load_attempt(db, uuid);
  if (!is_running_status(a.status))
    throw AdminError("attempt " + uuid + " is not running (status " + a.status + ")");
  std::int64_t ms = seconds * 1000;
  // The additions happen in SQL, so a grant that is still pending is kept: 300 s followed by 60 s
  // leaves 360000 in pending_grant_ms if nothing cleared it in between.
  db.run(
      "UPDATE attempt_state SET extra_ms = extra_ms + ?, pending_grant_ms = pending_grant_ms + ? "
      "WHERE attempt_id = ?",
      {ms, ms, a.id});
  db.run("UPDATE exam_attempts SET remaining_ms = remaining_ms + ? WHERE id = ?", {ms, a.id});
  audit(db, "grant_time", "exam_attempts", uuid, Json{{"seconds", seconds}});
  tx.commit();
  return Json{{"ok", true}, {"attempt_uuid", uuid}, {"granted_seconds", seconds}};
}

// Puts a closed attempt back to in_progress. The time left is replaced when seconds is given and
// otherwise stays as stored.
Json reopen_attempt(Db& db, const std::string& uuid, std::optional<std::int64_t> seconds) {
  // An absent value passes this check; only a given one has to be in range.
  if (seconds && (*seconds <= 0 || *seconds > 24 * 3600))
    throw AdminError("--seconds must be between 1 and 86400");
  Transaction tx(db, attempt_owner(db, uuid));
  Attempt a = load_attempt(db, uuid);
  if (!is_closed_status(a.status))
    throw AdminError("attempt " + uuid + " is not closed (status " + a.status + ")");
  db.run("UPDATE exam_attempts SET status = 'in_progress', ended_at = NULL WHERE id = ?", {a.id});
  // This sets the time rather than adding to it, unlike grant_time: 600 gives 600000 ms whatever
  // was left before.
  if (seconds)
    db.run("UPDATE exam_attempts SET remaining_ms = ? WHERE id = ?", {*seconds * 1000, a.id});
  // Clearing close_pending drops a close request still standing from before, which would otherwise
  // remain set on the reopened attempt. closed_reason and close_message keep their old values.
  db.run("UPDATE attempt_state SET reopened = 1, close_pending = 0 WHERE attempt_id = ?", {a.id});
  // Read back because without seconds the value is known only to the database. The audit row and
  // the reply then report the same stored number.
  auto remaining =
      db.scalar_int("SELECT remaining_ms FROM exam_attempts WHERE id = ?", {a.id}).value_or(0);
  audit(db, "reopen", "exam_attempts", uuid, Json{{"remaining_ms", remaining}});
  tx.commit();
  return Json{
      {"ok", true}, {"attempt_uuid", uuid}, {"status", "in_progress"}, {"remaining_ms", remaining}};
}

// Only records a request to close: exam_attempts is not touched and the status stays as it is,
// which is why the reply carries close_pending instead of a new status. A second call while the
// attempt is still running replaces the reason and message.
Json close_attempt(Db& db, const std::string& uuid, const std::string& reason,
                   const std::string& message) {
  // size() counts bytes, so a character that takes several bytes in UTF-8 uses up more than one of
  // the 32. The same goes for the other length limits on strings here.
  if (reason.empty() || reason.size() > 32) throw AdminError("--reason must be 1 to 32 characters");
  if (message.size() > 512) throw AdminError("--message is longer than 512 characters");
  Transaction tx(db, attempt_owner(db, uuid));
  Attempt a = load_attempt(db, uuid);
  if (!is_running_status(a.status))
    throw AdminError("attempt " + uuid + " is not running (status " + a.status + ")");
  // An empty message is stored as NULL, which also removes the text of an earlier request.
  db.run(
      "UPDATE attempt_state SET close_pending = 1, closed_reason = ?, close_message = ? WHERE "
      "attempt_id = ?",
      {reason, message.empty() ? DbValue(nullptr) : DbValue(message), a.id});
  audit(db, "close", "exam_attempts", uuid, Json{{"reason", reason}});
  tx.commit();
  return Json{{"ok", true}, {"attempt_uuid", uuid}, {"close_pending", true}, {"reason", reason}};
}

// Unlike the other attempt commands this one has no status check, so running, closed and already
// reset attempts are all accepted.
Json reset_attempt(Db& db, const std::string& uuid) {
  Transaction tx(db, attempt_owner(db, uuid));
  Attempt a = load_attempt(db, uuid);
  // Decides close_pending below: 1 for a running attempt, 0 otherwise, which also clears a request
  // left on an attempt that has ended.
  bool running = is_running_status(a.status);
  // COALESCE keeps an end time that is already stored; only an attempt without one gets the
  // current time.
  db.run("UPDATE exam_attempts SET status = 'reset', ended_at = COALESCE(ended_at, ?) WHERE id = ?",
         {iso_from_epoch(ovira::core::wall_seconds()), a.id});
  // A running client is told through the sync that its attempt was reset.
  db.run("UPDATE attempt_state SET close_pending = ?, closed_reason = 'reset' WHERE attempt_id = ?",
         {std::int64_t{running ? 1 : 0}, a.id});
  // a.status is the value loaded before the update, so the log shows what the attempt was reset
  // from.
  audit(db, "reset", "exam_attempts", uuid, Json{{"previous_status", a.status}});
  tx.commit();
  return Json{{"ok", true}, {"attempt_uuid", uuid}, {"status", "reset"}};
}

// The preset and the policy are replaced on each call, so leaving out policy_json stores NULL and
// removes an earlier policy. An absent logout_on_violation keeps the stored value.
Json set_policy(Db& db, std::int64_t exam_id, const std::string& preset,
                const std::optional<std::string>& policy_json,
                std::optional<bool> logout_on_violation) {
  if (preset != "STANDARD" && preset != "HIGH_SECURITY" && preset != "PRACTICE")
    throw AdminError("--preset must be STANDARD, HIGH_SECURITY or PRACTICE");
  DbValue policy = nullptr;
  if (policy_json) {
    // Parsing and dumping again stores the text in one compact form, without the layout of the
    // input. An array or a plain number is refused.
    Json parsed = parse_stored_json(*policy_json);
    if (!parsed.is_object()) throw AdminError("the policy file must hold a JSON object");
    policy = parsed.dump();
  }
  Transaction tx(db);
  // An UPDATE on an unknown id would change nothing and raise no error, so existence is checked
  // first.
  if (!db.scalar_int("SELECT 1 FROM exams WHERE id = ?", {exam_id}))
    throw AdminError("no exam with id " + std::to_string(exam_id));
  db.run(
      "UPDATE exams SET proctoring_preset = ?, proctoring_policy_json = ?, "
      "logout_on_violation = COALESCE(?, logout_on_violation) WHERE id = ?",
      {preset, policy,
       logout_on_violation ? DbValue(std::int64_t{*logout_on_violation ? 1 : 0}) : DbValue(nullptr),
       exam_id});
  // The row has to exist before the increment, or the UPDATE would match nothing and the revision
  // would not move.
  db.run("INSERT OR IGNORE INTO exam_options (exam_id) VALUES (?)", {exam_id});
  db.run("UPDATE exam_options SET policy_revision = policy_revision + 1 WHERE exam_id = ?",
         {exam_id});
  // Read before the commit, so the reply holds the revision this call produced.
  auto revision =
      db.scalar_int("SELECT policy_revision FROM exam_options WHERE exam_id = ?", {exam_id});
  audit(db, "set_policy", "exams", std::to_string(exam_id), Json{{"preset", preset}});
  tx.commit();
  return Json{{"ok", true},
              {"exam_id", exam_id},
              {"proctoring_preset", preset},
              {"revision", revision.value_or(0)}};
}

// Changes only the fields that hold a value, then reports the exam's complete device settings.
Json set_devices(Db& db, std::int64_t exam_id, const DeviceRequirements& d) {
  if (d.secondary_disconnect_policy && *d.secondary_disconnect_policy != "WARN" &&
      *d.secondary_disconnect_policy != "PAUSE" && *d.secondary_disconnect_policy != "TERMINATE")
    throw AdminError("--secondary-disconnect-policy must be WARN, PAUSE or TERMINATE");
  // 0 would read as "not set" (30 s) on the computer: refuse it rather than
  // store what is not meant.
  if (d.secondary_grace_seconds &&
      (*d.secondary_grace_seconds < 1 || *d.secondary_grace_seconds > 24 * 3600))
    throw AdminError("--secondary-grace-seconds must be 1 to 86400");
  // An explicit false counts as a setting; only a struct with all six fields absent is refused.
  if (!d.primary_camera && !d.secondary_camera && !d.microphone && !d.secondary_disconnect_policy &&
      !d.secondary_grace_seconds && !d.pause_timer_on_policy_pause)
    throw AdminError("nothing to change: give at least one device setting");
  // Maps three states to one parameter: absent becomes NULL, true becomes 1 and false becomes 0.
  auto flag = [](const std::optional<bool>& v) {
    return v ? DbValue(std::int64_t{*v ? 1 : 0}) : DbValue(nullptr);
  };
  Transaction tx(db);
  if (!db.scalar_int("SELECT 1 FROM exams WHERE id = ?", {exam_id}))
    throw AdminError("no exam with id " + std::to_string(exam_id));
  // COALESCE falls back to the column only on NULL. With microphone = false the parameter is 0 and
  // 0 is stored; with microphone absent the column is written back unchanged. The parameters must
  // follow the order of the columns.
  db.run(
      "UPDATE exams SET primary_camera_required = COALESCE(?, primary_camera_required), "
      "secondary_camera_required = COALESCE(?, secondary_camera_required), "
      "microphone_required = COALESCE(?, microphone_required), "
      "secondary_camera_disconnect_policy = COALESCE(?, secondary_camera_disconnect_policy), "
      "secondary_camera_grace_seconds = COALESCE(?, secondary_camera_grace_seconds), "
      "pause_timer_on_policy_pause = COALESCE(?, pause_timer_on_policy_pause) WHERE id = ?",
      {flag(d.primary_camera), flag(d.secondary_camera), flag(d.microphone),
       d.secondary_disconnect_policy ? DbValue(*d.secondary_disconnect_policy) : DbValue(nullptr),
       d.secondary_grace_seconds ? DbValue(*d.secondary_grace_seconds) : DbValue(nullptr),
       flag(d.pause_timer_on_policy_pause), exam_id});
  // Reads all six columns back inside the transaction, so the audit row and the reply also show
  // the settings this call did not touch.
  Stmt st(db,
          "SELECT primary_camera_required, secondary_camera_required, microphone_required, "
          "secondary_camera_disconnect_policy, secondary_camera_grace_seconds, "
          "pause_timer_on_policy_pause FROM exams WHERE id = ?");
  st.bind(1, exam_id);
  if (!st.step()) throw AdminError("no exam with id " + std::to_string(exam_id));
  Json now = {{"primary_camera_required", st.get_int(0) != 0},
              {"secondary_camera_required", st.get_int(1) != 0},
              {"microphone_required", st.get_int(2) != 0},
              {"secondary_camera_disconnect_policy", st.get_text(3)},
              {"secondary_camera_grace_seconds", st.get_int(4)},
              {"pause_timer_on_policy_pause", st.get_int(5) != 0}};
  audit(db, "set_devices", "exams", std::to_string(exam_id), now);
  tx.commit();
  Json out = {{"ok", true}, {"exam_id", exam_id}};
  // Merges the settings into the reply; the ordered JSON type keeps ok and exam_id in front.
  out.update(now);
  return out;
}

// Stores a PDF in the database as the exam's paper of the given kind, replacing the earlier one.
// The file is read and checked before the transaction opens, so slow disk reads do not prolong it.
Json release_paper(Db& db, std::int64_t exam_id, const std::string& kind,
                   const std::string& pdf_path, const std::optional<std::string>& file_name) {
  if (kind != "question_paper" && kind != "answer_key")
    throw AdminError("--kind must be question_paper or answer_key");
  QFile f(QString::fromStdString(pdf_path));
  if (!f.open(QIODevice::ReadOnly)) throw AdminError("cannot read " + pdf_path);
  QByteArray data = f.readAll();
  // Looks only at the first five bytes; the rest of the file is not parsed.
  if (!data.startsWith("%PDF-")) throw AdminError(pdf_path + " is not a PDF file");
  // The limit is 209,715,200 bytes, and a file of exactly that size passes. The LL suffix makes
  // the product 64-bit.
  if (data.size() > 200LL * 1024 * 1024) throw AdminError(pdf_path + " is larger than 200 MiB");
  // Without a given name the last part of the path is used: /tmp/a.pdf becomes a.pdf. A name given
  // as empty is not replaced but refused below.
  std::string name = file_name ? *file_name : QFileInfo(f).fileName().toStdString();
  if (name.empty() || name.size() > 160)
    throw AdminError("the file name must be 1 to 160 characters");
  // The explicit length matters, since PDF data may contain zero bytes that would end a C string
  // early.
  std::string bytes(data.constData(), static_cast<std::size_t>(data.size()));
  Transaction tx(db);
  if (!db.scalar_int("SELECT 1 FROM exams WHERE id = ?", {exam_id}))
    throw AdminError("no exam with id " + std::to_string(exam_id));
  // Delete and insert share the transaction, which leaves one paper per exam and kind once
  // committed.
  db.run("DELETE FROM released_papers WHERE exam_id = ? AND kind = ?", {exam_id, kind});
  Stmt st(
      db,
      "INSERT INTO released_papers (exam_id, kind, file_name, content_sha256, size_bytes, content) "
      "VALUES (?, ?, ?, ?, ?, ?)");
  // Fills parameters 1 to 5; the content is the sixth and is bound separately as a blob.
  st.bind_all({exam_id, kind, name, sha256_hex(bytes), static_cast<std::int64_t>(bytes.size())});
  st.bind_blob(6, bytes);
  st.step();
  audit(db, "release_paper", "exams", std::to_string(exam_id),
        Json{{"kind", kind}, {"file_name", name}});
  tx.commit();
  return Json{{"ok", true},
              {"exam_id", exam_id},
              {"kind", kind},
              {"file_name", name},
              {"size", bytes.size()}};
}

// Read-only listing in order of attempt id, so it needs neither a transaction nor an audit row.
Json list_attempts(Db& db, std::optional<std::int64_t> exam_id) {
  Json out = Json::array();
  // The inner joins leave out attempts without a candidate or user. The left joins keep those
  // without state or result, which show as attempt 1, no extra time, no pending close and null
  // scores.
  Stmt st(
      db,
      "SELECT a.uuid, a.exam_id, u.username, c.roll_number, a.status, a.started_at, a.ended_at, "
      "a.elapsed_ms, "
      "a.remaining_ms, COALESCE(s.attempt_no, 1), COALESCE(s.extra_ms, 0), "
      "COALESCE(s.close_pending, 0), "
      "r.final_score, r.max_score FROM exam_attempts a JOIN candidates c ON c.id = a.candidate_id "
      "JOIN users u ON u.id = c.user_id LEFT JOIN attempt_state s ON s.attempt_id = a.id "
      "LEFT JOIN exam_results r ON r.attempt_id = a.id WHERE (? IS NULL OR a.exam_id = ?) ORDER BY "
      "a.id");
  // Bound to both placeholders: NULL makes "? IS NULL" true and lists all exams, while a number
  // filters on it.
  DbValue e = exam_id ? DbValue(*exam_id) : DbValue(nullptr);
  st.bind(1, e).bind(2, e);
  while (st.step()) {
    // The indexes follow the SELECT list, so a column added in the middle shifts the ones after
    // it. Scores are tested for NULL first, to tell a missing result from a score of 0.
    out.push_back({{"attempt_uuid", st.get_text(0)},
                   {"exam_id", st.get_int(1)},
                   {"username", st.get_text(2)},
                   {"roll_number", st.get_text(3)},
                   {"status", st.get_text(4)},
                   {"started_at", st.get_opt_text(5) ? Json(*st.get_opt_text(5)) : Json(nullptr)},
                   {"ended_at", st.get_opt_text(6) ? Json(*st.get_opt_text(6)) : Json(nullptr)},
                   {"elapsed_ms", st.get_int(7)},
                   {"remaining_ms", st.get_int(8)},
                   {"attempt_no", st.get_int(9)},
                   {"extra_ms", st.get_int(10)},
                   {"close_pending", st.get_int(11) != 0},
                   {"final_score", st.is_null(12) ? Json(nullptr) : Json(st.get_double(12))},
                   {"max_score", st.is_null(13) ? Json(nullptr) : Json(st.get_double(13))}});
  }
  return Json{{"attempts", out}};
}

// Returns the user's id in both cases. For an existing name it also overwrites the role and sets
// is_active back to 1. A caller that needs the statements to succeed or fail together has to hold
// a transaction.
std::int64_t upsert_user(Db& db, const std::string& username, const std::string& password,
                         const std::string& role) {
  if (username.empty() || username.size() > 64)
    throw AdminError("user names are 1 to 64 characters");
  if (password.size() < 8) throw AdminError("passwords must have at least 8 characters");
  std::string hash = hash_password(password);
  if (auto id = db.scalar_int("SELECT id FROM users WHERE username = ?", {username})) {
    db.run("UPDATE users SET password_hash = ?, role = ?, is_active = 1 WHERE id = ?",
           {hash, role, *id});
    // A new password ends every running sign-in of the account.
    db.run(
        "UPDATE auth_tokens SET revoked_at = ?, revoked_reason = 'password_changed' "
        "WHERE user_id = ? AND revoked_at IS NULL",
        {iso_from_epoch(ovira::core::wall_seconds()), *id});
    return *id;
  }
  db.run(
      "INSERT INTO users (uuid, username, password_hash, role, is_active) VALUES (?, ?, ?, ?, 1)",
      {new_uuid(), username, hash, role});
  // Must directly follow the insert, since another insert on this connection would change the
  // value.
  return db.last_insert_id();
}

namespace {
// The value is stored as JSON text, so a string keeps its quotes. The description is written only
// when the row is new; an update leaves the stored one alone.
void put_setting(Db& db, const std::string& key, const Json& value,
                 const std::string& description) {
  // Update, else insert: the same two statements on every back end (callers
  // hold a write transaction, so no other writer comes in between).
  if (db.run("UPDATE application_settings SET value_json = ? WHERE \"key\" = ?",
             {value.dump(), key}) == 0)
    db.run("INSERT INTO application_settings (\"key\", value_json, description) VALUES (?, ?, ?)",
           {key, value.dump(), description});
}
}  // namespace

// Replaces the whole stored copy; texts missing from the new object are not carried over from the
// old one.
Json set_ui_copy(Db& db, const std::string& json_text) {
  Json copy = parse_stored_json(json_text);
  if (!copy.is_object()) throw AdminError("the UI copy file must hold a JSON object");
  // Accepts both a bare object and one wrapped in ui_copy: {"ui_copy":{"a":{},"b":{}}} is stored
  // as the inner object with 2 sections. The JSON assignment takes its argument by value, so the
  // inner object is copied before the outer one goes away.
  if (copy.contains("ui_copy") && copy["ui_copy"].is_object()) copy = copy["ui_copy"];
  Transaction tx(db);
  put_setting(db, "ui_copy", copy, "Student-facing texts laid over the client's built-in copy");
  audit(db, "set_ui_copy", "application_settings", "ui_copy", Json{{"sections", copy.size()}});
  tx.commit();
  return Json{{"ok", true}, {"sections", copy.size()}};
}

Json set_terms(Db& db, const std::string& title, const std::string& body_html) {
  if (body_html.empty()) throw AdminError("the Terms text is empty");
  Transaction tx(db);
  // Read inside the transaction that writes the new revision, so that reading and incrementing
  // belong together.
  auto current =
      db.scalar_text("SELECT value_json FROM application_settings WHERE \"key\" = 'terms'");
  Json old = current ? parse_stored_json(*current) : Json();
  // A stored revision of 4 becomes 5. A missing row, a value that is not an object or one without
  // revision_id counts as 0 and gives 1.
  std::int64_t revision = (old.is_object() ? old.value("revision_id", std::int64_t{0}) : 0) + 1;
  put_setting(db, "terms",
              Json{{"revision_id", revision},
                   {"title", title.empty() ? "Terms & Conditions" : title},
                   {"body_html", body_html}},
              "Terms & Conditions shown once per account");
  audit(db, "set_terms", "application_settings", "terms", Json{{"revision_id", revision}});
  tx.commit();
  return Json{{"ok", true}, {"revision_id", revision}};
}

// Only the three listed keys are accepted, each with its own type check; a new switch needs a
// branch here.
Json set_setting(Db& db, const std::string& key, const std::string& json_value) {
  Json v = parse_stored_json(json_value);
  if (key == "identity_verify_at_login" || key == "identity_required") {
    if (!v.is_boolean()) throw AdminError("--json must be true or false for " + key);
  } else if (key == "min_client_version") {
    if (!v.is_string() && !v.is_null())
      throw AdminError("--json must be a JSON text such as \"0.3.0\"");
  } else {
    throw AdminError("unknown setting " + key +
                     " (identity_verify_at_login, identity_required, min_client_version)");
  }
  Transaction tx(db);
  // Only min_client_version can get here with null, as the boolean keys refuse it above. Null
  // removes the row instead of storing a JSON null.
  if (v.is_null()) {
    db.run("DELETE FROM application_settings WHERE \"key\" = ?", {key});
  } else {
    put_setting(db, key, v, "");
  }
  audit(db, "set_setting", "application_settings", key, Json{{"value", v}});
  tx.commit();
  return Json{{"ok", true}, {"key", key}, {"value", v}};
}

// Creates the user, the candidate and the assignments in one transaction, so an error in any step
// leaves before the commit.
Json add_student(Db& db, const std::string& username, const std::optional<std::string>& password,
                 const std::string& full_name, const std::string& roll_number,
                 const std::vector<std::int64_t>& exams) {
  if (full_name.empty() || full_name.size() > 128)
    throw AdminError("--full-name must be 1 to 128 characters");
  if (roll_number.empty() || roll_number.size() > 64)
    throw AdminError("--roll-number must be 1 to 64 characters");
  Transaction tx(db);
  // Without this check upsert_user would take the existing account and change its password and
  // role.
  if (db.scalar_int("SELECT 1 FROM users WHERE username = ?", {username}))
    throw AdminError("a user named " + username + " exists already");
  if (db.scalar_int("SELECT 1 FROM candidates WHERE roll_number = ?", {roll_number}))
    throw AdminError("roll number " + roll_number + " is taken");
  std::string pw = password ? *password : generate_password();
  std::int64_t user_id = upsert_user(db, username, pw, "student");
  db.run("INSERT INTO candidates (user_id, roll_number, full_name) VALUES (?, ?, ?)",
         {user_id, roll_number, full_name});
  // Taken before the loop, whose inserts would change the last id.
  std::int64_t candidate = db.last_insert_id();
  // One unknown exam ends the whole command. An exam listed twice relies on OR IGNORE to skip the
  // repeated assignment.
  for (auto exam : exams) {
    if (!db.scalar_int("SELECT 1 FROM exams WHERE id = ?", {exam}))
      throw AdminError("no exam with id " + std::to_string(exam));
    db.run("INSERT OR IGNORE INTO exam_assignments (exam_id, candidate_id) VALUES (?, ?)",
           {exam, candidate});
  }
  audit(db, "add_student", "candidates", std::to_string(candidate), Json{{"username", username}});
  tx.commit();
  // A generated password appears in this reply and not in the audit row; for one the caller
  // supplied, the field is null.
  return Json{{"ok", true},
              {"username", username},
              {"candidate_id", candidate},
              {"exams", exams},
              {"password", password ? Json(nullptr) : Json(pw)}};
}

}  // namespace ovira::server
