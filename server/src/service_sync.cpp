// The outbox sync: idempotent storage of what the client recorded, and the
// news for running attempts (time grants, the server's clock, policy changes).
#include <algorithm>
#include <cmath>

#include "app/core/time_utils.h"
#include "crypto.h"
#include "rows.h"
#include "server_log.h"
#include "service.h"

namespace ovira::server {

namespace {

// Lenient on purpose of the sync: a missing key and a value of the wrong type both give an empty
// string, which the callers treat as absent, so one odd field does not throw and stop the batch.
std::string text_of(const Json& p, const char* key) {
  if (p.contains(key) && p[key].is_string()) return p[key].get<std::string>();
  return {};
}

// A missing, non-numeric, infinite or oversized value gives nullopt, and the caller then chooses a
// default, keeps the stored value or refuses the item.
std::optional<double> number_of(const Json& p, const char* key) {
  if (p.contains(key) && p[key].is_number()) {
    double v = p[key].get<double>();
    // Finite and within what a clock or score can be; casts stay defined.
    if (std::isfinite(v) && std::fabs(v) < 1e12) return v;
  }
  return std::nullopt;
}

// Shortens text to at most n bytes, so an overlong label is stored cut instead of having its
// record refused.
std::string clip(std::string s, std::size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}

// JSON text of a record's detail object, or a note in its place when it is
// larger than `max_bytes` (the record itself is still worth keeping).
std::string bounded_detail(const Json& detail, std::size_t max_bytes) {
  // With the replace handler, invalid UTF-8 becomes the replacement character. The default handler
  // would throw instead, and that exception is not a DbError, so the item loop in sync would not
  // catch it.
  std::string text = detail.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (text.size() <= max_bytes) return text;
  // The note is itself valid JSON, so readers of the column can still parse it. With a limit of
  // 1000, a detail of 1500 bytes becomes an object with dropped "larger than 1000 bytes" and size
  // 1500.
  return Json{{"dropped", "larger than " + std::to_string(max_bytes) + " bytes"},
              {"size", text.size()}}
      .dump();
}

}  // namespace

// Runs the items in the order they were sent, sorts their keys into synced, waiting and failed,
// and adds the timer news, all in one transaction. A bad item is reported in the reply; only a
// malformed request or a database conflict fails the call as a whole.
Json ExamService::sync(const HttpRequest& req, const AuthUser& u) {
  Json body = parse_body(req, {"items"});
  if (!body.contains("items") || !body["items"].is_array())
    throw HttpError{400, "items must be a list.", "BAD_REQUEST"};
  if (body["items"].size() > config_.max_sync_items)
    throw HttpError{413, "Too many items in one sync.", "TOO_LARGE"};

  Json synced = Json::array(), waiting = Json::array(), failed = Json::array();
  Transaction tx(db_, Transaction::Account{u.user_id});
  for (const auto& item : body["items"]) {
    // An item that is not an object gets an empty key and type, and so ends in the malformed
    // branch below.
    std::string key = item.is_object() ? text_of(item, "idempotency_key") : "";
    std::string type = item.is_object() ? text_of(item, "entity_type") : "";
    if (key.empty() || key.size() > 128 || type.empty() || !item.contains("payload") ||
        !item["payload"].is_object()) {
      // The key is echoed as far as it could be read; it is empty when the item had none.
      failed.push_back({{"idempotency_key", key}, {"reason", "malformed item"}});
      continue;
    }
    ItemOutcome out;
    try {
      // Each item in its own savepoint: a refused item never undoes the others.
      db_.exec("SAVEPOINT item");
      out = sync_item(u, type, key, item["payload"]);
      // ROLLBACK TO undoes the work but leaves the savepoint open, so RELEASE has to follow it.
      // Otherwise each refused item would leave one more savepoint nested inside the transaction.
      if (out.kind == ItemOutcome::SYNCED)
        db_.exec("RELEASE SAVEPOINT item");
      else
        db_.exec("ROLLBACK TO SAVEPOINT item; RELEASE SAVEPOINT item");
    } catch (const DbError& e) {
      // The whole transaction is gone; the request is run again.
      if (e.is_conflict()) throw;
      // Any other database error is confined to its item: its writes are undone, it is listed as
      // failed, and the loop goes on.
      db_.exec("ROLLBACK TO SAVEPOINT item; RELEASE SAVEPOINT item");
      log_warning("Sync item refused type={} key={}: {}", type, key, e.what());
      out = {ItemOutcome::FAILED, "could not be stored"};
    }
    if (out.kind == ItemOutcome::SYNCED)
      synced.push_back(key);
    else if (out.kind == ItemOutcome::WAITING)
      waiting.push_back({{"idempotency_key", key}, {"reason", out.reason}});
    else
      failed.push_back({{"idempotency_key", key}, {"reason", out.reason}});
  }
  Json reply = Json::object();
  reply["synced"] = synced;
  reply["waiting"] = waiting;
  reply["failed"] = failed;
  // Runs after the items so that it sees the statuses they have just written, and before the
  // commit because it writes too: it closes attempts and clears grants.
  timer_news(u, reply);
  tx.commit();
  return reply;
}

// Handles one item by its type, inside the savepoint that sync opened. SYNCED means the item is
// dealt with, which includes repeats and late records that change nothing. WAITING means its
// session is not known yet. Anything but SYNCED makes sync undo what was written here.
ExamService::ItemOutcome ExamService::sync_item(const AuthUser& u, const std::string& type,
                                                const std::string& key, const Json& p) {
  using O = ItemOutcome;
  // The bound of the attempt attempt_for found running (read once per item).
  std::optional<TimeBound> running_bound;
  // Finds an attempt of this candidate and closes it first if its time is over, so each branch
  // that uses it sees the status as it stands now.
  auto attempt_for = [&](const std::string& uuid) -> std::optional<AttemptRow> {
    if (uuid.empty()) return std::nullopt;
    auto a = find_attempt(uuid);
    // An attempt of another candidate looks the same as one that does not exist.
    if (!a || a->candidate_id != u.candidate_id) return std::nullopt;
    // The row was read before the close, so its status is corrected by hand; the callers decide by
    // a->status.
    if (close_if_time_over(*a, &running_bound)) a->status = "auto_submitted";
    return a;
  };
  // A session of one of this candidate's attempts, by its uuid.
  auto session_for = [&](const std::string& uuid) -> std::optional<std::int64_t> {
    // The join ties the session to the candidate. Another candidate's session is therefore not
    // found, and the item is reported as waiting.
    if (uuid.empty()) return std::nullopt;
    return db_.scalar_int(
        "SELECT s.id FROM proctoring_sessions s JOIN exam_attempts a ON a.id = s.attempt_id "
        "WHERE s.uuid = ? AND a.candidate_id = ?",
        {canonical_uuid(uuid), u.candidate_id});
  };
  // Receipts recognise repeats of records that carry no uuid of their own; risk scores rely on
  // them.
  auto receipt = [&]() {
    return db_.scalar_int("SELECT candidate_id FROM sync_receipts WHERE idempotency_key = ?",
                          {key});
  };
  auto add_receipt = [&]() {
    db_.run(
        "INSERT INTO sync_receipts (idempotency_key, entity_type, candidate_id) VALUES (?, ?, ?)",
        {key, type, u.candidate_id});
  };

  // Updates the clock, position and status of a running attempt. Values the client left out, or
  // that number_of refused, keep what is stored.
  if (type == "attempt_heartbeat") {
    auto a = attempt_for(text_of(p, "attempt_uuid"));
    if (!a) return {O::FAILED, "attempt not found"};
    if (!is_running_status(a->status))
      return {O::SYNCED, ""};  // a closed attempt keeps its final state
    // Heartbeat times only order heartbeats: one from the future is taken as
    // now, so that it cannot hold back the ones after it.
    auto bounded_hb = bounded_client_time(p.value("last_heartbeat_wall_utc", Json()), 0.0);
    std::string hb = bounded_hb.value_or("");
    auto hb_t = ovira::core::parse_iso_seconds(hb);
    auto stored =
        db_.scalar_text("SELECT last_heartbeat_wall_utc FROM exam_attempts WHERE id = ?", {a->id});
    // The comparison needs both times. If either is missing or unreadable, the heartbeat is
    // applied, and its own time is stored only when it could be read.
    auto stored_t = stored ? ovira::core::parse_iso_seconds(*stored) : std::nullopt;
    // An older heartbeat arriving late does not roll the clock back (both
    // times come from the client's own clock).
    if (hb_t && stored_t && *hb_t < *stored_t) return {O::SYNCED, ""};
    // The client's clock is believed only within what the server allows:
    // time used never goes back, and time left never exceeds the exam's
    // length plus granted time minus the time used, nor what the server's
    // own clock leaves since the start.
    const TimeBound bound = running_bound ? *running_bound : time_bound(*a);
    std::optional<double> elapsed, remaining;
    // With 600,000 ms already used and a budget of 3,600,000, a report of 500,000 is raised to
    // 600,000 and one of 4,000,000 is lowered to 3,600,000.
    if (auto e = number_of(p, "elapsed_ms"))
      elapsed = std::clamp(*e, static_cast<double>(bound.elapsed_ms),
                           static_cast<double>(bound.budget_ms));
    if (auto r = number_of(p, "remaining_ms")) {
      // Uses the elapsed time just bounded, so the two stored values fit together. With a budget
      // of 3,600,000, 600,000 used and 2,700,000 left on the server's clock, most is 2,700,000,
      // and a client claiming 2,900,000 gets that.
      const double used = elapsed.value_or(static_cast<double>(bound.elapsed_ms));
      const double most = std::max(0.0, std::min(static_cast<double>(bound.budget_ms) - used,
                                                 static_cast<double>(bound.server_left_ms)));
      remaining = std::clamp(*r, 0.0, most);
    }
    auto index = number_of(p, "current_question_index");
    std::string status = text_of(p, "status");
    // Any other status is taken as running, so a heartbeat cannot close an attempt; that is left
    // to attempt_status.
    if (status != "paused") status = "in_progress";
    // A NULL parameter makes COALESCE keep the column as it is. The status is always written.
    db_.run(
        "UPDATE exam_attempts SET elapsed_ms = COALESCE(?, elapsed_ms), remaining_ms = COALESCE(?, "
        "remaining_ms), "
        "current_question_index = COALESCE(?, current_question_index), last_heartbeat_wall_utc = "
        "COALESCE(?, "
        "last_heartbeat_wall_utc), status = ? WHERE id = ?",
        {elapsed ? DbValue(static_cast<std::int64_t>(std::max(0.0, *elapsed))) : DbValue(nullptr),
         remaining ? DbValue(static_cast<std::int64_t>(std::max(0.0, *remaining)))
                   : DbValue(nullptr),
         index ? DbValue(static_cast<std::int64_t>(std::max(0.0, *index))) : DbValue(nullptr),
         hb_t ? DbValue(hb) : DbValue(nullptr), status, a->id});
    // A reopened attempt is spared the time it stood closed only until it
    // runs again: once a heartbeat of the continued attempt arrives, later
    // recoveries charge wall time as usual (otherwise the attempt could be
    // stretched by continuing it elsewhere later).
    db_.run("UPDATE attempt_state SET reopened = 0 WHERE attempt_id = ? AND reopened = 1", {a->id});
    return {O::SYNCED, ""};
  }
  if (type == "attempt_answer") {
    auto a = attempt_for(text_of(p, "attempt_uuid"));
    if (!a) return {O::FAILED, "attempt not found"};
    // attempt_for may have closed the attempt a moment ago. An answer that comes in after the time
    // is up is then acknowledged but not stored.
    if (!is_running_status(a->status))
      return {O::SYNCED, ""};  // answers after the end do not change the result
    // An answer is refused when its question is not on the paper or when a newer one is stored;
    // the client learns which from the reason.
    switch (upsert_answer(*a, p)) {
      case AnswerWrite::NOT_ON_PAPER:
        return {O::FAILED, "question not on this paper"};
      case AnswerWrite::OLDER_THAN_STORED:
        return {O::FAILED, "a newer answer to this question is stored"};
      case AnswerWrite::STORED:
        break;
    }
    return {O::SYNCED, ""};
  }
  // Only a closing status is accepted here; pausing and resuming come in with heartbeats.
  if (type == "attempt_status") {
    auto a = attempt_for(text_of(p, "attempt_uuid"));
    if (!a) return {O::FAILED, "attempt not found"};
    std::string status = text_of(p, "status");
    if (!is_closed_status(status)) return {O::FAILED, "unknown status"};
    // The first close wins. A repeat, or a close that arrives after the server ended the attempt,
    // is acknowledged without changing the final status.
    if (is_running_status(a->status)) {
      finish_attempt(*a, status);
      // The client has closed the attempt, so the pending notice is dropped. timer_news would
      // otherwise still pick up an attempt in status reset while this flag is set.
      db_.run("UPDATE attempt_state SET close_pending = 0 WHERE attempt_id = ?", {a->id});
    }
    return {O::SYNCED, ""};
  }
  // Registers the one proctoring session an attempt may have. Events, scores and evidence wait
  // until it exists.
  if (type == "proctoring_session") {
    std::string uuid = canonical_uuid(text_of(p, "uuid"));
    // The idempotency key stands in when the payload has no uuid, so a repeat with the same key
    // still leads to the same session.
    if (uuid.empty()) uuid = canonical_uuid(key);
    if (!looks_like_uuid(uuid)) return {O::FAILED, "invalid session id"};
    auto a = attempt_for(text_of(p, "attempt_uuid"));
    if (!a) return {O::FAILED, "attempt not found"};
    auto existing =
        db_.scalar_text("SELECT uuid FROM proctoring_sessions WHERE attempt_id = ?", {a->id});
    if (existing) {
      // The same uuid again is a repeat and changes nothing; a different one is refused, so the
      // first session stays.
      if (*existing == uuid) return {O::SYNCED, ""};
      return {O::FAILED, "attempt already has another proctoring session"};
    }
    // This attempt has no session at this point, so a hit can only belong to another attempt.
    if (db_.scalar_int("SELECT 1 FROM proctoring_sessions WHERE uuid = ?", {uuid}))
      return {O::FAILED, "session belongs to another attempt"};
    std::string profile = clip(text_of(p, "hardware_profile"), 16);
    std::string mode = clip(text_of(p, "ai_mode"), 32);
    // Missing fields get defaults: MEDIUM, cpu and 2.0 frames per second. The start time is the
    // server's, not the client's.
    db_.run(
        "INSERT INTO proctoring_sessions (uuid, attempt_id, hardware_profile, ai_mode, sample_fps, "
        "started_at, status) "
        "VALUES (?, ?, ?, ?, ?, ?, 'active')",
        {uuid, a->id, profile.empty() ? "MEDIUM" : profile, mode.empty() ? "cpu" : mode,
         number_of(p, "sample_fps").value_or(2.0), now_iso()});
    return {O::SYNCED, ""};
  }
  // Stores one event under its uuid. The session must be known first, because the repeat test and
  // the limit both depend on it.
  if (type == "proctoring_event") {
    std::string uuid = canonical_uuid(text_of(p, "event_id"));
    if (uuid.empty()) uuid = canonical_uuid(key);
    if (!looks_like_uuid(uuid)) return {O::FAILED, "invalid event id"};
    auto session = session_for(text_of(p, "session_id"));
    // Waiting instead of failed, since the session may still arrive in a later sync.
    if (!session) return {O::WAITING, "session not synced yet"};
    // Tested before the limit, so a repeat of a stored event is still acknowledged once the
    // session is full. The same uuid under another session is refused.
    if (auto owner =
            db_.scalar_int("SELECT session_id FROM proctoring_events WHERE uuid = ?", {uuid})) {
      return *owner == *session ? O{O::SYNCED, ""} : O{O::FAILED, "event id already used"};
    }
    if (db_.scalar_int("SELECT COUNT(*) FROM proctoring_events WHERE session_id = ?", {*session})
            .value_or(0) >= config_.max_events_per_session)
      return {O::FAILED, "too many proctoring events for this session"};
    std::string ts = text_of(p, "timestamp");
    auto ts_t = ovira::core::parse_iso_seconds(ts);
    // The duration arrives in seconds and is stored in milliseconds: 2.5 becomes 2500. A negative
    // one is stored as 0.
    double duration = number_of(p, "duration").value_or(0.0);
    Json metadata =
        p.contains("metadata") && p["metadata"].is_object() ? p["metadata"] : Json::object();
    std::string incident = text_of(p, "incident_id");
    std::string action = text_of(p, "action_taken");
    if (action.empty()) action = text_of(p, "action");
    std::string event_type = clip(text_of(p, "event_type"), 64);
    if (event_type.empty()) return {O::FAILED, "event_type missing"};
    std::string severity = clip(text_of(p, "severity"), 16);
    // The end is computed as start plus duration, and only when the timestamp could be read and
    // the duration is above zero. Without a readable timestamp the event starts at the server's
    // current time and has no end.
    db_.run(
        "INSERT INTO proctoring_events (uuid, session_id, event_type, source, confidence, "
        "severity, duration_ms, "
        "risk_contribution, metadata_json, started_at, ended_at, incident_id, action_taken, "
        "evidence_policy) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {uuid, *session, event_type, clip(text_of(p, "source"), 32),
         number_of(p, "confidence").value_or(0.0), severity.empty() ? "LOW" : severity,
         static_cast<std::int64_t>(std::llround(std::max(0.0, duration) * 1000.0)),
         number_of(p, "risk_contribution").value_or(0.0),
         bounded_detail(metadata, config_.max_record_json_bytes),
         ts_t ? iso_from_epoch(*ts_t) : now_iso(),
         ts_t && duration > 0 ? DbValue(iso_from_epoch(*ts_t + duration)) : DbValue(nullptr),
         incident.empty() ? DbValue(nullptr) : DbValue(clip(incident, 36)),
         action.empty() ? DbValue(nullptr) : DbValue(clip(action, 32)),
         text_of(p, "evidence_policy").empty() ? DbValue(nullptr)
                                               : DbValue(clip(text_of(p, "evidence_policy"), 32))});
    return {O::SYNCED, ""};
  }
  if (type == "risk_score") {
    // A receipt under this key means the score is already stored. If another candidate owns the
    // key, the item is refused rather than acknowledged.
    if (auto owner = receipt())
      return *owner == u.candidate_id ? O{O::SYNCED, ""} : O{O::FAILED, "key already used"};
    auto session = session_for(text_of(p, "session_id"));
    if (!session) return {O::WAITING, "session not synced yet"};
    auto score = number_of(p, "score");
    // The score has no default, unlike the confidence of an event: a record without it is refused.
    if (!score) return {O::FAILED, "score missing"};
    if (db_.scalar_int("SELECT COUNT(*) FROM risk_scores WHERE session_id = ?", {*session})
            .value_or(0) >= config_.max_risk_scores_per_session)
      return {O::FAILED, "too many risk scores for this session"};
    Json breakdown = p.contains("breakdown") ? p["breakdown"] : Json::object();
    db_.run(
        "INSERT INTO risk_scores (session_id, score, band, breakdown_json, computed_at) VALUES (?, "
        "?, ?, ?, ?)",
        {*session, *score, clip(text_of(p, "band"), 16),
         bounded_detail(breakdown, config_.max_record_json_bytes), now_iso()});
    // Written in the same savepoint as the score, so both are kept or neither. Without the
    // receipt, a repeat would add a second row.
    add_receipt();
    return {O::SYNCED, ""};
  }
  // Stores the record of an evidence file, not its content. Unlike an event, a repeat may still
  // update the stored row.
  if (type == "evidence") {
    std::string uuid = canonical_uuid(text_of(p, "uuid"));
    if (uuid.empty()) uuid = canonical_uuid(key);
    if (!looks_like_uuid(uuid)) return {O::FAILED, "invalid evidence id"};
    auto session = session_for(text_of(p, "session_id"));
    if (!session) return {O::WAITING, "session not synced yet"};
    std::string kind = text_of(p, "kind");
    // A missing kind counts as clip, while an unknown one is refused.
    if (kind.empty()) kind = "clip";
    if (kind != "clip" && kind != "snapshot" && kind != "audio")
      return {O::FAILED, "unknown evidence kind"};
    // The link to an event is optional. If the event is not found in this session, the record is
    // stored without it, and a repeat sent later can fill it in.
    auto event =
        db_.scalar_int("SELECT id FROM proctoring_events WHERE uuid = ? AND session_id = ?",
                       {text_of(p, "event_id"), *session});
    // On a repeat the kind is replaced, and the event link changes only when an event was found,
    // so a link already made is not lost. The repeat is handled before the limit is counted.
    if (auto owner = db_.scalar_int("SELECT session_id FROM evidence WHERE uuid = ?", {uuid})) {
      if (*owner != *session) return {O::FAILED, "evidence id already used"};
      // Only the metadata; an uploaded file keeps its storage path.
      db_.run("UPDATE evidence SET kind = ?, event_id = COALESCE(?, event_id) WHERE uuid = ?",
              {kind, event ? DbValue(*event) : DbValue(nullptr), uuid});
      return {O::SYNCED, ""};
    }
    // Records pushed here count against the same limit as pre-signed files.
    if (db_.scalar_int("SELECT COUNT(*) FROM evidence WHERE session_id = ?", {*session})
            .value_or(0) >= config_.max_evidence_files_per_attempt)
      return {O::FAILED, "too many evidence files for this attempt"};
    db_.run("INSERT INTO evidence (uuid, session_id, event_id, kind, path) VALUES (?, ?, ?, ?, ?)",
            {uuid, *session, event ? DbValue(*event) : DbValue(nullptr), kind,
             clip(text_of(p, "path"), 1024)});
    return {O::SYNCED, ""};
  }
  return {O::FAILED, "unknown entity type"};
}

