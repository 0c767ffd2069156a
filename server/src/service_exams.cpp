// Exams, papers, attempt start and recovery, submission.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include "app/core/time_utils.h"
#include "crypto.h"
#include "paper.h"
#include "rows.h"
#include "scoring.h"
#include "server_log.h"
#include "service.h"

namespace ovira::server {

namespace {

// Serves exams to students: listing, paper, start or recovery of an attempt, saving answers,
// scoring at the end, and signed downloads of released papers. exam_json combines the exam row,
// its options, its time window in the candidate's zone and earlier attempts, and its "can_start"
// also decides when the answer key opens. start_attempt continues a running attempt or inserts a
// new one, with time_bound limiting the time left. Both submit and close_if_time_over end an
// attempt through finish_attempt, which scores the answers stored in the database, so answers must
// be saved before it runs.
const char* ALREADY_GIVEN =
    "This exam can be given only once and was already submitted. Ask your invigilator to reopen if "
    "needed.";

// These defaults apply to an exam without a row in exam_options: a single attempt, marks hidden
// after submission, evidence kept and no fixed end.
struct ExamOptions {
  bool show_result_after_submit = false;
  std::int64_t max_attempts = 1;
  bool keep_evidence_on_retake = true;
  bool fixed_end_time = false;
  bool zephyrion_branding = false;
  std::int64_t policy_revision = 0;
};

ExamOptions load_options(Db& db, std::int64_t exam_id) {
  ExamOptions o;
  Stmt st(db,
          "SELECT show_result_after_submit, max_attempts, keep_evidence_on_retake, fixed_end_time, "
          "zephyrion_branding, policy_revision FROM exam_options WHERE exam_id = ?");
  st.bind(1, exam_id);
  if (st.step()) {
    o.show_result_after_submit = st.get_int(0) != 0;
    // A stored 0 or negative count is read as 1, so each exam can be taken at least once.
    o.max_attempts = std::max<std::int64_t>(1, st.get_int(1));
    o.keep_evidence_on_retake = st.get_int(2) != 0;
    o.fixed_end_time = st.get_int(3) != 0;
    o.zephyrion_branding = st.get_int(4) != 0;
    o.policy_revision = st.get_int(5);
  }
  return o;
}

// Exam window in epoch seconds (each side optional).
struct Window {
  // An empty side sets no limit. That is the case when no time is stored and also when
  // local_to_epoch cannot read the time or the zone.
  std::optional<double> start, end;
};

// Schedules are stored as local wall-clock text and read in the candidate's zone, so one exam
// opens at different instants for different candidates: 09:00 is 03:30 UTC for a candidate in
// Asia/Kolkata and 09:00 UTC for one whose zone is UTC.
Window exam_window(Db& db, std::int64_t exam_id, const std::string& tz) {
  Window w;
  Stmt st(db, "SELECT scheduled_start_local, scheduled_end_local FROM exams WHERE id = ?");
  st.bind(1, exam_id);
  if (st.step()) {
    if (auto s = st.get_opt_text(0)) w.start = local_to_epoch(*s, tz);
    if (auto e = st.get_opt_text(1)) w.end = local_to_epoch(*e, tz);
  }
  return w;
}

// The start belongs to the window and the end does not. With start 1000 and end 2000, 999 is
// "not_started", 1000 is "open" and 2000 is "ended". A window without limits is "open".
std::string window_status(const Window& w, double now) {
  if (w.start && now < *w.start) return "not_started";
  if (w.end && now >= *w.end) return "ended";
  return "open";
}

// Rounds to the nearest millisecond instead of cutting off, so 1.9996 seconds becomes 2000 ms.
std::int64_t to_ms(double seconds) {
  return static_cast<std::int64_t>(std::llround(seconds * 1000.0));
}

}  // namespace

// An unknown exam is a 404. One that exists but is inactive or not assigned to the candidate is a
// 403 with the same text for both cases.
void ExamService::require_assignment(std::int64_t exam_id, std::int64_t candidate_id) {
  auto active = db_.scalar_int("SELECT is_active FROM exams WHERE id = ?", {exam_id});
  if (!active) throw HttpError{404, "Exam not found.", "NOT_FOUND"};
  auto assigned =
      db_.scalar_int("SELECT 1 FROM exam_assignments WHERE exam_id = ? AND candidate_id = ?",
                     {exam_id, candidate_id});
  if (!assigned || *active == 0)
    throw HttpError{403, "This exam is no longer assigned to you. Go back to your exam list.",
                    "CLASS_CHANGED"};
}

// Does not check the assignment itself: get_exam, get_paper and get_paper_link call
// require_assignment first, and list_exams selects assigned exams in its query.
Json ExamService::exam_json(std::int64_t exam_id, std::int64_t candidate_id) {
  Json e = row_json(db_, "exams", "id", exam_id);
  if (e.is_null()) throw HttpError{404, "Exam not found.", "NOT_FOUND"};
  e.erase("notes");  // administrators' own notes stay on the server
  ExamOptions o = load_options(db_, exam_id);
  std::string tz = candidate_timezone(candidate_id);
  // The clock is read once, so the window status and the minutes left below describe the same
  // moment.
  double t = now();
  Window w = exam_window(db_, exam_id, tz);

  if (!e["marking_scheme"].is_object() || e["marking_scheme"].empty())
    e["marking_scheme"] = default_marking_scheme();
  e["instructions"] = nullptr;
  if (auto ins =
          db_.scalar_text("SELECT instructions FROM exam_details WHERE exam_id = ?", {exam_id}))
    e["instructions"] = *ins;
  Json sections = Json::array();
  {
    Stmt st(db_,
            "SELECT subject, question_count, display_order FROM exam_sections WHERE exam_id = ? "
            "ORDER BY display_order, id");
    st.bind(1, exam_id);
    while (st.step())
      sections.push_back({{"subject", st.get_text(0)},
                          {"question_count", st.get_int(1)},
                          {"display_order", st.get_int(2)}});
  }
  e["sections"] = sections;
  e["show_result_after_submit"] = o.show_result_after_submit;
  e["zephyrion_branding"] = o.zephyrion_branding;
  // A fixed end needs both the option and a readable end time; without the latter the exam runs on
  // its duration alone. start_attempt and recovery_reply apply the same rule.
  e["fixed_end_time"] = o.fixed_end_time && w.end.has_value();
  e["fixed_end_local"] = nullptr;
  e["fixed_end_minutes_left"] = nullptr;
  if (o.fixed_end_time && w.end) {
    e["fixed_end_local"] = epoch_to_local(*w.end, tz);
    // Whole minutes, cut off: 150 seconds left show as 2. After the end the value stays at 0.
    e["fixed_end_minutes_left"] =
        std::max<std::int64_t>(0, static_cast<std::int64_t>((*w.end - t) / 60.0));
  }
  e["candidate_timezone"] = tz;
  std::string ws = window_status(w, t);
  e["availability"] = {
      {"window_status", ws},
      {"opens_at_local", w.start ? Json(epoch_to_local(*w.start, tz)) : Json(nullptr)},
      {"closes_at_local", w.end ? Json(epoch_to_local(*w.end, tz)) : Json(nullptr)}};

  // The candidate's attempts (reset ones no longer count).
  std::string latest_status;
  // The query runs from oldest to newest, so after the loop latest_status belongs to the newest
  // attempt and latest_closed_no to the newest closed one. An empty latest_status means the
  // candidate has not started this exam.
  std::int64_t taken = 0, latest_closed_no = 0;
  {
    Stmt st(db_,
            "SELECT a.status, COALESCE(s.attempt_no, 1) FROM exam_attempts a "
            "LEFT JOIN attempt_state s ON s.attempt_id = a.id "
            "WHERE a.exam_id = ? AND a.candidate_id = ? AND a.status <> 'reset' ORDER BY a.id");
    st.bind(1, exam_id).bind(2, candidate_id);
    while (st.step()) {
      latest_status = st.get_text(0);
      if (is_closed_status(latest_status)) {
        ++taken;
        latest_closed_no = st.get_int(1);
      }
    }
  }
  e["attempt_status"] = latest_status;
  bool retakes = o.max_attempts > 1;
  // A running attempt is not yet counted as taken: with a maximum of 3, one closed and one running
  // attempt, 2 are left.
  std::int64_t left = std::max<std::int64_t>(0, o.max_attempts - taken);
  // Only a closed latest attempt allows a retake; while one is running, the student continues it
  // instead.
  bool can_retake = retakes && is_closed_status(latest_status) && left > 0 && ws != "ended";
  if (retakes) {
    e["attempts"] = {{"attempts_taken", taken},
                     {"attempts_left", left},
                     {"max_attempts", o.max_attempts},
                     {"result_attempt", latest_closed_no ? Json(latest_closed_no) : Json(nullptr)}};
  }
  e["can_retake"] = can_retake;
  // A running attempt can be continued whatever the window says, while a first start needs it
  // open. The exam being inactive overrides all three cases in the next step.
  bool can_start =
      is_running_status(latest_status) || (latest_status.empty() && ws == "open") || can_retake;
  e["can_start"] = can_start && e["is_active"].get<bool>();
  e["start_refused_reason"] = "";
  Json papers = Json::array();
  for (const char* kind : {"question_paper", "answer_key"}) {
    // The answer key is not the student's while any attempt of theirs can
    // still run: the current one, a retake left, or a first start.
    if (e["can_start"].get<bool>() && std::string(kind) == "answer_key") continue;
    auto name =
        db_.scalar_text("SELECT file_name FROM released_papers WHERE exam_id = ? AND kind = ?",
                        {exam_id, std::string(kind)});
    // A paper that was not released is left out of the list, so the client needs no separate check
    // for it.
    if (name) papers.push_back({{"kind", kind}, {"file_name", *name}});
  }
  e["papers"] = papers;
  return e;
}

Json ExamService::list_exams(const AuthUser& u) {
  Json exams = Json::array();
  Stmt st(db_,
          "SELECT e.id FROM exam_assignments a JOIN exams e ON e.id = a.exam_id "
          "WHERE a.candidate_id = ? AND e.is_active = 1 "
          "ORDER BY COALESCE(e.scheduled_start_local, ''), e.id");
  st.bind(1, u.candidate_id);
  // The ids are read to the end before exam_json runs its own queries on the same connection.
  // Exams without a scheduled start sort first, because their missing time counts as an empty
  // text.
  std::vector<std::int64_t> ids;
  while (st.step()) ids.push_back(st.get_int(0));
  for (auto id : ids) exams.push_back(exam_json(id, u.candidate_id));
  return Json{{"exams", exams}};
}

Json ExamService::get_exam(const AuthUser& u, std::int64_t exam_id) {
  require_assignment(exam_id, u.candidate_id);
  return Json{{"exam", exam_json(exam_id, u.candidate_id)}};
}

Json ExamService::get_paper(const AuthUser& u, std::int64_t exam_id) {
  require_assignment(exam_id, u.candidate_id);
  Json exam = exam_json(exam_id, u.candidate_id);
  // Only the time before the start is refused. After the window has ended the paper is still
  // served, since a running attempt may be continued then.
  if (exam["availability"]["window_status"] == "not_started")
    throw HttpError{403, "This exam has not started yet. Try again at the start time.",
                    "NOT_STARTED"};
  return Json{{"exam", exam}, {"questions", paper_questions_json(db_, exam_id)}};
}

// ---- attempts ------------------------------------------------------------

std::optional<ExamService::AttemptRow> ExamService::find_attempt(const std::string& uuid) {
  // Ids are stored in canonical (lower) case; attempts an older server stored
  // in upper case are found too.
  const std::string id = canonical_uuid(uuid);
  // Both spellings are compared with IN. The row's own spelling is returned in uuid, so code that
  // needs the lower-case form, such as the evidence keys, converts it again.
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Stmt st(db_,
          "SELECT a.id, a.uuid, a.exam_id, a.candidate_id, a.status, COALESCE(s.attempt_no, 1) "
          "FROM exam_attempts a LEFT JOIN attempt_state s ON s.attempt_id = a.id WHERE a.uuid IN "
          "(?, ?)");
  st.bind(1, id).bind(2, upper);
  if (!st.step()) return std::nullopt;
  AttemptRow a;
  a.id = st.get_int(0);
  a.uuid = st.get_text(1);
  a.exam_id = st.get_int(2);
  a.candidate_id = st.get_int(3);
  a.status = st.get_text(4);
  a.attempt_no = static_cast<int>(st.get_int(5));
  return a;
}

ExamService::AttemptRow ExamService::own_attempt(const std::string& uuid,
                                                 std::int64_t candidate_id) {
  auto a = find_attempt(uuid);
  // Someone else's attempt gets the very same reply as an unknown id, so the reply does not reveal
  // that it exists.
  if (!a || a->candidate_id != candidate_id)
    throw HttpError{404, "Attempt not found.", "NOT_FOUND"};
  return *a;
}

Json ExamService::attempt_info(std::int64_t attempt_id, std::int64_t exam_id) {
  ExamOptions o = load_options(db_, exam_id);
  // Null is the sign of a single-attempt exam. Callers test for it and then leave "attempt" out or
  // fall back to the exam's options.
  if (o.max_attempts <= 1) return nullptr;
  std::int64_t no =
      db_.scalar_int("SELECT attempt_no FROM attempt_state WHERE attempt_id = ?", {attempt_id})
          .value_or(1);
  // A retake shows marks even when the exam hides them: with the option off, attempt 1 gives false
  // and attempt 2 gives true. Evidence of a first attempt is kept whatever the option says.
  return Json{{"attempt_no", no},
              {"max_attempts", o.max_attempts},
              {"shows_marks", o.show_result_after_submit || no > 1},
              {"keep_evidence", no <= 1 || o.keep_evidence_on_retake}};
}

// Rebuilds from the database what a client needs to continue: order, answers, position and time
// left. start_attempt sends it in place of a new attempt's reply, so fields that both send should
// keep the same names and types.
Json ExamService::recovery_reply(const AttemptRow& a) {
  Json r = Json::object();
  Stmt st(db_,
          "SELECT a.start_wall_utc, a.last_heartbeat_wall_utc, a.elapsed_ms, a.remaining_ms, "
          "a.current_question_index, a.question_order, a.option_order, a.status, "
          "COALESCE(s.extra_ms, 0), COALESCE(s.reopened, 0) "
          "FROM exam_attempts a LEFT JOIN attempt_state s ON s.attempt_id = a.id WHERE a.id = ?");
  st.bind(1, a.id);
  st.step();
  auto session =
      db_.scalar_text("SELECT uuid FROM proctoring_sessions WHERE attempt_id = ?", {a.id});
  r["attempt_uuid"] = a.uuid;
  // Null when no session row exists yet; start_attempt then fills in an id.
  r["session_uuid"] = session ? Json(*session) : Json(nullptr);
  r["recovered"] = true;
  r["status"] = st.get_text(7);
  r["question_order"] = parse_stored_json(st.get_text(5));
  // A stored order that cannot be read as a list becomes an empty one, so the client receives the
  // type it expects. The option order is treated likewise.
  if (!r["question_order"].is_array()) r["question_order"] = Json::array();
  r["option_order"] = parse_stored_json(st.get_text(6));
  if (!r["option_order"].is_object()) r["option_order"] = Json::object();
  Json answers = Json::array();
  {
    Stmt an(db_,
            "SELECT question_id, status, selected_labels, numerical_value FROM attempt_answers "
            "WHERE attempt_id = ? ORDER BY id");
    an.bind(1, a.id);
    while (an.step()) {
      std::string status = an.get_text(1);
      Json labels = parse_stored_json(an.get_text(2));
      // "marked" is derived from the status text and not stored separately, so a new status that
      // includes a review mark must be added to this test.
      answers.push_back(
          {{"question_id", an.get_int(0)},
           {"status", status},
           {"marked", status == "marked_for_review" || status == "answered_and_marked"},
           {"selected_labels", labels.is_array() ? labels : Json::array()},
           {"numerical_value", an.is_null(3) ? Json(nullptr) : Json(an.get_double(3))}});
    }
  }
  r["answers"] = answers;
  r["current_question_index"] = st.is_null(4) ? Json(0) : Json(st.get_int(4));
  const TimeBound bound = time_bound(a);
  // The stored time left is capped by the budget minus the time used and by the server's clock.
  // With 600000 stored, 500000 by the budget and 400000 by the clock, the result is 400000. The
  // inner max keeps the upper limit from falling below 0, which std::clamp does not allow.
  std::int64_t remaining = std::clamp<std::int64_t>(
      st.get_int(3), 0,
      std::max<std::int64_t>(0,
                             std::min(bound.budget_ms - bound.elapsed_ms, bound.server_left_ms)));
  ExamOptions o = load_options(db_, a.exam_id);
  bool fixed = false;
  if (o.fixed_end_time) {
    Window w = exam_window(db_, a.exam_id, candidate_timezone(a.candidate_id));
    if (w.end) {
      fixed = true;
      // A fixed end cuts the time further, also for attempts with granted extra time: nobody gets
      // past the end of the window.
      remaining = std::min(remaining, std::max<std::int64_t>(0, to_ms(*w.end - now())));
    }
  }
  r["elapsed_ms"] = st.get_int(2);
  r["remaining_ms"] = remaining;
  r["start_wall_utc"] = st.get_text(0);
  // Before the first heartbeat the start time takes its place, so the field holds a time in either
  // case.
  r["last_heartbeat_wall_utc"] = st.is_null(1) ? Json(st.get_text(0)) : Json(st.get_text(1));
  r["reopened"] = st.get_int(9) != 0;
  r["extra_time_seconds"] = st.get_int(8) / 1000;
  r["fixed_end"] = fixed;
  Json info = attempt_info(a.id, a.exam_id);
  if (!info.is_null()) r["attempt"] = info;
  return r;
}

Json ExamService::start_attempt(const HttpRequest& req, const AuthUser& u) {
  Json body = parse_body(req, {"exam_id", "attempt_uuid", "session_uuid", "question_order",
                               "option_order", "start_wall_utc", "remaining_ms", "elapsed_ms"});
  if (!body.contains("exam_id") || !body["exam_id"].is_number_integer())
    throw HttpError{400, "exam_id must be a whole number.", "BAD_REQUEST"};
  // Absent and null values pass. The callers work out `ok` beforehand with value(key, Json()),
  // which yields null for an absent key, and so the result only matters for a value that is really
  // there.
  auto check_type = [&body](const char* key, bool ok) {
    if (body.contains(key) && !body[key].is_null() && !ok)
      throw HttpError{400, std::string(key) + " has the wrong type.", "BAD_REQUEST"};
  };
  check_type("attempt_uuid", body.value("attempt_uuid", Json()).is_string());
  check_type("session_uuid", body.value("session_uuid", Json()).is_string());
  check_type("question_order", body.value("question_order", Json()).is_array());
  check_type("option_order", body.value("option_order", Json()).is_object());
  check_type("start_wall_utc", body.value("start_wall_utc", Json()).is_string());
  check_type("remaining_ms", body.value("remaining_ms", Json()).is_number());
  check_type("elapsed_ms", body.value("elapsed_ms", Json()).is_number());

  std::int64_t exam_id = body["exam_id"].get<std::int64_t>();
  require_assignment(exam_id, u.candidate_id);
  std::string tz = candidate_timezone(u.candidate_id);
  Window w = exam_window(db_, exam_id, tz);
  ExamOptions o = load_options(db_, exam_id);
  double t = now();

  // Read and decided inside one write transaction: two computers (or two
  // server processes) starting the same exam at once get one attempt.
  Transaction tx(db_, Transaction::Account{u.user_id});
  // The candidate's attempts of this exam, oldest first; reset ones do not count.
  std::vector<AttemptRow> attempts;
  {
    Stmt st(db_,
            "SELECT uuid FROM exam_attempts WHERE exam_id = ? AND candidate_id = ? AND status <> "
            "'reset' ORDER BY id");
    st.bind(1, exam_id).bind(2, u.candidate_id);
    std::vector<std::string> uuids;
    while (st.step()) uuids.push_back(st.get_text(0));
    for (const auto& id : uuids) attempts.push_back(*find_attempt(id));
  }

  // An attempt whose time ran out by the server's clock is closed, not continued.
  if (!attempts.empty() && close_if_time_over(attempts.back()))
    attempts.back().status = "auto_submitted";
  // Continues without looking at the window or at the order sent by the client. An attempt just
  // closed by the clock had its status changed above, so it does not come in here but counts as
  // closed below.
  if (!attempts.empty() && is_running_status(attempts.back().status)) {
    const AttemptRow& a = attempts.back();
    db_.run("UPDATE exam_attempts SET recovery_count = recovery_count + 1 WHERE id = ?", {a.id});
    Json reply = recovery_reply(a);
    // No session row is written here; the id is only handed to the client, and presign can insert
    // it later when the client sends it along.
    if (reply["session_uuid"].is_null()) {
      std::string s = body.value("session_uuid", Json()).is_string()
                          ? body["session_uuid"].get<std::string>()
                          : "";
      reply["session_uuid"] = looks_like_uuid(s) ? s : new_uuid();
    }
    tx.commit();
    log_info("Attempt recovered uuid={} candidate={} exam={}", a.uuid, u.candidate_id, exam_id);
    return reply;
  }

  std::int64_t closed = 0;
  // Counts submitted, auto-submitted and terminated attempts alike. Reset ones were not loaded, so
  // a reset gives the student that attempt back.
  for (const auto& a : attempts)
    if (is_closed_status(a.status)) ++closed;
  if (closed > 0 && closed >= o.max_attempts)
    throw HttpError{409, ALREADY_GIVEN, "ALREADY_SUBMITTED"};
  // Reached by first starts and retakes, so both need an open window; a running attempt has
  // already been answered above.
  std::string ws = window_status(w, t);
  if (ws == "not_started")
    throw HttpError{403, "This exam has not started yet. Try again at the start time.",
                    "NOT_STARTED"};
  if (ws == "ended")
    throw HttpError{403, "This exam has ended and can no longer be started.", "ENDED"};

  // Question order: a retake keeps the first attempt's order; otherwise the
  // client's shuffle, restricted to this paper and completed with what it missed.
  Json paper = paper_questions_json(db_, exam_id);
  std::vector<std::int64_t> paper_ids;
  for (const auto& q : paper) paper_ids.push_back(q["id"].get<std::int64_t>());
  Json requested_order = body.value("question_order", Json::array());
  // attempts is sorted oldest first, so front() is the first attempt that was not reset. If its
  // stored order cannot be read, the client's order is used after all.
  if (closed > 0) {
    auto first = db_.scalar_text("SELECT question_order FROM exam_attempts WHERE uuid = ?",
                                 {attempts.front().uuid});
    Json first_order = first ? parse_stored_json(*first) : Json();
    if (first_order.is_array()) requested_order = first_order;
  }
  // For paper 1, 2, 3, 4 and a request of [3, "1", 3, 9], the loop keeps 3 and 1, drops the
  // repeated 3 and the unknown 9, and the paper's remaining 2 and 4 follow: 3, 1, 2, 4. Every
  // question thus appears exactly once.
  std::vector<std::int64_t> order;
  std::set<std::int64_t> seen;
  if (requested_order.is_array()) {
    for (const auto& v : requested_order) {
      std::optional<std::int64_t> id;
      if (v.is_number_integer()) id = v.get<std::int64_t>();
      // Ids may also arrive as text. Text that is not a number leaves id empty and the entry is
      // passed over.
      if (v.is_string()) {
        try {
          id = std::stoll(v.get<std::string>());
        } catch (const std::exception&) {
        }
      }
      if (id && std::find(paper_ids.begin(), paper_ids.end(), *id) != paper_ids.end() &&
          seen.insert(*id).second)
        order.push_back(*id);
    }
  }
  // Adds what the request left out, in paper order; without this a short or empty list from the
  // client would hide questions.
  for (auto id : paper_ids)
    if (seen.insert(id).second) order.push_back(id);
  // Entries that are not lists are dropped, and of each list only texts of at most 8 bytes remain,
  // which bounds the labels that get stored.
  Json option_order = Json::object();
  if (body.contains("option_order") && body["option_order"].is_object()) {
    for (auto it = body["option_order"].begin(); it != body["option_order"].end(); ++it) {
      if (!it.value().is_array()) continue;
      Json labels = Json::array();
      for (const auto& l : it.value())
        if (l.is_string() && l.get<std::string>().size() <= 8) labels.push_back(l);
      option_order[it.key()] = labels;
    }
  }
  // A retake keeps the first attempt's option order too, so a paper that
  // shuffles only its options looks the same as the first time.
  if (closed > 0) {
    auto first = db_.scalar_text("SELECT option_order FROM exam_attempts WHERE uuid = ?",
                                 {attempts.front().uuid});
    Json first_options = first ? parse_stored_json(*first) : Json();
    // An empty stored order does not replace the client's, so a first attempt without option
    // shuffling leaves the retake's order as sent.
    if (first_options.is_object() && !first_options.empty()) option_order = first_options;
  }

  std::string uuid = body.value("attempt_uuid", Json()).is_string()
                         ? canonical_uuid(body["attempt_uuid"].get<std::string>())
                         : "";
  // The client's id is kept when it is well formed and not taken by any attempt. Otherwise a new
  // one is made, so the client has to go on with the id in the reply.
  if (!looks_like_uuid(uuid) || find_attempt(uuid)) uuid = new_uuid();
  std::string session = body.value("session_uuid", Json()).is_string()
                            ? canonical_uuid(body["session_uuid"].get<std::string>())
                            : "";
  // Same rule for the session id. It is checked against existing sessions but not inserted.
  if (!looks_like_uuid(session) ||
      db_.scalar_int("SELECT 1 FROM proctoring_sessions WHERE uuid = ?", {session}).has_value())
    session = new_uuid();

  std::int64_t duration_ms =
      db_.scalar_int("SELECT duration_seconds FROM exams WHERE id = ?", {exam_id}).value_or(0) *
      1000;
  // The clock starts from the exam's own duration. The client's remaining_ms and elapsed_ms were
  // checked for their type, but neither enters the new row.
  std::int64_t remaining = duration_ms;
  bool fixed = o.fixed_end_time && w.end.has_value();
  // With a fixed end a late start gets less: a 60-minute exam started 20 minutes before the end
  // gets 1200000 ms instead of 3600000.
  if (fixed) remaining = std::min(remaining, std::max<std::int64_t>(0, to_ms(*w.end - t)));
  // This local hides the member function now() for the rest of the method, so further clock values
  // have to come from t.
  std::string now = iso_from_epoch(t);
  // The clock values the client restores from are the client's own (its wall
  // clock may differ from ours); a start time far from ours is not believed.
  std::string start_wall = now;
  if (body.value("start_wall_utc", Json()).is_string()) {
    auto client = ovira::core::parse_iso_seconds(body["start_wall_utc"].get<std::string>());
    // Accepted from less than a day before the server's time up to the configured seconds ahead of
    // it. Anything else, or text that cannot be read, leaves the server's own time in place.
    if (client && *client > t - 86400.0 && *client <= t + config_.max_client_clock_ahead_seconds)
      start_wall = iso_from_epoch(*client);
  }
  // started_at is the server's time and is what time_bound measures from; start_wall_utc may be
  // the client's. Mixing them up would let a wrong client clock change the time allowed.
  db_.run(
      "INSERT INTO exam_attempts (uuid, exam_id, candidate_id, status, started_at, start_wall_utc, "
      "last_heartbeat_wall_utc, elapsed_ms, remaining_ms, current_question_index, recovery_count, "
      "question_order, "
      "option_order) VALUES (?, ?, ?, 'in_progress', ?, ?, NULL, 0, ?, 0, 0, ?, ?)",
      {uuid, exam_id, u.candidate_id, now, start_wall, remaining, Json(order).dump(),
       option_order.dump()});
  std::int64_t attempt_id = db_.last_insert_id();
  // Numbered after the closed attempts: with two closed ones this is number 3. attempt_info
  // derives the marks and evidence rules from this number.
  db_.run("INSERT INTO attempt_state (attempt_id, attempt_no) VALUES (?, ?)",
          {attempt_id, closed + 1});
  tx.commit();
  log_info("Attempt started uuid={} candidate={} exam={} attempt_no={}", uuid, u.candidate_id,
           exam_id, closed + 1);

  Json reply = Json::object();
  reply["attempt_uuid"] = uuid;
  reply["session_uuid"] = session;
  reply["recovered"] = false;
  reply["status"] = "in_progress";
  reply["question_order"] = order;
  reply["option_order"] = option_order;
  reply["elapsed_ms"] = 0;
  reply["remaining_ms"] = remaining;
  reply["start_wall_utc"] = start_wall;
  reply["extra_time_seconds"] = 0;
  reply["fixed_end"] = fixed;
  // Needs the attempt_state row inserted above; without it, attempt_info would take a retake for
  // attempt 1.
  Json info = attempt_info(attempt_id, exam_id);
  if (!info.is_null()) reply["attempt"] = info;
  return reply;
}

// ---- answers, results, submission ----------------------------------------

ExamService::AnswerWrite ExamService::upsert_answer(const AttemptRow& a, const Json& ans) {
  if (!ans.is_object() || !ans.contains("question_id")) return AnswerWrite::NOT_ON_PAPER;
  // Stays 0 when the id is neither a whole number nor text, and the check for qid <= 0 then
  // refuses it. Ids must also belong to this exam's paper.
  std::int64_t qid = 0;
  if (ans["question_id"].is_number_integer())
    qid = ans["question_id"].get<std::int64_t>();
  else if (ans["question_id"].is_string()) {
    try {
      qid = std::stoll(ans["question_id"].get<std::string>());
    } catch (const std::exception&) {
      return AnswerWrite::NOT_ON_PAPER;
    }
  }
  if (qid <= 0 ||
      !db_.scalar_int("SELECT 1 FROM exam_questions WHERE exam_id = ? AND question_id = ?",
                      {a.exam_id, qid}))
    return AnswerWrite::NOT_ON_PAPER;
  Json labels = Json::array();
  const Json& sl = ans.contains("selected_labels") ? ans["selected_labels"] : Json();
  // Labels may come as a list or as the JSON text of one; both end up as a list. Anything else
  // stores an empty selection.
  Json parsed = sl.is_string() ? parse_stored_json(sl.get<std::string>()) : sl;
  if (parsed.is_array())
    for (const auto& l : parsed)
      if (l.is_string() && l.get<std::string>().size() <= 8) labels.push_back(l);
  // Stays NULL for a missing, non-numeric or non-finite value, which recovery_reply then returns
  // as null.
  DbValue numeric = nullptr;
  if (ans.contains("numerical_value") && ans["numerical_value"].is_number() &&
      std::isfinite(ans["numerical_value"].get<double>()))
    numeric = ans["numerical_value"].get<double>();
  std::string status = ans.contains("status") && ans["status"].is_string()
                           ? ans["status"].get<std::string>()
                           : "visited";
  // The status is stored as the client names it, within 32 bytes; an empty or longer one becomes
  // "visited".
  if (status.empty() || status.size() > 32) status = "visited";
  std::int64_t spent = 0;
  if (ans.contains("time_spent_ms") && ans["time_spent_ms"].is_number()) {
    double v = ans["time_spent_ms"].get<double>();
    // The upper limit keeps the conversion to a 64-bit integer within range; values outside it
    // count as 0.
    if (std::isfinite(v) && v > 0 && v < 1e12) spent = static_cast<std::int64_t>(v);
  }
  // A stamp from the future would freeze the question (later saves look
  // older): no stamp is later than the server's clock allows.
  DbValue updated = nullptr;
  // Stays NULL when the client sent no readable time stamp. Such an answer skips the age
  // comparison below.
  if (auto t = bounded_client_time(ans.value("client_updated_at", Json()),
                                   config_.max_client_clock_ahead_seconds))
    updated = *t;
  std::string key = a.uuid + ":" + std::to_string(qid);

  // A late copy of an older save never overwrites a newer one.
  if (auto existing = db_.scalar_text(
          "SELECT client_updated_at FROM attempt_answers WHERE attempt_id = ? AND question_id = ?",
          {a.id, qid})) {
    // Only a strictly older stamp is turned away: with 10:00:05 stored, 10:00:03 is not written,
    // while 10:00:05 again is. If either time cannot be read, the incoming answer wins.
    if (std::holds_alternative<std::string>(updated)) {
      auto old_t = ovira::core::parse_iso_seconds(*existing);
      auto new_t = ovira::core::parse_iso_seconds(std::get<std::string>(updated));
      if (old_t && new_t && *new_t < *old_t) return AnswerWrite::OLDER_THAN_STORED;
    }
    // COALESCE keeps the stored stamp when the new answer has none, so later copies can still be
    // compared with it.
    db_.run(
        "UPDATE attempt_answers SET selected_labels = ?, numerical_value = ?, status = ?, "
        "time_spent_ms = ?, "
        "client_updated_at = COALESCE(?, client_updated_at) WHERE attempt_id = ? AND question_id = "
        "?",
        {labels.dump(), numeric, status, std::max<std::int64_t>(0, spent), updated, a.id, qid});
  } else {
    db_.run(
        "INSERT INTO attempt_answers (uuid, attempt_id, question_id, selected_labels, "
        "numerical_value, status, "
        "time_spent_ms, client_updated_at, idempotency_key) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {new_uuid(), a.id, qid, labels.dump(), numeric, status, std::max<std::int64_t>(0, spent),
         updated, key});
  }
  return AnswerWrite::STORED;
}

