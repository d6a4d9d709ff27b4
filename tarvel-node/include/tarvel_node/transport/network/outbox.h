#pragma once
// One peer's queue of outgoing messages. It belongs to the peer, not to a
// connection: a connection that replaces another takes over what waits, and
// the queue lives on while a connect to the peer is in flight.
//
// Two lanes keep consensus traffic ahead of transaction gossip: the writer
// always empties the consensus lane first. Each lane holds a bounded number
// of payload bytes, so a peer that reads slowly (or not at all) costs at most
// the two bounds. A full gossip lane drops the new transaction (the peer
// fetches what a proposal needs); a full consensus lane drops too, and once
// it has stayed full past the write timeout the connection is ended, to be
// made again.
//
// Any thread may push (the request loop does); one writer at a time takes,
// on its own loop, and is woken through the event it registered.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "tarvel/messages.h"
#include "tarvel_async/loop.h"

namespace tarvel_node {

// Which way a message waits for its peer.
enum class MessageLane { Consensus, Gossip };

// Transactions and batches of them (`TransactionsResponse`, which carries
// gossip as well as answers) are gossip; every other node message
// (proposes, votes, status, requests, block answers, `Connect`s) is
// consensus traffic, which never waits behind gossip.
MessageLane lane_of(const tarvel::SignedMessage& message);

// The bounds of one peer's queue and of the connection that writes it.
struct PeerQueueLimits {
  // Payload bytes each lane holds; an empty lane takes one message of any
  // size. 16 MiB are sixteen blocks of the default largest message, far
  // beyond what a reading peer ever has waiting; 8 MiB of gossip are about
  // 40,000 typical transactions, a few seconds of the heaviest load.
  std::size_t consensus_bytes = std::size_t{16} << 20;
  std::size_t gossip_bytes = std::size_t{8} << 20;
  // How long one write may take, and how long the consensus lane may drop
  // messages without draining to half its bound, before the connection ends.
  // A live peer reads far faster; a paused or half-dead one is let go and
  // connected again.
  std::chrono::milliseconds write_timeout{20000};
  // How long a replaced connection keeps reading what the peer had sent on
  // it, after it stopped writing, before it closes.
  std::chrono::milliseconds linger{5000};
  // How long a connection that the peer closed waits for a successor before
  // the peer counts as gone, when the peer may have closed it for another
  // one that is still in its handshake here. The handshakes of the two
  // finish together; a second is far more than a busy node needs.
  std::chrono::milliseconds handover_grace{1000};
};

class PeerOutbox {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PeerOutbox(PeerQueueLimits limits) : limits_(limits) {}
  PeerOutbox(const PeerOutbox&) = delete;
  PeerOutbox& operator=(const PeerOutbox&) = delete;

  enum class Push {
    Queued,
    // Its lane was full: the message is gone.
    Dropped,
    // Dropped, and the consensus lane has been full past the write timeout:
    // the connection should end.
    Overdue,
  };
  Push push(tarvel::SignedMessage message, Clock::time_point now = Clock::now());

  // Hands the queue to the connection `writer`. A writer attached before
  // learns at its next take that it has been replaced.
  void attach(std::uint64_t writer);
  // Makes the attached writer's next take end it; false when it was so
  // already.
  bool abort_writer();
  // Signals `event` on every push, attach and abort while `writer` is the
  // one attached (or was, until it learns otherwise).
  void listen(std::uint64_t writer, tarvel_async::LoopEvent event);

  enum class Take { Batch, Empty, Replaced, Aborted };
  // For `writer`: moves waiting messages into `out`, the consensus lane
  // first, until their payloads pass `max_bytes` (at least one message).
  Take take(std::uint64_t writer, std::size_t max_bytes, std::vector<tarvel::SignedMessage>& out);

  // Whether `writer` is the one attached.
  bool is_attached(std::uint64_t writer) const;

  // What waits, in messages and payload bytes.
  std::size_t size() const;
  std::size_t queued_bytes() const;
  // The most payload bytes that ever waited at once.
  std::size_t peak_bytes() const;
  // Messages dropped because their lane was full.
  std::uint64_t dropped() const;

  const PeerQueueLimits& limits() const { return limits_; }

 private:
  struct Lane {
    std::deque<tarvel::SignedMessage> messages;
    std::size_t bytes = 0;
  };
  PeerQueueLimits limits_;
  mutable std::mutex mutex_;
  Lane consensus_;
  Lane gossip_;
  std::optional<std::uint64_t> writer_;
  bool aborted_ = false;
  // The writer found the queue empty and waits for a push.
  bool writer_idle_ = false;
  std::optional<tarvel_async::LoopEvent> event_;
  // Since when consensus messages have been dropped without the lane
  // draining to half its bound.
  std::optional<Clock::time_point> full_since_;
  std::size_t peak_bytes_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace tarvel_node
