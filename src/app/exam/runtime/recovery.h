#pragma once

// Finding an open attempt in the local store after a crash or restart and
// rebuilding its timer and answers. How that state is combined with the
// server's is decided when the attempt is started.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <vector>

#include "app/exam/models.h"
#include "app/exam/timer.h"

namespace ovira::database {
class LocalStore;
}

namespace ovira::exam {

struct RecoveredAttempt {
  nlohmann::ordered_json record;  // the attempt row
  ExamTimer timer;                // restored from the row
  // The progress payload's answers with every answer row saved after that
  // payload laid over them: the newest state of each question.
  AnswerMap answers;
  std::size_t current_index = 0;
  std::vector<QuestionId> question_order;
  bool reopened = false;  // a submitted attempt set back to in progress
  // Questions whose newest saved answer has not reached the server yet (its
  // outbox item is still pending): the server cannot have anything newer
  // from this computer.
  std::set<QuestionId> unsynced;
};

// One answer row as the server's start reply or the local store gives it:
// "question_id", "status" (default "visited"), "marked", "selected_labels" (a
// list, or the JSON text of one), "numerical_value". Nothing for a row
// without a positive integer "question_id".
std::optional<AnswerState> answer_from_row(const nlohmann::ordered_json& row);

// The candidate's most recently updated open attempt ("in_progress" or
// "paused"), when it belongs to `exam_id` (if given). Otherwise, when
// `allow_reopen_submitted` and an exam id are given, the latest closed attempt
// of that exam is set back to "in_progress" and taken; its timer is then
// restored without the wall bound, so the time it stood closed is not
// charged, and that honoured start is stored with the reopening, so a later
// restart continues from it.
std::optional<RecoveredAttempt> recover_local_attempt(
    database::LocalStore& store, long long candidate_id,
    std::optional<long long> exam_id = std::nullopt, bool allow_reopen_submitted = false,
    TimerClock clock = TimerClock::system());

}  // namespace ovira::exam
