// The explorer hub's fan-out of one block: a block of 1,000 transactions
// (instance 3, method 0) over an in-memory test ledger, and 100 connections
// each holding "blocks" and "transactions" without a filter, so every
// block brings each connection 1,001 texts.
//
// (a) `BM_Broadcast`: the hub's whole handling of one `Broadcast` (snapshot,
//     block, summaries, JSON, posts to the 100 queues). Items per second
//     are notifications handed to connections (100,100 per block).
// (b) The parts, each over the same block, for their shares of (a):
//     `BM_Summaries` builds the 1,000 committed-transaction summaries,
//     `BM_JsonWriting` writes the block's and the 1,000 transactions' texts,
//     `BM_Posting` copies 1,001 texts into each of the 100 queues.
// The connections' loop does not run while a block is handled; their
// queues are emptied between iterations, outside the timing.

// g++ 12 sees the hub's message variant as maybe uninitialized where the
// benchmark builds it inline; it is not.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tarvel_explorer/api/websocket.h"
#include "tarvel_explorer_service/api/websocket/hub.h"
#include "tarvel_explorer_testing/ledger.h"

namespace {

namespace mdb = tarvel_merkledb;
using tarvel_explorer::api::CommittedTransactionSummary;
using tarvel_explorer::api::SubscriptionType;
using namespace tarvel_explorer_service;

constexpr int kTransactions = 1000;
constexpr int kConnections = 100;
constexpr std::int64_t kNotifications = std::int64_t{kConnections} * (kTransactions + 1);

struct Setup {
  Setup() {
    const auto keys = tarvel_explorer_test::keypair(1);
    std::vector<tarvel_explorer_test::Tx> txs;
    for (int i = 0; i < kTransactions; ++i) {
      const auto n = static_cast<std::uint32_t>(i);
      txs.push_back(tarvel_explorer_test::Tx::from_value(
          tarvel::AnyTx{{tarvel_explorer_test::kService, 0},
                        {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)}},
          keys.public_key(), keys.secret_key()));
    }
    block_hash = ledger.commit(std::move(txs));
    for (int i = 0; i < kConnections; ++i) {
      recipients.push_back(tarvel_async::start_actor<SessionMessage>(
          connections.get_executor(), SESSION_QUEUE_CAPACITY,
          [](tarvel_async::Context<SessionMessage>&, SessionMessage) -> boost::asio::awaitable<void> { co_return; }));
    }
  }

  // Empties every connection's queue.
  void drain() {
    connections.restart();
    connections.poll();
  }

  tarvel_explorer_test::Ledger ledger;
  tarvel_crypto::Hash block_hash;
  boost::asio::io_context connections{1};
  std::vector<Recipient> recipients;
};

Setup& setup() {
  static Setup instance;
  return instance;
}

// Registers `recipient` for "blocks" and every transaction.
boost::asio::awaitable<void> subscribe(HubAddress hub, Recipient recipient) {
  std::vector<SubscriptionType> list{SubscriptionType::blocks(), SubscriptionType::transactions()};
  auto id = co_await hub.request<std::uint64_t>([&](tarvel_async::Reply<std::uint64_t> reply) {
    return HubMessage{SubscribeRequest{recipient, list, std::move(reply)}};
  });
  (void)id;
}

void BM_Broadcast(benchmark::State& state) {
  auto& s = setup();
  boost::asio::io_context loop{1};
  const auto hub = start_hub(loop.get_executor(), s.ledger.blockchain());
  // Subscribing runs the hub's loop until every connection has its id.
  for (const auto& recipient : s.recipients) {
    boost::asio::co_spawn(loop, subscribe(hub, recipient), boost::asio::detached);
  }
  loop.poll();
  for (auto _ : state) {
    (void)hub.post(Broadcast{s.block_hash});
    loop.poll();
    state.PauseTiming();
    s.drain();
    state.ResumeTiming();
  }
  (void)hub.post(Terminate{});
  loop.poll();
  s.drain();
  state.SetItemsProcessed(state.iterations() * kNotifications);
}
BENCHMARK(BM_Broadcast)->Unit(benchmark::kMillisecond)->UseRealTime();

std::vector<CommittedTransactionSummary> summaries(const Setup& s) {
  const auto snapshot = s.ledger.snapshot();
  const tarvel::SnapshotSchema schema(snapshot.get());
  const auto block = schema.blocks().get(s.block_hash);
  std::vector<CommittedTransactionSummary> out;
  auto hashes = schema.block_transactions(block->height).iter();
  while (auto hash = hashes.next()) out.push_back(*CommittedTransactionSummary::create(schema, *hash));
  return out;
}

void BM_Summaries(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) benchmark::DoNotOptimize(summaries(s));
  state.SetItemsProcessed(state.iterations() * kTransactions);
}
BENCHMARK(BM_Summaries)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JsonWriting(benchmark::State& state) {
  auto& s = setup();
  const auto all = summaries(s);
  const auto snapshot = s.ledger.snapshot();
  const auto block = tarvel::SnapshotSchema(snapshot.get()).blocks().get(s.block_hash);
  for (auto _ : state) {
    benchmark::DoNotOptimize(tarvel_explorer::api::block_notification(*block));
    for (const auto& summary : all) benchmark::DoNotOptimize(tarvel_explorer::api::transaction_notification(summary));
  }
  state.SetItemsProcessed(state.iterations() * (kTransactions + 1));
}
BENCHMARK(BM_JsonWriting)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Posting(benchmark::State& state) {
  auto& s = setup();
  const auto all = summaries(s);
  std::vector<std::string> texts;
  for (const auto& summary : all) texts.push_back(tarvel_explorer::api::transaction_notification(summary));
  texts.push_back(texts.front());
  for (auto _ : state) {
    for (const auto& text : texts) {
      for (const auto& recipient : s.recipients) (void)recipient.try_post(SessionText{text});
    }
    state.PauseTiming();
    s.drain();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kNotifications);
}
BENCHMARK(BM_Posting)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
