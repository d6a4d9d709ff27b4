#include "tarvel_node/transport/network/outbox.h"

#include <chrono>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "node_test_util.h"
#include "tarvel_node/messages.h"

namespace tarvel_node {
namespace {

using node_test::key_of;
using Clock = PeerOutbox::Clock;

// A transaction's signed message with a payload of `size` bytes.
tarvel::SignedMessage transaction(std::size_t size, std::uint8_t fill = 0) {
  tarvel::SignedMessage message;
  message.payload.assign(size, fill);
  message.payload[0] = 0x0a;  // field 1, the transaction, length-delimited
  return message;
}

// A consensus message (a `Status`) with a payload of `size` bytes.
tarvel::SignedMessage status(std::size_t size, std::uint8_t fill = 0) {
  tarvel::SignedMessage message;
  message.payload.assign(size, fill);
  message.payload[0] = 0x1a;  // field 3, the status
  return message;
}

std::vector<tarvel::SignedMessage> take_all(PeerOutbox& outbox, std::uint64_t writer) {
  std::vector<tarvel::SignedMessage> out;
  while (outbox.take(writer, 1, out) == PeerOutbox::Take::Batch) {
  }
  return out;
}

TEST(MessageLane, TransactionsAndTheirBatchesAreGossipAndEverythingElseConsensus) {
  auto sign = [](TarvelMessage message) {
    tarvel::SignedMessage signed_message;
    signed_message.payload = tarvel::PayloadCodec<TarvelMessage>::encode(message);
    return signed_message;
  };
  EXPECT_EQ(lane_of(sign(TarvelMessage{AnyTx{}})), MessageLane::Gossip);
  EXPECT_EQ(lane_of(sign(TarvelMessage{Status{}})), MessageLane::Consensus);
  EXPECT_EQ(lane_of(sign(TarvelMessage{Prevote{}})), MessageLane::Consensus);
  EXPECT_EQ(lane_of(sign(TarvelMessage{TransactionsResponse{}})), MessageLane::Gossip);
  EXPECT_EQ(lane_of(sign(TarvelMessage{BlockResponse{}})), MessageLane::Consensus);
  EXPECT_EQ(lane_of(sign(TarvelMessage{Connect{}})), MessageLane::Consensus);
  EXPECT_EQ(lane_of(tarvel::SignedMessage{}), MessageLane::Consensus);
}

// Consensus messages queued after gossip are taken before it; each lane
// keeps its own order.
TEST(PeerOutbox, ConsensusOvertakesGossip) {
  PeerOutbox outbox(PeerQueueLimits{});
  outbox.attach(7);
  outbox.push(transaction(10, 1));
  outbox.push(transaction(10, 2));
  outbox.push(status(10, 3));
  outbox.push(status(10, 4));
  EXPECT_EQ(take_all(outbox, 7),
            (std::vector{status(10, 3), status(10, 4), transaction(10, 1), transaction(10, 2)}));
}

// A take moves messages until their payloads pass the bound, at least one.
TEST(PeerOutbox, ABatchIsBoundedButNeverEmpty) {
  PeerOutbox outbox(PeerQueueLimits{});
  outbox.attach(1);
  outbox.push(status(1000));
  outbox.push(status(10));
  outbox.push(status(10));
  std::vector<tarvel::SignedMessage> out;
  EXPECT_EQ(outbox.take(1, 100, out), PeerOutbox::Take::Batch);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(outbox.take(1, 100, out), PeerOutbox::Take::Batch);
  EXPECT_EQ(out.size(), 3u);
  EXPECT_EQ(outbox.take(1, 100, out), PeerOutbox::Take::Empty);
}

// Each lane holds its bound of payload bytes (an empty one takes any one
// message); what does not fit is dropped and counted, and the other lane
// still takes messages.
TEST(PeerOutbox, FullLanesDropWhatDoesNotFit) {
  PeerQueueLimits limits;
  limits.consensus_bytes = 300;
  limits.gossip_bytes = 200;
  PeerOutbox outbox(limits);
  outbox.attach(1);
  EXPECT_EQ(outbox.push(transaction(500)), PeerOutbox::Push::Queued);  // alone in its lane
  EXPECT_EQ(outbox.push(transaction(10)), PeerOutbox::Push::Dropped);
  EXPECT_EQ(outbox.push(status(200)), PeerOutbox::Push::Queued);
  EXPECT_EQ(outbox.push(status(100)), PeerOutbox::Push::Queued);
  EXPECT_EQ(outbox.push(status(1)), PeerOutbox::Push::Dropped);
  EXPECT_EQ(outbox.dropped(), 2u);
  EXPECT_EQ(outbox.queued_bytes(), 800u);
  EXPECT_EQ(outbox.peak_bytes(), 800u);
  take_all(outbox, 1);
  EXPECT_EQ(outbox.queued_bytes(), 0u);
  EXPECT_EQ(outbox.push(transaction(100)), PeerOutbox::Push::Queued);
}

// A consensus lane that keeps dropping without draining to half its bound
// for the write timeout asks for the connection to end; a drain resets it;
// a queue with no writer (a connect in flight) never asks.
TEST(PeerOutbox, AConsensusLaneFullPastTheWriteTimeoutIsOverdue) {
  PeerQueueLimits limits;
  limits.consensus_bytes = 100;
  limits.write_timeout = std::chrono::milliseconds(1000);
  const auto start = Clock::time_point{} + std::chrono::hours(1);
  const auto later = start + std::chrono::milliseconds(1000);
  {
    PeerOutbox unattached(limits);
    unattached.push(status(100), start);
    EXPECT_EQ(unattached.push(status(1), start), PeerOutbox::Push::Dropped);
    EXPECT_EQ(unattached.push(status(1), later), PeerOutbox::Push::Dropped);
  }
  PeerOutbox outbox(limits);
  outbox.attach(1);
  outbox.push(status(100), start);
  EXPECT_EQ(outbox.push(status(1), start), PeerOutbox::Push::Dropped);
  EXPECT_EQ(outbox.push(status(1), later - std::chrono::milliseconds(1)), PeerOutbox::Push::Dropped);
  // Gossip has no say in it.
  EXPECT_EQ(outbox.push(transaction(10), later), PeerOutbox::Push::Queued);
  EXPECT_EQ(outbox.push(status(1), later), PeerOutbox::Push::Overdue);

  take_all(outbox, 1);
  outbox.push(status(100), later);
  EXPECT_EQ(outbox.push(status(1), later), PeerOutbox::Push::Dropped);
  EXPECT_EQ(outbox.push(status(1), later + std::chrono::milliseconds(999)), PeerOutbox::Push::Dropped);

  EXPECT_TRUE(outbox.abort_writer());
  EXPECT_FALSE(outbox.abort_writer());
  std::vector<tarvel::SignedMessage> out;
  EXPECT_EQ(outbox.take(1, 100, out), PeerOutbox::Take::Aborted);
  // The next connection starts afresh with what waits.
  outbox.attach(2);
  EXPECT_EQ(outbox.take(2, 100, out), PeerOutbox::Take::Batch);
}

// A new writer takes over: the old one learns it at its next take, and an
// event it listens on is signalled so that it does not wait on.
TEST(PeerOutbox, AttachingANewWriterReplacesTheOld) {
  PeerOutbox outbox(PeerQueueLimits{});
  outbox.attach(1);
  outbox.push(status(10, 1));
  outbox.attach(2);
  std::vector<tarvel::SignedMessage> out;
  EXPECT_EQ(outbox.take(1, 100, out), PeerOutbox::Take::Replaced);
  EXPECT_EQ(outbox.take(2, 100, out), PeerOutbox::Take::Batch);
  EXPECT_EQ(out, std::vector{status(10, 1)});
}

}  // namespace
}  // namespace tarvel_node
