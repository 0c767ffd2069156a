#pragma once

// One running attempt: the paper in its order, the navigation engine, the
// timer, the time spent per question, and the link to the local store. Every
// answer is saved at once under a stable idempotency key; progress and timer
// are persisted with an outbox heartbeat when asked; submission scores
// locally, records the final state, pushes the outbox and posts the result.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/exam/engine.h"
#include "app/exam/records.h"
#include "app/exam/scoring.h"
#include "app/exam/timer.h"

namespace ovira::database {
class LocalStore;
}
namespace ovira::api {
class ApiClient;
}

namespace ovira::exam {

using Json = nlohmann::ordered_json;

inline constexpr const char* ATTEMPT_PAUSED = "paused";

// "{attempt uuid}:{question id}": one answer row and one outbox row per question.
std::string answer_key(const std::string& attempt_uuid, QuestionId question_id);
// "{attempt uuid}:hb" and "{attempt uuid}:status".
std::string heartbeat_key(const std::string& attempt_uuid);
std::string status_key(const std::string& attempt_uuid);

// What a submission reports to the result page.
struct SubmitOutcome {
  ScoreReport report;
  std::string status;
  bool ok = true;
  std::string ended_at;
  bool show_result = false;
  std::optional<Json> student_result;
  std::string submitted_at_local;
  std::string timezone;
  std::optional<std::string> closed_reason;
  std::string message;
  std::optional<Json> attempt;

  // "report" (the score report's fields), "status", "ok", "ended_at",
  // "show_result", "student_result", "submitted_at_local", "timezone",
  // "closed_reason", "message", "attempt".
  Json to_dict() const;
};

class RuntimeSession {
 public:
  // One push of the outbox with the given batch limit. Raises on a failure
  // that must make the submission "not ok" (signed in elsewhere, store error).
  using OutboxPush = std::function<void(api::ApiClient& client, int batch_limit)>;

  // Built by attempt start/recovery only. Reads the attempt's stored answer
  // rows (keeping each question's largest time spent) and starts dwelling on
  // the current question. `clock` gives the dwell's monotonic readings and
  // the end time of a submission.
  RuntimeSession(database::LocalStore& store, ExamInfo exam, long long candidate_id,
                 std::string attempt_uuid, ExamEngine engine, ExamTimer timer,
                 std::optional<std::string> proctoring_session_uuid = std::nullopt,
                 TimerClock clock = TimerClock::system());
  // Writes a background save still waiting, then ends the saving thread.
  ~RuntimeSession();
  RuntimeSession(RuntimeSession&&) noexcept;
  RuntimeSession& operator=(RuntimeSession&&) = delete;

  database::LocalStore& store;
  ExamInfo exam;
  long long candidate_id = 0;
  std::string attempt_uuid;
  ExamEngine engine;  // holds the paper in display order (`engine.questions`)
  ExamTimer timer;
  std::optional<std::string> proctoring_session_uuid;
  // The server's "attempt" map for exams with retakes, when it sent one.
  std::optional<Json> attempt_info;
  // Replaces the pre-submit outbox push (default: one SyncWorker push).
  OutboxPush outbox_push;

  const std::vector<LoadedQuestion>& questions() const { return engine.questions; }

  // Closes the running dwell and starts one on `question_id` (or none).
  void begin_dwell(std::optional<QuestionId> question_id);
  // Adds the time the timer ran since the dwell started to its question
  // (nothing while it stood still, everything up to the moment it stopped)
  // and restarts the dwell now.
  void flush_dwell();
  std::int64_t time_spent_ms(QuestionId question_id);

  // Timer pauses and resumes with the dwell brought up to date first.
  void pause_timer(std::string_view reason);
  void resume_timer(std::string_view reason);

  // Saves progress and timer to the attempt row, merged with `extra`, and
  // queues the heartbeat. Store errors propagate. Does nothing once the
  // attempt has been submitted, so a late persist cannot reopen it.
  void persist(const Json& extra = Json::object());
  // The same save, taken now, with its store writes on the session's own
  // thread ("exam-save"), so a disk slow to confirm a write never holds up
  // the window. A save still waiting there is replaced by this newer one;
  // persist() and submit() wait for the thread first, so nothing older ever
  // lands after them. Store errors are logged.
  void persist_in_background(const Json& extra = Json::object());
  // Returns once every save asked of the background thread is written.
  void wait_for_background_saves();
  // Saves the current question's answer (row and outbox item, one key per
  // question). Store errors propagate.
  void save_current_answer();
  // Scores, records the final state and, with a client, pushes the outbox
  // and posts the submission. Network failures only make the outcome "not
  // ok"; everything needed to retry stays in the store and the outbox.
  SubmitOutcome submit(bool auto_submit = false, bool terminated = false,
                       api::ApiClient* client = nullptr);

  bool submitted() const { return final_status_.has_value(); }
  // The progress payload: "answers", "current_index", "question_order".
  Json progress_payload() const;

 private:
  Json attempt_record(const TimerSnapshot& snapshot, const std::string& status,
                      const Json& payload) const;
  Json submission_answers() const;
  // The attempt row and the heartbeat of a save taken now.
  std::pair<Json, Json> persist_rows(const Json& extra);

  class BackgroundSaver;
  std::unique_ptr<BackgroundSaver> saver_;

  TimerClock clock_;
  std::map<QuestionId, std::int64_t> time_spent_;
  std::optional<QuestionId> dwell_question_;
  // The timer's running seconds already counted for the dwell's question.
  double dwell_run_start_ = 0.0;
  std::optional<std::string> final_status_;
};

}  // namespace ovira::exam