// A stamp within the limit is returned as the client wrote it. With a clock of 1000 and 60 seconds
// allowed, 1050 is kept and 1100 becomes the ISO text of 1060.
std::optional<std::string> ExamService::bounded_client_time(const Json& value,
                                                            double ahead_seconds) const {
  if (!value.is_string()) return std::nullopt;
  auto t = ovira::core::parse_iso_seconds(value.get<std::string>());
  if (!t) return std::nullopt;
  const double latest = now() + ahead_seconds;
  if (*t > latest) return iso_from_epoch(latest);
  return value.get<std::string>();
}

ExamService::TimeBound ExamService::time_bound(const AttemptRow& a) {
  TimeBound b;
  Stmt st(db_,
          "SELECT e.duration_seconds * 1000 + COALESCE(s.extra_ms, 0), x.elapsed_ms, "
          "x.remaining_ms, x.started_at FROM exam_attempts x JOIN exams e ON e.id = x.exam_id "
          "LEFT JOIN attempt_state s ON s.attempt_id = x.id WHERE x.id = ?");
  st.bind(1, a.id);
  // Without a row all values stay 0, which close_if_time_over does not take as overdue as long as
  // the grace is above 0.
  if (!st.step()) return b;
  const std::int64_t stored_elapsed = std::max<std::int64_t>(0, st.get_int(1));
  // Used and left are added up for the budget: for a 3600000 ms exam with 3000000 used and 1500000
  // left, the budget is 4500000, so time granted on reopening is not cut off again.
  const std::int64_t stored_remaining = std::max<std::int64_t>(0, st.get_int(2));
  // What is stored is already bounded, so used plus left only exceeds the
  // exam's length with granted time when an administrator reopened the
  // attempt with more time.
  b.budget_ms = std::max(st.get_int(0), stored_elapsed + stored_remaining);
  b.elapsed_ms = std::min(stored_elapsed, b.budget_ms);
  b.server_left_ms = b.budget_ms;
  // The time an attempt lay closed must not count as used, so the server's clock is not applied
  // after a reopening. The audit log is what tells: renaming the 'reopen' action or removing its
  // entries would change the time such attempts are given.
  const bool reopened =
      db_.scalar_int(
             "SELECT 1 FROM audit_logs WHERE action = 'reopen' AND entity = 'exam_attempts' AND "
             "entity_id = ?",
             {a.uuid})
          .has_value();
  auto started = st.is_null(3) ? std::nullopt : ovira::core::parse_iso_seconds(st.get_text(3));
  // May go below 0, which tells how long the attempt is overdue: a budget of 3600000 started 4000
  // seconds ago gives -400000.
  if (!reopened && started) b.server_left_ms = b.budget_ms - to_ms(now() - *started);
  return b;
}

