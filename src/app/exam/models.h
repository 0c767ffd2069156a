#pragma once

// The in-memory question paper and the student's answers, with the rules that
// derive a question's navigation status from its answer.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/constants.h"

namespace ovira::exam {

using QuestionId = std::int64_t;

struct LoadedOption {
  std::string label;  // "A", "B", ...; never changes when options are shuffled
  std::string text;   // option HTML
  bool is_correct = false;
};

struct LoadedQuestion {
  QuestionId id = 0;
  std::string subject;
  std::string text;  // question HTML
  std::string question_type{config::QUESTION_SINGLE};
  std::vector<LoadedOption> options;  // display order
  double marks = 0.0;
  double negative_marks = 0.0;
  std::optional<std::string> image_path;
  std::optional<std::string> formula;
  std::optional<double> numerical_answer;
  double numerical_tolerance = 0.0;
};

struct AnswerState {
  QuestionId question_id = 0;
  std::string status{config::NAV_UNVISITED};
  std::vector<std::string> selected_labels;
  std::optional<double> numerical_value;
  bool marked = false;

  // A numerical value of zero counts as an answer.
  bool is_answered() const { return numerical_value.has_value() || !selected_labels.empty(); }
};

using AnswerMap = std::map<QuestionId, AnswerState>;

// One change to an answer. Fields left unset leave that part alone;
// `numerical_value` is only applied when `update_numerical` is set (so that
// "clear the value" can be told apart from "leave the value").
struct AnswerUpdate {
  std::optional<std::vector<std::string>> labels = std::nullopt;
  std::optional<double> numerical_value = std::nullopt;
  bool update_numerical = false;
  bool visited = true;
  std::optional<bool> marked = std::nullopt;
  std::string question_type{config::QUESTION_SINGLE};
};

// The status that follows from an answer. A marked question counts as marked
// even when it was never opened.
std::string nav_status(const AnswerState& answer);

AnswerState& apply_answer(AnswerState& answer, const AnswerUpdate& update);

// Removes labels, value and mark; the question stays "visited".
AnswerState& clear_answer(AnswerState& answer);

struct AnswerCounts {
  int answered = 0;
  int not_answered = 0;
  int marked = 0;
  int unvisited = 0;
  int remaining = 0;
  int answered_and_marked = 0;
  int visited = 0;
  int total = 0;

  nlohmann::ordered_json to_dict() const;
  bool operator==(const AnswerCounts&) const = default;
};

AnswerCounts counts(const AnswerMap& answers);

// The stored form: {"<question id>": {"status", "selected_labels",
// "numerical_value", "marked"}, ...}.
nlohmann::ordered_json serialize_answers(const AnswerMap& answers);
// Missing fields read as unvisited, no labels, no value, not marked; keys that
// are not question ids are skipped.
AnswerMap deserialize_answers(const nlohmann::ordered_json& data);

}  // namespace ovira::exam
