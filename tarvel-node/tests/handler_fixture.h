/*
 * Drives one NodeHandler by hand: a test builds a Node over an in-memory database, feeds it
 * events, and reads back the commands and requests that the handler left in the captured outputs.
 * Nothing runs by itself, so a timeout the handler armed happens when the test fires it. The free
 * functions make signed messages whose authors are the simulation's validators, the same keys the
 * Node puts in its consensus configuration, and chain() supplies real committed blocks for
 * catch-up tests. Captured outputs pile up until the test clears them, so a test that counts them
 * usually clears first.
 */
#pragma once
// A node handler fed events directly, with a fixed virtual clock and its
// outputs captured; signed messages of the simulation's validator keys; and
// a short chain committed by four simulated validators, for feeding blocks.

#include <array>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tarvel/blockchain/schema.h"
#include "tarvel_merkledb_testing/memory_db.h"
#include "tarvel_node/consensus/handler.h"
#include "tarvel_node_testing/simulation.h"

namespace tarvel_node {

// The handler's steps that its events reach, for tests that drive one of
// them at a time or set up the state it works on.
struct NodeHandlerTestPeer {
  // Borrowed: the peer owns nothing, and references it returns point into the handler, so they
  // outlive a temporary peer but not the handler.
  NodeHandler& handler;

  State& state() { return handler.state_; }
  Mempool& mempool() { return handler.mempool_; }
  std::expected<void, HandleTxError> handle_tx(Verified<tarvel::AnyTx> tx) { return handler.handle_tx(std::move(tx)); }
  // Writes the cached transactions to storage at once, whatever flush strategy the node was given;
  // tests with a strategy of never use it to get a stored pool.
  void flush_txs_into_pool() { handler.mempool_.flush(handler.blockchain_); }
  const tarvel::PooledHashes& pool_keys() const { return handler.mempool_.pool_keys(); }
  std::uint64_t dropped_transactions() const { return handler.mempool_.dropped_transactions(); }
  bool expedited_propose_allowed() const { return handler.expedited_propose_allowed(); }
  void add_propose_timeout() { handler.add_propose_timeout(); }
  Hash execute(const Hash& propose_hash) { return handler.execute(propose_hash); }
  void handle_connect(Verified<Connect> connect) { handler.handle_connect(std::move(connect)); }
  void exchange_peers() { handler.exchange_peers(); }
  void request_next_block() { handler.request_next_block(); }
  void handle_block_response(const Verified<BlockResponse>& response) { handler.handle_block_response(response); }
  void handle_full_block() { handler.handle_full_block(); }
  void handle_request(const Requests& request) { handler.handle_request(request); }
  void send_transactions_by_hash(const PublicKey& peer, std::span<const Hash> hashes) {
    handler.send_transactions_by_hash(peer, hashes);
  }
};

}  // namespace tarvel_node

