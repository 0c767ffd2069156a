/*
 * Scores hand-built proctor events with a RiskEngine and checks the running total, the share
 * credited to an event, and the band and decision drawn from the total. Time is a plain number of
 * seconds passed to each call, so decay is tested without waiting. Calling ingest adds an event to
 * the engine and also writes the credited points back into that event's risk_contribution. Calling
 * snapshot then returns the total at a given time as JSON, with a breakdown by event type.
 */
#include "app/risk/risk_engine.h"

#include <gtest/gtest.h>

#include "app/events/event_engine.h"

namespace ovira::risk {
namespace {

using events::ProctorEvent;

ProctorEvent make(const std::string& type, double confidence, const std::string& incident = "",
                  const std::string& severity = "LOW") {
  ProctorEvent e;
  e.event_type = type;
  e.source = "SYSTEM";
  e.confidence = confidence;
  e.severity = severity;
  e.incident_id = incident;
  return e;
}

TEST(RiskEngine, DecaysLinearlyAndNotBelowZero) {
  // The rate 1.5 is points lost per minute, while times are in seconds. After 600 s, 30 - 10 * 1.5
  // = 15. After 1800 s the loss would be 45, so the score stops at 0.
  RiskEngine engine(WeightMap{{"X", 30.0}}, 1.5, {}, 0.0);
  auto e = make("X", 1.0);
  engine.ingest(e, 0.0);
  EXPECT_DOUBLE_EQ(engine.snapshot({}, 600.0)["score"].get<double>(), 15.0);
  EXPECT_DOUBLE_EQ(engine.snapshot({}, 1800.0)["score"].get<double>(), 0.0);
  // A clock that goes back only moves the stored time.
  RiskEngine back(WeightMap{{"X", 30.0}}, 1.5, {}, 100.0);
  auto f = make("X", 1.0);
  back.ingest(f, 50.0);
  EXPECT_DOUBLE_EQ(back.state().last_update_mono, 50.0);
  // No decay is charged for the step back from 100 to 50, so the score is still 30. Decay then
  // runs from the stored 50: 60 s later it has lost 1.5.
  EXPECT_DOUBLE_EQ(back.snapshot({}, 50.0)["score"].get<double>(), 30.0);
  EXPECT_DOUBLE_EQ(back.snapshot({}, 110.0)["score"].get<double>(), 28.5);
}

TEST(RiskEngine, CapsPerIncident) {
  RiskEngine engine(std::nullopt, 1.5, {}, 0.0);
  auto a = make("PHONE_DETECTED", 0.93, "incident-1");
  auto b = make("PHONE_DETECTED", 0.99, "incident-1");
  auto c = make("PHONE_DETECTED", 0.99, "incident-1");
  auto d = make("PHONE_DETECTED", 0.5, "incident-2");
  // The weight and the cap are both 40 here, and the cap is a budget shared by events of one
  // incident. The first takes 40 * 0.93 = 37.2, the second gets the remaining 2.8 and the third
  // gets nothing. A new incident id opens a fresh budget, so the last gets 40 * 0.5 = 20.
  engine.ingest(a, 0.0, 40.0, 40.0);
  engine.ingest(b, 0.0, 40.0, 40.0);
  engine.ingest(c, 0.0, 40.0, 40.0);
  engine.ingest(d, 0.0, 40.0, 40.0);
  EXPECT_NEAR(a.risk_contribution, 37.2, 1e-9);
  EXPECT_NEAR(b.risk_contribution, 2.8, 1e-9);
  EXPECT_DOUBLE_EQ(c.risk_contribution, 0.0);
  EXPECT_DOUBLE_EQ(d.risk_contribution, 20.0);
  const auto snap = engine.snapshot({}, 0.0);
  EXPECT_DOUBLE_EQ(snap["score"].get<double>(), 60.0);
  EXPECT_DOUBLE_EQ(snap["breakdown"]["PHONE_DETECTED"].get<double>(), 60.0);
  // The event that added zero points is still counted.
  EXPECT_EQ(snap["event_count"], 4);
}

TEST(RiskEngine, WeightsAndCapsFromTheEngineMaps) {
  RiskEngine engine(std::nullopt, 1.5, WeightMap{{"PHONE_DETECTED", 10.0}}, 0.0);
  auto a = make("PHONE_DETECTED", 1.0, "i");
  auto b = make("PHONE_DETECTED", 1.0, "i");
  engine.ingest(a, 0.0);  // default weight 40, engine cap 10
  engine.ingest(b, 0.0);
  EXPECT_DOUBLE_EQ(a.risk_contribution, 10.0);
  EXPECT_DOUBLE_EQ(b.risk_contribution, 0.0);
  // A type without a weight is accepted and scores zero instead of failing.
  auto unknown = make("NEW_THING", 1.0);
  engine.ingest(unknown, 0.0);
  EXPECT_DOUBLE_EQ(unknown.risk_contribution, 0.0);
  auto clamped = make("NETWORK_DISCONNECTED", 7.0);  // confidence clamped to 1
  engine.ingest(clamped, 0.0);
  EXPECT_DOUBLE_EQ(clamped.risk_contribution, 1.0);
  // Merging adds or replaces single entries and keeps the others, so the phone weight stays 40.
  // Points already credited are not recomputed: NEW_THING still shows 0 below although it now
  // weighs 5.
  engine.merge(WeightMap{{"NEW_THING", 5.0}}, WeightMap{{"PHONE_DETECTED", 50.0}});
  EXPECT_DOUBLE_EQ(engine.weights.at("NEW_THING"), 5.0);
  EXPECT_DOUBLE_EQ(engine.weights.at("PHONE_DETECTED"), 40.0);
  EXPECT_DOUBLE_EQ(engine.max_contributions.at("PHONE_DETECTED"), 50.0);
  const auto snap = engine.snapshot({}, 0.0);
  std::vector<std::string> order;
  for (const auto& item : snap["breakdown"].items()) order.push_back(item.key());
  // Breakdown keys keep the order in which the types were first ingested, neither alphabetical nor
  // by points (10, 0, 1).
  EXPECT_EQ(order,
            (std::vector<std::string>{"PHONE_DETECTED", "NEW_THING", "NETWORK_DISCONNECTED"}));
  EXPECT_DOUBLE_EQ(snap["breakdown"]["NEW_THING"].get<double>(), 0.0);
}

TEST(RiskEngine, DirectEventsAreNotCappedAndScoreStopsAt100) {
  RiskEngine engine(std::nullopt, 1.5, {}, 0.0);
  std::vector<double> scores;
  for (int i = 0; i < 4; ++i) {
    auto e = events::EventEngine::emit_immediate("SCREEN_SHARE_DETECTED", "SCREEN");
    scores.push_back(engine.ingest(e, 0.0, 30.0, 30.0));
    // The limit of 100 applies to the total only. The fourth event is still credited 30, although
    // it moves the score from 90 to 100.
    EXPECT_DOUBLE_EQ(e.risk_contribution, 30.0);
  }
  EXPECT_EQ(scores, (std::vector<double>{30.0, 60.0, 90.0, 100.0}));
  const auto snap = engine.snapshot({}, 0.0);
  std::vector<std::string> keys;
  for (const auto& item : snap.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"score", "band", "breakdown", "decision", "event_count",
                                            "cheating"}));
  EXPECT_EQ(snap["band"], "CRITICAL");
  EXPECT_EQ(snap["decision"], "POLICY_VIOLATION");
  EXPECT_EQ(snap["cheating"], false);
}

