/*
 * Passes marking on to the shared exam scorer and turns its result into JSON, with no rules or
 * rounding added on the way.
 */
#include "scoring.h"

#include "app/config/constants.h"
#include "app/exam/scoring.h"

namespace ovira::server {

const Json& default_marking_scheme() {
  return config::default_jee_marking();
}

Json score_attempt(const std::vector<exam::LoadedQuestion>& paper, const exam::AnswerMap& answers,
                   const Json& scheme, std::int64_t time_used_seconds) {
  return exam::calculate_score(paper, answers, scheme, time_used_seconds).to_dict();
}

}  // namespace ovira::server
