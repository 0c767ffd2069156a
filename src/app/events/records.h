#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace ovira::events {

using Json = nlohmann::ordered_json;

// A random version-4 UUID as 36-character text.
std::string new_uuid();

// One detector finding. Metadata holds details such as labels, boxes and
// reasons, never window contents, clipboard contents or the key pressed.
struct Observation {
  std::string source;
  std::string kind;
  double confidence = 0.0;
  Json metadata = Json::object();
};

// One counted event. No automatic stage concludes cheating: the JSON form
// always carries `cheating` false.
struct ProctorEvent {
  std::string event_type;
  std::string source;
  double confidence = 0.0;
  std::string severity;
  std::int64_t duration_ms = 0;
  Json metadata = Json::object();
  std::string event_id = new_uuid();
  std::string session_id;
  std::string timestamp = default_timestamp();
  double risk_contribution = 0.0;
  std::string incident_id;
  std::string action;
  std::string evidence_policy;
  bool review_required = false;

  Json to_dict() const;

  static std::string default_timestamp();
};

// Rounds to `places` decimal places, halves away from zero.
double round_to(double value, int places);

}  // namespace ovira::events
