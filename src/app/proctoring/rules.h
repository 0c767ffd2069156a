#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/events/records.h"
#include "app/events/vocabulary.h"

namespace ovira::proctoring {

using events::Json;

// The configuration of one event type. Every detector is configurable and
// none is proof of anything.
struct RestrictionRule {
  std::string event_type;
  bool enabled = true;
  double confidence_threshold = 0.7;
  double duration_threshold_seconds = 0.0;
  double grace_period_seconds = 0.0;
  double cooldown_seconds = 8.0;
  int frequency_threshold = 1;  // descriptive only
  std::string severity = std::string(events::SEVERITY_LOW);
  double risk_contribution = 0.0;
  std::optional<double> max_contribution;  // absent -> |risk_contribution|
  std::string action = std::string(events::ACTION_LOG_ONLY);
  std::string evidence_policy = std::string(events::EVIDENCE_METADATA);
  bool review_required = false;
  std::string candidate_warning;
  std::string category;    // descriptive only
  bool immediate = false;  // descriptive only
  bool ambiguous_ai = true;
  std::string notes;  // descriptive only

  // Re-establishes the construction invariants: a missing cap becomes the
  // absolute risk; an AI judgement alone never terminates an exam.
  void apply_invariants();

  // Time an incident must have lasted before its first event.
  double effective_wait_seconds() const;

  Json to_dict() const;

  // Builds a rule from JSON: unknown keys are ignored, missing fields take
  // the defaults, then the invariants apply. `event_type` must be a string
  // (std::invalid_argument otherwise).
  static RestrictionRule from_dict(const Json& data);

  // Sets the fields named in `fields` (unknown names ignored). A value of the
  // wrong JSON type is converted where that is unambiguous (a number written
  // as text, a boolean written as a word) and otherwise rejected, keeping the
  // field's current value; `max_contribution` null clears the cap. Does not
  // touch `event_type` and does not apply the invariants. Returns the names
  // of the fields whose values were rejected.
  std::vector<std::string> assign_fields(const Json& fields);
};

// An event type -> rule table that keeps insertion order (the catalog's).
class RuleTable {
 public:
  const RestrictionRule* find(std::string_view event_type) const;
  RestrictionRule* find(std::string_view event_type);
  bool contains(std::string_view event_type) const { return find(event_type) != nullptr; }
  // Replaces the rule of the same type in place, or appends it.
  void set(RestrictionRule rule);
  std::size_t size() const { return rules_.size(); }
  bool empty() const { return rules_.empty(); }
  auto begin() const { return rules_.begin(); }
  auto end() const { return rules_.end(); }
  auto begin() { return rules_.begin(); }
  auto end() { return rules_.end(); }
  Json to_dict() const;

 private:
  // Looked up by string_view without building a std::string.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const {
      return std::hash<std::string_view>{}(name);
    }
  };
  std::vector<RestrictionRule> rules_;
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> index_;
};

// The decision trail: an ordered map of string to string.
using Pipeline = std::vector<std::pair<std::string, std::string>>;

Pipeline never_cheating_pipeline(std::string_view observation = {}, std::string_view detection = {},
                                 std::string_view action = events::ACTION_LOG_ONLY);
Json pipeline_to_json(const Pipeline& pipeline);
// The value under `key`, or nothing.
std::optional<std::string> pipeline_value(const Pipeline& pipeline, std::string_view key);

// The policy engine's answer for one event.
struct PolicyDecision {
  bool accepted = false;
  std::string event_type;
  std::string reason;
  std::string severity = std::string(events::SEVERITY_LOW);
  std::string action = std::string(events::ACTION_LOG_ONLY);
  std::optional<std::string> ui_action;
  std::string evidence_policy = std::string(events::EVIDENCE_METADATA);
  double risk_contribution = 0.0;
  double max_contribution = 0.0;
  bool review_required = true;
  std::string candidate_message;
  bool cheating = false;
  Pipeline pipeline;

  Json to_dict() const;
};

}  // namespace ovira::proctoring
