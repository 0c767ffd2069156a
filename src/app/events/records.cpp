/*
 * Supplies the generated parts and the JSON form of proctoring events. An event gets its id and
 * timestamp from functions here through its default member initialisers, so both are set before a
 * detector's values are filled in. The JSON step then reads the finished fields and rounds
 * confidence and duration in the output only, leaving the event unchanged.
 */
#include "app/events/records.h"

#include <cmath>
#include <random>

#include "app/config/constants.h"
#include "app/core/time_utils.h"

namespace ovira::events {

std::string new_uuid() {
  // One generator per thread, seeded from the system's entropy source.
  thread_local std::mt19937_64 gen{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  std::uint64_t hi = gen();
  std::uint64_t lo = gen();
  hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;  // version 4
  lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // RFC 4122 variant
  // Canonical 8-4-4-4-12 text, written directly (this runs for every event).
  static constexpr char HEX[] = "0123456789abcdef";
  // Starts as 36 dashes. Each bare ++pos below steps over one, leaving the separators at positions
  // 8, 13, 18 and 23.
  std::string out(36, '-');
  int pos = 0;
  auto put = [&](std::uint64_t value, int digits) {
    for (int i = digits - 1; i >= 0; --i)
      out[static_cast<std::size_t>(pos++)] = HEX[(value >> (i * 4)) & 0xF];
  };
  put(hi >> 32, 8);
  ++pos;
  put((hi >> 16) & 0xFFFF, 4);
  ++pos;
  put(hi & 0xFFFF, 4);
  ++pos;
  put(lo >> 48, 4);
  ++pos;
  put(lo & 0xFFFFFFFFFFFFULL, 12);
  return out;
}

std::string ProctorEvent::default_timestamp() {
  return core::iso_utc_now();
}

double round_to(double value, int places) {
  // With 3 places, 1.2346 is scaled to 1234.6, rounded to 1235 and returned as 1.235.
  const double scale = std::pow(10.0, places);
  return std::round(value * scale) / scale;
}

Json ProctorEvent::to_dict() const {
  Json out = Json::object();
  out["event_id"] = event_id;
  out["incident_id"] = incident_id;
  out["session_id"] = session_id;
  out["timestamp"] = timestamp;
  out["event_type"] = event_type;
  out["source"] = source;
  out["confidence"] = round_to(confidence, 4);
  out["severity"] = severity;
  out["duration"] = round_to(static_cast<double>(duration_ms) / 1000.0, 3);
  out["risk_contribution"] = risk_contribution;
  out["action"] = action;
  out["evidence_policy"] = evidence_policy;
  out["review_required"] = review_required;
  out["cheating"] = false;
  // Metadata that is null, an array or a scalar is written as {}, so readers can rely on an
  // object.
  out["metadata"] = metadata.is_object() ? metadata : Json::object();
  out["app_version"] = std::string(config::APP_VERSION);
  return out;
}

}  // namespace ovira::events
