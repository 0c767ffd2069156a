#pragma once

// Question and option order of a paper: the local shuffle at attempt start,
// and the helpers that put a paper into an order the server sent back.

#include <nlohmann/json.hpp>
#include <random>
#include <vector>

#include "app/exam/models.h"
#include "app/exam/records.h"

namespace ovira::exam {

struct ShuffledPaper {
  std::vector<LoadedQuestion> questions;
  // {"<question id>": [labels in display order], ...} in the new question
  // order; an empty object when the exam does not shuffle options.
  nlohmann::ordered_json option_order = nlohmann::ordered_json::object();
};

// With `shuffle_questions`, subjects stay together in the order of their
// first question on the paper and each subject's questions are permuted
// uniformly; with `shuffle_options`, each question's options are permuted.
// Labels never change. The caller seeds `rng` (it need not be cryptographic).
ShuffledPaper shuffle_paper(std::vector<LoadedQuestion> paper, const ExamInfo& exam,
                            std::mt19937_64& rng);

// Rearranges options to the label lists of an option-order map (keys are
// question ids as text). Labels not on the question are skipped; options the
// list does not name follow in their current order; an empty or missing list
// leaves the question as it is.
void apply_option_order(std::vector<LoadedQuestion>& questions,
                        const nlohmann::ordered_json& option_order);

// Question ids from a JSON list of integers or digit texts; other entries
// are skipped.
std::vector<QuestionId> question_ids_from_json(const nlohmann::ordered_json& list);

// The paper's questions in the order of `ids` (ids not on the paper and
// repeats are skipped), followed, when `append_unlisted`, by the questions
// `ids` does not name in their current order.
std::vector<LoadedQuestion> arrange_by_ids(const std::vector<LoadedQuestion>& paper,
                                           const std::vector<QuestionId>& ids,
                                           bool append_unlisted);

}  // namespace ovira::exam
