#pragma once
// Incoming handshakes in progress, bounded apart from the registered
// connections.
//
// Before its third message a handshake cannot tell a listed peer from
// anyone else who reaches the port, so handshakes must not take the slots
// that registered (listed) connections use. They get their own small
// allowance instead: at most `per_address` from one IP address and
// `total` in all. A new handshake is always admitted and makes room by
// closing an older one: the oldest of its own address when that address is
// at its bound, else, when the total is reached, the oldest of the address
// that holds the most. A listed peer, which opens one handshake at a time,
// is thus closed only by a flood from more addresses than the allowance
// holds, and a stalled handshake lasts no longer than the next one that
// needs its room.
//
// Shared by the listener and the incoming connection tasks on any thread;
// every operation takes one internal lock and calls eviction actions after
// releasing it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarvel_node {

class PendingHandshakes : public std::enable_shared_from_this<PendingHandshakes> {
 public:
  struct Limits {
    std::size_t total = 0;
    std::size_t per_address = 0;
  };
  // A handshake's place; dropping it (when the handshake ends, fails or its
  // connection is registered) frees the place unless it was evicted.
  using Ticket = std::shared_ptr<void>;

  static std::shared_ptr<PendingHandshakes> create(Limits limits);
  PendingHandshakes(const PendingHandshakes&) = delete;
  PendingHandshakes& operator=(const PendingHandshakes&) = delete;

  // Admits a handshake from `ip`; `evict` closes it when an older place is
  // needed for a newer handshake (called at most once, without the lock,
  // from the admitting thread). The number of handshakes evicted to admit
  // this one is added to `evicted`.
  Ticket admit(const std::string& ip, std::function<void()> evict, std::size_t& evicted);

  // Handshakes in progress, in all and from `ip`.
  std::size_t size() const;
  std::size_t size(const std::string& ip) const;
  const Limits& limits() const { return limits_; }

 private:
  explicit PendingHandshakes(Limits limits) : limits_(limits) {}
  struct Entry {
    std::uint64_t id;
    std::string ip;
    std::function<void()> evict;
  };
  // Removes the entry with `id` if it is still there.
  void release(std::uint64_t id);
  // The index of the oldest entry of `ip`; entries are kept oldest first.
  std::size_t oldest_of(const std::string& ip) const;

  Limits limits_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // oldest first
  std::uint64_t next_id_ = 0;
};

}  // namespace tarvel_node
