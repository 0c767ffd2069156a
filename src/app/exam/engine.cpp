/*
 * Holds a position in the question list and a map of answers keyed by question id, and applies
 * each student action to the entry of the current question. Moves share one checked path that
 * tests the range and the back rule before it changes the position and marks the question visited.
 * Edits pass the question's type along with the change, because the shared answer rules use it to
 * decide what is stored. Returned references and pointers lead into the engine's own containers.
 */
#include "app/exam/engine.h"

namespace ovira::exam {

ExamEngine::ExamEngine(std::vector<LoadedQuestion> questions_in, bool allow_back, std::size_t index,
                       AnswerMap answers_in)
    : questions(std::move(questions_in)),
      allow_back_navigation(allow_back),
      current_index(index),
      answers(std::move(answers_in)) {
  // Gives unopened questions an entry too, so the summary counts the whole paper. The starting
  // index is not checked here; current() throws if it is out of range.
  for (const auto& q : questions) {
    if (answers.find(q.id) == answers.end()) {
      AnswerState fresh;
      fresh.question_id = q.id;
      answers.emplace(q.id, std::move(fresh));
    }
  }
}

const LoadedQuestion& ExamEngine::current() const {
  if (current_index >= questions.size()) {
    throw NavigationError(std::string(INDEX_OUT_OF_RANGE_TEXT));
  }
  return questions[current_index];
}

AnswerState& ExamEngine::current_answer() {
  const QuestionId id = current().id;
  auto it = answers.find(id);
  if (it == answers.end()) {
    // A caller may have replaced `answers`; the question still needs one.
    AnswerState fresh;
    fresh.question_id = id;
    it = answers.emplace(id, std::move(fresh)).first;
  }
  return it->second;
}

void ExamEngine::visit_current() {
  AnswerState& answer = current_answer();
  if (answer.status == config::NAV_UNVISITED) answer.status = std::string(config::NAV_VISITED);
}

const LoadedQuestion& ExamEngine::go_to(std::size_t index) {
  if (index >= questions.size()) throw NavigationError(std::string(INDEX_OUT_OF_RANGE_TEXT));
  // Going to the current index again is allowed even without back navigation. Both checks come
  // before the assignment, so a refused move leaves the position as it was.
  if (index < current_index && !allow_back_navigation) {
    throw NavigationError(std::string(BACK_NAVIGATION_DISABLED_TEXT));
  }
  current_index = index;
  visit_current();
  return questions[current_index];
}

const LoadedQuestion* ExamEngine::next() {
  // Adding one to the index, rather than subtracting one from the size, keeps an empty paper from
  // wrapping the unsigned size around.
  if (current_index + 1 >= questions.size()) return nullptr;
  return &go_to(current_index + 1);
}

const LoadedQuestion* ExamEngine::previous() {
  if (current_index == 0) return nullptr;
  return &go_to(current_index - 1);
}

AnswerState& ExamEngine::set_choice(const std::vector<std::string>& labels) {
  const LoadedQuestion& q = current();
  return apply_answer(current_answer(), {.labels = labels, .question_type = q.question_type});
}

AnswerState& ExamEngine::set_numerical(std::optional<double> value) {
  const LoadedQuestion& q = current();
  // update_numerical is set even when value is empty, so passing no value erases the stored one.
  return apply_answer(
      current_answer(),
      {.numerical_value = value, .update_numerical = true, .question_type = q.question_type});
}

AnswerState& ExamEngine::toggle_mark() {
  const LoadedQuestion& q = current();
  AnswerState& answer = current_answer();
  return apply_answer(answer, {.marked = !answer.marked, .question_type = q.question_type});
}

AnswerState& ExamEngine::clear() {
  return clear_answer(current_answer());
}

std::optional<std::size_t> ExamEngine::first_index_for_subject(std::string_view subject) const {
  for (std::size_t i = 0; i < questions.size(); ++i) {
    if (questions[i].subject == subject) return i;
  }
  return std::nullopt;
}

nlohmann::ordered_json ExamEngine::answer_payload(QuestionId question_id) const {
  // at() throws std::out_of_range for an id without an entry; this const method cannot add one.
  const AnswerState& answer = answers.at(question_id);
  nlohmann::ordered_json out;
  out["question_id"] = question_id;
  out["selected_labels"] = answer.selected_labels;
  out["numerical_value"] = answer.numerical_value ? nlohmann::ordered_json(*answer.numerical_value)
                                                  : nlohmann::ordered_json(nullptr);
  // Worked out from the answer's content, not copied from the stored status.
  out["status"] = nav_status(answer);
  out["marked"] = answer.marked;
  return out;
}

}  // namespace ovira::exam
