#include "app/exam/runtime/recovery.h"

#include <algorithm>

#include "app/config/constants.h"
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

}  // namespace

std::optional<RecoveredAttempt> recover_local_attempt(database::LocalStore& store,
                                                      long long candidate_id,
                                                      std::optional<long long> exam_id,
                                                      bool allow_reopen_submitted,
                                                      TimerClock clock) {
  std::optional<Json> record = store.find_in_progress(candidate_id);
  if (record && exam_id && jv::read_int(*record, "exam_id", -1) != *exam_id) record.reset();

  bool reopened = false;
  if (!record && allow_reopen_submitted && exam_id) {
    const auto latest = store.find_latest_for_exam(candidate_id, *exam_id);
    if (latest && is_closed(jv::read_text(*latest, "status"))) {
      const std::string uuid = jv::read_text(*latest, "uuid");
      store.reopen_attempt(uuid);
      record = store.get_attempt(uuid);
      logger()->info("Reopening local attempt {} after admin reopen", uuid);
      reopened = record.has_value();
    }
  }
  if (!record) return std::nullopt;
  logger()->info("Recovering attempt {} for candidate {}", jv::read_text(*record, "uuid"),
                 candidate_id);

  const Json payload = read_payload(*record);
  AnswerMap answers;
  if (const Json* a = jv::find(payload, "answers")) answers = deserialize_answers(*a);
  const std::int64_t index = jv::read_int(payload, "current_index", 0);
  std::vector<QuestionId> order;
  if (const Json* o = jv::find(payload, "question_order")) order = question_ids_from_json(*o);

  const std::int64_t duration_ms = jv::read_int(*record, "duration_ms", 0);
  const double duration_s = static_cast<double>(std::max<std::int64_t>(1, duration_ms / 1000));
  ExamTimer timer(duration_s, clock);
  TimerSnapshot snap;
  snap.start_wall_utc = jv::read_text(*record, "start_wall_utc");
  snap.last_heartbeat_wall_utc = jv::read_text(*record, "last_heartbeat_wall_utc");
  snap.elapsed_ms = jv::read_int(*record, "elapsed_ms", 0);
  snap.remaining_ms = jv::read_int(*record, "remaining_ms", 0);
  snap.duration_ms = duration_ms;
  snap.clock_rollback_detected = jv::read_int(*record, "last_clock_rollback", 0) != 0;
  timer.restore(snap, std::nullopt, std::nullopt, /*honor_wall=*/!reopened);

  return RecoveredAttempt{*record,
                          std::move(timer),
                          std::move(answers),
                          static_cast<std::size_t>(std::max<std::int64_t>(0, index)),
                          std::move(order),
                          reopened};
}

}  // namespace ovira::exam
