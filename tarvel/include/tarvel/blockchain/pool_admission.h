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
// the submissions on their way through the node's channel. Lock-free; any
// thread may call any member.
//
// Submissions stop at four fifths of the capacity; the last fifth is kept
// for the transactions peers gossip. Under overload every validator then
// still holds the others' transactions, so a leader's propose finds them at
// its peers: were each pool filled by its own clients alone, every propose
// would name transactions its peers had dropped, each block would wait for
// them to be fetched, and the chain would slow down just when the most was
// asked of it.

#include <atomic>
#include <cstdint>

namespace tarvel {

class PoolAdmission {
 public:
  // A pool that holds at most `capacity` transactions.
  explicit PoolAdmission(std::uint64_t capacity) : capacity_(capacity) {}
  PoolAdmission(const PoolAdmission&) = delete;
  PoolAdmission& operator=(const PoolAdmission&) = delete;

  std::uint64_t capacity() const { return capacity_; }
  // Where submissions are refused: four fifths of the capacity.
  std::uint64_t submission_capacity() const { return capacity_ - capacity_ / 5; }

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

  // Event loop only: the pool now holds `len` transactions.
  void set_pooled(std::uint64_t len) { pooled_.store(len, std::memory_order_relaxed); }
  std::uint64_t pooled() const { return pooled_.load(std::memory_order_relaxed); }
  std::uint64_t in_flight() const { return in_flight_.load(std::memory_order_relaxed); }
  // Whether `try_reserve` would refuse now.
  bool refuses_submissions() const { return pooled() + in_flight() >= submission_capacity(); }
  // Whether a further transaction would exceed the capacity (for peers'
  // transactions).
  bool is_full() const { return pooled() + in_flight() >= capacity_; }

 private:
  const std::uint64_t capacity_;
  std::atomic<std::uint64_t> pooled_{0};
  std::atomic<std::uint64_t> in_flight_{0};
};

}  // namespace tarvel
