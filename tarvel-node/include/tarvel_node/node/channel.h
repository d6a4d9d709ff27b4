#pragma once
// The node's bounded channels: many senders, one receiver.
//
// A sender may be copied freely and used from any thread; the copies share
// one counted token, and the channel's senders' side ends when the last copy
// is gone. The receiver belongs to one task on one loop and closes the
// channel when it is dropped: what is queued is dropped and every waiting or
// later send fails. The ends are the ledger's `ApiSender` and `ApiReceiver`,
// so that the same channel feeds the HTTP side's transactions and control
// requests and the node's own parts.
//
// Nothing is reserved up front: a channel allocates per queued item only.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "tarvel/blockchain/api_sender.h"

namespace tarvel_node {

template <typename T>
using Sender = tarvel::ApiSender<T>;
template <typename T>
using Receiver = tarvel::ApiReceiver<T>;

// The number of items a channel of the configured `capacity` holds before a
// send waits. A capacity of 0 holds one item: a channel that holds nothing
// would make every send wait forever, and the node expects no hand-over
// rendezvous from it.
inline std::size_t held_items(std::uint64_t capacity) {
  const std::uint64_t held = capacity == 0 ? 1 : capacity;
  const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::size_t>::max());
  return static_cast<std::size_t>(held < limit ? held : limit);
}

// A channel that holds `held_items(capacity)` items before a send waits.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::uint64_t capacity) {
  return tarvel::api_channel<T>(held_items(capacity));
}

// Both ends of one channel as the node keeps them until its parts take them:
// each part moves its receiver out, and the node drops its own sender when
// it splits into parts.
template <typename T>
struct ChannelPair {
  std::optional<Sender<T>> sender;
  std::optional<Receiver<T>> receiver;

  explicit ChannelPair(std::uint64_t capacity) {
    auto [tx, rx] = channel<T>(capacity);
    sender.emplace(std::move(tx));
    receiver.emplace(std::move(rx));
  }
};

}  // namespace tarvel_node
