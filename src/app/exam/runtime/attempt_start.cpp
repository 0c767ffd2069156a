#include "app/exam/runtime/attempt_start.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <stdexcept>

#include "app/api/api_client.h"
#include "app/api/errors.h"
#include "app/config/constants.h"
#include "app/core/time_utils.h"
#include "app/database/local_store.h"
#include "app/exam/engine.h"
#include "app/exam/json_values.h"
#include "app/exam/runtime/recovery.h"
#include "app/exam/shuffle.h"
#include "app/logging/log.h"
#include "app/security/identifiers.h"

namespace ovira::exam {

namespace jv = json_values;

namespace {

std::shared_ptr<logging::Logger> logger() {
  static const auto log = logging::get_logger("exam.runtime");
  return log;
}

bool is_closed(const std::string& status) {
  return status == config::ATTEMPT_SUBMITTED || status == config::ATTEMPT_AUTO_SUBMITTED ||
         status == config::ATTEMPT_TERMINATED;
}

std::optional<std::string> nonempty_text(const Json& obj, std::string_view key) {
  const Json* v = jv::find(obj, key);
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
  return v->get<std::string>();
}

// A server time must name its offset: a local time of unknown zone cannot be
// compared with this computer's clock.
std::string server_time(const std::string& text, const char* what) {
  const auto sep = text.find_first_of("Tt ");
  const bool has_offset =
      sep != std::string::npos && text.find_first_of("Zz+-", sep) != std::string::npos;
  if (!has_offset) {
    throw std::invalid_argument(std::string("The server's ") + what + " time has no UTC offset: '" +
                                text + "'");
  }
  return text;
}

std::vector<QuestionId> paper_ids(const std::vector<LoadedQuestion>& questions) {
  std::vector<QuestionId> ids;
  ids.reserve(questions.size());
  for (const auto& q : questions) ids.push_back(q.id);
  return ids;
}

std::vector<QuestionId> server_order(const Json& reply) {
  const Json* o = jv::find(reply, "question_order");
  return o ? question_ids_from_json(*o) : std::vector<QuestionId>{};
}

void apply_server_option_order(std::vector<LoadedQuestion>& questions, const Json& reply) {
  if (const Json* o = jv::find(reply, "option_order"); o && o->is_object()) {
    apply_option_order(questions, *o);
  }
}

AnswerMap server_answers(const Json& reply) {
  AnswerMap out;
  if (const Json* rows = jv::find(reply, "answers"); rows && rows->is_array()) {
    for (const Json& row : *rows) {
      if (auto a = answer_from_row(row)) out[a->question_id] = std::move(*a);
    }
  }
  return out;
}

AnswerMap only_on_paper(AnswerMap answers, const std::vector<LoadedQuestion>& questions) {
  const auto ids = paper_ids(questions);
  std::erase_if(answers, [&](const auto& kv) {
    return std::find(ids.begin(), ids.end(), kv.first) == ids.end();
  });
  return answers;
}

// An entry for a question the student never opened, marked or answered.
bool is_placeholder(const AnswerState& a) {
  return a.status == config::NAV_UNVISITED && !a.marked && !a.is_answered();
}

int answered_count(const AnswerMap& answers) {
  return static_cast<int>(std::count_if(answers.begin(), answers.end(),
                                        [](const auto& kv) { return kv.second.is_answered(); }));
}

std::size_t clamp_index(std::int64_t index, std::size_t total) {
  if (total == 0 || index < 0) return 0;
  return std::min(static_cast<std::size_t>(index), total - 1);
}

// Saves answers under the standard per-question key, which also queues them
// for the server. Questions never opened have nothing to save, and those in
// `already_saved` are in the store and the outbox as they stand.
void save_answers(database::LocalStore& store, const std::string& attempt_uuid,
                  const AnswerMap& answers, const std::set<QuestionId>& already_saved = {}) {
  for (const auto& [qid, a] : answers) {
    if (is_placeholder(a) || already_saved.count(qid)) continue;
    store.save_answer(attempt_uuid, qid, a.selected_labels, a.numerical_value, a.status, 0,
                      answer_key(attempt_uuid, qid));
  }
}

std::optional<Json> attempt_map(const Json& reply) {
  const Json* a = jv::find(reply, "attempt");
  if (a && a->is_object()) return *a;
  return std::nullopt;
}

}  // namespace

ExamTimer timer_from_server(const ExamInfo& exam, const Json& reply, const TimerClock& clock) {
  std::int64_t duration = exam.duration_seconds * 1000;
  const std::int64_t elapsed = std::max<std::int64_t>(0, jv::read_int(reply, "elapsed_ms", 0));
  std::int64_t remaining = std::max<std::int64_t>(0, duration - elapsed);
  if (const Json* r = jv::find(reply, "remaining_ms")) {
    if (auto v = jv::as_int(*r)) remaining = std::max<std::int64_t>(0, *v);
  }
  duration = std::max(duration, elapsed + remaining);

  TimerSnapshot snap;
  const auto start = nonempty_text(reply, "start_wall_utc");
  const auto heartbeat = nonempty_text(reply, "last_heartbeat_wall_utc");
  snap.start_wall_utc =
      start ? server_time(*start, "start") : core::iso_utc_from_seconds(clock.wall());
  snap.last_heartbeat_wall_utc =
      heartbeat ? server_time(*heartbeat, "last heartbeat") : snap.start_wall_utc;
  snap.elapsed_ms = elapsed;
  snap.remaining_ms = remaining;
  snap.duration_ms = duration;
  snap.clock_rollback_detected = false;

  ExamTimer timer(std::max(1.0, static_cast<double>(duration) / 1000.0), clock);
  timer.restore(snap, std::nullopt, std::nullopt,
                /*honor_wall=*/!jv::read_flag(reply, "reopened", false));
  return timer;
}

void align_local_timer(ExamTimer& timer, const ExamInfo& exam, const Json& reply) {
  // Extra time may come in fractions of a second: scaled before rounding
  // (and bounded, so a silly value cannot overflow).
  const double granted_s = std::clamp(jv::read_double(reply, "extra_time_seconds", 0.0), -1e9, 1e9);
  const auto granted = static_cast<std::int64_t>(std::llround(granted_s * 1000.0));
  const std::int64_t missing = exam.duration_seconds * 1000 + granted - timer.duration_ms();
  if (missing > 0) timer.grant_extra_ms(missing);

  if (const Json* r = jv::find(reply, "remaining_ms")) {
    if (auto v = jv::as_int(*r)) {
      // An attempt closed for time has its local clock stopped at 0; when
      // the invigilator reopens it, it runs on the time they gave instead of
      // submitting itself again at once. A clock that still has time left
      // keeps it (the cap below only lowers it).
      if (jv::read_flag(reply, "reopened", false) && timer.remaining_ms() <= 0 && *v > 0) {
        timer.grant_extra_ms(*v);
      }
      const std::int64_t cap = std::max<std::int64_t>(0, *v) + SERVER_TIME_TOLERANCE_MS;
      if (timer.cap_remaining(cap)) {
        logger()->warning("Local timer lowered to the server's remaining time: {} ms", cap);
      }
    }
  }
}

std::unique_ptr<RuntimeSession> start_or_recover(
    database::LocalStore& store, const ExamInfo& exam, long long candidate_id,
    const std::vector<LoadedQuestion>& questions,
    const std::optional<std::string>& proctoring_session_uuid, api::ApiClient& client,
    const StartOptions& options) {
  const TimerClock& clock = options.clock;
  const std::optional<Json> latest = store.find_latest_for_exam(candidate_id, exam.id);
  const std::string latest_uuid = latest ? jv::read_text(*latest, "uuid") : std::string();

  // The start clock; throws for a duration that is not positive.
  ExamTimer start_clock(static_cast<double>(exam.duration_seconds), clock);
  start_clock.start();
  std::mt19937_64 rng(options.shuffle_seed
                          ? *options.shuffle_seed
                          : (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^
                                std::random_device{}());
  ShuffledPaper shuffled = shuffle_paper(questions, exam, rng);

  Json request;
  request["exam_id"] = exam.id;
  request["attempt_uuid"] = !latest_uuid.empty() ? latest_uuid : security::new_uuid();
  request["session_uuid"] =
      proctoring_session_uuid ? *proctoring_session_uuid : security::new_uuid();
  Json order = Json::array();
  for (const auto& q : shuffled.questions) order.push_back(q.id);
  request["question_order"] = std::move(order);
  request["option_order"] = shuffled.option_order;
  request["start_wall_utc"] = core::iso_utc_from_seconds(clock.wall());
  request["remaining_ms"] = exam.duration_seconds * 1000;
  request["elapsed_ms"] = 0;

  Json reply;
  try {
    reply = client.start_attempt(request);
  } catch (const api::ApiError& e) {
    if (e.status() == 409) {
      const std::string text = e.what();
      // The client puts its generic status text in when the server sent none.
      if (text.empty() || text == api::server_error_message(409)) {
        throw api::StudentFacingError(std::string(ALREADY_SUBMITTED_TEXT));
      }
      throw api::StudentFacingError(text);
    }
    throw;
  }
  if (!reply.is_object()) reply = Json::object();

  const std::string attempt_uuid =
      nonempty_text(reply, "attempt_uuid").value_or(request["attempt_uuid"].get<std::string>());
  const std::optional<std::string> reply_session = nonempty_text(reply, "session_uuid");
  const bool fixed_end = exam.fixed_end_time || jv::read_flag(reply, "fixed_end", false);
  const std::optional<Json> attempt_info = attempt_map(reply);

  auto finish = [&](std::unique_ptr<RuntimeSession> session) {
    session->timer.set_keep_running(fixed_end);
    session->attempt_info = attempt_info;
    return session;
  };

  if (!jv::read_flag(reply, "recovered", false)) {
    // A fresh attempt.
    if (latest && latest_uuid != attempt_uuid) {
      const bool retake = attempt_info && jv::read_int(*attempt_info, "attempt_no", 1) > 1;
      if (!(retake && is_closed(jv::read_text(*latest, "status")))) {
        store.close_attempt(latest_uuid, std::string(config::ATTEMPT_RESET));
        logger()->info("Local attempt {} set aside for attempt {}", latest_uuid, attempt_uuid);
      }
    }
    std::vector<LoadedQuestion> paper = std::move(shuffled.questions);
    if (const auto ids = server_order(reply); !ids.empty()) {
      paper = arrange_by_ids(paper, ids, /*append_unlisted=*/true);
    }
    // Also without a question order: a retake of an exam that shuffles only
    // its options keeps the first attempt's option order.
    apply_server_option_order(paper, reply);
    ExamTimer timer(static_cast<double>(exam.duration_seconds), clock);
    timer.start();
    // Capped before the first save, so a crash right away does not bring
    // back more time than the server allows.
    if (const Json* r = jv::find(reply, "remaining_ms")) {
      if (auto v = jv::as_int(*r)) timer.cap_remaining(*v);
    }
    auto session = finish(std::make_unique<RuntimeSession>(
        store, exam, candidate_id, attempt_uuid,
        ExamEngine(std::move(paper), exam.allow_back_navigation), std::move(timer),
        reply_session ? reply_session : proctoring_session_uuid, clock));
    session->persist();
    logger()->info("Started attempt uuid={} exam={} remaining_ms={}", attempt_uuid, exam.id,
                   session->timer.remaining_ms());
    return session;
  }

  // The server continues a running attempt.
  const bool allow_reopen = latest && latest_uuid == attempt_uuid;
  std::optional<RecoveredAttempt> local =
      recover_local_attempt(store, candidate_id, exam.id, allow_reopen, clock);
  // The paper in its own order, with options as this computer shuffled them.
  std::vector<LoadedQuestion> base =
      arrange_by_ids(shuffled.questions, paper_ids(questions), /*append_unlisted=*/false);
  const AnswerMap from_server = server_answers(reply);
  const std::int64_t server_index = jv::read_int(reply, "current_question_index", 0);

  if (!local || jv::read_text(local->record, "uuid") != attempt_uuid) {
    // Another computer, or the local state is gone: the server's state alone.
    std::vector<LoadedQuestion> paper = base;
    if (const auto ids = server_order(reply); !ids.empty()) {
      auto arranged = arrange_by_ids(base, ids, /*append_unlisted=*/false);
      if (!arranged.empty()) paper = std::move(arranged);
    }
    apply_server_option_order(paper, reply);
    AnswerMap answers = only_on_paper(from_server, paper);
    const std::size_t index = clamp_index(server_index, paper.size());
    ExamTimer timer = timer_from_server(exam, reply, clock);
    const std::string uuid = nonempty_text(reply, "attempt_uuid").value_or(security::new_uuid());
    std::string session_uuid = reply_session.value_or(
        proctoring_session_uuid ? *proctoring_session_uuid : security::new_uuid());
    logger()->info("Recovered attempt from server uuid={} answers={} index={} remaining_ms={}",
                   uuid, answers.size(), index, timer.remaining_ms());
    auto session = finish(std::make_unique<RuntimeSession>(
        store, exam, candidate_id, uuid,
        ExamEngine(std::move(paper), exam.allow_back_navigation, index, answers), std::move(timer),
        std::move(session_uuid), clock));
    session->persist();
    save_answers(store, uuid, answers);
    return session;
  }

  // The same computer: merge its crash state with the server's.
  std::vector<QuestionId> saved =
      local->question_order.empty() ? paper_ids(questions) : local->question_order;
  std::vector<LoadedQuestion> paper = arrange_by_ids(base, saved, /*append_unlisted=*/false);
  if (paper.empty()) paper = base;
  apply_server_option_order(paper, reply);

  const int local_n = answered_count(local->answers);
  const int server_n = answered_count(from_server);
  const bool prefer_server = server_n >= local_n;
  // An answer this computer saved that has not reached the server is newer
  // than anything the server has from this computer; it is still queued and
  // will be sent as it stands, so it is what the student must see.
  std::set<QuestionId> keep_local;
  for (QuestionId qid : local->unsynced) {
    if (local->answers.count(qid)) keep_local.insert(qid);
  }
  AnswerMap merged;
  if (prefer_server) {
    merged = local->answers;
    for (const auto& [qid, a] : from_server) {
      if (!keep_local.count(qid)) merged[qid] = a;
    }
  } else {
    merged = from_server;
    // The local progress lists every question of the paper; one never
    // opened carries nothing that could replace what the server has.
    for (const auto& [qid, a] : local->answers) {
      if (!is_placeholder(a)) merged[qid] = a;
    }
  }
  merged = only_on_paper(std::move(merged), paper);

  std::int64_t index = 0;
  if (prefer_server) {
    index = server_n > local_n ? server_index
                               : std::max<std::int64_t>(
                                     server_index, static_cast<std::int64_t>(local->current_index));
  } else {
    index = static_cast<std::int64_t>(local->current_index);
  }
  const std::size_t current = clamp_index(index, paper.size());
  logger()->info(
      "Merged local+server recovery uuid={} prefer={} local_answers={} server_answers={} index={}",
      attempt_uuid, prefer_server ? "server" : "local", local_n, server_n, current);

  std::optional<ExamTimer> timer;
  if (prefer_server && server_n > local_n) {
    timer.emplace(timer_from_server(exam, reply, clock));
  } else {
    timer.emplace(std::move(local->timer));
    align_local_timer(*timer, exam, reply);
  }
  auto session = finish(std::make_unique<RuntimeSession>(
      store, exam, candidate_id, attempt_uuid,
      ExamEngine(std::move(paper), exam.allow_back_navigation, current, merged), std::move(*timer),
      reply_session ? reply_session : proctoring_session_uuid, clock));
  session->persist();
  if (prefer_server) save_answers(store, attempt_uuid, merged, keep_local);
  return session;
}

}  // namespace ovira::exam