// Works on the caller's copy without changing it: after a return of true, a.status still says
// running, which is why start_attempt sets the new status on its own copy.
bool ExamService::close_if_time_over(const AttemptRow& a, std::optional<TimeBound>* bound) {
  if (!is_running_status(a.status)) return false;
  const TimeBound b = time_bound(a);
  if (bound) *bound = b;
  // With a grace of 900 seconds, an attempt at -400000 ms keeps running and one at -900000 is
  // closed. The cast to 64 bits comes before the multiplication, so a long grace does not overflow
  // an int.
  if (b.server_left_ms > -std::int64_t{config_.time_over_grace_seconds} * 1000) return false;
  // Has to be set here, since finish_attempt leaves remaining_ms as it is.
  db_.run("UPDATE exam_attempts SET remaining_ms = 0 WHERE id = ?", {a.id});
  finish_attempt(a, "auto_submitted");
  // Left for the client: the next submit reports the closure with this reason and clears the flag.
  db_.run(
      "UPDATE attempt_state SET close_pending = 1, closed_reason = 'time_up', close_message = NULL "
      "WHERE attempt_id = ?",
      {a.id});
  log_info("Attempt closed by the server's clock uuid={}", a.uuid);
  return true;
}

// Null when the attempt has no result. The removed columns are the server's own and do not go to
// students.
Json ExamService::stored_result(std::int64_t attempt_id) {
  Json r = row_json(db_, "exam_results", "attempt_id", attempt_id);
  if (r.is_null()) return r;
  r.erase("id");
  r.erase("attempt_id");
  r.erase("review_status");
  return r;
}

