/*
 * Keeps one running exam attempt in memory and carries its state to the local store and, at the
 * end, to the server. Time on a question is measured from the timer's running seconds and added up
 * per question, then stored with that question's answer. Progress saves pair an attempt row with a
 * heartbeat item and are written either by the caller or by a saver thread that holds at most one
 * waiting save. Submission first stops that saver, then brings clock and dwell up to date, scores,
 * and stores and queues the final state before any network call. From then on both kinds of
 * progress save return without writing.
 */
#include "app/exam/runtime/runtime_session.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/api/api_client.h"
#include "app/core/time_utils.h"
#include "app/database/local_store.h"
#include "app/exam/json_values.h"
#include "app/logging/log.h"
#include "app/sync/sync_worker.h"

namespace ovira::exam {

namespace jv = json_values;

namespace {

// Batch limit for the single outbox push made before the submission is posted, used by the
// session's own hook and by the default worker alike.
constexpr int PRE_SUBMIT_BATCH_LIMIT = 500;

std::shared_ptr<logging::Logger> logger() {
  static const auto log = logging::get_logger("exam.runtime");
  return log;
}

// An absent value becomes JSON null, so an entered 0.0 stays distinct from no entry.
Json optional_number(const std::optional<double>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

// One thread per running attempt that writes periodic saves. It holds only
// the store and the rows handed to it, never the session, so it needs
// nothing of the session while it writes.
class RuntimeSession::BackgroundSaver {
 public:
  explicit BackgroundSaver(database::LocalStore& store)
      : store_(store), thread_([this] { run(); }) {}

  // Setting the flag under the mutex keeps the thread from missing the wake-up between testing its
  // condition and going to sleep. The join lets a write in progress, and one still waiting, finish
  // before the members go away.
  ~BackgroundSaver() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  // There is one slot, not a queue: if saves A, B and C arrive while A is being written, C
  // replaces B and B is never written. Each save is a full snapshot, so nothing is lost by that.
  void post(Json record, std::string hb_key, Json hb) {
    {
      std::lock_guard lock(mutex_);
      pending_ = Job{std::move(record), std::move(hb_key), std::move(hb)};
    }
    wake_.notify_all();
  }

  // Drops a save not yet started (the caller is about to write a newer
  // state itself) and waits for the one being written.
  void discard_pending_and_wait() {
    std::unique_lock lock(mutex_);
    pending_.reset();
    idle_.wait(lock, [this] { return !writing_; });
  }

  // Unlike the discarding variant, this lets a waiting save be written, so both conditions must
  // hold: nothing waiting and nothing being written.
  void wait() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return !writing_ && !pending_; });
  }

 private:
  struct Job {
    Json record;
    std::string hb_key;
    Json hb;
  };

  void run() {
    pthread_setname_np(pthread_self(), "exam-save");
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || pending_.has_value(); });
      // A save still waiting at the end is written: it is the newest state.
      if (!pending_) return;
      // The job leaves the slot and writing_ is set under the same lock, so a waiter cannot find
      // the saver idle while a job is in hand. The lock is then released, which keeps post() from
      // blocking on the disk.
      Job job = std::move(*pending_);
      pending_.reset();
      writing_ = true;
      lock.unlock();
      try {
        // The row goes before its heartbeat; if saving the row throws, the heartbeat is not
        // queued. The error is logged and the loop goes on, so a later save can still succeed.
        store_.save_attempt(job.record);
        store_.enqueue(database::ENTITY_ATTEMPT_HEARTBEAT, job.hb_key, job.hb);
      } catch (const std::exception& e) {
        logger()->error("Could not persist the attempt: {}", e.what());
      }
      lock.lock();
      writing_ = false;
      idle_.notify_all();
    }
  }

  database::LocalStore& store_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::optional<Job> pending_;
  bool writing_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once the rest is built
};

std::string answer_key(const std::string& attempt_uuid, QuestionId question_id) {
  return attempt_uuid + ":" + std::to_string(question_id);
}
// The suffix is not a number, so this key cannot equal an answer key of the same attempt, which
// ends in a question id.
std::string heartbeat_key(const std::string& attempt_uuid) {
  return attempt_uuid + ":hb";
}
std::string status_key(const std::string& attempt_uuid) {
  return attempt_uuid + ":status";
}

