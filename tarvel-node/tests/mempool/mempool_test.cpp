// The node handler's transaction pool under load: its bound (submissions
// hold places, peers' transactions beyond it are dropped and counted), the
// gossip of accepted transactions in batches, and the pool's hashes kept in
// memory in the order proposes take them.

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "handler_fixture.h"
#include "tarvel_core_testing/log_capture.h"

namespace {

using namespace handler_test;
using tarvel_node::Message;
using tarvel_node::Service;
using tarvel_core_testing::LogCapture;
using Tx = Verified<tarvel::AnyTx>;

std::size_t cached(const Node& node) { return node.handler->mempool().tx_cache().entries.size(); }

void from_peer(Node& node, const Tx& tx) { node.message(Message{Service{tx}}); }

TEST(PoolBound, AFullPoolDropsAndCountsPeersTransactionsButKeepsWhatAProposeAwaits) {
  // Four validators: this node's clients get a quarter of the pool.
  auto admission = std::make_shared<tarvel::PoolAdmission>(8);
  Node node(4, 2, {}, tarvel_node::FlushPoolStrategy::never(), std::make_unique<tarvel_node::StandardPoolManager>(),
            nullptr, admission);
  node.handler->initialize();
  EXPECT_EQ(admission->submission_capacity(), 2u);

  // Submissions hold their places until the node has taken them.
  for (std::uint64_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(admission->try_reserve());
    node.handle(Event{service_tx(0, i)});
  }
  EXPECT_EQ(admission->pooled(), 2u);
  EXPECT_EQ(admission->in_flight(), 0u);
  EXPECT_FALSE(admission->try_reserve());
  // Peers' transactions fill the rest.
  for (std::uint64_t i = 2; i < 8; ++i) from_peer(node, service_tx(0, i));
  EXPECT_EQ(cached(node), 8u);
  EXPECT_TRUE(admission->is_full());

  // Full: a peer's new transaction is dropped and counted; one the node
  // holds already is a duplicate as before, not a drop.
  from_peer(node, service_tx(0, 10));
  from_peer(node, service_tx(0, 11));
  from_peer(node, service_tx(0, 1));
  EXPECT_EQ(cached(node), 8u);
  EXPECT_EQ(node.steps().dropped_transactions(), 2u);
  EXPECT_EQ(admission->pooled(), 8u);

  // A transaction that a propose waits for is taken all the same: the
  // round needs it.
  node.handle(Event{InternalEvent::jump_to_round(Height{1}, Round{2})});
  const auto awaited = service_tx(0, 12);
  node.consensus(propose_of(3, 1, 2, node.handler->state().last_hash(), {awaited.object_hash()}));
  from_peer(node, awaited);
  EXPECT_EQ(cached(node), 9u);
  EXPECT_EQ(node.steps().dropped_transactions(), 2u);

  // The node's own transactions (services) hold places they did not have to
  // ask for, and are kept.
  admission->reserve();
  node.handle(Event{service_tx(0, 13)});
  EXPECT_EQ(cached(node), 10u);
  EXPECT_EQ(admission->pooled(), 10u);
  EXPECT_EQ(admission->in_flight(), 0u);
}

TEST(PoolBound, CommitsGiveThePlacesBack) {
  tarvel::ConsensusConfig config;
  config.txs_block_limit = 2;
  auto admission = std::make_shared<tarvel::PoolAdmission>(3);
  Node node(1, 0, config, tarvel_node::FlushPoolStrategy::never(), std::make_unique<tarvel_node::StandardPoolManager>(),
            nullptr, admission);
  node.handler->initialize();
  for (std::uint64_t i = 0; i < 3; ++i) node.handle(Event{service_tx(0, i)});
  EXPECT_TRUE(admission->is_full());
  node.timeout(TimeoutKind{TimeoutKind::Propose{Height{1}, Round{1}}});
  ASSERT_EQ(node.committed_height(), Height{1});
  EXPECT_EQ(admission->pooled(), 1u);
  EXPECT_TRUE(admission->try_reserve());
}

TEST(Gossip, AcceptedTransactionsGoToEachPeerAsOneBatch) {
  Node node;
  node.handler->initialize();
  for (std::size_t j : {0, 1, 3}) node.steps().handle_connect(connect_of(j));
  node.out->clear();

  std::vector<Tx> txs;
  for (std::uint64_t i = 0; i < 3; ++i) {
    txs.push_back(service_tx(0, i));
    node.handle(Event{txs.back()});
  }
  // A refused one is not gossiped.
  node.handle(Event{txs[1]});
  EXPECT_TRUE(node.out->requests.empty()) << "nothing leaves before the gossip timer";
  const auto armed = node.timeouts();
  ASSERT_EQ(armed.size(), 1u);
  EXPECT_EQ(armed[0].time, T0 + 10ms);
  EXPECT_EQ(armed[0].timeout, TimeoutKind{TimeoutKind::Gossip{}});

  node.timeout(TimeoutKind{TimeoutKind::Gossip{}});
  std::vector<std::vector<std::uint8_t>> bytes;
  for (const auto& tx : txs) bytes.push_back(tx.to_bytes());
  const auto sent = node.sent_of<tarvel_node::TransactionsResponse>();
  ASSERT_EQ(sent.size(), 3u);
  std::vector<tarvel_crypto::PublicKey> to;
  for (const auto& [key, response] : sent) {
    EXPECT_EQ(response.inner().to, key);
    EXPECT_EQ(response.inner().transactions, bytes);
    to.push_back(key);
  }
  std::vector<tarvel_crypto::PublicKey> peers = {key_of(0), key_of(1), key_of(3)};
  std::sort(peers.begin(), peers.end());
  EXPECT_EQ(to, peers);
  EXPECT_TRUE(node.sent_of<tarvel::AnyTx>().empty());

  // Nothing more to send; the next transaction arms the timer again.
  node.out->clear();
  node.timeout(TimeoutKind{TimeoutKind::Gossip{}});
  EXPECT_TRUE(node.out->requests.empty());
  node.handle(Event{service_tx(0, 9)});
  EXPECT_EQ(node.timeouts().size(), 1u);
}

TEST(Gossip, ABatchThatFillsAMessageLeavesAtOnce) {
  tarvel::ConsensusConfig config;
  config.max_message_len = 1024;
  Node node(4, 2, config);
  node.handler->initialize();
  node.steps().handle_connect(connect_of(0));
  node.out->clear();
  std::size_t handed = 0;
  while (node.out->requests.empty() && handed < 20) node.handle(Event{service_tx(0, handed++)});
  ASSERT_LT(handed, 20u);
  const auto sent = node.sent_of<tarvel_node::TransactionsResponse>();
  ASSERT_EQ(sent.size(), 1u);
  // The one that did not fit waits for the next batch.
  EXPECT_EQ(sent[0].second.inner().transactions.size(), handed - 1);
  EXPECT_LE(sent[0].second.raw().to_bytes().size(), config.max_message_len);
}

// What the stored pool gives a propose, read the slow way: the stored key
// set walked in storage.
std::vector<tarvel_crypto::Hash> stored_choice(const Node& node, Height epoch) {
  auto snapshot = node.db->snapshot();
  const auto& state = node.handler->state();
  tarvel_node::SnapshotPool pool(snapshot.get(), node.handler->mempool().tx_cache());
  return *tarvel_node::StandardPoolManager().propose_block(
      pool, tarvel_node::ProposeContext{state.consensus_config(), epoch, *snapshot, Round{1}});
}

std::vector<tarvel_crypto::Hash> stored_keys(const Node& node) {
  auto snapshot = node.db->snapshot();
  std::vector<tarvel_crypto::Hash> keys;
  auto walk = node.schema(snapshot.get()).transactions_pool().iter();
  while (auto hash = walk.next()) keys.push_back(*hash);
  return keys;
}

std::vector<tarvel_crypto::Hash> committed(const Node& node, Height height) {
  auto snapshot = node.db->snapshot();
  std::vector<tarvel_crypto::Hash> hashes;
  auto walk = node.schema(snapshot.get()).block_transactions(height).iter();
  while (auto hash = walk.next()) hashes.push_back(*hash);
  return hashes;
}

// A lone validator proposes and commits three blocks of three from a pool
// filled partly by flushes, partly in the cache; each block is what the
// stored pool would have given, and the kept hashes follow every write.
// Submissions and peers' transactions enter through one intake; each source
// keeps its own handling: a submission gives its admission place back and is
// gossiped when accepted, a peer's is never sent on nor touches the places,
// and a refusal's warning names where the transaction came from.
TEST(Intake, EachSourceKeepsItsPlacesGossipAndWarning) {
  struct Row {
    const char* name;
    bool from_api;
    bool duplicate;
    bool gossiped;
    // The end of the one warning, or empty for none.
    std::string warning_end;
  };
  const auto tx = service_tx(0, 1);
  const std::string hash = tarvel_crypto::debug_string(tx.object_hash());
  const std::vector<Row> rows = {
      {"submitted, accepted", true, false, true, ""},
      {"submitted, refused", true, true, false, " received via `ApiSender`: Transaction is already processed"},
      {"from a peer, accepted", false, false, false, ""},
      {"from a peer, refused", false, true, false, " (hash = `" + hash + "`): Transaction is already processed"},
  };
  for (const auto& row : rows) {
    auto admission = std::make_shared<tarvel::PoolAdmission>(100);
    Node node(4, 2, {}, tarvel_node::FlushPoolStrategy::never(), std::make_unique<tarvel_node::StandardPoolManager>(),
              nullptr, admission);
    node.handler->initialize();
    for (std::size_t j : {0, 1, 3}) node.steps().handle_connect(connect_of(j));
    if (row.duplicate) {
      node.handle(Event{tx});
      node.timeout(TimeoutKind{TimeoutKind::Gossip{}});
    }
    node.out->clear();
    // One submission in flight: a submitted transaction is it, a peer's
    // transaction must leave it alone.
    admission->reserve();

    LogCapture log("tarvel_node::handler", spdlog::level::warn);
    if (row.from_api) {
      node.handle(Event{tx});
    } else {
      from_peer(node, tx);
    }
    EXPECT_EQ(admission->in_flight(), row.from_api ? 0u : 1u) << row.name;
    const auto warnings = log.texts("warning");
    if (row.warning_end.empty()) {
      EXPECT_TRUE(warnings.empty()) << row.name;
    } else {
      ASSERT_EQ(warnings.size(), 1u) << row.name;
      EXPECT_TRUE(warnings[0].starts_with("Failed to process transaction ")) << warnings[0];
      EXPECT_TRUE(warnings[0].ends_with(row.warning_end)) << warnings[0];
    }
    node.timeout(TimeoutKind{TimeoutKind::Gossip{}});
    EXPECT_EQ(node.sent_of<tarvel_node::TransactionsResponse>().size(), row.gossiped ? 3u : 0u) << row.name;
    EXPECT_EQ(cached(node), 1u) << row.name;
  }
}

TEST(PoolOrder, KeptHashesFollowTheStoredPoolAndProposesTakeItsOrder) {
  for (const auto strategy : {tarvel_node::FlushPoolStrategy::never(), tarvel_node::FlushPoolStrategy::immediate()}) {
    tarvel::ConsensusConfig config;
    config.txs_block_limit = 3;
    Node node(1, 0, config, strategy);
    node.handler->initialize();
    auto keys = [&] {
      const auto& held = node.steps().pool_keys();
      return std::vector<tarvel_crypto::Hash>(held.begin(), held.end());
    };
    for (std::uint64_t i = 0; i < 5; ++i) ASSERT_TRUE(node.steps().handle_tx(service_tx(0, 100 + i)));
    node.steps().flush_txs_into_pool();
    for (std::uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(node.steps().handle_tx(service_tx(0, 200 + i)));
    EXPECT_EQ(keys(), stored_keys(node));

    for (std::uint64_t epoch = 1; epoch <= 3; ++epoch) {
      const auto expected = stored_choice(node, Height{epoch});
      node.timeout(TimeoutKind{TimeoutKind::Propose{Height{epoch}, Round{1}}});
      ASSERT_EQ(node.committed_height(), Height{epoch});
      EXPECT_EQ(committed(node, Height{epoch}), expected) << "epoch " << epoch;
      EXPECT_EQ(keys(), stored_keys(node)) << "epoch " << epoch;
    }
    EXPECT_TRUE(keys().empty());
    EXPECT_TRUE(node.handler->mempool().tx_cache().entries.empty());
  }
}

// The kept hashes start from the stored pool of a node that restarts.
TEST(PoolOrder, ARestartedNodeReadsTheStoredPoolOnce) {
  auto db = std::make_shared<tarvel_merkledb_testing::MemoryDatabase>();
  std::vector<tarvel_crypto::Hash> first;
  {
    Node node(4, 2, {}, tarvel_node::FlushPoolStrategy::never(), std::make_unique<tarvel_node::StandardPoolManager>(), db);
    node.handler->initialize();
    for (std::uint64_t i = 0; i < 4; ++i) ASSERT_TRUE(node.steps().handle_tx(service_tx(0, i)));
    node.steps().flush_txs_into_pool();
    first = stored_keys(node);
  }
  auto admission = std::make_shared<tarvel::PoolAdmission>(10);
  Node again(4, 2, {}, tarvel_node::FlushPoolStrategy::never(), std::make_unique<tarvel_node::StandardPoolManager>(), db,
             admission);
  const auto& held = again.steps().pool_keys();
  EXPECT_EQ(std::vector<tarvel_crypto::Hash>(held.begin(), held.end()), first);
  EXPECT_EQ(first.size(), 4u);
  EXPECT_EQ(admission->pooled(), 4u);
}

// A propose's missing transactions are asked of the peers that can give
// them in turn, each given longer to answer, until they arrive: a peer that
// does not answer is followed by another, and the first is asked again
// rather than the request given up.
TEST(TransactionFetch, UnansweredRequestsGoRoundThePeersWithGrowingWaits) {
  Node node;
  node.handler->initialize();
  node.handle(Event{InternalEvent::jump_to_round(Height{1}, Round{2})});
  const auto missing = service_tx(0, 1);
  const auto propose = propose_of(3, 1, 2, node.handler->state().last_hash(), {missing.object_hash()});
  const auto propose_hash = std::get<Verified<tarvel_node::Propose>>(propose.kind).object_hash();
  node.consensus(propose);
  node.consensus(Consensus{signed_by(0, tarvel_node::Prevote{ValidatorId{0}, Height{1}, Round{2}, propose_hash, Round{}})});
  const tarvel_node::RequestData wanted{tarvel_node::RequestData::ProposeTransactions{propose_hash}};
  ASSERT_EQ(node.handler->state().requests().at(wanted).known_peers.size(), 2u);
  std::vector<tarvel_crypto::PublicKey> peers = {key_of(0), key_of(3)};
  std::sort(peers.begin(), peers.end());

  // Each step: the peer the last attempt went to, the peer asked now and how
  // long it is given.
  struct Step {
    std::optional<tarvel_crypto::PublicKey> failed;
    tarvel_crypto::PublicKey asked;
    std::chrono::milliseconds wait;
  };
  const Step steps[] = {
      {std::nullopt, peers[0], 250ms},
      {peers[0], peers[1], 500ms},
      {peers[1], peers[0], 1000ms},
      {peers[0], peers[1], 2000ms},
      {peers[1], peers[0], 2000ms},
  };
  for (const auto& step : steps) {
    node.out->clear();
    node.timeout(TimeoutKind{TimeoutKind::Request{wanted, step.failed}});
    const auto asked = node.sent_of<tarvel_node::TransactionsRequest>();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].first, step.asked);
    EXPECT_EQ(asked[0].second.inner().txs, std::vector<tarvel_crypto::Hash>{missing.object_hash()});
    const auto armed = node.timeouts();
    ASSERT_EQ(armed.size(), 1u);
    EXPECT_EQ(armed[0].time, node.now + step.wait);
    EXPECT_EQ(armed[0].timeout, (TimeoutKind{TimeoutKind::Request{wanted, step.asked}}));
  }

  // A late answer from whichever peer completes the propose and ends the
  // request.
  from_peer(node, missing);
  EXPECT_FALSE(node.handler->state().requests().contains(wanted));
  EXPECT_FALSE(node.handler->state().proposes().at(propose_hash).has_unknown_txs());
  node.out->clear();
  node.timeout(TimeoutKind{TimeoutKind::Request{wanted, peers[0]}});
  EXPECT_TRUE(node.sent_of<tarvel_node::TransactionsRequest>().empty());
  EXPECT_TRUE(node.timeouts().empty());
}

}  // namespace