namespace handler_test {

using namespace std::chrono_literals;
using tarvel::Height;
using tarvel::Round;
using tarvel::ValidatorId;
using tarvel::Verified;
using tarvel_node::Consensus;
using tarvel_node::Event;
using tarvel_node::InternalCommand;
using tarvel_node::InternalEvent;
using tarvel_node::NodeHandler;
using tarvel_node::SystemTime;
using tarvel_node::TimeoutKind;
using tarvel_node_testing::service_tx;
using tarvel_node_testing::validator_keys;

inline const SystemTime T0 = SystemTime(std::chrono::seconds(1'700'000'000));

// One handler over a fresh ledger of `n` validators, as validator `own`.
struct Node {
  // The clock is built from this field's address, so it must be declared before `clock`, and a
  // Node must stay where it was constructed.
  SystemTime now = T0;
  std::shared_ptr<tarvel_node_testing::CapturedOutputs> out = std::make_shared<tarvel_node_testing::CapturedOutputs>();
  std::shared_ptr<tarvel_merkledb::Database> db = std::make_shared<tarvel_merkledb_testing::MemoryDatabase>();
  std::shared_ptr<tarvel_node_testing::VirtualSystemState> clock =
      std::make_shared<tarvel_node_testing::VirtualSystemState>(&now, 2000);
  // What the system API reads; shared with the handler.
  tarvel_node::SharedNodeState api_state{500};
  std::unique_ptr<NodeHandler> handler;

  // Validator `own` should be below `n`, or the node's own key is not among the configured
  // validators. A null `database` keeps the fresh in-memory one; passing the database of an
  // earlier Node imitates a restart. A null `admission` leaves the handler configuration's own
  // setting in place.
  explicit Node(std::size_t n = 4, std::size_t own = 2, tarvel::ConsensusConfig config = {},
                tarvel_node::FlushPoolStrategy flush = tarvel_node::FlushPoolStrategy::never(),
                std::unique_ptr<tarvel_node::ManagePool> pool = std::make_unique<tarvel_node::StandardPoolManager>(),
                std::shared_ptr<tarvel_merkledb::Database> database = nullptr,
                std::shared_ptr<tarvel::PoolAdmission> admission = nullptr) {
    // Has to come before the blockchain is made below, which opens whatever `db` then holds.
    if (database) db = std::move(database);
    // Replaces just the validator keys, so limits that the caller set, such as txs_block_limit or
    // max_message_len, stay in force.
    config = std::move(config).with_validator_keys(tarvel_node_testing::consensus_config(n).validator_keys);
    tarvel_node::ConnectListConfig list;
    // The list names all `n` validators, this node included, as node0, node1 and so on; connect_of
    // uses the same host names.
    for (std::size_t j = 0; j < n; ++j) list.peers.push_back({"node" + std::to_string(j), validator_keys(j).consensus_pk()});
    tarvel_node::MemoryPoolConfig mempool;
    mempool.flush_pool_strategy = flush;
    const auto keys = validator_keys(own);
    auto handler_config = tarvel_node::HandlerConfig::create(list, {}, mempool, keys);
    if (admission) handler_config.pool_admission = std::move(admission);
    handler = std::make_unique<NodeHandler>(tarvel_node_testing::make_blockchain(db, config, keys.service), "node" + std::to_string(own), out, clock,
                                            std::move(handler_config),
                                            api_state, nullptr, std::move(pool));
  }

  // Makes a new wrapper on each call, which costs nothing because it holds one reference.
  tarvel_node::NodeHandlerTestPeer steps() { return {*handler}; }
  // Returns what the handler answers to the event; the shorthands below discard it.
  bool handle(Event event) { return handler->handle_event(std::move(event)); }
  // Fires the timeout without moving `now`. A test that depends on elapsed time sets `now` itself
  // beforehand.
  void timeout(TimeoutKind kind) { handle(Event{InternalEvent::timeout(std::move(kind))}); }
  // Enters after the verification step, so the message is handled at once and no VerifyMessage
  // command comes of it.
  void message(tarvel_node::Message message) { handle(Event{InternalEvent::message_verified(std::move(message))}); }
  void consensus(Consensus message) { this->message(tarvel_node::Message{std::move(message)}); }

  // Every timeout armed since the outputs were last cleared, in order. Firing one does not remove
  // it from this list.
  std::vector<InternalCommand::Timeout> timeouts() const {
    std::vector<InternalCommand::Timeout> found;
    for (const auto& c : out->commands) {
      if (const auto* t = std::get_if<InternalCommand::Timeout>(&c.kind)) found.push_back(*t);
    }
    return found;
  }

  // The raw messages handed over for verification.
  std::vector<std::vector<std::uint8_t>> to_verify() const {
    std::vector<std::vector<std::uint8_t>> found;
    for (const auto& c : out->commands) {
      if (const auto* v = std::get_if<InternalCommand::VerifyMessage>(&c.kind)) found.push_back(v->raw);
    }
    return found;
  }

  // Every message sent to a peer, decoded, with its addressee.
  std::vector<std::pair<tarvel_crypto::PublicKey, tarvel_node::Message>> sent() const {
    std::vector<std::pair<tarvel_crypto::PublicKey, tarvel_node::Message>> found;
    for (const auto& request : out->requests) {
      // std::get throws for any other kind of peer request, so a test that causes one fails here
      // instead of overlooking it.
      const auto& send = std::get<tarvel_node::PeerRequest::SendMessage>(request.kind);
      // Going through the bytes checks what a peer would really read, including the signature,
      // which Message::from_bytes verifies.
      auto message = tarvel_node::Message::from_bytes(send.message.to_bytes());
      EXPECT_TRUE(message) << "an unreadable message was sent";
      if (message) found.emplace_back(send.key, std::move(*message));
    }
    return found;
  }

  // The records of kind `T` sent to peers, with their addressees.
  template <typename T>
  std::vector<std::pair<tarvel_crypto::PublicKey, Verified<T>>> sent_of() const {
    // A message is a variant of groups and each group a variant of signed records, hence the two
    // nested visits. The type comparison is made at compile time, so records of other kinds are
    // skipped without a cast.
    std::vector<std::pair<tarvel_crypto::PublicKey, Verified<T>>> found;
    for (auto& [key, message] : sent()) {
      std::visit(
          [&](auto& group) {
            std::visit(
                [&](auto& m) {
                  if constexpr (std::is_same_v<std::decay_t<decltype(m)>, Verified<T>>) found.emplace_back(key, m);
                },
                group.kind);
          },
          message.kind);
    }
    return found;
  }

  // The schema only borrows the snapshot, so the caller keeps the snapshot alive while using it.
  tarvel::SnapshotSchema schema(const tarvel_merkledb::Snapshot* snapshot) const {
    return tarvel::SnapshotSchema(snapshot);
  }
  // Takes a new snapshot on each call, so it sees a block committed by the event just handled.
  Height committed_height() const {
    auto snapshot = db->snapshot();
    return schema(snapshot.get()).height();
  }
};

// Signs with the consensus key of `validator`, whatever validator id the value itself carries. The
// helpers below use one number for both; a test that wants a mismatch calls this directly.
template <typename T>
Verified<T> signed_by(std::size_t validator, T value) {
  const auto keys = validator_keys(validator);
  return Verified<T>::from_value(std::move(value), keys.consensus_pk(), keys.consensus_sk());
}

inline tarvel_crypto::PublicKey key_of(std::size_t validator) { return validator_keys(validator).consensus_pk(); }

// A recognisable hash made of one repeated byte: hash_of(7) is 32 bytes of 0x07. It is not the
// digest of anything.
inline tarvel_crypto::Hash hash_of(std::uint8_t byte) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(byte);
  return tarvel_crypto::Hash(bytes);
}

// The proposal voted for is hash_of(hash_byte), which no real propose hashes to. Use prevote_for
// when the vote must match a propose that the node knows.
inline Consensus prevote(std::size_t validator, std::uint64_t epoch, std::uint32_t round, std::uint8_t hash_byte = 7) {
  return Consensus{signed_by(validator, tarvel_node::Prevote{ValidatorId{static_cast<std::uint16_t>(validator)},
                                                             Height{epoch}, Round{round}, hash_of(hash_byte), Round{}})};
}

// A validator's prevote and precommit at height 1 in `round`.
inline Consensus prevote_for(std::size_t validator, std::uint32_t round, const tarvel_crypto::Hash& propose) {
  return Consensus{signed_by(validator, tarvel_node::Prevote{ValidatorId{static_cast<std::uint16_t>(validator)},
                                                             Height{1}, Round{round}, propose, Round{}})};
}

// `block` is the hash that executing the propose gives, which a test can get from
// steps().execute(). The time is left at its default.
inline Consensus precommit_for(std::size_t validator, std::uint32_t round, const tarvel_crypto::Hash& propose,
                               const tarvel_crypto::Hash& block) {
  return Consensus{signed_by(validator, tarvel::Precommit{ValidatorId{static_cast<std::uint16_t>(validator)},
                                                          Height{1}, Round{round}, propose, block, {}})};
}

// `prev` has to be the node's last block hash for the propose to fit its chain; tests take it from
// state().last_hash().
inline Consensus propose_of(std::size_t validator, std::uint64_t epoch, std::uint32_t round,
                            const tarvel_crypto::Hash& prev, std::vector<tarvel_crypto::Hash> txs = {},
                            bool skip = false) {
  return Consensus{signed_by(validator, tarvel_node::Propose{ValidatorId{static_cast<std::uint16_t>(validator)},
                                                             Height{epoch}, Round{round}, prev, std::move(txs), skip})};
}

// The records of kind `T` signed by validator `author` in the node's message
// cache, in cache order: a node writes its own votes there before it sends
// them, and keeps them across a restart.
template <typename T>
std::vector<T> cached_of(const Node& node, std::size_t author) {
  std::vector<T> found;
  auto snapshot = node.db->snapshot();
  tarvel_node::NodeSchema<const tarvel_merkledb::Snapshot*> schema(snapshot.get());
  auto values = schema.consensus_messages_cache().iter();
  while (auto message = values.next()) {
    const auto* c = std::get_if<Consensus>(&message->kind);
    // The cache also holds messages received from other validators, so the author is compared as
    // well as the kind.
    if (!c || message->as_raw().author != validator_keys(author).consensus_pk()) continue;
    if (const auto* m = std::get_if<Verified<T>>(&c->kind)) found.push_back(m->inner());
  }
  return found;
}

// A peer's `Connect` as it signs it.
inline Verified<tarvel_node::Connect> connect_of(std::size_t validator, std::int64_t second = 1) {
  return signed_by(validator, tarvel_node::Connect::create("node" + std::to_string(validator),
                                                           tarvel_proto::DateTime::from_unix_nanos(second * 1'000'000'000),
                                                           "test"));
}

// The last hash is left at its default, so this suits tests that look at the epoch, height or pool
// size.
inline Verified<tarvel_node::Status> status_of(std::size_t validator, std::uint64_t epoch, std::uint64_t height,
                                               std::uint64_t pool_size = 0) {
  return signed_by(validator, tarvel_node::Status{Height{epoch}, Height{height}, tarvel_crypto::Hash{}, pool_size});
}

// One committed block of the chain with what a peer sends of it.
struct ChainBlock {
  tarvel::BlockProof proof;
  // Same order as `txs`: the transaction at index i has the hash at index i.
  std::vector<tarvel_crypto::Hash> tx_hashes;
  std::vector<Verified<tarvel::AnyTx>> txs;
};

// Blocks 1.. committed by four simulated validators (the first in epoch 1,
// most with transactions), then a skip block over the last of them.
struct Chain {
  // Index 0 is the block at height 1, so height h is at blocks[h - 1].
  std::vector<ChainBlock> blocks;
  tarvel::BlockProof skip;
};

// Runs the simulation on first use and keeps the result for the rest of the process. All tests
// share it, which is why it is returned const; a test that needs an altered block copies it.
inline const Chain& chain() {
  static const Chain made = [] {
    tarvel_node_testing::SimulationOptions options;
    // A fixed seed keeps the run repeatable, so tests see the same chain each time.
    options.seed = 7;
    options.max_delay_ms = 20;
    tarvel_node_testing::Simulation sim(options);
    sim.start();
    auto submit = [&](std::uint64_t nonce) {
      // Each transaction goes to all four nodes, so whichever of them proposes next already has
      // it.
      for (std::size_t i = 0; i < 4; ++i) sim.submit(i, service_tx(nonce % 3 == 2 ? 1 : 0, 5000 + nonce));
    };
    for (std::uint64_t t = 0; t < 3; ++t) submit(t);
    // Waiting for the first block before submitting more spreads the transactions over several
    // blocks. The checks are EXPECT because ASSERT returns void and would not compile in a lambda
    // that returns a Chain.
    EXPECT_TRUE(sim.run_while_not([&] { return sim.committed_height(0) >= 1; }, 60s));
    for (std::uint64_t t = 3; t < 9; ++t) submit(t);
    EXPECT_TRUE(sim.run_while_not([&] { return sim.committed_height(0) >= 4; }, 60s));
    // Raised only once height 4 is reached, so that ordinary blocks come first.
    sim.set_skip_probability(1);
    auto has_skip = [&] {
      auto snapshot = sim.database(0)->snapshot();
      return tarvel::SnapshotSchema(snapshot.get()).block_skip().has_value();
    };
    EXPECT_TRUE(sim.run_while_not(has_skip, 60s));
    EXPECT_TRUE(sim.violations().empty());
    Chain chain;
    auto snapshot = sim.database(0)->snapshot();
    tarvel::SnapshotSchema schema(snapshot.get());
    // Starts at 1, leaving out the genesis block, and goes up to the height found in storage,
    // since the network may have passed 4 before the skip block came.
    for (std::uint64_t h = 1; h <= schema.height().value; ++h) {
      ChainBlock block{*schema.block_and_precommits(Height{h}), {}, {}};
      auto hashes = schema.block_transactions(Height{h}).iter();
      while (auto hash = hashes.next()) {
        block.tx_hashes.push_back(*hash);
        block.txs.push_back(*schema.transactions().get(*hash));
      }
      chain.blocks.push_back(std::move(block));
    }
    // The wait above ends when a skip block is stored, and the simulation is not run again after
    // that.
    chain.skip = *schema.block_skip_and_precommits();
    return chain;
  }();
  return made;
}

// The block response of `block` from validator `from` to validator `to`.
inline Verified<tarvel_node::BlockResponse> block_response(std::size_t from, std::size_t to, const tarvel::BlockProof& block,
                                                           std::vector<tarvel_crypto::Hash> txs) {
  // `txs` is passed separately from the block so that a test can send hashes that do not match the
  // block's own.
  return signed_by(from, tarvel_node::BlockResponse::create(key_of(to), block.block, block.precommits, std::move(txs)));
}

// The honest answer: the block with exactly the hashes it was committed with.
inline Verified<tarvel_node::BlockResponse> block_response(std::size_t from, std::size_t to, const ChainBlock& block) {
  return block_response(from, to, block.proof, block.tx_hashes);
}

}  // namespace handler_test
