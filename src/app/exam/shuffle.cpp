/*
 * Puts a paper's questions and options into an order, either drawn at random or given as JSON.
 * shuffle_paper records the option labels it ends up with under each question id, the same form
 * apply_option_order reads to rebuild that arrangement. Question order travels as a list of ids,
 * which question_ids_from_json reads and arrange_by_ids applies.
 */
#include "app/exam/shuffle.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <unordered_map>
#include <utility>

#include "app/exam/json_values.h"

namespace ovira::exam {

namespace jv = json_values;
using Json = nlohmann::ordered_json;

ShuffledPaper shuffle_paper(std::vector<LoadedQuestion> paper, const ExamInfo& exam,
                            std::mt19937_64& rng) {
  ShuffledPaper out;
  if (exam.shuffle_questions) {
    std::vector<std::string> subjects;
    std::vector<std::vector<LoadedQuestion>> groups;
    for (auto& q : paper) {
      auto it = std::find(subjects.begin(), subjects.end(), q.subject);
      std::size_t gi = static_cast<std::size_t>(it - subjects.begin());
      if (it == subjects.end()) {
        subjects.push_back(q.subject);
        groups.emplace_back();
      }
      groups[gi].push_back(std::move(q));
    }
    paper.clear();
    for (auto& group : groups) {
      // Groups draw from rng one after another, and the options draw after them, so changing this
      // sequence changes the paper a given seed produces.
      std::shuffle(group.begin(), group.end(), rng);
      for (auto& q : group) paper.push_back(std::move(q));
    }
  }
  if (exam.shuffle_options) {
    for (auto& q : paper) {
      std::shuffle(q.options.begin(), q.options.end(), rng);
      Json labels = Json::array();
      for (const auto& opt : q.options) labels.push_back(opt.label);
      out.option_order[std::to_string(q.id)] = std::move(labels);
    }
  }
  out.questions = std::move(paper);
  return out;
}

void apply_option_order(std::vector<LoadedQuestion>& questions, const Json& option_order) {
  if (!option_order.is_object()) return;
  for (auto& q : questions) {
    const auto it = option_order.find(std::to_string(q.id));
    if (it == option_order.end() || !it->is_array() || it->empty()) continue;
    std::vector<LoadedOption> arranged;
    // Each option can be placed once. For options A, B, C and the list B, B, A, the second B finds
    // nothing free, and C follows at the end: B, A, C.
    std::vector<bool> taken(q.options.size(), false);
    for (const Json& entry : *it) {
      const auto label = jv::as_text(entry);
      if (!label) continue;
      for (std::size_t i = 0; i < q.options.size(); ++i) {
        if (!taken[i] && q.options[i].label == *label) {
          taken[i] = true;
          arranged.push_back(q.options[i]);
          break;
        }
      }
    }
    // Options the list left out are kept, so a stale or partial list never drops one.
    for (std::size_t i = 0; i < q.options.size(); ++i) {
      if (!taken[i]) arranged.push_back(std::move(q.options[i]));
    }
    q.options = std::move(arranged);
  }
}

std::vector<QuestionId> question_ids_from_json(const Json& list) {
  std::vector<QuestionId> ids;
  if (!list.is_array()) return ids;
  for (const Json& entry : list) {
    if (entry.is_number_integer()) {
      if (const auto id = jv::as_int(entry)) ids.push_back(*id);
    } else if (entry.is_string()) {
      const auto& text = entry.get_ref<const std::string&>();
      // Eighteen digits fit a signed 64-bit number, so stoll cannot overflow. Signs and spaces
      // fail the digit test, and the unsigned char parameter keeps isdigit defined for bytes above
      // 127.
      const bool digits = !text.empty() && text.size() <= 18 &&
                          std::all_of(text.begin(), text.end(),
                                      [](unsigned char c) { return std::isdigit(c) != 0; });
      if (digits) ids.push_back(std::stoll(text));
    }
  }
  return ids;
}

std::vector<LoadedQuestion> arrange_by_ids(const std::vector<LoadedQuestion>& paper,
                                           const std::vector<QuestionId>& ids,
                                           bool append_unlisted) {
  std::unordered_map<QuestionId, std::size_t> index;
  // With duplicate ids emplace keeps the first position; a later question with that id can only
  // come in through append_unlisted.
  for (std::size_t i = 0; i < paper.size(); ++i) index.emplace(paper[i].id, i);
  std::vector<bool> used(paper.size(), false);
  std::vector<LoadedQuestion> out;
  out.reserve(paper.size());
  for (QuestionId id : ids) {
    const auto it = index.find(id);
    if (it == index.end() || used[it->second]) continue;
    used[it->second] = true;
    out.push_back(paper[it->second]);
  }
  if (append_unlisted) {
    for (std::size_t i = 0; i < paper.size(); ++i) {
      if (!used[i]) out.push_back(paper[i]);
    }
  }
  return out;
}

}  // namespace ovira::exam
