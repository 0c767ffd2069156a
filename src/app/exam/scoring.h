#pragma once

// Local scoring of an attempt with a configurable marking scheme. The local
// score is what the student sees when the server gives no result, and it is
// sent with the submission. The reference exam server links these same rules,
// so its marks and the client's agree to the last digit.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/exam/models.h"

namespace ovira::exam {

inline constexpr std::string_view MODE_JEE_ADVANCED_PARTIAL = "jee_advanced_partial";
inline constexpr std::string_view MODE_ALL_OR_NOTHING = "all_or_nothing";

// Two decimals, correctly rounded from the exact binary value of the double;
// only values exactly halfway go to even (0.125 -> 0.12, 0.375 -> 0.38, and
// 2.675 -> 2.67 because its double lies just below the half).
double round2(double value);

struct QuestionScore {
  double marks = 0.0;
  // true correct, false attempted and not correct, nothing when not attempted.
  std::optional<bool> correct;
};

QuestionScore score_question(const LoadedQuestion& question, const AnswerState& answer,
                             const nlohmann::ordered_json& marking_scheme);

struct SubjectScore {
  int total = 0;
  int attempted = 0;
  int correct = 0;
  int incorrect = 0;
  double marks = 0.0;
  double max_score = 0.0;
  double accuracy = 0.0;

  nlohmann::ordered_json to_dict() const;
};

struct ScoreReport {
  int total_questions = 0;
  int attempted = 0;
  int unattempted = 0;
  int correct = 0;
  int incorrect = 0;
  double marks = 0.0;
  double negative_marks = 0.0;
  double final_score = 0.0;
  double max_score = 0.0;
  double percentage = 0.0;
  std::int64_t time_used_seconds = 0;
  // In order of each subject's first question on the paper.
  std::vector<std::pair<std::string, SubjectScore>> subject_breakdown;

  const SubjectScore* subject(std::string_view name) const;
  // The submission's "result" object: the fields above in this order.
  nlohmann::ordered_json to_dict() const;
};

// A question without an entry in `answers` is scored as an empty answer.
// Sums are taken in question-id order, so the report is the same for every
// arrangement of the same paper (only the subjects follow the paper's order).
ScoreReport calculate_score(const std::vector<LoadedQuestion>& questions, const AnswerMap& answers,
                            const nlohmann::ordered_json& marking_scheme,
                            std::int64_t time_used_seconds);

}  // namespace ovira::exam