TEST(RiskEngine, BandsAndRecommendations) {
  const std::pair<double, std::string> bands[] = {
      {0, "LOW"},     {20, "LOW"},  {20.01, "MEDIUM"},  {50, "MEDIUM"},
      {50.5, "HIGH"}, {80, "HIGH"}, {80.01, "CRITICAL"}};
  // Upper bounds belong to the lower band: 20 is LOW and 20.01 is already MEDIUM.
  for (const auto& [score, band] : bands) EXPECT_EQ(band_for(score), band) << score;
  // Decisions do not switch exactly where the bands do. A score of 80.5 is CRITICAL by band but
  // still only REVIEW_REQUIRED, and 20.5 is MEDIUM but CLEAR.
  EXPECT_EQ(decision_for(80.5, {}), "REVIEW_REQUIRED");
  EXPECT_EQ(decision_for(81, {}), "POLICY_VIOLATION");
  EXPECT_EQ(decision_for(20.5, {}), "CLEAR");
  EXPECT_EQ(decision_for(21, {}), "REVIEW_REQUIRED");
  // At a low score the events decide: none gives CLEAR, a LOW one INCONCLUSIVE, and a HIGH or
  // CRITICAL one asks for review.
  EXPECT_EQ(decision_for(10, {make("X", 1, "", "LOW")}), "INCONCLUSIVE");
  EXPECT_EQ(decision_for(10, {make("X", 1, "", "HIGH")}), "REVIEW_REQUIRED");
  EXPECT_EQ(decision_for(10, {make("X", 1, "", "CRITICAL")}), "REVIEW_REQUIRED");
  EXPECT_EQ(decision_for(10, {}), "CLEAR");
}

}  // namespace
}  // namespace ovira::risk
