#pragma once

// Outcomes that only a human reviewer may give to an event. No automatic
// stage produces any of them.

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/events/records.h"

namespace ovira::proctoring {

inline constexpr std::array<std::string_view, 5> REVIEW_OUTCOMES = {
    "CONFIRMED", "DISMISSED", "INCONCLUSIVE", "FALSE_POSITIVE", "REVIEWED"};

// Session outcomes (the risk engine's review recommendation uses the same words).
inline constexpr std::array<std::string_view, 4> SESSION_OUTCOMES = {
    "CLEAR", "REVIEW_REQUIRED", "POLICY_VIOLATION", "INCONCLUSIVE"};

struct ReviewRecord {
  std::string event_id;
  std::string outcome;
  std::string reviewer;
  std::string comment;
  std::string reviewed_at;  // ISO 8601 UTC; the current time when left empty

  events::Json to_dict() const;
};

// Throws std::invalid_argument("Invalid review outcome: <outcome>") for an
// outcome outside REVIEW_OUTCOMES.
ReviewRecord apply_review(std::string_view event_id, std::string_view outcome,
                          std::string_view reviewer, std::string_view comment = {},
                          std::string_view reviewed_at = {});

// Nothing in this client is a cheating conclusion.
template <typename T>
constexpr bool is_cheating_conclusion(const T&) {
  return false;
}

}  // namespace ovira::proctoring
