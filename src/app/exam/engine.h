#pragma once

// Moves through a question paper and applies the student's actions to the
// current question's answer.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/exam/models.h"

namespace ovira::exam {

// A move the paper does not allow; the exam screen stays where it is.
class NavigationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view INDEX_OUT_OF_RANGE_TEXT = "Question index out of range";
inline constexpr std::string_view BACK_NAVIGATION_DISABLED_TEXT =
    "Back navigation is disabled for this exam";

class ExamEngine {
 public:
  // Questions without an entry in `answers` get a fresh answer; supplied
  // (recovered) entries are kept as they are.
  explicit ExamEngine(std::vector<LoadedQuestion> questions, bool allow_back_navigation = true,
                      std::size_t current_index = 0, AnswerMap answers = {});

  std::vector<LoadedQuestion> questions;  // display order
  bool allow_back_navigation = true;
  std::size_t current_index = 0;
  AnswerMap answers;

  std::size_t total() const { return questions.size(); }
  // Throws NavigationError when the index is outside the paper.
  const LoadedQuestion& current() const;
  AnswerState& current_answer();

  void visit_current();
  const LoadedQuestion& go_to(std::size_t index);
  // Nothing at the last question.
  const LoadedQuestion* next();
  // Nothing at the first question; throws like go_to when back navigation is off.
  const LoadedQuestion* previous();

  AnswerState& set_choice(const std::vector<std::string>& labels);
  AnswerState& set_numerical(std::optional<double> value);
  AnswerState& toggle_mark();
  AnswerState& clear();

  AnswerCounts summary() const { return counts(answers); }
  std::optional<std::size_t> first_index_for_subject(std::string_view subject) const;
  // "question_id", "selected_labels", "numerical_value", "status", "marked".
  nlohmann::ordered_json answer_payload(QuestionId question_id) const;
};

}  // namespace ovira::exam