// The score comes from the stored answers and the exam's marking scheme, not from any result a
// client sends. Callers make sure the attempt is still running, so a closed attempt is not scored
// again.
Json ExamService::finish_attempt(const AttemptRow& a, const std::string& status) {
  auto questions = paper_for_scoring(db_, a.exam_id);
  exam::AnswerMap answers;
  {
    Stmt st(db_,
            "SELECT question_id, selected_labels, numerical_value FROM attempt_answers WHERE "
            "attempt_id = ?");
    st.bind(1, a.id);
    while (st.step()) {
      exam::AnswerState sa;
      sa.question_id = st.get_int(0);
      Json labels = parse_stored_json(st.get_text(1));
      if (labels.is_array())
        for (const auto& l : labels)
          if (l.is_string()) sa.selected_labels.push_back(l.get<std::string>());
      sa.numerical_value = st.get_opt_double(2);
      answers[sa.question_id] = std::move(sa);
    }
  }
  Stmt st(db_, "SELECT elapsed_ms, started_at FROM exam_attempts WHERE id = ?");
  st.bind(1, a.id);
  st.step();
  std::int64_t elapsed = st.get_int(0);
  if (elapsed <= 0) {
    // No heartbeat reached the server: the wall time since the start,
    // at most the exam's length with any extra time.
    auto started = ovira::core::parse_iso_seconds(st.get_text(1));
    std::int64_t limit =
        db_.scalar_int(
               "SELECT e.duration_seconds * 1000 + COALESCE(s.extra_ms, 0) FROM exam_attempts a "
               "JOIN exams e ON e.id = a.exam_id LEFT JOIN attempt_state s ON s.attempt_id = a.id "
               "WHERE a.id = ?",
               {a.id})
            .value_or(0);
    // Clamped because the clock may have run past the end: 4000 seconds since the start with a
    // limit of 3600000 ms count as 3600000. An unreadable start leaves the time as stored.
    if (started) elapsed = std::clamp<std::int64_t>(to_ms(now() - *started), 0, limit);
  }
  Json result =
      score_attempt(questions, answers, exam_marking_scheme(db_, a.exam_id), elapsed / 1000);
  std::string now = now_iso();
  // remaining_ms keeps the last reported value: a reopened attempt continues from it.
  db_.run("UPDATE exam_attempts SET status = ?, ended_at = ? WHERE id = ?", {status, now, a.id});
  // A reopened attempt closes a second time; removing the earlier result first leaves it with a
  // single row.
  db_.run("DELETE FROM exam_results WHERE attempt_id = ?", {a.id});
  db_.run(
      "INSERT INTO exam_results (attempt_id, total_questions, attempted, unattempted, correct, "
      "incorrect, marks, "
      "negative_marks, final_score, max_score, percentage, time_used_seconds, subject_breakdown) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {a.id, result["total_questions"].get<std::int64_t>(), result["attempted"].get<std::int64_t>(),
       result["unattempted"].get<std::int64_t>(), result["correct"].get<std::int64_t>(),
       result["incorrect"].get<std::int64_t>(), result["marks"].get<double>(),
       result["negative_marks"].get<double>(), result["final_score"].get<double>(),
       result["max_score"].get<double>(), result["percentage"].get<double>(),
       result["time_used_seconds"].get<std::int64_t>(), result["subject_breakdown"].dump()});
  // A session that ended earlier keeps its own end time.
  db_.run(
      "UPDATE proctoring_sessions SET status = 'ended', ended_at = ? WHERE attempt_id = ? AND "
      "ended_at IS NULL",
      {now, a.id});
  log_info("Attempt closed uuid={} status={} score={}", a.uuid, status,
           result["final_score"].get<double>());
  return result;
}