Json SubmitOutcome::to_dict() const {
  Json out;
  out["report"] = report.to_dict();
  out["status"] = status;
  out["ok"] = ok;
  out["ended_at"] = ended_at;
  out["show_result"] = show_result;
  out["student_result"] = student_result ? *student_result : Json(nullptr);
  out["submitted_at_local"] = submitted_at_local;
  out["timezone"] = timezone;
  out["closed_reason"] = closed_reason ? Json(*closed_reason) : Json(nullptr);
  out["message"] = message;
  out["attempt"] = attempt ? *attempt : Json(nullptr);
  return out;
}

RuntimeSession::RuntimeSession(database::LocalStore& store_in, ExamInfo exam_in,
                               long long candidate, std::string uuid, ExamEngine engine_in,
                               ExamTimer timer_in, std::optional<std::string> session_uuid,
                               TimerClock clock)
    : store(store_in),
      exam(std::move(exam_in)),
      candidate_id(candidate),
      attempt_uuid(std::move(uuid)),
      engine(std::move(engine_in)),
      timer(std::move(timer_in)),
      proctoring_session_uuid(std::move(session_uuid)),
      clock_(std::move(clock)) {
  // Carries on from the stored times after a restart; starting at zero would let the next answer
  // save overwrite a larger total. With rows of 4000 and 6500 ms for one question, 6500 is kept,
  // and a negative value counts as 0.
  for (const Json& row : store.list_answers(attempt_uuid)) {
    const auto qid = jv::as_int(row.value("question_id", Json()));
    if (!qid) continue;
    const std::int64_t spent = std::max<std::int64_t>(0, jv::read_int(row, "time_spent_ms", 0));
    auto& kept = time_spent_[*qid];
    kept = std::max(kept, spent);
  }
  // An empty paper or an index past its end has no current question, so no dwell starts.
  if (engine.total() > 0 && engine.current_index < engine.total()) {
    begin_dwell(engine.current().id);
  }
}

// The flush must come first, while dwell_question_ still names the question being left. With no
// question set, as in the constructor, it only moves the start to the timer's present reading, so
// time run before a restart is not charged again.
void RuntimeSession::begin_dwell(std::optional<QuestionId> question_id) {
  flush_dwell();
  dwell_question_ = question_id;
}

// The dwell is measured on the timer's running time, so time while the clock
// stood still (a pause, or after the time-out or a server cap ended it) is
// never counted, and the run up to the moment it stopped always is, whether
// or not anything flushed the dwell at that moment.
void RuntimeSession::flush_dwell() {
  const double run = timer.running_seconds(clock_.mono());
  if (dwell_question_ && run > dwell_run_start_) {
    // The small addition absorbs floating-point error: 1.2 - 1.0 gives slightly less than 0.2,
    // which would floor to 199 ms instead of 200.
    const auto ms = static_cast<std::int64_t>(std::floor((run - dwell_run_start_) * 1000.0 + 1e-6));
    if (ms > 0) {
      time_spent_[*dwell_question_] += ms;
      // The fraction of a millisecond is left for the next flush.
      dwell_run_start_ += static_cast<double>(ms) / 1000.0;
    }
    // Returning without moving the start to the present reading is what keeps the remainder. If
    // flushes come every 0.4 ms, the first two add nothing and the third adds 1 ms.
    return;
  }
  // Reached with no question to charge or when the timer has not advanced: the start just follows
  // the timer.
  dwell_run_start_ = run;
}

// Flushes first, so the figure includes the dwell still running; a question without recorded time
// gives 0.
std::int64_t RuntimeSession::time_spent_ms(QuestionId question_id) {
  flush_dwell();
  const auto it = time_spent_.find(question_id);
  return it == time_spent_.end() ? 0 : it->second;
}

void RuntimeSession::pause_timer(std::string_view reason) {
  flush_dwell();
  timer.pause(reason);
}

void RuntimeSession::resume_timer(std::string_view reason) {
  flush_dwell();
  timer.resume(reason);
}

// Recovery reads these three keys back after a restart. The order is stored as question ids in
// display order, because current_index only has meaning within that order.
Json RuntimeSession::progress_payload() const {
  Json payload;
  payload["answers"] = serialize_answers(engine.answers);
  payload["current_index"] = engine.current_index;
  Json order = Json::array();
  for (const auto& q : engine.questions) order.push_back(q.id);
  payload["question_order"] = std::move(order);
  return payload;
}

