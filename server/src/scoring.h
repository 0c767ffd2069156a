#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ovira::server {

using Json = nlohmann::ordered_json;

struct ScoredOption {
  std::string label;
  bool is_correct = false;
};

struct ScoredQuestion {
  std::int64_t id = 0;
  std::string subject;
  std::string question_type = "single_correct";
  std::vector<ScoredOption> options;
  double marks = 0.0;
  double negative_marks = 0.0;
  std::optional<double> numerical_answer;
  double numerical_tolerance = 0.0;
};

struct ScoredAnswer {
  std::set<std::string> selected_labels;
  std::optional<double> numerical_value;
};

// The default scheme: single +4/-1/0, multiple-correct with partial marks,
// numerical +4/0/0.
Json default_marking_scheme();

// Award for one question; `correct` is empty when it was not attempted.
struct QuestionScore {
  double award = 0.0;
  std::optional<bool> correct;
};
QuestionScore score_question(const ScoredQuestion& q, const ScoredAnswer& a, const Json& scheme);

// The result object ("total_questions" ... "subject_breakdown"), the same
// form the client computes and sends with its submission.
Json calculate_score(const std::vector<ScoredQuestion>& questions,
                     const std::map<std::int64_t, ScoredAnswer>& answers, const Json& scheme,
                     std::int64_t time_used_seconds);

// Two decimals, exact halves to even.
double round2(double v);

}  // namespace ovira::server