// A terminated attempt hides its marks whatever the options say. For exams with several attempts
// attempt_info decides; for the others the exam's option does.
bool ExamService::shows_marks(const AttemptRow& a, const std::string& status) {
  if (status == "terminated") return false;
  Json info = attempt_info(a.id, a.exam_id);
  if (info.is_object()) return info["shows_marks"].get<bool>();
  return load_options(db_, a.exam_id).show_result_after_submit;
}

Json ExamService::submit(const HttpRequest& req, const AuthUser& u,
                         const std::string& attempt_uuid) {
  Json body = parse_body(req, {"status", "ended_at", "answers", "result"});
  std::string status = "submitted";
  if (body.contains("status")) {
    if (!body["status"].is_string())
      throw HttpError{400, "status has the wrong type.", "BAD_REQUEST"};
    status = body["status"].get<std::string>();
    // Only closed statuses are accepted, so a submission cannot put an attempt back to running or
    // mark it as reset.
    if (!is_closed_status(status))
      throw HttpError{400, "status must be submitted, auto_submitted or terminated.",
                      "BAD_REQUEST"};
  }
  if (body.contains("answers") && !body["answers"].is_array())
    throw HttpError{400, "answers must be a list.", "BAD_REQUEST"};
  // "result" and "ended_at" are checked for their type but not stored: the score and the end time
  // come from finish_attempt.
  if (body.contains("result") && !body["result"].is_null() && !body["result"].is_object())
    throw HttpError{400, "result must be an object.", "BAD_REQUEST"};
  if (body.contains("ended_at") && !body["ended_at"].is_null() && !body["ended_at"].is_string())
    throw HttpError{400, "ended_at has the wrong type.", "BAD_REQUEST"};
  // Read under the account's lock: a second submission of the same attempt
  // (a retry, another computer) sees the first one's outcome.
  Transaction tx(db_, Transaction::Account{u.user_id});
  AttemptRow a = own_attempt(attempt_uuid, u.candidate_id);
  Stmt cs(
      db_,
      "SELECT close_pending, closed_reason, close_message FROM attempt_state WHERE attempt_id = ?");
  cs.bind(1, a.id);
  // Copied into locals because the flag is cleared in the database further down while the reply
  // still has to report it.
  bool close_pending = false;
  std::string closed_reason, close_message;
  if (cs.step()) {
    close_pending = cs.get_int(0) != 0;
    closed_reason = cs.get_text(1);
    close_message = cs.get_text(2);
  }
  std::string tz = candidate_timezone(u.candidate_id);
  Json reply = Json::object();
  // A reset attempt is neither scored nor changed, and answers sent with the request are not
  // stored. The reply says that the server closed it, so the client can stop.
  if (a.status == "reset") {
    db_.run("UPDATE attempt_state SET close_pending = 0 WHERE attempt_id = ?", {a.id});
    tx.commit();
    reply["attempt"] = attempt_info(a.id, a.exam_id);
    reply["status"] = "reset";
    reply["show_result"] = false;
    reply["result"] = nullptr;
    reply["submitted_at_local"] = epoch_to_local(now(), tz);
    reply["timezone"] = tz;
    reply["closed_by_server"] = true;
    reply["closed_reason"] = "reset";
    reply["message"] =
        close_message.empty() ? "An administrator reset this attempt." : close_message;
    return reply;
  }
  Json result;
  std::string final_status = a.status;
  if (is_running_status(a.status)) {
    if (body.contains("answers"))
      for (const auto& ans : body["answers"]) upsert_answer(a, ans);
    // Must follow the loop above, because scoring reads the answers back from the table. An answer
    // that is off the paper or older than the stored one was skipped there without failing the
    // submission.
    result = finish_attempt(a, status);
    final_status = status;
    audit(u.user_id, "attempt_submit", "exam_attempts", a.uuid, Json{{"status", status}},
          req.remote_address);
  } else {
    // A repeated submission (a lost reply, a retry) gets the same answer.
    result = stored_result(a.id);
  }
  db_.run("UPDATE attempt_state SET close_pending = 0 WHERE attempt_id = ?", {a.id});
  auto ended = db_.scalar_text("SELECT ended_at FROM exam_attempts WHERE id = ?", {a.id});
  // Taken from the row so that a repeated submission reports the original end time; the current
  // time stands in when it is missing or unreadable.
  double ended_t = ended ? ovira::core::parse_iso_seconds(*ended).value_or(now()) : now();
  tx.commit();

  bool show = shows_marks(a, final_status);
  Json info = attempt_info(a.id, a.exam_id);
  if (!info.is_null()) reply["attempt"] = info;
  reply["status"] = final_status;
  reply["show_result"] = show;
  // Hidden marks are replaced by null on the server, so they do not reach the client at all.
  reply["result"] = show ? result : Json(nullptr);
  reply["submitted_at_local"] = epoch_to_local(ended_t, tz);
  reply["timezone"] = tz;
  reply["closed_by_server"] = close_pending;
  reply["closed_reason"] = close_pending ? Json(closed_reason) : Json(nullptr);
  reply["message"] = close_pending ? close_message : "";
  return reply;
}