Json RuntimeSession::attempt_record(const TimerSnapshot& snap, const std::string& status,
                                    const Json& payload) const {
  Json record;
  record["uuid"] = attempt_uuid;
  record["exam_id"] = exam.id;
  record["candidate_id"] = candidate_id;
  record["status"] = status;
  record["start_wall_utc"] = snap.start_wall_utc;
  record["last_heartbeat_wall_utc"] = snap.last_heartbeat_wall_utc;
  record["elapsed_ms"] = snap.elapsed_ms;
  record["remaining_ms"] = snap.remaining_ms;
  record["duration_ms"] = snap.duration_ms;
  record["last_clock_rollback"] = snap.clock_rollback_detected ? 1 : 0;
  record["payload"] = payload;
  return record;
}

// Defined here because BackgroundSaver is incomplete in the header, and destroying the unique_ptr
// needs the full type. A move leaves the saver at its heap address, so its running thread stays
// valid.
RuntimeSession::~RuntimeSession() = default;
RuntimeSession::RuntimeSession(RuntimeSession&&) noexcept = default;

// Takes one timer snapshot for both rows, so their times agree. Keys in `extra` replace payload
// keys of the same name; anything but an object is ignored. The attempt row says in progress even
// during a pause, and only the heartbeat tells the pause.
std::pair<Json, Json> RuntimeSession::persist_rows(const Json& extra) {
  const TimerSnapshot snap = timer.snapshot();
  Json payload = progress_payload();
  if (extra.is_object()) {
    for (const auto& [key, value] : extra.items()) payload[key] = value;
  }
  Json record = attempt_record(snap, std::string(config::ATTEMPT_IN_PROGRESS), payload);

  Json hb;
  hb["attempt_uuid"] = attempt_uuid;
  hb["elapsed_ms"] = snap.elapsed_ms;
  hb["remaining_ms"] = snap.remaining_ms;
  hb["last_heartbeat_wall_utc"] = snap.last_heartbeat_wall_utc;
  hb["current_question_index"] = engine.current_index;
  hb["status"] =
      timer.paused() ? std::string(ATTEMPT_PAUSED) : std::string(config::ATTEMPT_IN_PROGRESS);
  hb["paused"] = timer.paused();
  return {std::move(record), std::move(hb)};
}

void RuntimeSession::persist(const Json& extra) {
  if (final_status_) return;
  if (saver_) saver_->discard_pending_and_wait();
  auto [record, hb] = persist_rows(extra);
  store.save_attempt(record);
  store.enqueue(database::ENTITY_ATTEMPT_HEARTBEAT, heartbeat_key(attempt_uuid), hb);
}

void RuntimeSession::persist_in_background(const Json& extra) {
  if (final_status_) return;
  // The rows are built on the calling thread, so the saver thread never reads the engine or timer
  // while they change.
  auto [record, hb] = persist_rows(extra);
  if (!saver_) saver_ = std::make_unique<BackgroundSaver>(store);
  saver_->post(std::move(record), heartbeat_key(attempt_uuid), std::move(hb));
}

void RuntimeSession::wait_for_background_saves() {
  if (saver_) saver_->wait();
}

void RuntimeSession::save_current_answer() {
  const LoadedQuestion& q = engine.current();
  const AnswerState& a = engine.current_answer();
  store.save_answer(attempt_uuid, q.id, a.selected_labels, a.numerical_value, nav_status(a),
                    time_spent_ms(q.id), answer_key(attempt_uuid, q.id));
}

// Lists answers in display order, leaving out questions with no answer, no mark and no status
// beyond unvisited. A question visited but left blank is still sent, with empty labels and a null
// number. The idempotency key is the one its saved answer uses.
Json RuntimeSession::submission_answers() const {
  Json list = Json::array();
  for (const auto& q : engine.questions) {
    const auto it = engine.answers.find(q.id);
    if (it == engine.answers.end()) continue;
    const AnswerState& a = it->second;
    const bool touched = !a.status.empty() && a.status != config::NAV_UNVISITED;
    if (!a.is_answered() && !a.marked && !touched) continue;
    Json item;
    item["question_id"] = q.id;
    item["selected_labels"] = a.selected_labels;
    item["numerical_value"] = optional_number(a.numerical_value);
    item["status"] = a.status;
    item["idempotency_key"] = answer_key(attempt_uuid, q.id);
    list.push_back(std::move(item));
  }
  return list;
}

