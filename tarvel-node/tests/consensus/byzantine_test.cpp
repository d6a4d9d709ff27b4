// What one faulty validator can send an honest node: precommits for the
// honest block that name another propose, proposes that no honest leader
// makes, and proposes without end for one round. None of it stops the node,
// makes it vote for an impossible block or keep without bound.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "handler_fixture.h"
#include "tarvel_core_testing/log_capture.h"

namespace {

using namespace handler_test;
using tarvel_core_testing::LogCapture;

tarvel_crypto::Hash hash_of_propose(const Consensus& propose) {
  return std::get<Verified<tarvel_node::Propose>>(propose.kind).object_hash();
}

// ---- Precommits naming another propose -----------------------------------------

// Round 2 of epoch 1 is led by validator 3, here the faulty one. Its honest
// propose P carries a transaction and executes to block B (as a twin node
// that sees it all computes); its second propose of the round, D, is a skip
// block. Validators 0 and 1 precommit (P, B); validator 3 precommits B too,
// but names D, before or after its honest precommit. Whatever the order, the
// node commits B and never executes D as if it were B.
TEST(HandlerByzantine, PrecommitNamingAnotherProposeForTheHonestBlockNeverStopsTheNode) {
  const auto tx = service_tx(0, 91);
  Node twin(4, 0);
  twin.handler->initialize();
  twin.handle(Event{InternalEvent::jump_to_round(Height{1}, Round{2})});
  const auto last_hash = twin.handler->state().last_hash();
  const auto propose = propose_of(3, 1, 2, last_hash, {tx.object_hash()});
  const auto decoy = propose_of(3, 1, 2, last_hash, {}, true);
  const auto p = hash_of_propose(propose);
  const auto d = hash_of_propose(decoy);
  twin.consensus(propose);
  ASSERT_TRUE(twin.steps().handle_tx(tx));
  for (std::size_t v : {1, 3}) twin.consensus(prevote_for(v, 2, p));
  std::optional<tarvel_crypto::Hash> block;
  for (const auto& precommit : cached_of<tarvel::Precommit>(twin, 0)) block = precommit.block_hash;
  ASSERT_TRUE(block);

  enum class E { Propose, Decoy, Tx, LockPrevotes, Pc0, Pc1, Pc3Honest, Pc3Decoy };
  struct Row {
    std::string name;
    std::vector<E> events;
    bool evidence;  // the node executes D and logs it against validator 3
  };
  const Row rows[] = {
      {"the node executed P; the decoy completes the quorum",
       {E::Propose, E::Tx, E::LockPrevotes, E::Decoy, E::Pc0, E::Pc3Decoy},
       false},
      {"the node did not execute P; the decoy completes the quorum",
       {E::Tx, E::Propose, E::Decoy, E::Pc0, E::Pc1, E::Pc3Decoy},
       false},
      {"the decoy is counted first: D is executed, found wrong, then P",
       {E::Tx, E::Propose, E::Decoy, E::Pc3Decoy, E::Pc0, E::Pc1},
       true},
      {"a second, uncounted precommit after the quorum while P waits for its transaction",
       {E::Propose, E::Decoy, E::Pc0, E::Pc1, E::Pc3Honest, E::Pc3Decoy, E::Tx},
       false},
      {"both proposes unknown at the quorum; D arrives first, complete",
       {E::Pc0, E::Pc1, E::Pc3Decoy, E::Decoy, E::Propose, E::Tx},
       true},
  };
  for (const auto& row : rows) {
    Node node(4, 2);
    node.handler->initialize();
    node.handle(Event{InternalEvent::jump_to_round(Height{1}, Round{2})});
    LogCapture log("tarvel_node::handler", spdlog::level::err);
    for (const E event : row.events) {
      switch (event) {
        case E::Propose: node.consensus(propose); break;
        case E::Decoy: node.consensus(decoy); break;
        case E::Tx: (void)node.steps().handle_tx(tx); break;
        case E::LockPrevotes:
          for (std::size_t v : {0, 1}) node.consensus(prevote_for(v, 2, p));
          break;
        case E::Pc0: node.consensus(precommit_for(0, 2, p, *block)); break;
        case E::Pc1: node.consensus(precommit_for(1, 2, p, *block)); break;
        case E::Pc3Honest: node.consensus(precommit_for(3, 2, p, *block)); break;
        case E::Pc3Decoy: node.consensus(precommit_for(3, 2, d, *block)); break;
      }
    }
    EXPECT_EQ(node.committed_height(), Height{1}) << row.name;
    auto snapshot = node.db->snapshot();
    EXPECT_EQ(node.schema(snapshot.get()).last_block().object_hash(), *block) << row.name;
    const auto errors = log.texts("error");
    bool blamed = false;
    for (const auto& text : errors) {
      blamed |= text.rfind("Ignoring precommits of validators [3] in round 2 for block ", 0) == 0 &&
                text.find(tarvel_crypto::debug_string(d)) != std::string::npos;
    }
    EXPECT_EQ(blamed, row.evidence) << row.name << (errors.empty() ? "" : ": " + errors.front());
  }
}

// ---- Proposes no honest leader makes ---------------------------------------------

// A propose naming one transaction twice, or more than `txs_block_limit`
// transactions, is refused like any other impossible propose: logged, not
// kept, not prevoted; one at the limit is prevoted.
TEST(HandlerByzantine, ProposeRepeatingATransactionOrAboveTheBlockLimitIsRefused) {
  tarvel::ConsensusConfig config;
  config.txs_block_limit = 2;
  const auto a = service_tx(0, 1);
  const auto b = service_tx(0, 2);
  const auto c = service_tx(0, 3);
  struct Row {
    std::string name;
    std::vector<tarvel_crypto::Hash> txs;
    std::string error;  // none: prevoted
  };
  const Row rows[] = {
      {"repeated", {a.object_hash(), a.object_hash()},
       "Received propose with an impossible transaction list (transaction " + a.object_hash().to_hex() +
           " is named twice): "},
      {"above the limit", {a.object_hash(), b.object_hash(), c.object_hash()},
       "Received propose with an impossible transaction list (3 transactions, above txs_block_limit = 2): "},
      {"at the limit", {a.object_hash(), b.object_hash()}, ""},
  };
  for (const auto& row : rows) {
    Node node(4, 2, config);
    node.handler->initialize();
    for (const auto& tx : {a, b, c}) ASSERT_TRUE(node.steps().handle_tx(tx));
    node.handle(Event{InternalEvent::jump_to_round(Height{1}, Round{2})});
    node.out->clear();
    LogCapture log("tarvel_node::handler", spdlog::level::err);
    node.consensus(propose_of(3, 1, 2, node.handler->state().last_hash(), row.txs));
    const auto errors = log.texts("error");
    if (row.error.empty()) {
      EXPECT_TRUE(errors.empty()) << row.name << ": " << errors.front();
      EXPECT_EQ(cached_of<tarvel_node::Prevote>(node, 2).size(), 1u) << row.name;
      continue;
    }
    ASSERT_EQ(errors.size(), 1u) << row.name;
    EXPECT_EQ(errors[0].rfind(row.error, 0), 0u) << row.name << ": " << errors[0];
    EXPECT_TRUE(node.handler->state().proposes().empty()) << row.name;
    EXPECT_TRUE(cached_of<tarvel_node::Prevote>(node, 2).empty()) << row.name;
    EXPECT_TRUE(node.handler->state().requests().empty()) << row.name;
  }
}

// A block from a peer is checked the same way, before its precommits.
TEST(HandlerByzantine, BlockRepeatingATransactionOrAboveTheBlockLimitIsRefused) {
  const auto& first = chain().blocks.at(0);
  ASSERT_FALSE(first.tx_hashes.empty());
  const auto& block = first.proof.block;
  std::vector<tarvel_crypto::Hash> repeated = first.tx_hashes;
  repeated.push_back(first.tx_hashes.front());
  std::vector<tarvel_crypto::Hash> too_many;
  for (std::uint8_t i = 0; too_many.size() <= tarvel::ConsensusConfig{}.txs_block_limit; ++i) {
    too_many.push_back(tarvel_crypto::hash(std::vector<std::uint8_t>{i, static_cast<std::uint8_t>(too_many.size() >> 8)}));
  }
  struct Row {
    std::string name;
    std::vector<tarvel_crypto::Hash> txs;
    std::string error;
  };
  const Row rows[] = {
      {"repeated", repeated,
       "Received block with an impossible transaction list (transaction " + first.tx_hashes.front().to_hex() +
           " is named twice)"},
      {"above the limit", too_many,
       "Received block with an impossible transaction list (" + std::to_string(too_many.size()) +
           " transactions, above txs_block_limit = " + std::to_string(tarvel::ConsensusConfig{}.txs_block_limit) + ")"},
  };
  for (const auto& row : rows) {
    Node node;
    node.handler->initialize();
    LogCapture log("tarvel_node::handler", spdlog::level::err);
    node.message(tarvel_node::Message{tarvel_node::Responses{block_response(0, 2, first.proof, row.txs)}});
    EXPECT_EQ(log.texts("error"),
              std::vector<std::string>{"Received incorrect block " + tarvel::debug_string(block) + ": " + row.error})
        << row.name;
    EXPECT_FALSE(node.handler->state().incomplete_block()) << row.name;
    EXPECT_EQ(node.committed_height(), Height{0}) << row.name;
  }
}

// ---- Proposes without end ----------------------------------------------------------

// The leader of round 2 signs proposes of unknown transactions one after
// another: the node keeps `PROPOSES_PER_LEADER_ROUND` of them and refuses
// every further one with a warning, requesting nothing for it. The same
// propose again is only "already found".
TEST(HandlerByzantine, ProposesOfOneLeaderAndRoundAreBounded) {
  Node node(4, 2);
  node.handler->initialize();
  node.handle(Event{InternalEvent::jump_to_round(Height{1}, Round{2})});
  const auto last_hash = node.handler->state().last_hash();
  LogCapture log("tarvel_node::handler", spdlog::level::warn);
  constexpr std::size_t sent = 20;
  std::vector<Consensus> proposes;
  for (std::uint8_t i = 0; i < sent; ++i) {
    std::vector<tarvel_crypto::Hash> txs;
    for (std::uint8_t t = 0; t < 50; ++t) txs.push_back(tarvel_crypto::hash(std::vector<std::uint8_t>{i, t}));
    proposes.push_back(propose_of(3, 1, 2, last_hash, std::move(txs)));
    node.consensus(proposes.back());
  }
  node.consensus(proposes.front());
  const auto& state = node.handler->state();
  EXPECT_EQ(state.proposes().size(), tarvel_node::PROPOSES_PER_LEADER_ROUND);
  std::size_t waiting = 0;
  for (const auto& [data, request] : state.requests()) {
    waiting += std::holds_alternative<tarvel_node::RequestData::ProposeTransactions>(data.kind);
  }
  EXPECT_EQ(waiting, tarvel_node::PROPOSES_PER_LEADER_ROUND);
  std::size_t refused = 0;
  std::size_t found = 0;
  for (const auto& text : log.texts("warning")) {
    refused += text.rfind("Received one propose too many from the leader of its round", 0) == 0;
    found += text.rfind("Propose already found, msg=", 0) == 0;
  }
  EXPECT_EQ(refused, sent - tarvel_node::PROPOSES_PER_LEADER_ROUND);
  EXPECT_EQ(found, 1u);

  // Another leader's round is not affected.
  node.handle(Event{InternalEvent::jump_to_round(Height{1}, Round{3})});
  node.consensus(propose_of(0, 1, 3, last_hash, {tarvel_crypto::hash(std::vector<std::uint8_t>{200})}));
  EXPECT_EQ(state.proposes().size(), tarvel_node::PROPOSES_PER_LEADER_ROUND + 1);
}

// The leader of round 2 fills the bound with proposes of unknown
// transactions before its honest propose reaches the node. Once more
// validators than can be faulty (two of four) prevoted the honest one in a
// round, the bound lets it in and the node prevotes it: were it refused, the
// node could never join honest validators locked on it, and with the faulty
// leader's vote withheld no quorum would form again in the epoch.
TEST(HandlerByzantine, AProposeVouchedForByMoreValidatorsThanCanBeFaultyPassesTheBound) {
  Node node(4, 2);
  node.handler->initialize();
  node.handle(Event{InternalEvent::jump_to_round(Height{1}, Round{2})});
  const auto last_hash = node.handler->state().last_hash();
  for (std::uint8_t i = 0; i < tarvel_node::PROPOSES_PER_LEADER_ROUND; ++i) {
    node.consensus(propose_of(3, 1, 2, last_hash, {tarvel_crypto::hash(std::vector<std::uint8_t>{i, 99})}));
  }
  const auto honest = propose_of(3, 1, 2, last_hash);
  const auto hash = hash_of_propose(honest);
  const auto& state = node.handler->state();

  // One prevote may be the faulty leader's own: still refused.
  node.consensus(prevote_for(3, 2, hash));
  node.consensus(honest);
  EXPECT_FALSE(state.proposes().contains(hash));

  node.consensus(prevote_for(0, 2, hash));
  node.consensus(honest);
  ASSERT_TRUE(state.proposes().contains(hash));
  ASSERT_TRUE(state.validator_state().has_value());
  const auto& ours = state.validator_state()->our_prevotes;
  ASSERT_TRUE(ours.contains(Round{2}));
  EXPECT_EQ(ours.at(Round{2}).inner().propose_hash, hash);
}

}  // namespace
