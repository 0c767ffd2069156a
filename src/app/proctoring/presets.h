#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/config/settings.h"
#include "app/proctoring/rules.h"

namespace ovira::proctoring {

// The device requirements that belong to a preset. The policy engine acts
// only on `automatic_termination`; a real exam's requirements come from the
// exam record.
struct PresetExamFlags {
  bool primary_camera_required = true;
  bool secondary_camera_required = false;
  bool microphone_required = true;
  bool screen_monitoring_required = true;
  bool fullscreen_required = true;
  bool multiple_display_detection = true;
  bool ai_enabled = true;
  bool warnings_enabled = true;
  bool automatic_termination = false;
  bool high_critical_evidence = true;

  Json to_dict() const;
};

// The upper-cased preset name, or HIGH_SECURITY for an empty or unknown one.
std::string normalize_preset(std::string_view name);

// A fresh rule table for the preset: a deep copy of the catalog with the
// preset's transformation applied.
RuleTable rules_for_preset(std::string_view preset);

PresetExamFlags flags_for_preset(std::string_view preset);

// Merges per-exam overrides (event type -> object of rule fields) into the
// table, in the object's order. Non-object values are skipped; unknown
// field names are dropped; a field given with a value of the wrong kind is
// converted or ignored on its own, the rest of the entry still applies; its
// name ("TYPE.field") is added to `rejected` when given.
RuleTable& apply_rule_overrides(RuleTable& rules, const Json& overrides,
                                std::vector<std::string>* rejected = nullptr);

// A deployment setting, or `fallback` when the settings cannot be read.
template <typename T, typename F>
T setting_or(F config::Settings::*field, T fallback) {
  try {
    return static_cast<T>(config::get_settings().get()->*field);
  } catch (const std::exception&) {
    return fallback;
  }
}

}  // namespace ovira::proctoring