// Builds the three news fields of the sync reply for the candidate's open attempts. For each
// attempt the checks run from final to minor: time over, closed by the server, no longer assigned,
// fixed end, then the policy. The first three end the work on that attempt.
void ExamService::timer_news(const AuthUser& u, Json& reply) {
  Json grants = Json::array(), timer = Json::array();
  Json policy = nullptr;
  struct Running {
    std::int64_t id, exam_id;
    std::string uuid;
    std::int64_t remaining, pending, revision;
    bool close_pending;
    std::string reason, message;
    bool assigned, fixed_end;
    std::optional<std::string> end_local;
  };
  // The rows are collected first, so the query is finished before the loop below starts to change
  // the same tables.
  std::vector<Running> running;
  {
    // The LEFT JOINs keep attempts that have no state or options row; COALESCE gives them zeros
    // and empty text. A reset attempt is listed only while its close is still pending.
    Stmt st(db_,
            "SELECT a.id, a.exam_id, a.uuid, a.remaining_ms, COALESCE(s.pending_grant_ms, 0), "
            "COALESCE(o.policy_revision, 0), COALESCE(s.close_pending, 0), "
            "COALESCE(s.closed_reason, ''), "
            "COALESCE(s.close_message, ''), "
            // Still assigned (not moved to another class or stream), and
            // whether the exam ends at one time for everyone.
            "CASE WHEN e.is_active = 1 AND EXISTS (SELECT 1 FROM exam_assignments x WHERE "
            "x.exam_id = a.exam_id AND x.candidate_id = a.candidate_id) THEN 1 ELSE 0 END, "
            "COALESCE(o.fixed_end_time, 0), e.scheduled_end_local FROM exam_attempts a "
            "LEFT JOIN attempt_state s ON s.attempt_id = a.id LEFT JOIN exam_options o ON "
            "o.exam_id = a.exam_id LEFT JOIN exams e ON e.id = a.exam_id "
            "WHERE a.candidate_id = ? AND (a.status IN ('in_progress', 'paused') OR "
            "(a.status = 'reset' AND s.close_pending = 1)) ORDER BY a.updated_at, a.id");
    st.bind(1, u.candidate_id);
    while (st.step())
      running.push_back({st.get_int(0), st.get_int(1), st.get_text(2), st.get_int(3), st.get_int(4),
                         st.get_int(5), st.get_int(6) != 0, st.get_text(7), st.get_text(8),
                         st.get_int(9) != 0, st.get_int(10) != 0, st.get_opt_text(11)});
  }
  std::string tz = candidate_timezone(u.candidate_id);
  for (const auto& r : running) {
    // The attempt is read again because the items of this sync may have changed it, and
    // close_if_time_over needs the full row. An attempt closed here gets no grant or policy.
    if (auto a = find_attempt(r.uuid); a && close_if_time_over(*a)) {
      timer.push_back({{"attempt_uuid", r.uuid},
                       {"closed", true},
                       {"closed_reason", "time_up"},
                       {"message", nullptr},
                       {"corrected_ms", 0},
                       {"remaining_ms", 0},
                       {"fixed_end", false}});
      continue;
    }
    // The clearing is part of the sync transaction. If that is rolled back and run again, the
    // grant is still pending and is handed out then.
    if (r.pending > 0) {
      grants.push_back({{"attempt_uuid", r.uuid}, {"applied_extra_ms", r.pending}});
      // A grant is handed out once; the client adds it to its own clock.
      db_.run("UPDATE attempt_state SET pending_grant_ms = 0 WHERE attempt_id = ?", {r.id});
    }
    // Starts as an entry without news and is added to the timer list only when a case below
    // applies, so an attempt with nothing to report does not appear there.
    Json entry = {{"attempt_uuid", r.uuid}, {"closed", false},   {"closed_reason", nullptr},
                  {"message", nullptr},     {"corrected_ms", 0}, {"remaining_ms", r.remaining},
                  {"fixed_end", false}};
    // The flag is only read here, so the notice is repeated on later syncs for as long as it is
    // set. A close without a recorded reason is reported as admin.
    if (r.close_pending) {
      entry["closed"] = true;
      entry["closed_reason"] = r.reason.empty() ? "admin" : r.reason;
      entry["message"] = r.message.empty() ? Json(nullptr) : Json(r.message);
      entry["remaining_ms"] = 0;
      timer.push_back(entry);
      continue;
    }
    // The exam was taken away from this student (another class or stream).
    if (!r.assigned) {
      // Only the client is told; the attempt's status is not changed here.
      entry["closed"] = true;
      entry["closed_reason"] = "class_changed";
      entry["message"] = "This exam is no longer assigned to you.";
      entry["remaining_ms"] = 0;
      timer.push_back(entry);
      continue;
    }
    // Exams that end at one time for everyone: the server's clock wins.
    if (r.fixed_end && r.end_local) {
      // The end is a local time read in the candidate's time zone. If it cannot be converted, no
      // correction is made.
      if (auto end = local_to_epoch(*r.end_local, tz)) {
        // Seconds become milliseconds, and an end already past counts as 0, which is the test for
        // time up below.
        std::int64_t server_left =
            std::max<std::int64_t>(0, static_cast<std::int64_t>((*end - now()) * 1000.0));
        if (server_left == 0) {
          entry["closed"] = true;
          entry["closed_reason"] = "time_up";
          entry["remaining_ms"] = 0;
          entry["fixed_end"] = true;
          timer.push_back(entry);
        } else if (r.remaining > server_left + 30000) {
          // Differences of up to 30,000 ms are left alone. With 600,000 ms remaining and 540,000
          // on the server's clock, the client is corrected by 60,000; with 560,000 remaining,
          // nothing is sent.
          entry["corrected_ms"] = r.remaining - server_left;
          entry["remaining_ms"] = server_left;
          entry["fixed_end"] = true;
          timer.push_back(entry);
        }
      }
    }
    if (r.revision > 0 && r.close_pending == false) {
      Json e = row_json(db_, "exams", "id", r.exam_id);
      // The reply has room for one policy. If several open attempts have a revision, the last in
      // the order of the query, by updated_at, replaces the others.
      policy = {{"attempt_uuid", r.uuid},
                {"exam_id", r.exam_id},
                {"proctoring_preset", e["proctoring_preset"]},
                {"proctoring_policy_json", e["proctoring_policy_json"]},
                {"logout_on_violation", e["logout_on_violation"]},
                {"revision", r.revision}};
    }
  }
  // All three fields are always set: the lists may be empty, and the policy is null when no
  // attempt had one.
  reply["time_grants"] = grants;
  reply["timer"] = timer;
  reply["proctoring_policy"] = policy;
}

}  // namespace ovira::server
