/*
 * Holds the behaviour of a single rule, the ordered table that stores rules by event type, and the
 * decision data made from them. Rules are filled from loosely typed JSON: assign_fields converts
 * what it can and reports the rest by field name. Callers then run apply_invariants, because
 * assigning alone may leave a rule without a cap or with an action it must not have. The pipeline
 * helpers build and read the trail attached to a decision, which always leaves the conclusion to a
 * human.
 */
#include "app/proctoring/rules.h"

#include <cmath>
#include <stdexcept>

#include "app/config/settings.h"
#include "app/core/text.h"

namespace ovira::proctoring {

namespace {

// Reads a finite number from a JSON number, or from text that holds only a
// number. JSON booleans are not numbers.
std::optional<double> as_number(const Json& v) {
  if (v.is_number()) {
    const double d = v.get<double>();
    if (std::isfinite(d)) return d;
    return std::nullopt;
  }
  if (v.is_string()) {
    const std::string text(core::trim(v.get_ref<const std::string&>()));
    if (text.empty()) return std::nullopt;
    try {
      std::size_t used = 0;
      const double d = std::stod(text, &used);
      // stod stops at the first character it cannot use, so the length check refuses "0.5s" (3 of
      // 4 characters read). It also accepts "inf" and "nan", which isfinite refuses; text out of
      // range, such as "1e999", throws and ends as nothing.
      if (used == text.size() && std::isfinite(d)) return d;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

// Integers count only as 0 or 1. The number 2 and the floating-point 1.0 are refused, not treated
// as true.
std::optional<bool> as_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer() || v.is_number_unsigned()) {
    const auto i = v.get<long long>();
    if (i == 0 || i == 1) return i == 1;
    return std::nullopt;
  }
  if (v.is_string()) return config::parse_bool_word(core::trim(v.get_ref<const std::string&>()));
  return std::nullopt;
}

}  // namespace

void RestrictionRule::apply_invariants() {
  // Only a missing cap is derived; an explicit 0 is kept. The absolute value keeps the derived cap
  // non-negative: a risk of -5 gives a cap of 5.
  if (!max_contribution) max_contribution = std::fabs(risk_contribution);
  if (ambiguous_ai && action == events::ACTION_TERMINATE) action = std::string(events::ACTION_WARN);
}

double RestrictionRule::effective_wait_seconds() const {
  // Each part is clamped by itself, so a negative grace cannot shorten the duration: 5 and -2 give
  // 5, not 3.
  return std::max(duration_threshold_seconds, 0.0) + std::max(grace_period_seconds, 0.0);
}

Json RestrictionRule::to_dict() const {
  Json out = Json::object();
  out["event_type"] = event_type;
  out["enabled"] = enabled;
  out["confidence_threshold"] = confidence_threshold;
  out["duration_threshold_seconds"] = duration_threshold_seconds;
  out["grace_period_seconds"] = grace_period_seconds;
  out["cooldown_seconds"] = cooldown_seconds;
  out["frequency_threshold"] = frequency_threshold;
  out["severity"] = severity;
  out["risk_contribution"] = risk_contribution;
  out["max_contribution"] = max_contribution ? Json(*max_contribution) : Json(nullptr);
  out["action"] = action;
  out["evidence_policy"] = evidence_policy;
  out["review_required"] = review_required;
  out["candidate_warning"] = candidate_warning;
  out["category"] = category;
  out["immediate"] = immediate;
  out["ambiguous_ai"] = ambiguous_ai;
  out["notes"] = notes;
  return out;
}

// Fields are handled independently: a refused one keeps its previous value and the loop goes on.
// Unknown keys are ignored without being reported.
std::vector<std::string> RestrictionRule::assign_fields(const Json& fields) {
  std::vector<std::string> rejected;
  if (!fields.is_object()) return rejected;
  auto reject = [&rejected](const std::string&, const std::string& field) {
    rejected.push_back(field);
  };
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    auto set_number = [&](double& field) {
      if (auto d = as_number(v))
        field = *d;
      else
        reject(event_type, key);
    };
    auto set_bool = [&](bool& field) {
      if (auto b = as_bool(v))
        field = *b;
      else
        reject(event_type, key);
    };
    auto set_text = [&](std::string& field) {
      if (v.is_string())
        field = v.get<std::string>();
      else
        reject(event_type, key);
    };
    if (key == "enabled")
      set_bool(enabled);
    else if (key == "confidence_threshold")
      set_number(confidence_threshold);
    else if (key == "duration_threshold_seconds")
      set_number(duration_threshold_seconds);
    else if (key == "grace_period_seconds")
      set_number(grace_period_seconds);
    else if (key == "cooldown_seconds")
      set_number(cooldown_seconds);
    else if (key == "frequency_threshold") {
      auto d = as_number(v);
      // The bound keeps the cast within int, since converting a larger double is undefined
      // behaviour. Fractions are cut towards zero: 2.9 becomes 2.
      if (d && std::fabs(*d) < 2147483647.0)
        frequency_threshold = static_cast<int>(std::trunc(*d));
      else
        reject(event_type, key);
    } else if (key == "severity")
      set_text(severity);
    else if (key == "risk_contribution")
      set_number(risk_contribution);
    else if (key == "max_contribution") {
      // Null is a valid value only for this field. It clears the cap, and the next
      // apply_invariants derives it again from the risk.
      if (v.is_null())
        max_contribution.reset();
      else if (auto d = as_number(v))
        max_contribution = *d;
      else
        reject(event_type, key);
    } else if (key == "action")
      set_text(action);
    else if (key == "evidence_policy")
      set_text(evidence_policy);
    else if (key == "review_required")
      set_bool(review_required);
    else if (key == "candidate_warning")
      set_text(candidate_warning);
    else if (key == "category")
      set_text(category);
    else if (key == "immediate")
      set_bool(immediate);
    else if (key == "ambiguous_ai")
      set_bool(ambiguous_ai);
    else if (key == "notes")
      set_text(notes);
    // event_type is set by the caller; other keys name no field.
  }
  return rejected;
}

RestrictionRule RestrictionRule::from_dict(const Json& data) {
  // The order of the tests matters: reading a missing key from a const JSON object is undefined,
  // so contains comes before the lookup.
  if (!data.is_object() || !data.contains("event_type") || !data["event_type"].is_string()) {
    throw std::invalid_argument("A rule needs an event_type");
  }
  RestrictionRule rule;
  rule.event_type = data["event_type"].get<std::string>();
  // The list of refused fields is dropped here; those fields simply keep their defaults.
  rule.assign_fields(data);
  rule.apply_invariants();
  return rule;
}

const RestrictionRule* RuleTable::find(std::string_view event_type) const {
  const auto it = index_.find(event_type);
  return it == index_.end() ? nullptr : &rules_[it->second];
}

// The pointer goes into the vector, so a later set that appends a rule can invalidate it. Callers
// must not change event_type through it, or the index would no longer match.
RestrictionRule* RuleTable::find(std::string_view event_type) {
  const auto it = index_.find(event_type);
  return it == index_.end() ? nullptr : &rules_[it->second];
}

void RuleTable::set(RestrictionRule rule) {
  const auto it = index_.find(rule.event_type);
  if (it != index_.end()) {
    // Replacing in place keeps the rule's position and the index valid.
    rules_[it->second] = std::move(rule);
    return;
  }
  // The index entry comes first: size() is still the slot the rule is about to take, and
  // event_type must be read before the rule is moved.
  index_.emplace(rule.event_type, rules_.size());
  rules_.push_back(std::move(rule));
}

Json RuleTable::to_dict() const {
  Json out = Json::object();
  for (const auto& rule : rules_) out[rule.event_type] = rule.to_dict();
  return out;
}

// Only the first four values and human_review depend on the arguments. An empty observation is
// replaced by the detection, and any action other than LOG_ONLY asks for review.
Pipeline never_cheating_pipeline(std::string_view observation, std::string_view detection,
                                 std::string_view action) {
  return {
      {"observation", std::string(observation.empty() ? detection : observation)},
      {"ai_detection", std::string(detection)},
      {"event", std::string(detection)},
      {"policy_action", std::string(action)},
      {"human_review", action != events::ACTION_LOG_ONLY ? "REVIEW_REQUIRED" : "OPTIONAL"},
      {"final_decision", "PENDING_HUMAN_REVIEW"},
      {"cheating", "false"},
  };
}

Json pipeline_to_json(const Pipeline& pipeline) {
  Json out = Json::object();
  for (const auto& [k, v] : pipeline) out[k] = v;
  return out;
}

// Returns the first match; nothing means the key is absent, which differs from an empty value.
std::optional<std::string> pipeline_value(const Pipeline& pipeline, std::string_view key) {
  for (const auto& [k, v] : pipeline) {
    if (k == key) return v;
  }
  return std::nullopt;
}

Json PolicyDecision::to_dict() const {
  Json out = Json::object();
  out["accepted"] = accepted;
  out["event_type"] = event_type;
  out["reason"] = reason;
  out["severity"] = severity;
  out["action"] = action;
  out["ui_action"] = ui_action ? Json(*ui_action) : Json(nullptr);
  out["evidence_policy"] = evidence_policy;
  out["risk_contribution"] = risk_contribution;
  out["max_contribution"] = max_contribution;
  out["review_required"] = review_required;
  out["candidate_message"] = candidate_message;
  // A constant, not taken from the decision, so no field can turn it to true.
  out["cheating"] = false;
  out["pipeline"] = pipeline_to_json(pipeline);
  return out;
}

}  // namespace ovira::proctoring
