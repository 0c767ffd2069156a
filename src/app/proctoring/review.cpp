/*
 * Turns a reviewer's verdict on one event into a ReviewRecord, refusing unknown outcomes before a
 * record is built, and writes such a record as JSON.
 */
#include "app/proctoring/review.h"

#include <algorithm>

#include "app/core/time_utils.h"

namespace ovira::proctoring {

events::Json ReviewRecord::to_dict() const {
  events::Json out = events::Json::object();
  out["event_id"] = event_id;
  out["outcome"] = outcome;
  out["reviewer"] = reviewer;
  out["comment"] = comment;
  out["reviewed_at"] = reviewed_at;
  return out;
}

ReviewRecord apply_review(std::string_view event_id, std::string_view outcome,
                          std::string_view reviewer, std::string_view comment,
                          std::string_view reviewed_at) {
  // The match is exact, so "confirmed" in lower case or an empty outcome throws.
  if (std::find(REVIEW_OUTCOMES.begin(), REVIEW_OUTCOMES.end(), outcome) == REVIEW_OUTCOMES.end()) {
    throw std::invalid_argument("Invalid review outcome: " + std::string(outcome));
  }
  ReviewRecord record;
  record.event_id = event_id;
  record.outcome = outcome;
  record.reviewer = reviewer;
  record.comment = comment;
  // A given time is stored as received; its format is not checked.
  record.reviewed_at = reviewed_at.empty() ? core::iso_utc_now() : std::string(reviewed_at);
  return record;
}

}  // namespace ovira::proctoring
