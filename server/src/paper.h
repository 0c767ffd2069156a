#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "db.h"
#include "scoring.h"

namespace ovira::server {

using Json = nlohmann::ordered_json;

// Whether a paper carries the answer key ("is_correct" of each option and
// "numerical_answer"). A student's paper never does: the server scores from
// its own database.
enum class AnswerKey { WITHOUT, WITH };

// The questions of an exam in paper order (section order, then the exam's
// own order), each as the client's question object (with its options).
Json paper_questions_json(Db& db, std::int64_t exam_id, AnswerKey key = AnswerKey::WITHOUT);

// The same paper read as the client reads a paper reply, with the answer
// key, for the scorer.
std::vector<exam::LoadedQuestion> paper_for_scoring(Db& db, std::int64_t exam_id);

// The exam's marking scheme, or the default one when it is missing or not a map.
Json exam_marking_scheme(Db& db, std::int64_t exam_id);

}  // namespace ovira::server
