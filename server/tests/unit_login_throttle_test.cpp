// Sign-in throttling with a clock the test moves: the delay after repeated
// failures per name and per address, its growth, its cap and forgetting.
#include <gtest/gtest.h>

#include "login_throttle.h"

using ovira::server::LoginThrottle;

namespace {

TEST(LoginThrottle, DelaysGrowPerNameStayShortAndAreForgotten) {
  LoginThrottle t;
  double now = 1000.0;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(t.wait_seconds("meera", "10.0.0.1", now), 0.0) << i;
    t.record_failure("meera", "10.0.0.1", now);
  }
  EXPECT_EQ(t.wait_seconds("meera", "10.0.0.1", now), 0.0);
  // The fifth failure starts the delay: 1 s, then 2, 4, ... at most 60 s.
  struct Step {
    double expected_wait;
  } steps[] = {{1}, {2}, {4}, {8}, {16}, {32}, {60}, {60}};
  for (const auto& s : steps) {
    t.record_failure("Meera", "10.0.0.9", now);  // names compare in any case
    EXPECT_DOUBLE_EQ(t.wait_seconds("meera", "10.0.0.2", now), s.expected_wait);
    now += s.expected_wait;
    EXPECT_EQ(t.wait_seconds("meera", "10.0.0.2", now), 0.0);
  }
  // Other names are not slowed down; a success clears the name.
  EXPECT_EQ(t.wait_seconds("ravi", "10.0.0.1", now), 0.0);
  t.record_failure("meera", "10.0.0.1", now);
  EXPECT_GT(t.wait_seconds("meera", "10.0.0.1", now), 0.0);
  t.record_success("MEERA");
  EXPECT_EQ(t.wait_seconds("meera", "10.0.0.1", now), 0.0);
  // A quiet quarter hour forgets the failures.
  for (int i = 0; i < 6; ++i) t.record_failure("asha", "10.0.0.3", now);
  now += 16 * 60;
  t.record_failure("asha", "10.0.0.3", now);
  EXPECT_EQ(t.wait_seconds("asha", "10.0.0.3", now), 0.0);
}

TEST(LoginThrottle, OneAddressGuessingManyNamesIsSlowedDown) {
  LoginThrottle t;
  double now = 0.0;
  for (int i = 0; i < 49; ++i) t.record_failure("name" + std::to_string(i), "192.0.2.7", now);
  EXPECT_EQ(t.wait_seconds("fresh", "192.0.2.7", now), 0.0);
  t.record_failure("name49", "192.0.2.7", now);
  EXPECT_DOUBLE_EQ(t.wait_seconds("fresh", "192.0.2.7", now), 1.0);
  EXPECT_EQ(t.wait_seconds("fresh", "192.0.2.8", now), 0.0);
  // A success of the guesser's own account does not reset the address.
  t.record_success("fresh");
  EXPECT_DOUBLE_EQ(t.wait_seconds("fresh", "192.0.2.7", now), 1.0);
}

}  // namespace
