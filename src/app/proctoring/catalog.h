#pragma once

// The single list of every proctoring event type the system knows, each
// with its built-in rule. New detectors register rules by data (catalog,
// per-exam overrides or PolicyEngine::register_rule); no engine changes.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/proctoring/rules.h"

namespace ovira::proctoring {

// EVENT_CATALOG: the 117 built-in rules in catalog order.
const RuleTable& event_catalog();

// ALIASES: older or alternative names, each mapped to its canonical type.
const std::vector<std::pair<std::string, std::string>>& aliases();

// DETECTOR_THRESHOLDS: shown in the policy engine's JSON form; no decision
// reads them.
const std::vector<std::pair<std::string, double>>& detector_thresholds();

// The canonical type for an alias, else the input unchanged.
std::string canonicalize(std::string_view event_type);
// Whether the name is one of the aliases.
bool is_alias(std::string_view event_type);

// The catalog row for the exact type, else for its canonical type, else
// null. The row is shared and must not be modified.
const RestrictionRule* catalog_rule(std::string_view event_type);

// A deep copy of the catalog (each rule rebuilt from its JSON form).
RuleTable clone_catalog();

// EVENT_TYPES: every catalog type and alias, sorted by bytes.
std::vector<std::string> all_event_types();
const std::vector<std::string>& event_types();

// DEFAULT_SEVERITY: event type -> catalog severity.
std::map<std::string, std::string, std::less<>> default_severity_map();
const std::map<std::string, std::string, std::less<>>& default_severity();
// The default severity of a type, LOW when unknown.
std::string default_severity_for(std::string_view event_type);

// Event type -> risk for every row with a non-zero risk (aliases that are
// not rows inherit their canonical type's weight).
std::map<std::string, double, std::less<>> default_risk_weights();
// DEFAULT_RISK_WEIGHTS: the table above, with NETWORK_DISCONNECTED at least
// present at 1.0.
const std::map<std::string, double, std::less<>>& default_risk_weight_table();

}  // namespace ovira::proctoring
