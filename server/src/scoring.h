#pragma once

// The server marks an attempt with the client's own scorer (the pure exam
// rules of the domain library) rather than a second copy of the rules: the
// marks a student sees, which are the server's, are then the ones the client
// computes for the same answers, to the last digit, whatever the marking
// scheme, the stored question values or the order the paper was shown in.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/exam/models.h"

namespace ovira::server {

using Json = nlohmann::ordered_json;

// The scheme an exam without its own uses: the client's default (single
// +4/-1/0, multiple-correct with partial marks, numerical +4/0/0).
const Json& default_marking_scheme();

// The result object ("total_questions" ... "subject_breakdown") of the
// answers to a paper given in paper order: the client's report.
Json score_attempt(const std::vector<exam::LoadedQuestion>& paper, const exam::AnswerMap& answers,
                   const Json& scheme, std::int64_t time_used_seconds);

}  // namespace ovira::server
