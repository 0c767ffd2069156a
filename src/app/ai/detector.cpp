/*
 * Builds observations and turns them into JSON. Null metadata becomes an empty object, so readers
 * can look up keys directly, and confidence is rounded to four decimals only in the JSON form.
 */
#include "app/ai/detector.h"

#include <utility>

namespace ovira::ai {

Observation make_observation(std::string source, std::string kind, double confidence,
                             Json metadata) {
  Observation obs;
  obs.source = std::move(source);
  obs.kind = std::move(kind);
  obs.confidence = confidence;
  obs.metadata = metadata.is_null() ? Json::object() : std::move(metadata);
  return obs;
}

Json observation_to_json(const Observation& obs) {
  Json out = Json::object();
  out["source"] = obs.source;
  out["kind"] = obs.kind;
  out["confidence"] = events::round_to(obs.confidence, 4);
  out["metadata"] = obs.metadata;
  return out;
}

}  // namespace ovira::ai
