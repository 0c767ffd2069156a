#include "scoring.h"

#include <cfenv>
#include <cmath>

namespace ovira::server {

Json default_marking_scheme() {
  Json s = Json::object();
  s["single_correct"] = {{"correct", 4.0}, {"incorrect", -1.0}, {"unanswered", 0.0}};
  s["multiple_correct"] = {{"mode", "jee_advanced_partial"},
                           {"all_correct", 4.0},
                           {"partial_per_correct", 1.0},
                           {"incorrect", -2.0},
                           {"unanswered", 0.0}};
  s["numerical"] = {{"correct", 4.0}, {"incorrect", 0.0}, {"unanswered", 0.0}};
  return s;
}

double round2(double v) {
  double scaled = v * 100.0;
  // Snap values a hair away from a half (binary noise) onto the half.
  double r = std::nearbyint(scaled);
  if (std::fabs(std::fabs(scaled - std::trunc(scaled)) - 0.5) < 1e-9) {
    double lo = std::floor(scaled);
    r = (std::fmod(lo, 2.0) == 0.0) ? lo : lo + 1.0;
  }
  double out = r / 100.0;
  return out == 0.0 ? 0.0 : out;
}

namespace {

double num(const Json& block, const char* key, double fallback) {
  if (block.is_object() && block.contains(key) && block[key].is_number())
    return block[key].get<double>();
  return fallback;
}

const Json& block_for(const Json& scheme, const std::string& type) {
  static const Json empty = Json::object();
  if (scheme.is_object() && scheme.contains(type) && scheme[type].is_object()) return scheme[type];
  return empty;
}

double full_marks(const ScoredQuestion& q, const Json& block) {
  if (q.question_type == "multiple_correct") {
    return num(block, "all_correct", num(block, "correct", q.marks));
  }
  return num(block, "correct", q.marks);
}

}  // namespace

QuestionScore score_question(const ScoredQuestion& q, const ScoredAnswer& a, const Json& scheme) {
  const Json& block = block_for(scheme, q.question_type);
  if (q.question_type == "numerical") {
    if (!a.numerical_value) return {num(block, "unanswered", 0.0), std::nullopt};
    if (!q.numerical_answer) return {0.0, false};
    if (std::fabs(*a.numerical_value - *q.numerical_answer) <= q.numerical_tolerance)
      return {num(block, "correct", q.marks), true};
    return {num(block, "incorrect", 0.0), false};
  }
  if (q.question_type != "single_correct" && q.question_type != "multiple_correct")
    return {0.0, std::nullopt};
  if (a.selected_labels.empty()) return {num(block, "unanswered", 0.0), std::nullopt};
  std::set<std::string> correct;
  for (const auto& o : q.options)
    if (o.is_correct) correct.insert(o.label);
  if (q.question_type == "single_correct") {
    if (a.selected_labels == correct) return {num(block, "correct", q.marks), true};
    return {num(block, "incorrect", -q.negative_marks), false};
  }
  std::string mode = "jee_advanced_partial";
  if (block.contains("mode") && block["mode"].is_string()) mode = block["mode"].get<std::string>();
  if (a.selected_labels == correct)
    return {num(block, "all_correct", num(block, "correct", q.marks)), true};
  if (mode == "all_or_nothing") return {num(block, "incorrect", -q.negative_marks), false};
  bool subset = true;
  for (const auto& l : a.selected_labels)
    if (!correct.count(l)) subset = false;
  if (subset)
    return {num(block, "partial_per_correct", 1.0) * static_cast<double>(a.selected_labels.size()),
            false};
  return {num(block, "incorrect", -2.0), false};
}

Json calculate_score(const std::vector<ScoredQuestion>& questions,
                     const std::map<std::int64_t, ScoredAnswer>& answers, const Json& scheme,
                     std::int64_t time_used_seconds) {
  struct Subject {
    std::int64_t total = 0, attempted = 0, correct = 0, incorrect = 0;
    double marks = 0.0, max = 0.0;
  };
  std::vector<std::pair<std::string, Subject>> subjects;
  auto subject_of = [&subjects](const std::string& name) -> Subject& {
    for (auto& s : subjects)
      if (s.first == name) return s.second;
    subjects.emplace_back(name, Subject{});
    return subjects.back().second;
  };
  std::int64_t attempted = 0, correct = 0, incorrect = 0;
  double total = 0.0, negative = 0.0, max = 0.0;
  static const ScoredAnswer empty_answer;
  for (const auto& q : questions) {
    Subject& s = subject_of(q.subject);
    s.total += 1;
    double full = full_marks(q, block_for(scheme, q.question_type));
    max += full;
    s.max += full;
    auto it = answers.find(q.id);
    QuestionScore sc = score_question(q, it == answers.end() ? empty_answer : it->second, scheme);
    total += sc.award;
    s.marks += sc.award;
    if (sc.award < 0) negative += sc.award;
    if (!sc.correct) continue;
    ++attempted;
    ++s.attempted;
    if (*sc.correct) {
      ++correct;
      ++s.correct;
    } else {
      ++incorrect;
      ++s.incorrect;
    }
  }
  Json breakdown = Json::object();
  for (const auto& [name, s] : subjects) {
    breakdown[name] = {{"total", s.total},
                       {"attempted", s.attempted},
                       {"correct", s.correct},
                       {"incorrect", s.incorrect},
                       {"marks", round2(s.marks)},
                       {"max_score", round2(s.max)},
                       {"accuracy", s.attempted ? round2(100.0 * static_cast<double>(s.correct) /
                                                         static_cast<double>(s.attempted))
                                                : 0.0}};
  }
  Json r = Json::object();
  r["total_questions"] = static_cast<std::int64_t>(questions.size());
  r["attempted"] = attempted;
  r["unattempted"] = static_cast<std::int64_t>(questions.size()) - attempted;
  r["correct"] = correct;
  r["incorrect"] = incorrect;
  r["marks"] = round2(total);
  r["negative_marks"] = round2(std::fabs(negative));
  r["final_score"] = round2(total);
  r["max_score"] = round2(max);
  r["percentage"] = max != 0.0 ? round2(100.0 * total / max) : 0.0;
  r["time_used_seconds"] = time_used_seconds;
  r["subject_breakdown"] = breakdown;
  return r;
}

}  // namespace ovira::server