SubmitOutcome RuntimeSession::submit(bool auto_submit, bool terminated, api::ApiClient* client) {
  // A periodic save taken before now must not land after the final state.
  if (saver_) saver_->discard_pending_and_wait();
  // The clock first, so a time-out that fell since the last tick also ends
  // the dwell there.
  timer.tick();
  flush_dwell();
  // A failure here is only logged: scoring and the posted answers come from the engine's memory,
  // not from the stored row.
  try {
    save_current_answer();
  } catch (const std::exception& e) {
    logger()->exception("Saving the current answer before submission failed", e,
                        logging::Level::WARNING);
  }

  SubmitOutcome out;
  out.report = calculate_score(engine.questions, engine.answers, exam.marking_scheme,
                               timer.elapsed_ms() / 1000);
  // Termination wins when both flags are set.
  out.status = terminated    ? std::string(config::ATTEMPT_TERMINATED)
               : auto_submit ? std::string(config::ATTEMPT_AUTO_SUBMITTED)
                             : std::string(config::ATTEMPT_SUBMITTED);
  out.ended_at = core::iso_utc_from_seconds(clock_.wall());

  // A timer that never started has no start to report, so the attempt is recorded as starting at
  // the moment it ended.
  TimerSnapshot snap = timer.started() ? timer.snapshot() : TimerSnapshot{};
  if (!timer.started()) {
    snap.start_wall_utc = out.ended_at;
    snap.duration_ms = timer.duration_ms();
    snap.elapsed_ms = timer.elapsed_ms();
  }
  snap.last_heartbeat_wall_utc = out.ended_at;
  snap.remaining_ms = 0;
  Json payload = progress_payload();
  payload["result"] = out.report.to_dict();
  store.save_attempt(attempt_record(snap, out.status, payload));
  // Set only after the final row is stored: if that write throws, the session does not count as
  // submitted and progress saves still work.
  final_status_ = out.status;

  Json status_item;
  status_item["attempt_uuid"] = attempt_uuid;
  status_item["status"] = out.status;
  status_item["ended_at"] = out.ended_at;
  // Queued before the network is tried, so the final status waits in the outbox when there is no
  // client or the post fails.
  store.enqueue(database::ENTITY_ATTEMPT_STATUS, status_key(attempt_uuid), status_item);

  Json reply = Json::object();
  if (client) {
    Json body;
    body["status"] = out.status;
    body["ended_at"] = out.ended_at;
    body["answers"] = submission_answers();
    body["result"] = out.report.to_dict();
    try {
      if (outbox_push) {
        outbox_push(*client, PRE_SUBMIT_BATCH_LIMIT);
      } else {
        sync::SyncWorker(store).flush_http(*client, PRE_SUBMIT_BATCH_LIMIT);
      }
    } catch (const std::exception& e) {
      logger()->warning("Pre-submit sync flush failed: {}", e.what());
      // The submission is still posted after a failed push, since its body carries the answers
      // itself, but a successful post does not set ok back to true.
      out.ok = false;
    }
    try {
      const Json answer = client->submit_attempt(attempt_uuid, body);
      if (answer.is_object()) reply = answer;
      store.mark_synced(status_key(attempt_uuid));
    } catch (const std::exception& e) {
      logger()->warning("Submit API failed, result remains local: {}", e.what());
      out.ok = false;
    }
  }

  const bool is_terminated = out.status == config::ATTEMPT_TERMINATED;
  if (const Json* a = jv::find(reply, "attempt"); a && a->is_object()) {
    out.attempt = *a;
  } else if (attempt_info && attempt_info->is_object()) {
    out.attempt = *attempt_info;
  }
  if (out.attempt) {
    if (const Json* shows = jv::find(*out.attempt, "shows_marks")) {
      out.show_result = jv::truthy(*shows);
    } else {
      // Without an explicit "shows_marks", the first attempt hides the result and later ones show
      // it; a missing number counts as 1.
      out.show_result = jv::read_int(*out.attempt, "attempt_no", 1) > 1;
    }
  } else {
    out.show_result = exam.show_result_after_submit;
  }
  // Comes after the choices above so that it overrides them all.
  if (is_terminated) out.show_result = false;

  // Depends on the reply's own flag, not on out.show_result, so the two fields can differ.
  if (jv::read_flag(reply, "show_result", false)) {
    if (const Json* result = jv::find(reply, "result"); result && result->is_object()) {
      out.student_result = *result;
    }
  }
  out.submitted_at_local = jv::read_text(reply, "submitted_at_local");
  out.timezone = jv::read_text(reply, "timezone");
  if (jv::read_flag(reply, "closed_by_server", false)) {
    const std::string reason = jv::read_text(reply, "closed_reason");
    if (!reason.empty()) out.closed_reason = reason;
  }
  out.message = jv::read_text(reply, "message");
  return out;
}

}  // namespace ovira::exam
