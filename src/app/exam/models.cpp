/*
 * Applies changes to answers, derives each navigation status from the result, totals the statuses
 * and converts the answer map to and from its stored JSON. Edits end by recomputing the status, so
 * it follows from labels, value and mark. The totals derive it afresh as well, and so do not
 * depend on the status text read back from storage.
 */
#include "app/exam/models.h"

#include <algorithm>

#include "app/exam/json_values.h"

namespace ovira::exam {

namespace jv = json_values;

std::string nav_status(const AnswerState& answer) {
  const bool answered = answer.is_answered();
  // The combined case must come first, since either single test below would also match it. The
  // stored status matters only when there is neither answer nor mark.
  if (answered && answer.marked) return std::string(config::NAV_ANSWERED_MARKED);
  if (answer.marked) return std::string(config::NAV_MARKED);
  if (answered) return std::string(config::NAV_ANSWERED);
  if (answer.status == config::NAV_UNVISITED) return std::string(config::NAV_UNVISITED);
  return std::string(config::NAV_VISITED);
}

AnswerState& apply_answer(AnswerState& answer, const AnswerUpdate& update) {
  // Done before the status is recomputed, which would otherwise keep an unopened question
  // unvisited. With visited false and nothing else set, it stays unvisited.
  if (update.visited && answer.status == config::NAV_UNVISITED) {
    answer.status = std::string(config::NAV_VISITED);
  }
  if (update.labels) {
    const auto& labels = *update.labels;
    if (update.question_type == config::QUESTION_SINGLE) {
      // Keeps only the first label, so B, C stores B. Adding 0 for an empty list avoids stepping
      // past its end and clears the selection.
      answer.selected_labels.assign(labels.begin(), labels.begin() + (labels.empty() ? 0 : 1));
    } else if (update.question_type == config::QUESTION_MULTIPLE) {
      std::vector<std::string> distinct(labels.begin(), labels.end());
      // unique removes only neighbouring duplicates, so sorting must come first: C, A, C is stored
      // as A, C.
      std::sort(distinct.begin(), distinct.end());
      distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
      answer.selected_labels = std::move(distinct);
    } else {
      // Numerical questions (and any type without options) hold no labels.
      answer.selected_labels.clear();
    }
  }
  // A value sent for any other question type is ignored. For a numerical question, an empty value
  // erases the old one.
  if (update.update_numerical && update.question_type == config::QUESTION_NUMERICAL) {
    answer.numerical_value = update.numerical_value;
    answer.selected_labels.clear();
  }
  if (update.marked) answer.marked = *update.marked;
  // Must stay last, as it depends on every change above. Removing the mark from an unanswered
  // question, for example, turns it into visited.
  answer.status = nav_status(answer);
  return answer;
}

AnswerState& clear_answer(AnswerState& answer) {
  answer.selected_labels.clear();
  answer.numerical_value.reset();
  answer.marked = false;
  // Set directly, so clearing a question that was never opened also leaves it visited.
  answer.status = std::string(config::NAV_VISITED);
  return answer;
}

nlohmann::ordered_json AnswerCounts::to_dict() const {
  nlohmann::ordered_json out;
  out["answered"] = answered;
  out["not_answered"] = not_answered;
  out["marked"] = marked;
  out["unvisited"] = unvisited;
  out["remaining"] = remaining;
  out["answered_and_marked"] = answered_and_marked;
  out["visited"] = visited;
  out["total"] = total;
  return out;
}

// Each answer adds to exactly one of answered and not_answered, so remaining equals not_answered.
// One answered, one answered and marked, one only marked and one unvisited give answered 2, marked
// 2, not_answered 2, unvisited 1 and total 4. The visited count covers only opened questions with
// neither answer nor mark.
AnswerCounts counts(const AnswerMap& answers) {
  AnswerCounts c;
  for (const auto& [id, answer] : answers) {
    const std::string status = nav_status(answer);
    if (status == config::NAV_ANSWERED) {
      ++c.answered;
    } else if (status == config::NAV_ANSWERED_MARKED) {
      ++c.answered;
      ++c.marked;
      ++c.answered_and_marked;
    } else if (status == config::NAV_MARKED) {
      ++c.marked;
      ++c.not_answered;
    } else if (status == config::NAV_UNVISITED) {
      ++c.unvisited;
      ++c.not_answered;
    } else {
      ++c.visited;
      ++c.not_answered;
    }
  }
  c.total = static_cast<int>(answers.size());
  c.remaining = c.total - c.answered;
  return c;
}

nlohmann::ordered_json serialize_answers(const AnswerMap& answers) {
  // Made an object up front so that an empty map is stored as {} and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [id, answer] : answers) {
    nlohmann::ordered_json entry;
    entry["status"] = answer.status;
    entry["selected_labels"] = answer.selected_labels;
    entry["numerical_value"] = answer.numerical_value
                                   ? nlohmann::ordered_json(*answer.numerical_value)
                                   : nlohmann::ordered_json(nullptr);
    entry["marked"] = answer.marked;
    out[std::to_string(id)] = std::move(entry);
  }
  return out;
}

AnswerMap deserialize_answers(const nlohmann::ordered_json& data) {
  AnswerMap out;
  if (!data.is_object()) return out;
  for (const auto& [key, entry] : data.items()) {
    const auto id = jv::as_int(nlohmann::ordered_json(key));
    // The id must convert back to the same text. Keys such as "07" or " 7" read as 7 but are
    // skipped, so two keys cannot land on one id.
    if (!id || std::to_string(*id) != key) continue;
    AnswerState answer;
    answer.question_id = *id;
    // find returns nullptr for an entry that is not an object, so such an entry still yields a
    // default answer under its id.
    if (const auto* status = jv::find(entry, "status"); status && status->is_string()) {
      answer.status = status->get<std::string>();
    }
    if (const auto* labels = jv::find(entry, "selected_labels"); labels && labels->is_array()) {
      for (const auto& label : *labels) {
        // Scalar labels are kept as text, so 1 becomes "1"; null and nested values are dropped.
        if (auto text = jv::as_text(label)) answer.selected_labels.push_back(std::move(*text));
      }
    }
    // Only a JSON number is taken; a text such as "2.5" leaves the value unset.
    if (const auto* value = jv::find(entry, "numerical_value"); value && value->is_number()) {
      answer.numerical_value = value->get<double>();
    }
    answer.marked = jv::read_flag(entry, "marked", false);
    out[*id] = std::move(answer);
  }
  return out;
}

}  // namespace ovira::exam
