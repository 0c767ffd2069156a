/*
 * Builds an exam's paper from the database as JSON for the client and, through that same JSON, as
 * the question list for the scorer. paper_questions_json runs one query for the questions and
 * another per question for its options, and adds the answer key only on request. paper_for_scoring
 * asks for the key and hands the result to the client's reader, so a change to the JSON reaches
 * scoring too. exam_marking_scheme reads the stored scheme and falls back on a default.
 */
#include "paper.h"

#include "app/exam/records.h"
#include "rows.h"

namespace ovira::server {

namespace {
// The loop below reads these columns by position, from q.id at 0 to s.subject at 15, so a new
// column belongs at the end. A question without a section sorts as if its section had order
// 1000000.
const char* PAPER_SQL =
    "SELECT q.id, q.uuid, q.subject, q.chapter, q.topic, q.question_text, q.question_type, "
    "q.difficulty, "
    "q.marks, q.negative_marks, q.language, q.image_path, q.formula, q.numerical_answer, "
    "q.numerical_tolerance, "
    "s.subject "
    "FROM exam_questions eq JOIN questions q ON q.id = eq.question_id "
    "LEFT JOIN exam_sections s ON s.id = eq.section_id "
    "WHERE eq.exam_id = ? AND q.is_active = 1 "
    "ORDER BY COALESCE(s.display_order, 1000000), eq.display_order, eq.id";
}

Json paper_questions_json(Db& db, std::int64_t exam_id, AnswerKey key) {
  const bool with_key = key == AnswerKey::WITH;
  Json out = Json::array();
  Stmt st(db, PAPER_SQL);
  st.bind(1, exam_id);
  // Prepared once, then reset and bound to a new id for each question.
  Stmt opt(db,
           "SELECT label, option_text, is_correct FROM question_options WHERE question_id = ? "
           "ORDER BY display_order, id");
  while (st.step()) {
    Json q = Json::object();
    std::int64_t id = st.get_int(0);
    q["id"] = id;
    q["uuid"] = st.get_text(1);
    q["subject"] = st.get_text(2);
    // The section may be null after the LEFT JOIN, and the question's own subject then takes its
    // place.
    q["section"] = st.is_null(15) ? Json(st.get_text(2)) : Json(st.get_text(15));
    q["chapter"] = st.is_null(3) ? Json(nullptr) : Json(st.get_text(3));
    q["topic"] = st.is_null(4) ? Json(nullptr) : Json(st.get_text(4));
    q["text"] = st.get_text(5);
    q["question_text"] = st.get_text(5);
    q["question_type"] = st.get_text(6);
    q["difficulty"] = st.get_text(7);
    q["marks"] = st.get_double(8);
    q["negative_marks"] = st.get_double(9);
    q["language"] = st.get_text(10);
    q["image_path"] = st.is_null(11) ? Json(nullptr) : Json(st.get_text(11));
    q["formula"] = st.is_null(12) ? Json(nullptr) : Json(st.get_text(12));
    if (with_key) q["numerical_answer"] = st.is_null(13) ? Json(nullptr) : Json(st.get_double(13));
    q["numerical_tolerance"] = st.get_double(14);
    Json options = Json::array();
    opt.reset();
    opt.bind(1, id);
    while (opt.step()) {
      Json o = {{"label", opt.get_text(0)}, {"text", opt.get_text(1)}};
      if (with_key) o["is_correct"] = opt.get_int(2) != 0;
      options.push_back(std::move(o));
    }
    q["options"] = options;
    out.push_back(q);
  }
  return out;
}

std::vector<exam::LoadedQuestion> paper_for_scoring(Db& db, std::int64_t exam_id) {
  // Through the client's own reader, with the key, so values the schema
  // allows but a paper rarely holds (an empty question type, a negative
  // tolerance) are taken exactly as the client takes them.
  return exam::questions_from_payload(paper_questions_json(db, exam_id, AnswerKey::WITH));
}

Json exam_marking_scheme(Db& db, std::int64_t exam_id) {
  auto text = db.scalar_text("SELECT marking_scheme FROM exams WHERE id = ?", {exam_id});
  Json scheme = text ? parse_stored_json(*text) : Json(nullptr);
  // Null from missing or unreadable text fails the first test; a stored {} fails the second.
  if (!scheme.is_object() || scheme.empty()) return default_marking_scheme();
  return scheme;
}

}  // namespace ovira::server
