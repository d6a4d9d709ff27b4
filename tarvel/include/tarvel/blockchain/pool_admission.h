#pragma once
// How full the node's transaction pool is, shared between the node's event
// loop, which owns the pool, and the threads that submit transactions to it
// (HTTP handlers, services). A submitter takes a place before it hands a
// transaction to the node, so that a submission the node cannot keep is
// refused up front instead of being accepted and then lost; the event loop
// gives the place back when the transaction has arrived and publishes the
// pool's length after every change.
//
// The places counted are the pool's transactions (stored or cached) plus
// the submissions on their way through the node's channel. Any thread may
// call any member; only the waits take a lock.
//
// A submission that finds the pool full may wait a while for room, first
// come first served, instead of being refused at once: a client that waits
// for its answer before it sends again is then slowed to the rate at which
// blocks empty the pool. Refused at once, such clients send again straight
// away, and under overload the node spends its processors answering
// refusals instead of committing blocks.
//
// Each validator's clients get an equal share of the capacity: submissions
// stop when the pool holds the capacity divided by the number of
// validators. Every transaction a validator's clients add is gossiped to all
// the others, so the transactions honest validators admit, taken together,
// then never exceed what any one pool holds, however late the gossip comes:
// under overload every validator still takes the others' transactions, and
// a leader's propose finds them at its peers. With a larger share, a burst
// of submissions at every validator at once filled each pool with its own
// clients' transactions before the others' gossip arrived; the pools
// dropped that gossip, every later propose named transactions its peers
// lacked, and each block waited for them to be fetched, just when the most
// was asked of the chain.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace tarvel {

// How long the node lets a submission wait for room in a full pool: as long
// as the 503 answer's Retry-After asks a refused client to wait.
inline constexpr std::chrono::milliseconds SUBMISSION_PATIENCE{1000};
// The most submissions waiting for room at once; further ones are refused
// at once, so that a flood costs the node no more than its refusals.
inline constexpr std::size_t MAX_WAITING_SUBMISSIONS = 1024;

class PoolAdmission {
 public:
  // A pool that holds at most `capacity` transactions; a submission waits up
  // to `patience` for room (none: refused at once).
  explicit PoolAdmission(std::uint64_t capacity, std::chrono::milliseconds patience = {})
      : capacity_(capacity), patience_(patience) {}
  PoolAdmission(const PoolAdmission&) = delete;
  PoolAdmission& operator=(const PoolAdmission&) = delete;

  std::uint64_t capacity() const { return capacity_; }
  // Where submissions are refused: the capacity divided by the number of
  // validators (at least one place when there is any capacity).
  std::uint64_t submission_capacity() const {
    const std::uint64_t share = capacity_ / validators_.load(std::memory_order_relaxed);
    return share > 0 || capacity_ == 0 ? share : 1;
  }
  // Event loop only: the network now has `count` validators (zero counts as
  // one). Call `set_pooled` after it, which wakes whom a larger share makes
  // room for.
  void set_validators_count(std::size_t count) {
    validators_.store(count > 0 ? count : 1, std::memory_order_relaxed);
  }

  // Takes a place for one submission unless the pool and the submissions on
  // their way fill the submissions' share; false (nothing taken) when they
  // do.
  bool try_reserve();
  // Takes a place whatever the fill: for the node's own transactions, which
  // are never refused.
  void reserve() { in_flight_.fetch_add(1, std::memory_order_relaxed); }
  // Gives back the place of one submission: it reached the node, or it was
  // never handed over. Never goes below zero (a transaction handed to the
  // node without a place gives nothing back).
  void release();

  // Completes with true as soon as a submission would be taken
  // (`refuses_submissions` is false), waiting on the caller's loop up to the
  // patience, behind the submissions that waited first; false when the
  // patience ran out or too many submissions wait already.
  boost::asio::awaitable<bool> wait_for_room();
  // `try_reserve`, waiting for room as `wait_for_room` does.
  boost::asio::awaitable<bool> reserve_waiting();
  // How many submissions wait for room now.
  std::size_t waiting() const;

  // Event loop only: the pool now holds `len` transactions. Wakes as many
  // waiting submissions as there is room for.
  void set_pooled(std::uint64_t len);
  std::uint64_t pooled() const { return pooled_.load(std::memory_order_relaxed); }
  std::uint64_t in_flight() const { return in_flight_.load(std::memory_order_relaxed); }
  // Whether `try_reserve` would refuse now.
  bool refuses_submissions() const { return pooled() + in_flight() >= submission_capacity(); }
  // Whether a further transaction would exceed the capacity (for peers'
  // transactions).
  bool is_full() const { return pooled() + in_flight() >= capacity_; }

 private:
  struct Waiter;
  boost::asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline);
  // Places a submission could take now.
  std::uint64_t room() const;
  bool enqueue(const std::shared_ptr<Waiter>& waiter);
  void dequeue(const std::shared_ptr<Waiter>& waiter);

  const std::uint64_t capacity_;
  const std::chrono::milliseconds patience_;
  std::atomic<std::uint64_t> validators_{1};
  std::atomic<std::uint64_t> pooled_{0};
  std::atomic<std::uint64_t> in_flight_{0};
  // Submissions waiting for room, oldest first; `waiting_count_` mirrors the
  // queue's length so that `set_pooled` takes the lock only when it holds
  // someone.
  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::atomic<std::size_t> waiting_count_{0};
};

}  // namespace tarvel
