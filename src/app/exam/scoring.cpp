/*
 * Scores a paper against a JSON marking scheme: score_question judges one answer, and
 * calculate_score runs it over the paper and sums the results per subject and overall. A question
 * yields marks plus an optional verdict; the verdict drives the counts and the marks drive the
 * sums, so the two can disagree, as with partial credit. Values missing from the scheme fall back
 * to the question's own marks or to fixed defaults. Sums stay unrounded until the end, when round2
 * fills the report.
 */
#include "app/exam/scoring.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include "app/exam/json_values.h"

namespace ovira::exam {

namespace jv = json_values;
using Json = nlohmann::ordered_json;

double round2(double value) {
  if (!std::isfinite(value)) return value;
  // Fixed notation with two digits is rounded from the exact binary value,
  // ties to even, independent of the locale.
  char buf[400];
  // The longest finite double needs a sign, 309 integer digits, a point and two decimals, 313
  // characters, so 400 is enough.
  const auto written = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
  if (written.ec != std::errc()) return value;
  double out = 0.0;
  std::from_chars(buf, written.ptr, out);
  // A value such as -0.001 prints as "-0.00" and reads back as negative zero; adding 0.0 turns
  // that into plain zero.
  return out + 0.0;  // no "-0.0"
}

namespace {

// Returns a reference into the scheme, so the scheme must outlive its use. The empty object is
// static for the same reason: a local one would be gone on return. A missing or malformed block
// then reads as one with no settings.
const Json& block_for(const Json& scheme, const std::string& question_type) {
  static const Json empty = Json::object();
  if (!scheme.is_object()) return empty;
  const auto it = scheme.find(question_type);
  if (it == scheme.end() || !it->is_object()) return empty;
  return *it;
}

// The default penalty is the question's negative marks taken as a
// deduction, whichever sign the paper stores them with.
double default_penalty(const LoadedQuestion& q) {
  return -std::fabs(q.negative_marks);
}

// For a multiple-choice question "all_correct" wins over "correct", which wins over the question's
// own marks. With marks 4 and only "all_correct": 5 in the block, the result is 5.
double full_marks(const LoadedQuestion& q, const Json& block) {
  const double correct = jv::read_double(block, "correct", q.marks);
  if (q.question_type == config::QUESTION_MULTIPLE) {
    return jv::read_double(block, "all_correct", correct);
  }
  return correct;
}

bool within_tolerance(double value, double expected, double tolerance) {
  // Decimal inputs such as 2.49 against 2.5 +/- 0.01 land a few units in
  // the last place either side of the bound once in binary; the slack keeps
  // both ends of the band inside it.
  const double diff = std::fabs(value - expected);
  // For 2.49 against 2.5 the largest magnitude is 2.5, so the slack is about 4.4e-15: enough for
  // binary rounding, far too small to admit a really different answer.
  const double slack = 8 * std::numeric_limits<double>::epsilon() *
                       std::max({std::fabs(value), std::fabs(expected), std::fabs(tolerance)});
  return diff <= tolerance + slack;
}

}  // namespace

QuestionScore score_question(const LoadedQuestion& q, const AnswerState& answer,
                             const Json& marking_scheme) {
  const Json& block = block_for(marking_scheme, q.question_type);

  if (q.question_type == config::QUESTION_NUMERICAL) {
    if (!answer.numerical_value) return {jv::read_double(block, "unanswered", 0.0), std::nullopt};
    // Without a stored answer the attempt counts as not correct but costs nothing, even if the
    // scheme sets an "incorrect" deduction.
    if (!q.numerical_answer) return {0.0, false};
    const double tolerance = std::fabs(q.numerical_tolerance);
    if (within_tolerance(*answer.numerical_value, *q.numerical_answer, tolerance)) {
      return {jv::read_double(block, "correct", q.marks), true};
    }
    return {jv::read_double(block, "incorrect", 0.0), false};
  }

  if (q.question_type != config::QUESTION_SINGLE && q.question_type != config::QUESTION_MULTIPLE) {
    return {0.0, std::nullopt};
  }

  // Comparing sets makes the order of selection and repeated labels irrelevant.
  const std::set<std::string> selected(answer.selected_labels.begin(),
                                       answer.selected_labels.end());
  if (selected.empty()) return {jv::read_double(block, "unanswered", 0.0), std::nullopt};
  std::set<std::string> correct_set;
  for (const auto& opt : q.options) {
    if (opt.is_correct) correct_set.insert(opt.label);
  }

  if (q.question_type == config::QUESTION_SINGLE) {
    if (selected == correct_set) return {jv::read_double(block, "correct", q.marks), true};
    return {jv::read_double(block, "incorrect", default_penalty(q)), false};
  }

  const std::string mode = jv::read_text(block, "mode", MODE_JEE_ADVANCED_PARTIAL);
  // Tested before the mode, so a complete match earns full marks in either mode.
  if (selected == correct_set) return {full_marks(q, block), true};
  if (mode == MODE_ALL_OR_NOTHING) {
    return {jv::read_double(block, "incorrect", default_penalty(q)), false};
  }
  bool only_correct = true;
  for (const auto& label : selected) {
    if (!correct_set.count(label)) {
      only_correct = false;
      break;
    }
  }
  // With A, B and C correct and A and C selected, the default rate gives 2 * 1.0 = 2 marks. The
  // verdict is still false, so the question is counted as incorrect although its marks are
  // positive.
  if (only_correct) {
    return {
        jv::read_double(block, "partial_per_correct", 1.0) * static_cast<double>(selected.size()),
        false};
  }
  // One wrong label forfeits the partial credit of the right ones.
  return {jv::read_double(block, "incorrect", -2.0), false};
}

Json SubjectScore::to_dict() const {
  Json out;
  out["total"] = total;
  out["attempted"] = attempted;
  out["correct"] = correct;
  out["incorrect"] = incorrect;
  out["marks"] = marks;
  out["max_score"] = max_score;
  out["accuracy"] = accuracy;
  return out;
}

// The pointer refers into subject_breakdown and is invalid once that vector changes; an unknown
// name gives null.
const SubjectScore* ScoreReport::subject(std::string_view name) const {
  for (const auto& [subject_name, score] : subject_breakdown) {
    if (subject_name == name) return &score;
  }
  return nullptr;
}

Json ScoreReport::to_dict() const {
  Json out;
  out["total_questions"] = total_questions;
  out["attempted"] = attempted;
  out["unattempted"] = unattempted;
  out["correct"] = correct;
  out["incorrect"] = incorrect;
  out["marks"] = marks;
  out["negative_marks"] = negative_marks;
  out["final_score"] = final_score;
  out["max_score"] = max_score;
  out["percentage"] = percentage;
  out["time_used_seconds"] = time_used_seconds;
  Json breakdown = Json::object();
  for (const auto& [name, score] : subject_breakdown) breakdown[name] = score.to_dict();
  out["subject_breakdown"] = std::move(breakdown);
  return out;
}

ScoreReport calculate_score(const std::vector<LoadedQuestion>& questions, const AnswerMap& answers,
                            const Json& marking_scheme, std::int64_t time_used_seconds) {
  ScoreReport r;
  double total = 0.0;
  double negative = 0.0;
  double max_total = 0.0;
  // Unrounded sums, indexed like r.subject_breakdown; the three grow together below, so one index
  // serves all of them.
  std::vector<double> subject_marks;
  std::vector<double> subject_max;

  // Subjects are listed in paper order.
  std::vector<std::size_t> subject_of(questions.size());
  for (std::size_t i = 0; i < questions.size(); ++i) {
    std::size_t si = 0;
    while (si < r.subject_breakdown.size() && r.subject_breakdown[si].first != questions[i].subject)
      ++si;
    if (si == r.subject_breakdown.size()) {
      r.subject_breakdown.emplace_back(questions[i].subject, SubjectScore{});
      subject_marks.push_back(0.0);
      subject_max.push_back(0.0);
    }
    subject_of[i] = si;
  }

  // Awards are added up in question-id order, never in the order the paper
  // is shown: decimal marks such as 0.05 are inexact in binary, so another
  // order of the same additions can move a total by one unit in the last
  // place and a rounded percentage by 0.01. One fixed order makes the score
  // independent of shuffling, and the same on every machine that scores it.
  std::vector<std::size_t> order(questions.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Stable, so questions with equal ids keep their paper order.
  std::stable_sort(order.begin(), order.end(), [&questions](std::size_t a, std::size_t b) {
    return questions[a].id < questions[b].id;
  });

  for (const std::size_t i : order) {
    const LoadedQuestion& q = questions[i];
    const std::size_t si = subject_of[i];
    SubjectScore& subject = r.subject_breakdown[si].second;
    ++subject.total;

    // Added before the answer is looked up, so unanswered questions count towards the maximum too.
    const double full = full_marks(q, block_for(marking_scheme, q.question_type));
    max_total += full;
    subject_max[si] += full;

    const auto it = answers.find(q.id);
    AnswerState empty;
    empty.question_id = q.id;
    const QuestionScore score =
        score_question(q, it != answers.end() ? it->second : empty, marking_scheme);
    total += score.marks;
    subject_marks[si] += score.marks;
    if (score.marks < 0) negative += score.marks;
    // No verdict means not attempted. The marks are already added above, because a scheme may give
    // a value for "unanswered".
    if (!score.correct) continue;
    ++r.attempted;
    ++subject.attempted;
    if (*score.correct) {
      ++r.correct;
      ++subject.correct;
    } else {
      ++r.incorrect;
      ++subject.incorrect;
    }
  }

  for (std::size_t i = 0; i < r.subject_breakdown.size(); ++i) {
    SubjectScore& s = r.subject_breakdown[i].second;
    s.marks = round2(subject_marks[i]);
    s.max_score = round2(subject_max[i]);
    // The share of attempted questions, not of all: 2 correct of 3 attempted gives 66.67. The
    // check avoids dividing by zero.
    s.accuracy = s.attempted > 0 ? round2(100.0 * s.correct / s.attempted) : 0.0;
  }
  r.total_questions = static_cast<int>(questions.size());
  r.unattempted = r.total_questions - r.attempted;
  r.marks = round2(total);
  r.negative_marks = round2(std::fabs(negative));
  r.final_score = r.marks;
  r.max_score = round2(max_total);
  // Taken from the unrounded sums, so rounding is not applied twice. It is negative when
  // deductions exceed the awards.
  r.percentage = max_total != 0.0 ? round2(100.0 * total / max_total) : 0.0;
  r.time_used_seconds = time_used_seconds;
  return r;
}

}  // namespace ovira::exam
