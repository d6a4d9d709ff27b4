#pragma once
// Counts failed key-pair requests per login and refuses a login for a while
// once it has failed too often, so that a password cannot be guessed at the
// rate the password pool allows. Logins are counted whether or not they
// exist, so that a refusal tells nothing about which logins are real. A
// success forgets the login's count.
//
// The counts are kept under a digest of the login, at most `capacity` of
// them: when a new login arrives at a full table, the login touched least
// recently goes. Pushing a refused login out that way takes `capacity`
// counted attempts on other logins, each of which costs a password
// derivation on the bounded password pool. Thread-safe; times are passed in,
// so that the rule can be checked without waiting.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vask {

struct LoginThrottlePolicy {
  // Failures a login may have without being refused.
  std::uint32_t free_failures = 5;
  // The refusal after the `free_failures`-th failure; each failure after it
  // doubles it, up to `longest_refusal`.
  std::chrono::seconds first_refusal{60};
  std::chrono::seconds longest_refusal{3600};
  // How long a login's count is kept after its refusal (if any) has ended.
  std::chrono::seconds memory{3600};
  // Logins counted at once.
  std::size_t capacity = 10000;
};

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  // How an attempt that `begin` let through ended.
  enum class Outcome {
    Succeeded,
    Failed,
    // Nothing was decided (the store or the pool could not answer): not
    // counted either way.
    Undecided,
  };

  explicit LoginThrottle(LoginThrottlePolicy policy = {});
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  // Before an attempt on `login` at `now`: nothing when it may go ahead (it
  // then counts as in progress until `finish`), else how long until the
  // login may try again (at least a second). Attempts in progress count
  // as failures to come, so parallel guesses cannot pass the limit.
  std::optional<std::chrono::seconds> begin(std::string_view login, Clock::time_point now);
  // After an attempt that `begin` let through.
  void finish(std::string_view login, Outcome outcome, Clock::time_point now);

  // Logins counted now.
  std::size_t size() const;
  const LoginThrottlePolicy& policy() const { return policy_; }

 private:
  struct Entry {
    std::uint32_t failures = 0;
    std::uint32_t in_progress = 0;
    Clock::time_point last_failure{};
    std::list<std::string>::iterator recent;
  };

  // The refusal that `failures` failures earn, zero below the free ones.
  std::chrono::seconds refusal(std::uint32_t failures) const;
  bool stale(const Entry& entry, Clock::time_point now) const;
  void forget(std::unordered_map<std::string, Entry>::iterator entry);

  LoginThrottlePolicy policy_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  // Digests, most recently touched first.
  std::list<std::string> recent_;
};

}  // namespace vask
