#include "app/exam/runtime/recovery.h"

#include <algorithm>
#include <map>

#include "app/config/constants.h"
#include "app/core/time_utils.h"
#include "app/database/local_store.h"
#include "app/exam/json_values.h"
#include "app/exam/shuffle.h"
#include "app/logging/log.h"

namespace ovira::exam {

namespace jv = json_values;
using Json = nlohmann::ordered_json;

namespace {

std::shared_ptr<logging::Logger> logger() {
  static const auto log = logging::get_logger("exam.runtime");
  return log;
}

bool is_closed(const std::string& status) {
  return status == config::ATTEMPT_SUBMITTED || status == config::ATTEMPT_TERMINATED ||
         status == config::ATTEMPT_AUTO_SUBMITTED;
}

// The attempt row's progress payload; a row whose payload cannot be read
// still recovers its timer (with no answers) rather than blocking the exam.
Json read_payload(const Json& record) {
  const Json* raw = jv::find(record, "payload_json");
  if (!raw) return Json::object();
  if (raw->is_object()) return *raw;
  if (raw->is_string()) {
    try {
      Json parsed = Json::parse(raw->get<std::string>());
      if (parsed.is_object()) return parsed;
    } catch (const Json::exception&) {
    }
  }
  logger()->warning("Unreadable progress payload of local attempt {}",
                    jv::read_text(record, "uuid"));
  return Json::object();
}

std::optional<double> stored_time(const Json& row, std::string_view key) {
  const Json* v = jv::find(row, key);
  if (!v || !v->is_string()) return std::nullopt;
  return core::parse_iso_seconds(v->get_ref<const std::string&>());
}

ExamTimer timer_from_record(const Json& record, const TimerClock& clock, bool honor_wall) {
  const std::int64_t duration_ms = jv::read_int(record, "duration_ms", 0);
  const double duration_s = static_cast<double>(std::max<std::int64_t>(1, duration_ms / 1000));
  ExamTimer timer(duration_s, clock);
  TimerSnapshot snap;
  snap.start_wall_utc = jv::read_text(record, "start_wall_utc");
  snap.last_heartbeat_wall_utc = jv::read_text(record, "last_heartbeat_wall_utc");
  snap.elapsed_ms = jv::read_int(record, "elapsed_ms", 0);
  snap.remaining_ms = jv::read_int(record, "remaining_ms", 0);
  snap.duration_ms = duration_ms;
  snap.clock_rollback_detected = jv::read_int(record, "last_clock_rollback", 0) != 0;
  timer.restore(snap, std::nullopt, std::nullopt, honor_wall);
  return timer;
}

// Every answer is saved to its row (and the outbox) at once, while the
// progress payload is written only every few seconds: a row saved after the
// payload holds that question's newest state, and it is also what the outbox
// will send. Lays those rows over the payload's answers and returns the
// questions whose newest row the server has not accepted yet.
std::set<QuestionId> lay_newer_rows_over(AnswerMap& answers, const std::vector<Json>& rows,
                                         const std::optional<double>& payload_written) {
  struct Newest {
    double at = 0.0;
    const Json* row = nullptr;
  };
  std::map<QuestionId, Newest> newest;
  for (const Json& row : rows) {
    const auto qid = jv::as_int(row.value("question_id", Json()));
    const auto at = stored_time(row, "client_updated_at");
    if (!qid || !at) continue;
    auto& n = newest[*qid];
    if (!n.row || *at >= n.at) n = {*at, &row};
  }
  std::set<QuestionId> unsynced;
  for (const auto& [qid, n] : newest) {
    if (jv::read_int(*n.row, "synced", 0) == 0) unsynced.insert(qid);
    // An unreadable payload time leaves nothing to compare with: the rows win.
    if (payload_written && n.at <= *payload_written) continue;
    if (auto a = answer_from_row(*n.row)) answers[qid] = std::move(*a);
  }
  return unsynced;
}

}  // namespace

std::optional<AnswerState> answer_from_row(const Json& row) {
  if (!row.is_object()) return std::nullopt;
  const Json* id = jv::find(row, "question_id");
  if (!id) return std::nullopt;
  std::optional<QuestionId> qid;
  if (id->is_number_integer()) {
    qid = id->get<QuestionId>();
  } else if (id->is_string()) {
    const auto& s = id->get_ref<const std::string&>();
    if (!s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
      qid = jv::as_int(*id);
  }
  if (!qid || *qid <= 0) return std::nullopt;

  AnswerState a;
  a.question_id = *qid;
  const Json* status = jv::find(row, "status");
  a.status = status && status->is_string() && !status->get_ref<const std::string&>().empty()
                 ? status->get<std::string>()
                 : std::string(config::NAV_VISITED);
  a.marked = a.status == config::NAV_MARKED || a.status == config::NAV_ANSWERED_MARKED ||
             jv::read_flag(row, "marked", false);

  Json labels;
  if (const Json* l = jv::find(row, "selected_labels")) {
    if (l->is_array()) {
      labels = *l;
    } else if (l->is_string()) {
      try {
        labels = Json::parse(l->get<std::string>());
      } catch (const Json::exception&) {
      }
    }
  }
  if (labels.is_array()) {
    for (const Json& v : labels) {
      if (auto t = jv::as_text(v)) a.selected_labels.push_back(*t);
    }
  }
  if (const Json* n = jv::find(row, "numerical_value"); n && n->is_number()) {
    a.numerical_value = n->get<double>();
  }
  return a;
}

std::optional<RecoveredAttempt> recover_local_attempt(database::LocalStore& store,
                                                      long long candidate_id,
                                                      std::optional<long long> exam_id,
                                                      bool allow_reopen_submitted,
                                                      TimerClock clock) {
  std::optional<Json> record = store.find_in_progress(candidate_id);
  if (record && exam_id && jv::read_int(*record, "exam_id", -1) != *exam_id) record.reset();

  std::optional<ExamTimer> timer;
  bool reopened = false;
  if (!record && allow_reopen_submitted && exam_id) {
    const auto latest = store.find_latest_for_exam(candidate_id, *exam_id);
    if (latest && is_closed(jv::read_text(*latest, "status"))) {
      const std::string uuid = jv::read_text(*latest, "uuid");
      // The time it stood closed is not charged: the clock goes on from the
      // stored elapsed time. The honoured start is stored in the same write
      // that reopens the row, so a crash at any later moment restarts from
      // it instead of from the original start (which would end the exam).
      timer.emplace(timer_from_record(*latest, clock, /*honor_wall=*/false));
      const TimerSnapshot snap = timer->snapshot();
      Json reopen;
      reopen["uuid"] = uuid;
      reopen["exam_id"] = jv::read_int(*latest, "exam_id", 0);
      reopen["candidate_id"] = jv::read_int(*latest, "candidate_id", 0);
      reopen["status"] = std::string(config::ATTEMPT_IN_PROGRESS);
      reopen["start_wall_utc"] = snap.start_wall_utc;
      reopen["last_heartbeat_wall_utc"] = snap.last_heartbeat_wall_utc;
      reopen["elapsed_ms"] = snap.elapsed_ms;
      reopen["remaining_ms"] = snap.remaining_ms;
      reopen["duration_ms"] = snap.duration_ms;
      reopen["last_clock_rollback"] = snap.clock_rollback_detected ? 1 : 0;
      reopen["payload"] = read_payload(*latest);
      store.save_attempt(reopen);
      record = store.get_attempt(uuid);
      logger()->info("Reopening local attempt {} after admin reopen", uuid);
      reopened = record.has_value();
    }
  }
  if (!record) return std::nullopt;
  const std::string uuid = jv::read_text(*record, "uuid");
  logger()->info("Recovering attempt {} for candidate {}", uuid, candidate_id);

  const Json payload = read_payload(*record);
  AnswerMap answers;
  if (const Json* a = jv::find(payload, "answers")) answers = deserialize_answers(*a);
  std::set<QuestionId> unsynced =
      lay_newer_rows_over(answers, store.list_answers(uuid), stored_time(*record, "updated_at"));
  const std::int64_t index = jv::read_int(payload, "current_index", 0);
  std::vector<QuestionId> order;
  if (const Json* o = jv::find(payload, "question_order")) order = question_ids_from_json(*o);

  if (!timer) timer.emplace(timer_from_record(*record, clock, /*honor_wall=*/true));

  return RecoveredAttempt{*record,
                          std::move(*timer),
                          std::move(answers),
                          static_cast<std::size_t>(std::max<std::int64_t>(0, index)),
                          std::move(order),
                          reopened,
                          std::move(unsynced)};
}

}  // namespace ovira::exam