// ---- released papers ------------------------------------------------------

Json ExamService::get_paper_link(const HttpRequest& /*req*/, const AuthUser& u,
                                 std::int64_t exam_id, const std::string& kind) {
  require_assignment(exam_id, u.candidate_id);
  if (kind != "question_paper" && kind != "answer_key")
    throw HttpError{404, "This paper is not released.", "NOT_FOUND"};
  // The same "can_start" that keeps the key out of the exam's paper list, so list and link agree:
  // a running attempt, a retake left or an open first start all hold it back.
  if (kind == "answer_key" && exam_json(exam_id, u.candidate_id)["can_start"].get<bool>())
    throw HttpError{403, "The answer key opens once you have no attempt of this exam left to take.",
                    "NOT_RELEASED_YET"};
  auto name = db_.scalar_text(
      "SELECT file_name FROM released_papers WHERE exam_id = ? AND kind = ?", {exam_id, kind});
  if (!name) throw HttpError{404, "This paper is not released.", "NOT_FOUND"};
  std::int64_t expires = static_cast<std::int64_t>(now()) + config_.paper_link_ttl_seconds;
  std::string path = "/files/papers/" + std::to_string(exam_id) + "/" + kind;
  // download_paper rebuilds this text to check the link, so the two must change together. The
  // leading "GET" keeps it distinct from the signed text of upload links, which starts with "PUT".
  std::string sig = sign("GET\n" + path + "\n" + std::to_string(expires));
  // The address is relative to the server, unlike the upload links, so nothing from the request is
  // needed here.
  return Json{{"url", path + "?expires=" + std::to_string(expires) + "&sig=" + sig},
              {"file_name", *name},
              {"expires_in", config_.paper_link_ttl_seconds}};
}

