#pragma once

// A paper written straight into the server's tables, holding what an exam
// centre's database may hold (an empty question type, a negative tolerance,
// negative marks stored as a negative number, a marking scheme with numbers
// written as text), assigned to the demo student with marks shown after
// submission and any number of attempts; and the same paper as the client
// reads it, with the answer key that the client side of a test scores with.

#include <algorithm>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/exam/models.h"
#include "crypto.h"
#include "db.h"

namespace ovira::server::testing {

struct PaperQuestion {
  std::string subject = "Physics";
  std::string type = "single_correct";  // stored as it stands, "" included
  std::string correct;                  // the correct labels among the options A-D
  std::optional<double> answer;         // the expected value of a numerical question
  double tolerance = 0.0;
  double marks = 4.0;
  double negative_marks = 1.0;
};

struct StoredPaper {
  std::int64_t exam_id = 0;
  std::vector<std::int64_t> question_ids;  // in the order the questions were given
};

// Question ids grow in the order given; `positions` (one per question,
// optional) places each question on the paper, so the paper's order can
// differ from the id order. `scheme_text` goes into the marking_scheme
// column as it stands.
inline StoredPaper store_paper(Db& db, const std::string& code, const std::string& scheme_text,
                               const std::vector<PaperQuestion>& questions,
                               std::vector<std::int64_t> positions = {}) {
  if (positions.empty())
    for (std::size_t i = 0; i < questions.size(); ++i)
      positions.push_back(static_cast<std::int64_t>(i));
  Transaction tx(db);
  db.run(
      "INSERT INTO exams (uuid, name, code, duration_seconds, question_count, marking_scheme, "
      "primary_camera_required, proctoring_required, proctoring_preset) "
      "VALUES (?, ?, ?, 3600, ?, ?, 0, 0, 'PRACTICE')",
      {new_uuid(), "Scoring " + code, code, static_cast<std::int64_t>(questions.size()),
       scheme_text});
  StoredPaper out;
  out.exam_id = db.last_insert_id();
  db.run(
      "INSERT INTO exam_options (exam_id, show_result_after_submit, max_attempts) "
      "VALUES (?, 1, 1000000)",
      {out.exam_id});
  auto candidate = db.scalar_int("SELECT id FROM candidates WHERE roll_number = 'DEMO-0001'");
  db.run("INSERT INTO exam_assignments (exam_id, candidate_id) VALUES (?, ?)",
         {out.exam_id, candidate.value_or(0)});

  // One section per subject, in the order the subjects first appear on the paper.
  std::vector<std::size_t> by_position(questions.size());
  for (std::size_t i = 0; i < by_position.size(); ++i) by_position[i] = i;
  std::stable_sort(by_position.begin(), by_position.end(),
                   [&](std::size_t a, std::size_t b) { return positions[a] < positions[b]; });
  std::map<std::string, std::int64_t> sections;
  for (std::size_t i : by_position) {
    const std::string& subject = questions[i].subject;
    if (sections.count(subject)) continue;
    db.run(
        "INSERT INTO exam_sections (exam_id, subject, question_count, display_order) "
        "VALUES (?, ?, 0, ?)",
        {out.exam_id, subject, static_cast<std::int64_t>(sections.size())});
    sections[subject] = db.last_insert_id();
  }

  for (std::size_t i = 0; i < questions.size(); ++i) {
    const PaperQuestion& q = questions[i];
    db.run(
        "INSERT INTO questions (uuid, subject, question_text, question_type, marks, "
        "negative_marks, numerical_answer, numerical_tolerance) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {new_uuid(), q.subject, "<p>Question " + std::to_string(i + 1) + "</p>", q.type, q.marks,
         q.negative_marks, q.answer ? DbValue(*q.answer) : DbValue(nullptr), q.tolerance});
    const std::int64_t qid = db.last_insert_id();
    out.question_ids.push_back(qid);
    if (q.type != "numerical") {
      for (const char* label : {"A", "B", "C", "D"}) {
        db.run(
            "INSERT INTO question_options (question_id, label, option_text, is_correct, "
            "display_order) VALUES (?, ?, ?, ?, ?)",
            {qid, std::string(label), std::string("Option ") + label,
             std::int64_t{q.correct.find(label) != std::string::npos ? 1 : 0},
             std::int64_t{label[0] - 'A'}});
      }
    }
    db.run(
        "INSERT INTO exam_questions (exam_id, question_id, section_id, display_order) "
        "VALUES (?, ?, ?, ?)",
        {out.exam_id, qid, sections[q.subject], positions[i]});
  }
  tx.commit();
  return out;
}

// An answer by the question's place in the list given to store_paper: the
// labels picked (one character each) or the value typed; neither leaves the
// question unanswered.
struct Given {
  Given(std::string picked = {}) : labels(std::move(picked)) {}
  Given(std::string picked, double typed) : labels(std::move(picked)), value(typed) {}
  std::string labels;
  std::optional<double> value;
};

inline exam::AnswerMap answers_for(const StoredPaper& stored, const std::vector<Given>& given) {
  exam::AnswerMap out;
  for (std::size_t i = 0; i < given.size() && i < stored.question_ids.size(); ++i) {
    exam::AnswerState a;
    a.question_id = stored.question_ids[i];
    for (char c : given[i].labels) a.selected_labels.emplace_back(1, c);
    a.numerical_value = given[i].value;
    a.status = a.is_answered() ? "answered" : "visited";
    out[a.question_id] = std::move(a);
  }
  return out;
}

// The client's questions with the answer key put back from the stored
// paper: the paper a student receives need not carry it, and a test that
// compares marks needs the client to know what is right.
inline void put_back_key(std::vector<exam::LoadedQuestion>& paper, const StoredPaper& stored,
                         const std::vector<PaperQuestion>& questions) {
  for (exam::LoadedQuestion& q : paper) {
    const auto it = std::find(stored.question_ids.begin(), stored.question_ids.end(), q.id);
    if (it == stored.question_ids.end()) continue;
    const PaperQuestion& source =
        questions[static_cast<std::size_t>(it - stored.question_ids.begin())];
    for (exam::LoadedOption& o : q.options)
      o.is_correct = !o.label.empty() && source.correct.find(o.label) != std::string::npos;
    q.numerical_answer = source.answer;
    q.numerical_tolerance = source.tolerance;
  }
}

}  // namespace ovira::server::testing
