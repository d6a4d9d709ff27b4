// The per-login count of failed key-pair requests: when a login is refused
// and for how long, what a success or an undecided attempt does, attempts
// in parallel, and the bound on the logins it keeps.

#include "vask/login_throttle.h"

#include <gtest/gtest.h>

#include <string>

namespace vask {
namespace {

using namespace std::chrono_literals;
using ThrottleOutcome = LoginThrottle::Outcome;
using Seconds = std::optional<std::chrono::seconds>;

const LoginThrottle::Clock::time_point T0{};

// One attempt on `login` at `at` that ends with `outcome`; what `begin` said.
Seconds attempt(LoginThrottle& throttle, const std::string& login, ThrottleOutcome outcome,
                LoginThrottle::Clock::time_point at) {
  auto refused = throttle.begin(login, at);
  if (!refused) throttle.finish(login, outcome, at);
  return refused;
}

TEST(LoginThrottle, RefusesAfterTheFreeFailuresForDoublingTimes) {
  LoginThrottle throttle;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(attempt(throttle, "a", ThrottleOutcome::Failed, T0), Seconds()) << i;
  // Refused for a minute after the fifth failure, whatever the password.
  EXPECT_EQ(throttle.begin("a", T0), Seconds(60s));
  EXPECT_EQ(throttle.begin("a", T0 + 59s + 500ms), Seconds(1s));
  // Then one more try; failing it doubles the refusal, up to an hour.
  const struct {
    std::chrono::seconds after;
    std::chrono::seconds refusal;
  } steps[] = {{60s, 120s}, {120s, 240s}, {240s, 480s}, {480s, 960s}, {960s, 1920s}, {1920s, 3600s}, {3600s, 3600s}};
  auto now = T0;
  for (const auto& step : steps) {
    now += step.after;
    EXPECT_EQ(attempt(throttle, "a", ThrottleOutcome::Failed, now), Seconds()) << step.after.count();
    EXPECT_EQ(throttle.begin("a", now), Seconds(step.refusal)) << step.after.count();
  }
  // Other logins are not touched.
  EXPECT_EQ(throttle.begin("b", now), Seconds());
}

TEST(LoginThrottle, ASuccessForgetsAndAnUndecidedAttemptCountsNothing) {
  LoginThrottle throttle;
  for (int i = 0; i < 4; ++i) attempt(throttle, "a", ThrottleOutcome::Failed, T0);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(attempt(throttle, "a", ThrottleOutcome::Undecided, T0), Seconds());
  EXPECT_EQ(attempt(throttle, "a", ThrottleOutcome::Succeeded, T0), Seconds());
  EXPECT_EQ(throttle.size(), 0u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(attempt(throttle, "a", ThrottleOutcome::Failed, T0), Seconds()) << i;
  EXPECT_EQ(throttle.begin("a", T0), Seconds(60s));
  // Undecided attempts alone leave nothing behind.
  EXPECT_EQ(attempt(throttle, "c", ThrottleOutcome::Undecided, T0), Seconds());
  EXPECT_EQ(throttle.size(), 1u);
}

TEST(LoginThrottle, AttemptsInProgressCountAsFailuresToCome) {
  LoginThrottle throttle;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(throttle.begin("a", T0), Seconds()) << i;
  EXPECT_EQ(throttle.begin("a", T0), Seconds(1s));
  throttle.finish("a", ThrottleOutcome::Undecided, T0);
  EXPECT_EQ(throttle.begin("a", T0), Seconds());
  for (int i = 0; i < 5; ++i) throttle.finish("a", ThrottleOutcome::Failed, T0);
  EXPECT_EQ(throttle.begin("a", T0), Seconds(60s));
  // After a refusal, one attempt at a time.
  EXPECT_EQ(throttle.begin("a", T0 + 60s), Seconds());
  EXPECT_EQ(throttle.begin("a", T0 + 60s), Seconds(1s));
  throttle.finish("a", ThrottleOutcome::Failed, T0 + 61s);
  EXPECT_EQ(throttle.begin("a", T0 + 61s), Seconds(120s));
}

TEST(LoginThrottle, KeepsABoundedNumberOfLoginsForABoundedTime) {
  LoginThrottlePolicy policy;
  policy.capacity = 3;
  LoginThrottle throttle(policy);
  for (int i = 0; i < 5; ++i) attempt(throttle, "target", ThrottleOutcome::Failed, T0);
  // Logins touched later push out the one touched least recently.
  for (const char* login : {"x", "y"}) attempt(throttle, login, ThrottleOutcome::Failed, T0);
  EXPECT_EQ(throttle.size(), 3u);
  EXPECT_EQ(throttle.begin("target", T0), Seconds(60s)) << "asking touches it";
  attempt(throttle, "z", ThrottleOutcome::Failed, T0);
  EXPECT_EQ(throttle.size(), 3u);
  EXPECT_EQ(throttle.begin("target", T0), Seconds(60s)) << "touched lately, it stays";
  // Long logins take no more room than short ones: they are kept by digest.
  attempt(throttle, std::string(100000, 'l'), ThrottleOutcome::Failed, T0);
  EXPECT_EQ(throttle.size(), 3u);

  // A count is forgotten an hour after its refusal ended.
  LoginThrottle timed;
  for (int i = 0; i < 5; ++i) attempt(timed, "a", ThrottleOutcome::Failed, T0);
  attempt(timed, "b", ThrottleOutcome::Failed, T0);
  EXPECT_EQ(timed.begin("a", T0 + 60s + 3599s), Seconds());
  timed.finish("a", ThrottleOutcome::Failed, T0 + 60s + 3599s);
  EXPECT_EQ(timed.begin("a", T0 + 60s + 3599s), Seconds(120s)) << "still counted";
  EXPECT_EQ(timed.begin("b", T0 + 3600s), Seconds());
  timed.finish("b", ThrottleOutcome::Failed, T0 + 3600s);
  for (int i = 0; i < 3; ++i) attempt(timed, "b", ThrottleOutcome::Failed, T0 + 3600s);
  EXPECT_EQ(timed.begin("b", T0 + 3600s), Seconds()) << "the first failure was forgotten: four, not five";
}

}  // namespace
}  // namespace vask
