/*
 * Slows down password guessing by counting failures per login in a bounded table in memory,
 * guarded by one mutex. begin() either admits an attempt or says how long to wait, and each
 * admitted attempt must be ended by one finish() for the same login. `recent_` orders the keys by
 * last use and each entry holds its position there, so the map and the list must change together.
 */
#include "vask/login_throttle.h"

#include <algorithm>
#include <limits>

#include "tarvel_crypto/crypto.h"

namespace vask {
namespace {

// The table's key: a fixed-size digest, however long the login.
std::string digest(std::string_view login) {
  const auto hash = tarvel_crypto::hash(
      tarvel_crypto::ByteSpan(reinterpret_cast<const std::uint8_t*>(login.data()), login.size()));
  const auto bytes = hash.as_bytes();
  return std::string(bytes.begin(), bytes.end());
}

// Whole seconds until `until`, at least one.
std::chrono::seconds seconds_until(LoginThrottle::Clock::time_point until, LoginThrottle::Clock::time_point now) {
  // Rounded up so that a client that waits as told does not come too early: 1.2 seconds left gives
  // 2.
  return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(until - now));
}

}  // namespace

LoginThrottle::LoginThrottle(LoginThrottlePolicy policy) : policy_(policy) {
  // With a capacity of zero, begin() would look for an entry to push out of an empty list.
  policy_.capacity = std::max<std::size_t>(1, policy_.capacity);
}

// With 5 free failures, a first refusal of 10 s and a longest of 300 s, 4 failures give 0, 5 give
// 10, 6 give 20, 9 give 160, and 10 give 300 instead of 320.
std::chrono::seconds LoginThrottle::refusal(std::uint32_t failures) const {
  if (failures < policy_.free_failures) return std::chrono::seconds(0);
  const std::uint32_t doublings = std::min<std::uint32_t>(failures - policy_.free_failures, 30);
  const auto longest = policy_.longest_refusal.count();
  const auto first = policy_.first_refusal.count();
  // Shifting the limit down instead of the first refusal up finds the excess without overflow.
  if (first > 0 && first > (longest >> doublings)) return policy_.longest_refusal;
  return std::chrono::seconds(std::min(longest, first << doublings));
}

bool LoginThrottle::stale(const Entry& entry, Clock::time_point now) const {
  // An entry with attempts under way is kept, and the memory time starts only when the refusal has
  // ended.
  return entry.in_progress == 0 && now >= entry.last_failure + refusal(entry.failures) + policy_.memory;
}

void LoginThrottle::forget(std::unordered_map<std::string, Entry>::iterator entry) {
  // The list goes first: erasing the entry destroys the position it holds.
  recent_.erase(entry->second.recent);
  entries_.erase(entry);
}

std::optional<std::chrono::seconds> LoginThrottle::begin(std::string_view login, Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  auto key = digest(login);
  auto found = entries_.find(key);
  if (found != entries_.end() && stale(found->second, now)) {
    forget(found);
    found = entries_.end();
  }
  if (found == entries_.end()) {
    // The login unused for longest makes room, even with attempts under way; finish() copes with a
    // missing entry.
    if (entries_.size() >= policy_.capacity) forget(entries_.find(recent_.back()));
    recent_.push_front(key);
    Entry entry;
    entry.in_progress = 1;
    entry.recent = recent_.begin();
    entries_.emplace(std::move(key), entry);
    return std::nullopt;
  }
  Entry& entry = found->second;
  recent_.splice(recent_.begin(), recent_, entry.recent);
  // Below the limit, running attempts count as if they will fail: with 5 free failures, 3 failed
  // and 2 running, another must wait. Otherwise parallel requests could exceed the free tries.
  if (entry.failures >= policy_.free_failures) {
    const auto until = entry.last_failure + refusal(entry.failures);
    if (now < until) return seconds_until(until, now);
    // The refusal is over: one attempt at a time until it is decided.
    if (entry.in_progress > 0) return std::chrono::seconds(1);
  } else if (entry.failures + entry.in_progress >= policy_.free_failures) {
    return std::chrono::seconds(1);
  }
  ++entry.in_progress;
  return std::nullopt;
}

void LoginThrottle::finish(std::string_view login, Outcome outcome, Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  auto key = digest(login);
  auto found = entries_.find(key);
  if (found == entries_.end()) {
    // Forgotten meanwhile (a success of a parallel attempt, or pushed out):
    // a failure still counts.
    if (outcome != Outcome::Failed) return;
    if (entries_.size() >= policy_.capacity) forget(entries_.find(recent_.back()));
    recent_.push_front(key);
    Entry entry;
    entry.recent = recent_.begin();
    found = entries_.emplace(std::move(key), entry).first;
  }
  Entry& entry = found->second;
  // The entry may have been made anew since this attempt began, so its count can already be zero.
  if (entry.in_progress > 0) --entry.in_progress;
  switch (outcome) {
    case Outcome::Succeeded:
      forget(found);
      return;
    case Outcome::Failed:
      // Stops at the maximum, as wrapping to zero would lift the refusal.
      if (entry.failures < std::numeric_limits<std::uint32_t>::max()) ++entry.failures;
      entry.last_failure = now;
      recent_.splice(recent_.begin(), recent_, entry.recent);
      return;
    case Outcome::Undecided:
      // Earlier failures and other running attempts keep the entry; an undecided attempt clears
      // nothing else.
      if (entry.failures == 0 && entry.in_progress == 0) forget(found);
      return;
  }
}

std::size_t LoginThrottle::size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace vask