// Takes no user: the signature carries the decision get_paper_link made after checking the
// assignment and the kind. It covers the exam and the kind through the path, so a link opens just
// the paper it was made for.
HttpReply ExamService::download_paper(const HttpRequest& req, std::int64_t exam_id,
                                      const std::string& kind) {
  std::string path = "/files/papers/" + std::to_string(exam_id) + "/" + kind;
  auto e = req.query.find("expires");
  auto s = req.query.find("sig");
  if (e == req.query.end() || s == req.query.end())
    throw HttpError{403, "This link is not valid.", "BAD_SIGNATURE"};
  if (!constant_time_equals(sign("GET\n" + path + "\n" + e->second), s->second))
    throw HttpError{403, "This link is not valid.", "BAD_SIGNATURE"};
  std::int64_t expires = 0;
  try {
    // The text was signed as received and is read as a number only afterwards; std::stoll throws
    // when it is not one, which gives the same reply as a bad signature.
    expires = std::stoll(e->second);
  } catch (const std::exception&) {
    throw HttpError{403, "This link is not valid.", "BAD_SIGNATURE"};
  }
  if (static_cast<double>(expires) < now())
    throw HttpError{403, "This link has expired.", "LINK_EXPIRED"};
  Stmt st(db_, "SELECT file_name, content FROM released_papers WHERE exam_id = ? AND kind = ?");
  st.bind(1, exam_id).bind(2, kind);
  // The file is looked up at download time, so a paper withdrawn after its link was made answers
  // 404.
  if (!st.step()) throw HttpError{404, "This paper is not released.", "NOT_FOUND"};
  HttpReply r;
  r.status = 200;
  r.content_type = "application/pdf";
  r.body = st.get_blob(1);
  // Has the browser save the PDF instead of showing it. The header carries no name; the client got
  // file_name along with the link.
  r.headers.emplace_back("Content-Disposition", "attachment");
  return r;
}

}  // namespace ovira::server
