/*
 * Runs a Blockchain over a test runtime and checks what starting, building and committing leave in
 * the database. A Chain supplies the database and the runtime state; its build() writes the
 * genesis block or restores an existing chain. From there create_patch executes a block without
 * storing anything, commit merges the patch, and the test reads the outcome from a snapshot taken
 * afterwards, because a snapshot does not show later merges. Commit consumes the patch, so tests
 * read the block hash before moving it. Hooks and methods sit in state shared with the runtime, so
 * whether they are set before or after build() decides if genesis runs them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dispatcher_fixture.h"
#include "tarvel/blockchain/blockchain.h"
#include "tarvel/blockchain/builder.h"
#include "tarvel/blockchain/tx_pool.h"
#include "tarvel/runtime/dispatcher/schema.h"
#include "tarvel_merkledb/backends/rocksdb.h"
#include "tarvel_merkledb/hash.h"
#include "tarvel_merkledb/views/system_schema.h"
#include "tarvel_testing/expect.h"
#include "tarvel_testing/temp_dir.h"

namespace {

namespace mdb = tarvel_merkledb;
using tarvel::BlockParams;
using tarvel::CallInBlock;
using tarvel::Height;
using tarvel::ValidatorId;
using tarvel_crypto::Hash;
using tarvel_test::artifact;
using tarvel_test::list_values;
using tarvel_test::push;
using tarvel_test::service_error;
using tarvel_test::test_keypair;
using Tx = tarvel::Verified<tarvel::AnyTx>;
using tarvel::SnapshotSchema;

// Both services are instances of the one artifact below and differ by ID and name. Tests use ID 9
// for a service that does not exist.
constexpr tarvel::InstanceId kS = 3;
constexpr tarvel::InstanceId kT = 4;
const tarvel::ArtifactId kArtifact = artifact(0, "s");

// The consensus configuration (b): the defaults with one validator whose
// keys are 32 bytes of 01 and of 02.
tarvel::ConsensusConfig config_b() {
  std::array<std::uint8_t, 32> k1{}, k2{};
  k1.fill(1);
  k2.fill(2);
  return tarvel::ConsensusConfig{}.with_validator_keys(
      {tarvel::ValidatorKeys{tarvel_crypto::PublicKey(k1), tarvel_crypto::PublicKey(k2)}});
}

// Service `id`'s transaction calling `method` with one argument byte.
Tx make_tx(tarvel::InstanceId id, std::uint32_t method, std::uint8_t argument) {
  const auto keys = test_keypair();
  return Tx::from_value(tarvel::AnyTx{{id, method}, {argument}}, keys.public_key(), keys.secret_key());
}

// Signs a precommit for `block_hash`. Tests compare stored precommits with ones built again from
// the same arguments, so equal arguments have to give equal messages. The round tells two
// precommits for one block apart.
tarvel::Verified<tarvel::Precommit> precommit(const Hash& block_hash, std::uint32_t round) {
  const auto keys = test_keypair();
  tarvel::Precommit p{ValidatorId{0}, Height{0}, tarvel::Round{round}, {}, block_hash, {}};
  return tarvel::Verified<tarvel::Precommit>::from_value(p, keys.public_key(), keys.secret_key());
}

// A node's blockchain over test runtime 0 with services s (3) and t (4):
// method 0 appends its argument to the service's "log", method 1 appends
// 100 + argument and fails.
class Chain {
 public:
  explicit Chain(std::shared_ptr<mdb::Database> database = std::make_shared<tarvel_merkledb_testing::MemoryDatabase>())
      : db(std::move(database)) {
    // Both services get the same two methods. A method writes into the data of the service that
    // was called, so s and t keep separate logs.
    for (auto id : {kS, kT}) {
      auto& service = state->services[id];
      service.methods[0] = [](tarvel::ExecutionContext& context, tarvel_crypto::ByteSpan arguments) {
        push(context, "log", arguments[0]);
        return tarvel::CallResult{};
      };
      service.methods[1] = [](tarvel::ExecutionContext& context, tarvel_crypto::ByteSpan arguments) {
        // The write comes before the failure on purpose: 100 + argument must never show up in a
        // log, which proves that a failed call's writes are undone. With argument 2, an entry of
        // 102 would mean they were kept.
        push(context, "log", 100 + arguments[0]);
        return tarvel::CallResult(std::unexpected(service_error(5, "method failed")));
      };
    }
  }

  // Makes a new Blockchain over the shared database on each call. The channel's other half is
  // dropped at once, as no test here sends a transaction through the API.
  tarvel::Blockchain blockchain() const {
    return tarvel::Blockchain(db, test_keypair(), tarvel::api_channel<Tx>(1).first);
  }
  // Genesis configuration with s and t as built-in services, or without services when `services`
  // is false. The bare form keeps the fixed hashes in the genesis vectors independent of the test
  // services.
  static tarvel::GenesisConfig genesis(tarvel::ConsensusConfig config = config_b(), bool services = true) {
    auto builder = tarvel::GenesisConfigBuilder(std::move(config));
    if (services) {
      // Each step consumes the builder and hands it back, hence the moves and the assignment to
      // the same variable.
      builder = std::move(builder)
                    .with_artifact(kArtifact)
                    .with_instance(tarvel::InstanceInitParams::create(kS, "s", kArtifact))
                    .with_instance(tarvel::InstanceInitParams::create(kT, "t", kArtifact));
    }
    return std::move(builder).build();
  }
  // `build` with a new runtime over the shared state.
  tarvel::BlockchainMut build(std::optional<tarvel::GenesisConfig> config = genesis()) {
    auto builder = tarvel::BlockchainBuilder(blockchain()).with_runtime(
        tarvel::RuntimeInstance(std::uint32_t{0}, std::make_unique<tarvel_core_testing::TestRuntime>(state)));
    if (config) builder = std::move(builder).with_genesis_config(std::move(*config));
    return std::move(builder).build();
  }

  std::unique_ptr<mdb::Snapshot> snapshot() const { return db->snapshot(); }
  // Reads a list from the named service's data as it is now. The snapshot stays in a local
  // variable because the list is read through a raw pointer to it; the values are copied out
  // before it goes away.
  std::vector<std::uint64_t> log(const std::string& service, const std::string& name = "log") const {
    auto s = db->snapshot();
    return list_values<const mdb::Snapshot*>(s.get(), service, name);
  }
  // Stores transactions in the persistent pool with one merge. A failed ASSERT_TRUE leaves just
  // this method, not the calling test, though the test is still marked as failed.
  void pool(const std::vector<Tx>& txs) {
    auto fork = db->fork();
    for (const auto& tx : txs) tarvel::CoreSchema<mdb::Fork*>(&fork).add_transaction_into_pool(tx);
    ASSERT_TRUE(db->merge(std::move(fork).into_patch()).has_value());
  }
  // The keys of the stored call errors of `height`.
  std::vector<CallInBlock> error_keys(Height height) const {
    auto s = db->snapshot();
    std::vector<CallInBlock> keys;
    // The map is kept in a variable so that it outlives the iterator. The keys come back in the
    // map's own order, which the expected error lists follow.
    auto errors = SnapshotSchema(s.get()).call_errors(height);
    auto it = errors.iter();
    while (auto entry = it.next()) keys.push_back(entry->first);
    return keys;
  }

  std::shared_ptr<mdb::Database> db;
  std::shared_ptr<tarvel_core_testing::TestRuntime::State> state =
      std::make_shared<tarvel_core_testing::TestRuntime::State>();
};

// Keeps the order of `txs`: the position of a hash here becomes the transaction's position in the
// block.
std::vector<Hash> hashes(const std::vector<Tx>& txs) {
  std::vector<Hash> out;
  for (const auto& tx : txs) out.push_back(tx.object_hash());
  return out;
}

// Parameters of a normal block. The span points into the caller's vector, so callers keep that
// vector alive until create_patch has returned.
BlockParams params(const std::vector<Hash>& contents, std::uint16_t proposer = 0, std::uint64_t epoch = 1) {
  return BlockParams::with_contents(std::span<const Hash>(contents), ValidatorId{proposer}, Height{epoch});
}
// Parameters of a skip block, which carries no transactions. Proposer and epoch still go into its
// headers, so skips of different epochs have different hashes.
BlockParams skip(std::uint16_t proposer, std::uint64_t epoch) {
  return BlockParams::with_contents(tarvel::SkipContents{}, ValidatorId{proposer}, Height{epoch});
}

// ---- Genesis vectors ------------------------------------------------------

TEST(GenesisVectors, BlockZeroSkipAndPool) {
  Chain chain;
  // The capture has to exist before build(), since the genesis line is logged while the chain is
  // being built.
  tarvel_core_testing::LogCapture capture("tarvel::blockchain", spdlog::level::info);
  auto blockchain = chain.build(Chain::genesis(config_b(), false));

  const auto snapshot = chain.snapshot();
  const SnapshotSchema read(snapshot.get());
  const Hash h0 = *read.block_hashes_by_height().get(0);
  EXPECT_EQ(capture.texts("info"), std::vector<std::string>{"GENESIS_BLOCK ====== hash=" + h0.to_hex()});
  // The next height equals the number of stored block hashes, so after genesis it is 1 while the
  // current height is 0.
  EXPECT_EQ(read.next_height(), Height{1});
  EXPECT_EQ(read.height(), Height{0});
  const auto block0 = read.block_and_precommits(Height{0});
  ASSERT_TRUE(block0.has_value());
  // Block 0 is stored without precommits. The lookup still finds it, unlike height 1 below, where
  // there is no block at all.
  EXPECT_TRUE(block0->precommits.empty());
  EXPECT_FALSE(read.block_and_precommits(Height{1}).has_value());
  const auto& b0 = block0->block;
  EXPECT_EQ(b0.object_hash(), h0);
  EXPECT_EQ(b0.height, Height{0});
  EXPECT_EQ(b0.tx_count, 0u);
  EXPECT_EQ(b0.prev_hash, Hash::zero());
  // With no transactions and no call errors, these two are hashes of an empty list and an empty
  // map. Written out as literals, they catch a change in the hashing rules that a computed value
  // would follow unnoticed.
  EXPECT_EQ(b0.tx_hash.to_hex(), "c6c0aa07f27493d2f2e5cff56c890a353a20086d6c25ec825128e12ae752b2d9");
  EXPECT_EQ(b0.error_hash.to_hex(), "7324b5c72b51bb5d4c180f1109cfd347b60473882145841c39f3e584576296f9");
  EXPECT_EQ(tarvel_crypto::hex_encode(b0.additional_headers.headers.at("proposer_id")), "0000");
  EXPECT_EQ(tarvel_crypto::hex_encode(b0.additional_headers.headers.at("epoch")), "0000000000000000");
  EXPECT_EQ(b0.additional_headers.headers.size(), 2u);
  // The hash recomputed from the stored data must match the one in the header, so nothing covered
  // by the state hash may be written after the block is made.
  EXPECT_EQ(b0.state_hash, mdb::SystemSchema<const mdb::Snapshot*>(snapshot.get()).state_hash());
  EXPECT_EQ(read.consensus_config(), config_b());
  EXPECT_EQ(read.transactions_len(), 0u);
  EXPECT_EQ(read.transactions_pool_len(), 0u);
  // The length methods above return 0 for an absent counter, so only the entries themselves show
  // that genesis never wrote one.
  EXPECT_FALSE(read.transactions_len_entry().get().has_value()) << "counters stay unset";
  EXPECT_FALSE(read.transactions_pool_len_entry().get().has_value());
  EXPECT_EQ(blockchain.as_ref().last_hash(), h0);

  // A second start restores; another configuration is ignored.
  {
    auto other = config_b();
    // One changed value is enough to tell which configuration was kept: 1234 must not reach the
    // database, and the list of block hashes must not get a second entry.
    other.first_round_timeout = 1234;
    auto again = chain.build(Chain::genesis(other, false));
    const auto s = chain.snapshot();
    EXPECT_EQ(SnapshotSchema(s.get()).block_hashes_by_height().len(), 1u);
    EXPECT_EQ(SnapshotSchema(s.get()).consensus_config(), config_b());
  }

  // Skip block.
  auto skip_patch = blockchain.create_patch(skip(1, 5), tarvel::InMemoryTxCache{});
  EXPECT_EQ(skip_patch.kind(), tarvel::BlockKind::Skip);
  const Hash skip_hash = skip_patch.block_hash();
  ASSERT_TRUE(blockchain.commit(std::move(skip_patch), {}).has_value());
  {
    const auto s = chain.snapshot();
    const SnapshotSchema r(s.get());
    const auto sb = r.block_skip();
    ASSERT_TRUE(sb.has_value());
    EXPECT_EQ(sb->object_hash(), skip_hash);
    // A skip block stays at the height of the last normal block, here 0, and names that block as
    // its predecessor. It takes over the state, transaction and error hashes unchanged.
    EXPECT_EQ(sb->height, Height{0});
    EXPECT_EQ(sb->prev_hash, h0);
    EXPECT_EQ(sb->state_hash, b0.state_hash);
    EXPECT_EQ(sb->tx_hash, b0.tx_hash);
    EXPECT_EQ(sb->error_hash, b0.error_hash);
    // Header numbers are stored lowest byte first: 1 in two bytes is 0100, and 5 in eight bytes
    // starts with 05.
    EXPECT_EQ(tarvel_crypto::hex_encode(sb->additional_headers.headers.at("proposer_id")), "0100");
    EXPECT_EQ(tarvel_crypto::hex_encode(sb->additional_headers.headers.at("epoch")), "0500000000000000");
    EXPECT_TRUE(sb->additional_headers.headers.at("skip").empty());
    // The skip block is kept apart from the chain: the list of block hashes does not grow, and the
    // counters still have no entry.
    EXPECT_EQ(r.block_hashes_by_height().len(), 1u);
    EXPECT_FALSE(r.transactions_len_entry().get().has_value());
    EXPECT_FALSE(r.transactions_pool_len_entry().get().has_value());
  }

  // Pool.
  const Tx tx = make_tx(kS, 0, 1);
  chain.pool({tx});
  EXPECT_EQ(blockchain.as_ref().pool_size(), 1u);
  // Tries to remove the transaction from the pool and tells whether it was there. The fork is
  // merged in both cases, so a refused removal must also leave the stored counter as it was.
  auto reject = [&] {
    auto fork = blockchain.fork();
    auto result = tarvel::CoreSchema<mdb::Fork*>(&fork).reject_transaction(tx.object_hash());
    EXPECT_TRUE(blockchain.merge(std::move(fork).into_patch()).has_value());
    return result.has_value();
  };
  EXPECT_TRUE(reject());
  EXPECT_EQ(blockchain.as_ref().pool_size(), 0u);
  {
    const auto s = chain.snapshot();
    // The cache is empty, so the pool view can answer from the database alone.
    const tarvel::InMemoryTxCache empty;
    const tarvel::PersistentPool<const mdb::Snapshot*> pool(s.get(), empty);
    EXPECT_FALSE(pool.contains_transaction(tx.object_hash()));
    EXPECT_FALSE(pool.get_transaction(tx.object_hash()).has_value());
  }
  // The second removal finds nothing. The pool size must stay at 0 rather than be lowered again,
  // which would wrap an unsigned counter.
  EXPECT_FALSE(reject());
  EXPECT_EQ(blockchain.as_ref().pool_size(), 0u);
}

// ---- Execution -------------------------------------------------------------

TEST(BlockExecution, Scenarios) {
  using State = tarvel_core_testing::TestRuntime::State;
  // Makes a hook that writes and then fails, so its value must be absent from the "hooks" list.
  // The inner lambda copies `value` because the hook runs long after this call has returned.
  const auto fails = [](std::uint64_t value) {
    return [value](tarvel::ExecutionContext& context) -> tarvel::CallResult {
      push(context, "hooks", value);
      return std::unexpected(service_error(9, "hook failed"));
    };
  };
  // Makes a hook that writes `value` and succeeds. The numbers used in a case rise in the order in
  // which the hooks are expected to run.
  const auto writes = [](std::uint64_t value) {
    return [value](tarvel::ExecutionContext& context) -> tarvel::CallResult {
      push(context, "hooks", value);
      return {};
    };
  };
  // The cases below fill these members by position, so a new member belongs at the end or needs a
  // change in each case.
  struct Case {
    std::string name;
    std::function<void(State&)> setup;
    std::vector<Tx> txs;
    // Whether s and t are stopped (recorded and restored before the block).
    bool stop_t = false;
    // Expected contents of the log of s and of the "hooks" lists of s and t, in order of writing.
    std::vector<std::uint64_t> s_log, s_hooks, t_hooks;
    std::vector<CallInBlock> errors;
  };
  const std::vector<Case> cases = {
      {"no transactions: both hooks run",
       [&](State& s) {
         s.services[kS].before_transactions = writes(1);
         s.services[kS].after_transactions = writes(2);
       },
       {}, false, {}, {1, 2}, {}, {}},
      {"a failing transaction stays in the block",
       {},
       {make_tx(kS, 0, 1), make_tx(kS, 1, 2), make_tx(kS, 0, 3)},
       false, {1, 3}, {}, {}, {CallInBlock::transaction(1)}},
      {"unknown service: refused, the next one runs",
       {},
       {make_tx(9, 0, 1), make_tx(kS, 0, 2)},
       false, {2}, {}, {}, {CallInBlock::transaction(0)}},
      {"stopped service: refused, the next one runs",
       {},
       {make_tx(kT, 0, 1), make_tx(kS, 0, 2)},
       true, {2}, {}, {}, {CallInBlock::transaction(0)}},
      {"a failing hook loses only its own writes",
       [&](State& s) {
         // The before-hook of s fails after writing 1, so s has no hook entries. Both hooks of t
         // and the transaction still run, which gives {2, 3} for t and {4} for the log.
         s.services[kS].before_transactions = fails(1);
         s.services[kT].before_transactions = writes(2);
         s.services[kT].after_transactions = writes(3);
       },
       {make_tx(kS, 0, 4)}, false, {4}, {}, {2, 3}, {CallInBlock::before_transactions(kS)}},
      {"failed before-hook kept when the first after-hook fails without transactions",
       [&](State& s) {
         // Two errors of one service in one block need separate keys. With no transactions between
         // the hooks, the error from before must not be replaced by the one from after, and the
         // after-hook of t still writes 3.
         s.services[kS].before_transactions = fails(1);
         s.services[kS].after_transactions = fails(2);
         s.services[kT].after_transactions = writes(3);
       },
       {}, false, {}, {}, {3},
       {CallInBlock::before_transactions(kS), CallInBlock::after_transactions(kS)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Chain chain;
    // Genesis runs the after-transactions hooks, so the case's hooks are set only after this
    // start. Set earlier, the first case would end with {2, 1, 2} instead of {1, 2}, and the last
    // one would stop at genesis.
    auto blockchain = chain.build();
    if (c.stop_t) {
      auto fork = blockchain.fork();
      {
        // The inner scope ends the schema's life before the fork it points to is moved into a
        // patch.
        tarvel::Schema<mdb::Fork*> schema(&fork);
        ASSERT_TRUE(schema.initiate_simple_service_transition(kT, tarvel::InstanceStatus::stopped()).has_value());
        schema.activate_pending();
        schema.take_modified_instances();
      }
      ASSERT_TRUE(blockchain.merge(std::move(fork).into_patch()).has_value());
      // The first start happened while t was active. Starting again over the same database picks
      // up the stopped status, and no configuration is needed because the genesis block is already
      // stored.
      blockchain = chain.build(std::nullopt);
    }
    if (c.setup) c.setup(*chain.state);
    chain.pool(c.txs);

    const auto contents = hashes(c.txs);
    // The transactions were put in the pool and the cache is empty, so execution has to find them
    // in the database.
    auto patch = blockchain.create_patch(params(contents), tarvel::InMemoryTxCache{});
    const Hash block_hash = patch.block_hash();
    ASSERT_TRUE(blockchain.commit(std::move(patch), {}).has_value());

    const auto snapshot = chain.snapshot();
    const SnapshotSchema read(snapshot.get());
    const auto block = read.last_block();
    EXPECT_EQ(block.object_hash(), block_hash);
    EXPECT_EQ(block.height, Height{1});
    // Failed and refused transactions count too. In the second case one of three fails and the
    // count is still 3.
    EXPECT_EQ(block.tx_count, c.txs.size());
    EXPECT_EQ(chain.log("s"), c.s_log);
    EXPECT_EQ(chain.log("s", "hooks"), c.s_hooks);
    EXPECT_EQ(chain.log("t", "hooks"), c.t_hooks);
    EXPECT_EQ(chain.error_keys(Height{1}), c.errors);
    // The header commits to the stored error map of its own height, so a missing or extra error
    // would change the block hash.
    EXPECT_EQ(block.error_hash, read.call_errors(Height{1}).object_hash());
    if (c.errors.empty()) {
      EXPECT_EQ(block.error_hash, mdb::empty_map_hash());
    }
    EXPECT_EQ(block.tx_hash, read.block_transactions(Height{1}).object_hash());
    if (c.txs.empty()) {
      EXPECT_EQ(block.tx_hash, mdb::empty_list_hash());
    }
    EXPECT_EQ(block.state_hash, mdb::SystemSchema<const mdb::Snapshot*>(snapshot.get()).state_hash());
    // Every transaction, failed or not, is stored, listed, located, counted
    // and unpooled.
    EXPECT_EQ(read.transactions_len(), c.txs.size());
    EXPECT_EQ(read.transactions_pool_len(), 0u);
    for (std::uint32_t i = 0; i < c.txs.size(); ++i) {
      const Hash h = contents[i];
      EXPECT_EQ(read.transactions().get(h), c.txs[i]);
      EXPECT_EQ(read.block_transactions(Height{1}).get(i), h);
      // A location is the height plus the position in the block, so it must agree with the list
      // checked just above.
      EXPECT_EQ(read.transactions_locations().get(h), (tarvel::TxLocation{Height{1}, i}));
      EXPECT_FALSE(read.transactions_pool().contains(h));
    }
  }
}

TEST(BlockExecution, StoredErrorsAndUnknownCodes) {
  Chain chain;
  auto blockchain = chain.build();
  const std::vector<Tx> txs{make_tx(kS, 1, 2), make_tx(9, 0, 1)};
  const auto contents = hashes(txs);
  // These transactions are never put in the pool. Execution finds them in the cache, and the
  // commit has to store them all the same.
  tarvel::InMemoryTxCache cache;
  for (const auto& tx : txs) cache.insert(tx);
  ASSERT_TRUE(blockchain.commit(blockchain.create_patch(params(contents), cache), {}).has_value());
  const auto snapshot = chain.snapshot();
  const SnapshotSchema read(snapshot.get());
  // The result has two layers: the outer one tells whether the location holds a transaction, the
  // inner one whether its call succeeded. Both failures below therefore have an outer value and an
  // inner error.
  const auto failed = read.transaction_result(tarvel::TxLocation{Height{1}, 0});
  ASSERT_TRUE(failed.has_value() && !failed->has_value());
  EXPECT_EQ(failed->error().kind, tarvel::ErrorKind::service(5));
  EXPECT_EQ(failed->error().description, "method failed");
  const auto unknown = read.transaction_result(tarvel::TxLocation{Height{1}, 1});
  ASSERT_TRUE(unknown.has_value() && !unknown->has_value());
  // This refusal comes from the core and not from a service, so its kind differs from the error
  // above. The text names the ID that was not found.
  EXPECT_EQ(unknown->error().kind, tarvel::ErrorKind::core(static_cast<std::uint8_t>(tarvel::CoreError::IncorrectInstanceId)));
  EXPECT_EQ(unknown->error().description, "Cannot dispatch transaction to unknown service with ID 9");
}

TEST(BlockExecution, UnknownTransactionStops) {
  Chain chain;
  auto blockchain = chain.build();
  // The hash of an arbitrary byte stands for a transaction that is in neither the pool nor the
  // cache. Building such a block panics instead of recording a call error.
  const Hash unknown = tarvel_crypto::hash(std::vector<std::uint8_t>{1});
  const std::vector<Hash> contents{unknown};
  EXPECT_THROW_MSG(blockchain.create_patch(params(contents), tarvel::InMemoryTxCache{}), tarvel::Panic,
                   "BUG: Cannot find transaction " + tarvel_crypto::debug_string(unknown) + " in database");
}

// Genesis builds block 0 over active services: the after-transactions hooks
// run once, before the block; the block itself, at height 0, runs none.
TEST(BlockExecution, HeightZeroRunsNoHooks) {
  Chain chain;
  int before = 0, after = 0;
  // Hooks are counted from here on, so they must be in place before build() runs genesis.
  chain.state->services[kS].before_transactions = [&](tarvel::ExecutionContext&) -> tarvel::CallResult {
    ++before;
    return {};
  };
  chain.state->services[kS].after_transactions = [&](tarvel::ExecutionContext&) -> tarvel::CallResult {
    ++after;
    return {};
  };
  auto blockchain = chain.build();
  // The expected counts are 0 and 1. A second after-call would mean that block 0 ran the hooks
  // again.
  EXPECT_EQ(before, 0);
  EXPECT_EQ(after, 1);
  const auto block0 = blockchain.as_ref().last_block();
  EXPECT_EQ(block0.height, Height{0});
  EXPECT_EQ(block0.prev_hash, Hash::zero());
  EXPECT_EQ(block0.error_hash, mdb::empty_map_hash());
}

// ---- Determinism -----------------------------------------------------------

TEST(BlockExecution, CachedAndStoredTransactionsGiveOneBlock) {
  Chain chain;
  auto blockchain = chain.build();
  // The failing call in the middle makes the two runs agree on a stored error as well as on
  // successful writes.
  const std::vector<Tx> txs{make_tx(kS, 0, 1), make_tx(kS, 1, 2), make_tx(kT, 0, 3)};
  chain.pool(txs);
  const auto contents = hashes(txs);
  tarvel::InMemoryTxCache cache;
  for (const auto& tx : txs) cache.insert(tx);
  // Both patches are built on the same database state, as neither is committed. The equal hash
  // shows that the source of the transactions has no influence on the block.
  const auto stored = blockchain.create_patch(params(contents), tarvel::InMemoryTxCache{});
  const auto cached = blockchain.create_patch(params(contents), cache);
  EXPECT_EQ(stored.block_hash(), cached.block_hash());
}

TEST(BlockExecution, OnlyTheCommittedPatchOfOneHeightLeavesATrace) {
  Chain chain;
  auto blockchain = chain.build();
  const Tx a = make_tx(kS, 0, 1), b = make_tx(kS, 0, 2);
  tarvel::InMemoryTxCache cache;
  cache.insert(a);
  cache.insert(b);
  const std::vector<Hash> ha{a.object_hash()}, hb{b.object_hash()};
  // Two candidates for height 1 are built from the same base. The second must not see the writes
  // of the first, because building stores nothing.
  auto first = blockchain.create_patch(params(ha), cache);
  auto second = blockchain.create_patch(params(hb), cache);
  EXPECT_NE(first.block_hash(), second.block_hash());
  const Hash committed = first.block_hash();
  ASSERT_TRUE(blockchain.commit(std::move(first), {}).has_value());
  { auto dropped = std::move(second); }
  const auto snapshot = chain.snapshot();
  const SnapshotSchema read(snapshot.get());
  EXPECT_EQ(read.last_block().object_hash(), committed);
  // Only the argument of the first transaction is in the log. If the dropped patch had left
  // something behind, a 2 would appear here.
  EXPECT_EQ(chain.log("s"), std::vector<std::uint64_t>{1});
  EXPECT_FALSE(read.transactions().contains(b.object_hash()));
  EXPECT_FALSE(read.transactions_locations().contains(b.object_hash()));
}

// ---- Commit ----------------------------------------------------------------

TEST(BlockCommit, SkipBlocksAndPrecommits) {
  Chain chain;
  auto blockchain = chain.build();
  const Hash h0 = blockchain.as_ref().last_hash();
  // Takes a new snapshot on each call, so the same lambda can be used before and after a commit.
  auto precommits_of = [&](const Hash& hash) {
    const auto s = chain.snapshot();
    auto list = SnapshotSchema(s.get()).precommits(hash);
    std::vector<tarvel::Verified<tarvel::Precommit>> out;
    for (std::uint64_t i = 0; i < list.len(); ++i) out.push_back(*list.get(i));
    return out;
  };

  auto s1 = blockchain.create_patch(skip(0, 1), tarvel::InMemoryTxCache{});
  const Hash skip1 = s1.block_hash();
  ASSERT_TRUE(blockchain.commit(std::move(s1), {precommit(skip1, 1)}).has_value());
  // The new epoch gives this skip block a hash of its own, so the test can tell which of the two
  // is stored.
  auto s2 = blockchain.create_patch(skip(0, 2), tarvel::InMemoryTxCache{});
  const Hash skip2 = s2.block_hash();
  ASSERT_TRUE(blockchain.commit(std::move(s2), {precommit(skip2, 1), precommit(skip2, 2)}).has_value());
  EXPECT_EQ(blockchain.as_ref().last_block().object_hash(), h0) << "skips do not advance the chain";
  {
    const auto s = chain.snapshot();
    // There is room for one skip block. The second commit replaces the first and also clears the
    // first one's precommits, as the next checks show.
    EXPECT_EQ(SnapshotSchema(s.get()).block_skip()->object_hash(), skip2);
  }
  EXPECT_TRUE(precommits_of(skip1).empty());
  EXPECT_EQ(precommits_of(skip2), (std::vector{precommit(skip2, 1), precommit(skip2, 2)}));

  // A normal block removes the skip block and its precommits, chains onto
  // the last normal block, and appends to precommits merged meanwhile.
  auto normal = blockchain.create_patch(params({}), tarvel::InMemoryTxCache{});
  const Hash h1 = normal.block_hash();
  {
    auto fork = blockchain.fork();
    // Precommits are stored under the block hash, so one can be written as soon as the patch is
    // built. The commit has to read the list as it is now and add round 2 after round 1, not
    // overwrite it with what the patch knew.
    tarvel::CoreSchema<mdb::Fork*>(&fork).precommits(h1).push(precommit(h1, 1));
    ASSERT_TRUE(blockchain.merge(std::move(fork).into_patch()).has_value());
  }
  ASSERT_TRUE(blockchain.commit(std::move(normal), {precommit(h1, 2)}).has_value());
  const auto s = chain.snapshot();
  const SnapshotSchema read(s.get());
  EXPECT_FALSE(read.block_skip().has_value());
  EXPECT_TRUE(precommits_of(skip2).empty());
  // The predecessor is the genesis block, although two skip blocks were committed in between.
  EXPECT_EQ(read.last_block().prev_hash, h0);
  EXPECT_EQ(precommits_of(h1), (std::vector{precommit(h1, 1), precommit(h1, 2)}));
}

// Pool writes merged between building a block and committing it are seen by
// the commit: the flush holds one of the block's transactions and another,
// and is the first write to register the pool counter.
TEST(BlockCommit, PoolFlushMergedBeforeTheCommitIsCounted) {
  // Runs the same steps on both backends, because the result depends on how a merge combines with
  // writes that landed after the patch was built.
  for (bool rocks : {false, true}) {
    SCOPED_TRACE(rocks ? "rocksdb" : "memory");
    // Declared before the database so that the directory is removed last, after everything that
    // has it open.
    tarvel_testing::TempDir dir("commit-pool");
    std::shared_ptr<mdb::Database> db = std::make_shared<tarvel_merkledb_testing::MemoryDatabase>();
    if (rocks) db = mdb::RocksDB::into_shared(std::move(*mdb::RocksDB::open(dir.path(), mdb::DbOptions{})));
    Chain chain(db);
    auto blockchain = chain.build();
    const Tx in_block = make_tx(kS, 0, 1), other = make_tx(kS, 0, 2);
    tarvel::InMemoryTxCache cache;
    cache.insert(in_block);
    const std::vector<Hash> contents{in_block.object_hash()};
    // The patch is built while the pool is empty and has no counter. The flush on the next line
    // then adds two transactions that the patch cannot know about.
    auto patch = blockchain.create_patch(params(contents), cache);
    chain.pool({in_block, other});
    ASSERT_TRUE(blockchain.commit(std::move(patch), {}).has_value());

    const auto s = chain.snapshot();
    const SnapshotSchema read(s.get());
    std::vector<Hash> pooled;
    auto it = read.transactions_pool().iter();
    while (auto h = it.next()) pooled.push_back(*h);
    EXPECT_EQ(pooled, std::vector<Hash>{other.object_hash()});
    // The flush brings the counter to 2 and the commit takes out the one transaction in the block,
    // leaving 1. A commit that relied on the pool as the patch saw it would arrive at another
    // number.
    EXPECT_EQ(read.transactions_pool_len(), 1u);
    EXPECT_EQ(read.transactions_len(), 1u);
    // One identifier per name: a later fork sees the same counter.
    auto fork = db->fork();
    tarvel::CoreSchema<mdb::Fork*>(&fork).add_transaction_into_pool(make_tx(kS, 0, 3));
    ASSERT_TRUE(db->merge(std::move(fork).into_patch()).has_value());
    // The one left over plus the one just added make 2. A counter registered a second time under a
    // new identifier would start again and give a different size.
    EXPECT_EQ(blockchain.as_ref().pool_size(), 2u);
  }
}

// A database whose merges fail on demand.
class RefusingDatabase final : public mdb::Database {
 public:
  std::unique_ptr<mdb::Snapshot> snapshot() const override { return inner_.snapshot(); }
  // A refusal returns before the inner database is touched, so the patch is lost and the stored
  // data stays the same.
  std::expected<void, mdb::Error> merge(mdb::Patch patch) override {
    if (refuse) return std::unexpected(mdb::Error("disk full"));
    // The stored identifier count comes from the allocator that hands them out.
    inner_.id_allocator()->seed(id_allocator()->high_water());
    return inner_.merge(std::move(patch));
  }
  std::expected<void, mdb::Error> merge_sync(mdb::Patch patch) override { return merge(std::move(patch)); }
  // The body runs before inner_ is destroyed, so the database leaves the allocator while its
  // storage still exists.
  ~RefusingDatabase() override { detach_from_allocator(); }

  // Off by default, so that genesis and the pool write go through. A test turns it on around a
  // single commit.
  bool refuse = false;

 private:
  tarvel_merkledb_testing::MemoryDatabase inner_;
};

TEST(BlockCommit, RefusedWriteStoresNothing) {
  auto db = std::make_shared<RefusingDatabase>();
  Chain chain(db);
  auto blockchain = chain.build();
  const Tx tx = make_tx(kS, 0, 1);
  chain.pool({tx});
  const std::vector<Hash> contents{tx.object_hash()};
  // The second round reuses the database of the first, so it also depends on the refused normal
  // block having left nothing behind.
  for (auto kind : {tarvel::BlockKind::Normal, tarvel::BlockKind::Skip}) {
    SCOPED_TRACE(std::string(tarvel::debug_string(kind)));
    auto patch = kind == tarvel::BlockKind::Normal ? blockchain.create_patch(params(contents), tarvel::InMemoryTxCache{})
                                                   : blockchain.create_patch(skip(0, 1), tarvel::InMemoryTxCache{});
    db->refuse = true;
    const auto result = blockchain.commit(std::move(patch), {});
    // Turned off again before the checks, so an early return from an ASSERT cannot leave it on.
    db->refuse = false;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "disk full");
    const auto s = chain.snapshot();
    const SnapshotSchema read(s.get());
    // Only the genesis block is listed, the transaction is still in the pool, its counter was
    // never set and the service wrote nothing. All parts of the commit are thus refused together.
    EXPECT_EQ(read.block_hashes_by_height().len(), 1u);
    EXPECT_FALSE(read.block_skip().has_value());
    EXPECT_EQ(read.transactions_pool_len(), 1u);
    EXPECT_FALSE(read.transactions_len_entry().get().has_value());
    EXPECT_TRUE(chain.log("s").empty());
  }
}

// ---- Genesis ---------------------------------------------------------------

// Every row of the database, for comparing states.
std::string digest(const tarvel_merkledb_testing::MemoryDatabase& db) {
  std::string out;
  for (const auto& table : db.table_names()) {
    out += table + ":";
    for (const auto& [key, value] : db.rows(table)) {
      out += tarvel_crypto::hash(key).to_hex().substr(0, 8) + "=" + tarvel_crypto::hash(value).to_hex().substr(0, 8) +
             ";";
    }
    out += "\n";
  }
  return out;
}

TEST(Genesis, StopsLeaveTheDatabaseEmpty) {
  using State = tarvel_core_testing::TestRuntime::State;
  // `config` is a function so that the configuration is made inside the try block, where a panic
  // raised while building it is caught as well.
  struct Case {
    std::string name;
    std::function<void(State&)> setup;
    std::function<std::optional<tarvel::GenesisConfig>()> config;
    std::string text;  // the whole text, or its prefix when it ends with "..."
  };
  // Declares kArtifact but takes any instance, so a case can name an artifact that the
  // configuration does not contain.
  const auto with_instance = [](tarvel::InstanceInitParams instance) {
    return tarvel::GenesisConfigBuilder(config_b()).with_artifact(kArtifact).with_instance(std::move(instance)).build();
  };
  const std::vector<Case> cases = {
      {"no configuration", {}, [] { return std::nullopt; },
       "No genesis config was provided for an uninitialized blockchain"},
      {"invalid consensus configuration", {},
       [] { return Chain::genesis(tarvel::ConsensusConfig{}, false); }, "Invalid consensus config: \"..."},
      {"artifact refused by its runtime",
       [](State& s) {
         s.deploy = [](const tarvel::ArtifactId&, const std::vector<std::uint8_t>&) -> tarvel::DeployResult {
           return std::unexpected(service_error(1, "no such artifact"));
         };
       },
       [] { return Chain::genesis(); }, "Cannot deploy a built-in artifact: ..."},
      {"instance of an unknown artifact", {},
       [&] {
         return with_instance(tarvel::InstanceInitParams::create(kS, "s", artifact(0, "other")));
       },
       "Unable to add a builtin service: ..."},
      {"failing constructor",
       [](State& s) {
         s.services[kS].constructor = [](tarvel::ExecutionContext&, tarvel_crypto::ByteSpan) -> tarvel::CallResult {
           return std::unexpected(service_error(3, "bad config"));
         };
       },
       [] { return Chain::genesis(); }, "Unable to add a builtin service: ..."},
      {"failing after-transactions hook",
       [](State& s) {
         s.services[kT].after_transactions = [](tarvel::ExecutionContext& context) -> tarvel::CallResult {
           // This write and the services added before it must all disappear when the hook's
           // failure stops genesis.
           push(context, "hooks", 1);
           return std::unexpected(service_error(4, "not today"));
         };
       },
       [] { return Chain::genesis(); },
       "`after_transactions` failed for at least one service, errors: [(AfterTransactions { id: 4 }, ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = std::make_shared<tarvel_merkledb_testing::MemoryDatabase>();
    // Taken before the Chain exists, as the state to which a stopped genesis must lead back.
    const std::string empty = digest(*db);
    Chain chain(db);
    if (c.setup) c.setup(*chain.state);
    try {
      chain.build(c.config());
      ADD_FAILURE() << "genesis did not stop";
    } catch (const tarvel::Panic& stop) {
      const std::string text = stop.what();
      // A text ending in "..." is compared as a prefix: the three dots are cut off and the rest,
      // with its trailing space, must open the message.
      if (c.text.ends_with("...")) {
        EXPECT_TRUE(text.starts_with(c.text.substr(0, c.text.size() - 3))) << text;
      } else {
        EXPECT_EQ(text, c.text);
      }
    }
    EXPECT_EQ(digest(*db), empty);
    // A later start with a working runtime writes the genesis block.
    Chain working(db);
    auto blockchain = working.build();
    EXPECT_EQ(blockchain.as_ref().last_block().height, Height{0});
  }
}

TEST(Genesis, ArtifactsOnceInAnyOrderAndStateHashCoversConstructorsAndHooks) {
  const auto other = artifact(0, "other");
  // Each variant names one artifact twice, kArtifact or `other`, and in a different order. Both
  // have to end up as the same two-entry list.
  auto config = [&](bool reversed) {
    auto builder = tarvel::GenesisConfigBuilder(config_b());
    if (reversed) {
      builder = std::move(builder).with_artifact(other).with_artifact(kArtifact).with_artifact(other);
    } else {
      builder = std::move(builder).with_artifact(kArtifact).with_artifact(other).with_artifact(kArtifact);
    }
    return std::move(builder).with_instance(tarvel::InstanceInitParams::create(kS, "s", kArtifact, std::uint64_t{7}))
        .build();
  };
  const auto forward = config(false);
  ASSERT_EQ(forward.artifacts.size(), 2u);
  EXPECT_EQ(forward.artifacts, config(true).artifacts);
  for (const auto& spec : forward.artifacts) EXPECT_TRUE(spec.payload.empty());
  // The constructor argument is kept in encoded form. Without an argument it is empty, and create
  // accepts a name such as "not checked!" as it stands.
  EXPECT_EQ(forward.builtin_instances[0].constructor, mdb::to_bytes(std::uint64_t{7}));
  EXPECT_TRUE(tarvel::InstanceInitParams::create(kS, "not checked!", kArtifact).constructor.empty());

  std::vector<Hash> block_hashes;
  for (bool reversed : {false, true}) {
    Chain chain;
    // Decodes the argument given in the configuration, 7, and stores it in a proof entry, so that
    // it counts towards the state hash.
    chain.state->services[kS].constructor = [](tarvel::ExecutionContext& context, tarvel_crypto::ByteSpan argument) {
      mdb::get_proof_entry<std::uint64_t>(context.service_data(), mdb::IndexAddress("config"))
          .set(*mdb::from_bytes<std::uint64_t>(argument));
      return tarvel::CallResult{};
    };
    // Genesis runs this hook before it makes block 0, so the entry is already part of that block's
    // state hash.
    chain.state->services[kS].after_transactions = [](tarvel::ExecutionContext& context) -> tarvel::CallResult {
      mdb::get_proof_entry<std::uint64_t>(context.service_data(), mdb::IndexAddress("hooked")).set(1);
      return {};
    };
    auto blockchain = chain.build(config(reversed));
    const auto snapshot = chain.snapshot();
    const auto block0 = blockchain.as_ref().last_block();
    EXPECT_EQ(block0.state_hash, mdb::SystemSchema<const mdb::Snapshot*>(snapshot.get()).state_hash());
    // A chain without services has another state hash, so what the services add at genesis does
    // reach the header.
    EXPECT_NE(block0.state_hash, Chain().build(Chain::genesis(config_b(), false)).as_ref().last_block().state_hash);
    block_hashes.push_back(block0.object_hash());
  }
  // The order and repetition of artifacts in the configuration must not matter: nodes with either
  // variant start from the same block 0.
  EXPECT_EQ(block_hashes[0], block_hashes[1]);
}

TEST(BlockchainTest, DebugTexts) {
  Chain chain;
  const auto text = chain.blockchain().debug_string();
  // Only the start of the text is compared, up to the key pair, whose printed form is not fixed
  // here.
  EXPECT_TRUE(text.starts_with("Blockchain { api_sender: ApiSender(..), db: Database, service_keypair: ")) << text;
  EXPECT_EQ(tarvel::debug_string(tarvel::BlockKind::Normal), "Normal");
  EXPECT_EQ(tarvel::debug_string(tarvel::BlockKind::Skip), "Skip");
}

// The trace line of a built block, and a skip before any block.
TEST(BlockExecution, TraceLineAndSkipBeforeGenesis) {
  Chain chain;
  {
    auto blockchain = chain.blockchain();
    std::vector<tarvel::RuntimeInstance> runtimes;
    runtimes.emplace_back(std::uint32_t{0}, std::make_unique<tarvel_core_testing::TestRuntime>(chain.state));
    // Put together by hand, without the builder, so no genesis block is written. A skip block
    // copies from the last block, and with none to copy from create_patch panics.
    tarvel::BlockchainMut empty(blockchain, tarvel::Dispatcher(blockchain, std::move(runtimes)));
    EXPECT_THROW_MSG(empty.create_patch(skip(0, 1), tarvel::InMemoryTxCache{}), tarvel::Panic,
                     "An attempt to get the `last_block` during creating the genesis block.");
  }
  auto blockchain = chain.build();
  // Starts after build(), so the trace line of the genesis block is not captured and exactly one
  // line is expected.
  tarvel_core_testing::LogCapture capture("tarvel::blockchain", spdlog::level::trace);
  auto patch = blockchain.create_patch(params({}), tarvel::InMemoryTxCache{});
  ASSERT_TRUE(blockchain.commit(std::move(patch), {}).has_value());
  // The line was logged while the block was being built, yet it equals the text of the block read
  // back after the commit, so the header was already final at that point.
  EXPECT_EQ(capture.texts("trace"),
            std::vector<std::string>{"Executing " + tarvel::debug_string(blockchain.as_ref().last_block())});
}

}  // namespace
