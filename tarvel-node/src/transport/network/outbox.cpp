#include "tarvel_node/transport/network/outbox.h"

#include <algorithm>
#include <utility>

namespace tarvel_node {

namespace {

// The field number of a node message's payload kind: the payload is one
// protobuf message whose only field is the kind, so its first key tells it.
std::optional<std::uint64_t> payload_kind(const std::vector<std::uint8_t>& payload) {
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < payload.size() && i < 10; ++i) {
    key |= static_cast<std::uint64_t>(payload[i] & 0x7f) << (7 * i);
    if ((payload[i] & 0x80) == 0) return key >> 3;
  }
  return std::nullopt;
}

// `any_tx` and `transactions_response` in the node message schema: single
// transactions and the batches that carry them (gossip and the answers to
// transaction requests, which the requester asks again for when dropped).
constexpr std::uint64_t TRANSACTION_KIND = 1;
constexpr std::uint64_t TRANSACTIONS_RESPONSE_KIND = 7;

}  // namespace

MessageLane lane_of(const tarvel::SignedMessage& message) {
  const auto kind = payload_kind(message.payload);
  return kind == TRANSACTION_KIND || kind == TRANSACTIONS_RESPONSE_KIND ? MessageLane::Gossip : MessageLane::Consensus;
}

PeerOutbox::Push PeerOutbox::push(tarvel::SignedMessage message, Clock::time_point now) {
  const bool gossip = lane_of(message) == MessageLane::Gossip;
  const std::size_t bytes = message.payload.size();
  std::optional<tarvel_async::LoopEvent> wake;
  {
    std::lock_guard lock(mutex_);
    Lane& lane = gossip ? gossip_ : consensus_;
    const std::size_t bound = gossip ? limits_.gossip_bytes : limits_.consensus_bytes;
    if (!lane.messages.empty() && lane.bytes + bytes > bound) {
      ++dropped_;
      if (gossip) return Push::Dropped;
      if (!full_since_) full_since_ = now;
      return writer_ && now - *full_since_ >= limits_.write_timeout ? Push::Overdue : Push::Dropped;
    }
    lane.bytes += bytes;
    lane.messages.push_back(std::move(message));
    peak_bytes_ = std::max(peak_bytes_, consensus_.bytes + gossip_.bytes);
    // Only a writer that found the queue empty needs waking.
    if (std::exchange(writer_idle_, false)) wake = event_;
  }
  if (wake) wake->notify();
  return Push::Queued;
}

void PeerOutbox::attach(std::uint64_t writer) {
  std::optional<tarvel_async::LoopEvent> wake;
  {
    std::lock_guard lock(mutex_);
    writer_ = writer;
    aborted_ = false;
    writer_idle_ = false;
    full_since_.reset();
    wake = std::exchange(event_, std::nullopt);
  }
  if (wake) wake->notify();
}

bool PeerOutbox::abort_writer() {
  std::optional<tarvel_async::LoopEvent> wake;
  {
    std::lock_guard lock(mutex_);
    if (aborted_) return false;
    aborted_ = true;
    wake = event_;
  }
  if (wake) wake->notify();
  return true;
}

void PeerOutbox::listen(std::uint64_t writer, tarvel_async::LoopEvent event) {
  {
    std::lock_guard lock(mutex_);
    if (writer_ == writer) {
      event_ = std::move(event);
      return;
    }
  }
  event.notify();  // replaced already: the next take says so
}

PeerOutbox::Take PeerOutbox::take(std::uint64_t writer, std::size_t max_bytes,
                                  std::vector<tarvel::SignedMessage>& out) {
  std::lock_guard lock(mutex_);
  if (writer_ != writer) return Take::Replaced;
  if (aborted_) return Take::Aborted;
  std::size_t taken = 0;
  for (Lane* lane : {&consensus_, &gossip_}) {
    while (!lane->messages.empty() && (taken == 0 || taken < max_bytes)) {
      auto& front = lane->messages.front();
      taken += front.payload.size() + 1;
      lane->bytes -= front.payload.size();
      out.push_back(std::move(front));
      lane->messages.pop_front();
    }
  }
  if (consensus_.bytes <= limits_.consensus_bytes / 2) full_since_.reset();
  writer_idle_ = taken == 0;
  return taken == 0 ? Take::Empty : Take::Batch;
}

bool PeerOutbox::is_attached(std::uint64_t writer) const {
  std::lock_guard lock(mutex_);
  return writer_ == writer;
}

std::size_t PeerOutbox::size() const {
  std::lock_guard lock(mutex_);
  return consensus_.messages.size() + gossip_.messages.size();
}

std::size_t PeerOutbox::queued_bytes() const {
  std::lock_guard lock(mutex_);
  return consensus_.bytes + gossip_.bytes;
}

std::size_t PeerOutbox::peak_bytes() const {
  std::lock_guard lock(mutex_);
  return peak_bytes_;
}

std::uint64_t PeerOutbox::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

}  // namespace tarvel_node
