/*
 * Checks the core blockchain schema and its two small record types, TxLocation and CallInBlock,
 * over an in-memory database. The fixture writes blocks, transactions and errors into a fork
 * through a ForkSchema. Tests read them back from the same fork or, after the fork is merged,
 * through a SnapshotSchema. Heights come from the list of block hashes, so most tests push blocks
 * before they use methods that need a last block. Lookups of absent data return an empty result,
 * while broken or uninitialized state raises tarvel::Panic.
 */
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tarvel/blockchain/schema.h"
#include "tarvel_base/panic.h"
#include "tarvel_merkledb/views/system_schema.h"
#include "tarvel_merkledb_testing/memory_db.h"
#include "tarvel_testing/expect.h"
#include "test_util.h"

namespace {
namespace core_schema_test {  // this file's own names, apart from the test files compiled with it

namespace mdb = tarvel_merkledb;
using tarvel::CallInBlock;
using tarvel::Height;
using tarvel::TxLocation;
using tarvel_test::hex;
using ForkSchema = tarvel::CoreSchema<mdb::Fork*>;
using tarvel::SnapshotSchema;

// ---- TxLocation -------------------------------------------------------------

TEST(TxLocation, BytesFollowTheMessageAndReadBack) {
  struct Case {
    TxLocation location;
    const char* bytes;
  };
  // Fields equal to zero are not written: position 0 adds nothing after "0805", and a location
  // with two zeros takes no bytes. The largest values take ten bytes for the 64-bit height and
  // five for the 32-bit position, each after its one-byte tag.
  for (const auto& c : {Case{{Height{5}, 0}, "0805"}, Case{{Height{5}, 3}, "08051003"}, Case{{Height{0}, 0}, ""},
                        Case{{Height{UINT64_MAX}, UINT32_MAX}, "08ffffffffffffffffff0110ffffffff0f"}}) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(mdb::to_bytes(c.location), hex(c.bytes));
    EXPECT_EQ(mdb::from_bytes<TxLocation>(hex(c.bytes)).value(), c.location);
  }
  // A tag without its value is a read error, not a zero height.
  EXPECT_FALSE(mdb::from_bytes<TxLocation>(hex("08")).has_value());
}

TEST(TxLocation, JsonKeepsFieldOrder) {
  // ordered_json keeps fields in the order they were written, where the plain json type would sort
  // them by name.
  EXPECT_EQ(nlohmann::ordered_json(TxLocation{Height{5}, 3}).dump(), R"({"block_height":5,"position_in_block":3})");
}

// ---- CallInBlock ------------------------------------------------------------

TEST(CallInBlock, BytesKeyAndHash) {
  struct Case {
    CallInBlock call;
    const char* bytes;
  };
  // Unlike in TxLocation, a zero is written here, because the first byte tells which variant is
  // set and would otherwise be lost. The number follows seven bits at a time, lowest first: 300 =
  // 2 * 128 + 44 gives ac 02, and 128 gives 80 01.
  for (const auto& c : {Case{CallInBlock::transaction(0), "0800"}, Case{CallInBlock::transaction(300), "08ac02"},
                        Case{CallInBlock::before_transactions(3), "1003"},
                        Case{CallInBlock::after_transactions(128), "188001"},
                        Case{CallInBlock::before_transactions(0), "1000"},
                        Case{CallInBlock::after_transactions(0), "1800"}}) {
    SCOPED_TRACE(c.bytes);
    const auto bytes = hex(c.bytes);
    EXPECT_EQ(c.call.to_bytes(), bytes);
    // The codec reports the size separately from writing the key, so the two have to agree. Key
    // bytes and value bytes are also the same here, and the hash is taken over just these bytes.
    EXPECT_EQ(mdb::KeyCodec<CallInBlock>::size(c.call), bytes.size());
    EXPECT_EQ(mdb::key_bytes(c.call), bytes);
    EXPECT_EQ(mdb::read_key<CallInBlock>(bytes), c.call);
    EXPECT_EQ(c.call.object_hash(), tarvel_crypto::hash(bytes));
    EXPECT_EQ(mdb::object_hash(c.call), tarvel_crypto::hash(bytes));
  }
}

TEST(CallInBlock, MessageWithoutMemberIsRefused) {
  // The same lack of a variant shows in two ways: converting a message returns an error, while
  // reading a key has no error result and panics.
  EXPECT_EQ(tarvel_proto::from_pb<CallInBlock>(pb::tarvel::CallInBlock{}).error().message(),
            "No variant specified for `CallInBlock`");
  EXPECT_THROW(mdb::read_key<CallInBlock>(tarvel_test::Bytes{}), tarvel::Panic);
}

TEST(CallInBlock, EqualityComparesVariantAndValue) {
  EXPECT_EQ(CallInBlock::transaction(3), CallInBlock::transaction(3));
  EXPECT_NE(CallInBlock::transaction(3), CallInBlock::transaction(4));
  // The number is 3 on both sides, so only the variant can make these differ.
  EXPECT_NE(CallInBlock::before_transactions(3), CallInBlock::after_transactions(3));
  EXPECT_NE(CallInBlock::transaction(3), CallInBlock::before_transactions(3));
}

TEST(CallInBlock, Texts) {
  struct Case {
    CallInBlock call;
    const char* display;
    const char* debug;
    const char* json;
  };
  // The display text counts transactions from 1, while the debug text and JSON keep the index from
  // 0. For index 4294967295 the display has to add one in more than 32 bits, or it would wrap to
  // #0. Service IDs are printed unchanged.
  for (const auto& c : {
           Case{CallInBlock::transaction(0), "transaction #1", "Transaction { index: 0 }",
                R"({"type":"transaction","index":0})"},
           Case{CallInBlock::transaction(UINT32_MAX), "transaction #4294967296", "Transaction { index: 4294967295 }",
                R"({"type":"transaction","index":4294967295})"},
           Case{CallInBlock::before_transactions(3), "`before_transactions` for service with ID 3",
                "BeforeTransactions { id: 3 }", R"({"type":"before_transactions","id":3})"},
           Case{CallInBlock::after_transactions(7), "`after_transactions` for service with ID 7",
                "AfterTransactions { id: 7 }", R"({"type":"after_transactions","id":7})"},
       }) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.call.to_string(), c.display);
    EXPECT_EQ(debug_string(c.call), c.debug);
    EXPECT_EQ(nlohmann::ordered_json(c.call).dump(), c.json);
  }
}

// ---- Heights ----------------------------------------------------------------

class CoreSchemaTest : public ::testing::Test {
 protected:
  // Builds a new schema on every call. The data lives in fork_, so separate calls within a test
  // see each other's writes.
  ForkSchema schema() { return ForkSchema(&fork_); }

  // Stores `block` as the next block of the chain.
  tarvel_crypto::Hash push_block(const tarvel::Block& block) {
    // The position in the hash list is the height, and the block's own height field is not
    // compared with it here. Callers have to push blocks in order from 0.
    const auto hash = block.object_hash();
    schema().blocks().put(hash, block);
    schema().block_hashes_by_height().push(hash);
    return hash;
  }
  // Two calls with the same height give equal blocks with the same hash, which lets tests compute
  // the key again instead of keeping it.
  static tarvel::Block block_at(std::uint64_t height) {
    tarvel::Block block;
    block.height = Height{height};
    return block;
  }

  // A transaction told apart by `n`.
  tarvel::Verified<tarvel::AnyTx> tx(std::uint32_t n) const {
    // The number goes into the call info and so changes the hash. Repeated calls with the same n
    // have to give the same hash, since tests call tx(n) again to look a transaction up.
    return tarvel::Verified<tarvel::AnyTx>::from_value(tarvel::AnyTx{tarvel::CallInfo{5, n}, {}}, keys_.public_key(),
                                                       keys_.secret_key());
  }
  tarvel::Verified<tarvel::Precommit> precommit(const tarvel_crypto::Hash& block_hash, std::uint32_t round) const {
    // Names validator 0 and height 0 whatever block the hash belongs to. That is enough here, as
    // the tests only count precommits.
    tarvel::Precommit p{tarvel::ValidatorId{0}, Height{0}, tarvel::Round{round}, {}, block_hash, {}};
    return tarvel::Verified<tarvel::Precommit>::from_value(p, keys_.public_key(), keys_.secret_key());
  }
  void merge() {
    // Merging uses the fork up, so a new one has to be taken before schema() is called again. A
    // failed assertion leaves only this helper, not the calling test.
    ASSERT_TRUE(db_.merge(std::move(fork_).into_patch()).has_value());
    fork_ = db_.fork();
  }
  mdb::Hash state_hash() {
    // Reads the merged database and not fork_, so writes count only after merge(). The snapshot is
    // held in a local because the schema has just a raw pointer to it.
    auto snapshot = db_.snapshot();
    return mdb::SystemSchema<const mdb::Snapshot*>(snapshot.get()).state_hash();
  }

  // A fixed seed gives the same keys, and so repeatable signed messages, on each run.
  tarvel_crypto::KeyPair keys_ = tarvel_crypto::KeyPair::from_seed(
      tarvel_crypto::Seed::from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60").value());
  tarvel_merkledb_testing::MemoryDatabase db_;
  // Declared after db_, because its initializer uses db_ and members are initialized in order of
  // declaration.
  mdb::Fork fork_ = db_.fork();
};

TEST_F(CoreSchemaTest, EmptyDatabase) {
  const auto snapshot = db_.snapshot();
  // Before the first block next_height() is 0, but height(), last_block() and the consensus config
  // have no value to give and panic. validator_id() fails with the config's message because it
  // needs the config first. Unset counters read as 0.
  const SnapshotSchema read(snapshot.get());
  EXPECT_EQ(read.next_height(), Height{0});
  EXPECT_THROW_MSG(read.height(), tarvel::Panic,
                   "An attempt to get the actual `height` during creating the genesis block.");
  EXPECT_THROW_MSG(read.last_block(), tarvel::Panic,
                   "An attempt to get the `last_block` during creating the genesis block.");
  EXPECT_THROW_MSG(read.consensus_config(), tarvel::Panic, "Consensus configuration is absent");
  EXPECT_THROW_MSG(read.validator_id(tarvel_crypto::PublicKey{}), tarvel::Panic, "Consensus configuration is absent");
  EXPECT_EQ(read.transactions_len(), 0u);
  EXPECT_EQ(read.transactions_pool_len(), 0u);
  EXPECT_FALSE(read.block_skip().has_value());
  EXPECT_FALSE(read.block_skip_and_precommits().has_value());
  EXPECT_FALSE(read.block_and_precommits(Height{0}).has_value());
  EXPECT_FALSE(read.call_records(Height{0}).has_value());
  EXPECT_FALSE(read.transaction_result(TxLocation{Height{0}, 0}).has_value());
}

TEST_F(CoreSchemaTest, GenesisOnly) {
  const auto genesis = block_at(0);
  push_block(genesis);
  const auto s = schema();
  EXPECT_EQ(s.height(), Height{0});
  EXPECT_EQ(s.next_height(), Height{1});
  EXPECT_EQ(s.last_block(), genesis);
  const auto proof = s.block_and_precommits(Height{0});
  ASSERT_TRUE(proof.has_value());
  EXPECT_EQ(proof->block, genesis);
  // A block without precommits still gives a proof with an empty list. Only a height with no
  // block, like 1 below, gives nothing.
  EXPECT_TRUE(proof->precommits.empty());
  EXPECT_FALSE(s.block_and_precommits(Height{1}).has_value());
  const auto records = s.call_records(Height{0});
  ASSERT_TRUE(records.has_value());
  // A call counts as successful when no error is stored for it. This holds even for transaction 0,
  // which this block does not contain, so get() is no test of whether a call took place.
  EXPECT_TRUE(records->get(CallInBlock::transaction(0)).has_value());
  EXPECT_TRUE(records->get(CallInBlock::before_transactions(0)).has_value());
  EXPECT_EQ(s.transactions_len(), 0u);
  EXPECT_EQ(s.transactions_pool_len(), 0u);
}

TEST_F(CoreSchemaTest, HeightFollowsTheHashList) {
  for (std::uint64_t h = 0; h < 3; ++h) push_block(block_at(h));
  // Three hashes in the list put the last block at 3 - 1 = 2 and the next at 3.
  EXPECT_EQ(schema().height(), Height{2});
  EXPECT_EQ(schema().next_height(), Height{3});
  EXPECT_EQ(schema().last_block(), block_at(2));
  // The same reads over the merged database.
  ASSERT_TRUE(db_.merge(std::move(fork_).into_patch()).has_value());
  // fork_ has been moved away and is not renewed as in merge(), so from here on the test reads
  // only through the snapshot. The schema has to work over a raw pointer as well as a shared one.
  const std::shared_ptr<const mdb::Snapshot> snapshot = db_.snapshot();
  EXPECT_EQ(SnapshotSchema(snapshot.get()).next_height(), Height{3});
  EXPECT_EQ(tarvel::CoreSchema<std::shared_ptr<const mdb::Snapshot>>(snapshot).height(), Height{2});
}

TEST_F(CoreSchemaTest, HashWithoutBlockStops) {
  // The list now claims a block at height 0 that the block map lacks. This is broken state, so the
  // reads panic, where a height past the end of the list would give an empty result.
  schema().block_hashes_by_height().push(tarvel_crypto::hash(hex("01")));
  EXPECT_THROW(schema().last_block(), tarvel::Panic);
  EXPECT_THROW(schema().block_and_precommits(Height{0}), tarvel::Panic);
}

// ---- The pool and the counters ---------------------------------------------

TEST_F(CoreSchemaTest, PoolAddAndReject) {
  const auto t = tx(1);
  const auto hash = t.object_hash();
  struct Step {
    const char* what;
    std::function<void(ForkSchema)> run;
    bool pooled;
    bool body;
    std::uint64_t pool_len;
  };
  // The steps share one fork and depend on their order. Adding the same transaction twice leaves
  // the length at 1, and rejecting it removes both the pool entry and the body. Committing stores
  // the body without touching the pool length, so a later reject finds nothing pooled and must
  // leave the body alone.
  const std::vector<Step> steps = {
      {"add", [&](ForkSchema s) { s.add_transaction_into_pool(t); }, true, true, 1},
      {"add again counts once", [&](ForkSchema s) { s.add_transaction_into_pool(t); }, true, true, 1},
      {"reject", [&](ForkSchema s) { EXPECT_TRUE(s.reject_transaction(hash).has_value()); }, false, false, 0},
      {"reject again fails", [&](ForkSchema s) { EXPECT_FALSE(s.reject_transaction(hash).has_value()); }, false,
       false, 0},
      {"commit without pooling", [&](ForkSchema s) { s.commit_transaction(hash, Height{0}, t); }, false, true, 0},
      {"rejecting a committed hash keeps its body",
       [&](ForkSchema s) { EXPECT_FALSE(s.reject_transaction(hash).has_value()); }, false, true, 0},
      {"new ones are pooled and counted without a lookup",
       [&](ForkSchema s) {
         const auto a = tx(2);
         const auto b = tx(3);
         // The list holds pointers to the locals above, which have to live until the call returns.
         const std::vector<const tarvel::Verified<tarvel::AnyTx>*> fresh{&a, &b};
         // The length rises from 0 to 2 by the size of the list. Callers must pass only
         // transactions that are not stored yet, or they would be counted twice. The values
         // expected after this step still describe the first transaction, which is committed and
         // not pooled.
         s.add_new_transactions_into_pool(fresh);
         EXPECT_TRUE(s.transactions_pool().contains(a.object_hash()));
         EXPECT_TRUE(s.transactions().contains(b.object_hash()));
       },
       false, true, 2},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.run(schema());
    EXPECT_EQ(schema().transactions_pool().contains(hash), step.pooled);
    EXPECT_EQ(schema().transactions().contains(hash), step.body);
    EXPECT_EQ(schema().transactions_pool_len(), step.pool_len);
  }
}

TEST_F(CoreSchemaTest, UpdateTransactionCount) {
  push_block(block_at(0));
  push_block(block_at(1));
  // Four block transactions, two of them pooled, and one more pooled that
  // stays in the pool.
  for (std::uint32_t n : {1, 3, 9}) schema().add_transaction_into_pool(tx(n));
  // Starts the total at 10 to show that the count is added to and not set: 10 + 4 = 14.
  schema().transactions_len_entry().set(10);
  for (std::uint32_t n = 0; n < 4; ++n) schema().commit_transaction(tx(n).object_hash(), Height{1}, tx(n));
  // Works on the block at the current height, which is why the commits use height 1 and come
  // first. Transactions 1 and 3 leave the pool, so its length goes from 3 to 1, and 9 stays.
  schema().update_transaction_count();
  EXPECT_EQ(schema().transactions_len(), 14u);
  EXPECT_EQ(schema().transactions_pool_len(), 1u);
  for (std::uint32_t n : {1, 3}) EXPECT_FALSE(schema().transactions_pool().contains(tx(n).object_hash()));
  EXPECT_TRUE(schema().transactions_pool().contains(tx(9).object_hash()));
  for (std::uint32_t n = 0; n < 4; ++n) EXPECT_TRUE(schema().transactions().contains(tx(n).object_hash()));
}

TEST_F(CoreSchemaTest, EmptyBlockSetsUnsetCounters) {
  push_block(block_at(0));
  schema().update_transaction_count();
  // Read through the entries, because transactions_len() gives 0 for an unset counter too and
  // would not show that the values were stored.
  EXPECT_EQ(schema().transactions_len_entry().get(), std::optional<std::uint64_t>(0));
  EXPECT_EQ(schema().transactions_pool_len_entry().get(), std::optional<std::uint64_t>(0));
}

TEST_F(CoreSchemaTest, CounterUnderflowStops) {
  struct Case {
    const char* what;
    std::optional<std::uint64_t> pool_len;
    bool reject;
  };
  for (const auto& c : {Case{"update with the counter unset", std::nullopt, false},
                        Case{"update below zero", 0, false}, Case{"reject with the counter unset", std::nullopt, true},
                        Case{"reject below zero", 0, true}}) {
    SCOPED_TRACE(c.what);
    // Nothing is merged, so each row starts from the same empty database.
    mdb::Fork fork = db_.fork();
    ForkSchema s(&fork);
    s.blocks().put(block_at(0).object_hash(), block_at(0));
    s.block_hashes_by_height().push(block_at(0).object_hash());
    // Put into the pool directly, which bypasses the counter. Taking this transaction out would
    // then lower a counter that is unset or 0, and that has to panic rather than wrap to a huge
    // number.
    s.transactions_pool().insert(tx(1).object_hash());
    s.commit_transaction(tx(1).object_hash(), Height{0}, tx(1));
    if (c.pool_len) s.transactions_pool_len_entry().set(*c.pool_len);
    // Written out instead of using EXPECT_THROW, because the start of the message is checked as
    // well.
    try {
      if (c.reject) {
        (void)s.reject_transaction(tx(1).object_hash());
      } else {
        s.update_transaction_count();
      }
      ADD_FAILURE() << "no stop";
    } catch (const tarvel::Panic& stop) {
      EXPECT_TRUE(std::string(stop.what()).starts_with("BUG: ")) << stop.what();
    }
  }
}

TEST_F(CoreSchemaTest, CommitKeepsAStoredBody) {
  const auto stored = tx(1);
  schema().add_transaction_into_pool(stored);
  const auto other = tx(2);
  // Deliberately passes a body that does not belong to the hash. The body already stored under the
  // hash stays, and the hash is still appended to the block's list.
  schema().commit_transaction(stored.object_hash(), Height{3}, other);
  EXPECT_EQ(schema().transactions().get(stored.object_hash()), stored);
  EXPECT_EQ(schema().block_transactions(Height{3}).get(0), stored.object_hash());
}

// ---- Call records -----------------------------------------------------------

TEST_F(CoreSchemaTest, CallRecordsOfABlockWithOneFailure) {
  push_block(block_at(0));
  const auto block = block_at(1);
  const auto block_hash = push_block(block);
  schema().precommits(block_hash).push(precommit(block_hash, 1));
  for (std::uint32_t n = 0; n < 3; ++n) schema().commit_transaction(tx(n).object_hash(), Height{1}, tx(n));

  auto error = tarvel::ExecutionError(tarvel::ErrorKind::service(3), "failed");
  error.set_call_site(tarvel::CallSite::create(5, tarvel::CallType::method("", 1)));
  error.set_call_site(tarvel::CallSite::create(6, tarvel::CallType::constructor()));
  // error keeps its description and backtrace for comparison with what transaction_result()
  // returns, while this copy has them split off and matches what call_errors() holds.
  auto stored = error;
  stored.split_aux();
  // A later save replaces the earlier one.
  schema().save_error(Height{1}, CallInBlock::transaction(1), tarvel::ExecutionError(tarvel::ErrorKind::service(1), "x"));
  schema().save_error(Height{1}, CallInBlock::transaction(1), error);
  merge();

  const auto snapshot = db_.snapshot();
  const SnapshotSchema s(snapshot.get());
  EXPECT_EQ(s.transaction_result(TxLocation{Height{1}, 0}), std::optional(std::expected<void, tarvel::ExecutionError>()));
  EXPECT_EQ(s.transaction_result(TxLocation{Height{1}, 1}),
            std::optional(std::expected<void, tarvel::ExecutionError>(std::unexpected(error))));
  EXPECT_EQ(s.transaction_result(TxLocation{Height{1}, 2}), std::optional(std::expected<void, tarvel::ExecutionError>()));
  // The block has three transactions, at positions 0 to 2. Position 3 gives no result at all,
  // which differs from the successful result of a call without an error.
  EXPECT_FALSE(s.transaction_result(TxLocation{Height{1}, 3}).has_value());
  EXPECT_FALSE(s.transaction_result(TxLocation{Height{2}, 0}).has_value());
  EXPECT_FALSE(s.call_records(Height{2}).has_value());

  // The bytes stored under key 08 01 lack description and backtrace.
  const auto raw = mdb::get_proof_map<tarvel_merkledb::Bytes, tarvel_merkledb::Bytes>(
      static_cast<const mdb::Snapshot*>(snapshot.get()),
      mdb::IndexAddress::from_key(tarvel::core_index::CALL_ERRORS, std::uint64_t{1}));
  EXPECT_TRUE(stored.description.empty());
  EXPECT_TRUE(stored.backtrace.empty());
  EXPECT_EQ(raw.get(hex("0801")), mdb::to_bytes(stored));
  EXPECT_EQ(s.call_errors(Height{1}).get(CallInBlock::transaction(1)), stored);

  const auto records = s.call_records(Height{1}).value();
  // The proof covers the stored error, which lacks the description and backtrace, so these two
  // travel beside it as separate optional fields.
  const auto failed = records.get_proof(CallInBlock::transaction(1));
  EXPECT_EQ(failed.block_proof.block, block);
  ASSERT_EQ(failed.block_proof.precommits.size(), 1u);
  EXPECT_EQ(failed.error_description, std::optional<std::string>("failed"));
  EXPECT_EQ(failed.error_backtrace, std::optional(error.backtrace));
  EXPECT_EQ(failed.call_proof.entries.size(), 1u);
  const auto json = nlohmann::ordered_json(failed).dump();
  EXPECT_NE(json.find(R"("key":{"type":"transaction","index":1})"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("error_description":"failed")"), std::string::npos) << json;
  const auto passed = records.get_proof(CallInBlock::transaction(0));
  // Both fields are absent when the call has no stored error.
  EXPECT_FALSE(passed.error_description.has_value());
  EXPECT_FALSE(passed.error_backtrace.has_value());
}

TEST_F(CoreSchemaTest, ErrorWithoutAuxStops) {
  push_block(block_at(0));
  // Writes to the error map directly, where save_error() would have stored the description and
  // backtrace too. call_records() still succeeds, and the panic comes only when this one error is
  // read.
  schema().call_errors(Height{0}).put(CallInBlock::after_transactions(2),
                                      tarvel::ExecutionError(tarvel::ErrorKind::service(1), ""));
  const auto records = schema().call_records(Height{0}).value();
  EXPECT_THROW_MSG((void)records.get(CallInBlock::after_transactions(2)), tarvel::Panic,
                   "BUG: Aux info is not saved for an error");
}

// ---- Skip block and validators ----------------------------------------------

TEST_F(CoreSchemaTest, SkipBlockReplacesTheEarlierOneAndItsPrecommits) {
  // Clearing when no skip block is stored has to be harmless.
  schema().clear_block_skip();
  EXPECT_FALSE(schema().block_skip().has_value());

  auto first = block_at(4);
  first.set_skip();
  auto second = block_at(4);
  second.set_skip();
  // The epoch gives the second block another hash at the same height, so its precommits would be
  // kept under another key than those of the first.
  second.add_epoch(Height{9});
  schema().store_block_skip(first);
  schema().precommits(first.object_hash()).push(precommit(first.object_hash(), 1));
  const auto with_precommits = schema().block_skip_and_precommits().value();
  EXPECT_EQ(with_precommits.block, first);
  EXPECT_EQ(with_precommits.precommits.size(), 1u);

  // Storing a new skip block also has to delete the precommits of the old one, which nothing would
  // refer to any more.
  schema().store_block_skip(second);
  EXPECT_EQ(schema().block_skip(), second);
  EXPECT_EQ(schema().precommits(first.object_hash()).len(), 0u);
  EXPECT_TRUE(schema().block_skip_and_precommits()->precommits.empty());

  schema().clear_block_skip();
  EXPECT_FALSE(schema().block_skip().has_value());
  EXPECT_FALSE(schema().block_skip_and_precommits().has_value());
}

TEST_F(CoreSchemaTest, ValidatorIdComparesServiceKeys) {
  const auto key = [](std::uint8_t b) {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(b);
    return tarvel_crypto::PublicKey(bytes);
  };
  tarvel::ConsensusConfig config;
  // Service key 4 appears twice, and the first match, position 1, is expected. Key 1 is only a
  // consensus key and must not match.
  config.validator_keys = {{key(1), key(2)}, {key(3), key(4)}, {key(5), key(4)}};
  schema().consensus_config_entry().set(config);
  EXPECT_EQ(schema().consensus_config(), config);
  EXPECT_EQ(schema().validator_id(key(2)), tarvel::ValidatorId{0});
  EXPECT_EQ(schema().validator_id(key(4)), tarvel::ValidatorId{1});
  EXPECT_FALSE(schema().validator_id(key(1)).has_value());
  EXPECT_FALSE(schema().validator_id(key(9)).has_value());
}

// ---- State hash ---------------------------------------------------------------

TEST_F(CoreSchemaTest, OnlyTheConsensusConfigurationEntersTheStateHash) {
  schema().consensus_config_entry().set(tarvel::ConsensusConfig{});
  // Needed before the first hash is taken, as state_hash() sees merged data only.
  merge();
  const auto before = state_hash();

  // Touches blocks, pool, transactions, locations, errors, precommits, skip block and counters in
  // turn. None of them may change the state hash. The block has to be pushed before
  // update_transaction_count(), which works on the last block.
  push_block(block_at(0));
  schema().add_transaction_into_pool(tx(1));
  schema().commit_transaction(tx(2).object_hash(), Height{0}, tx(2));
  schema().transactions_locations().put(tx(2).object_hash(), TxLocation{Height{0}, 0});
  schema().save_error(Height{0}, CallInBlock::transaction(0), tarvel::ExecutionError(tarvel::ErrorKind::service(1), "e"));
  schema().precommits(block_at(0).object_hash()).push(precommit(block_at(0).object_hash(), 1));
  schema().store_block_skip(block_at(1));
  schema().update_transaction_count();
  merge();
  EXPECT_EQ(state_hash(), before);

  tarvel::ConsensusConfig changed;
  // Changing one setting has to change the hash, which shows that the equality above does not come
  // from a hash that never moves.
  changed.txs_block_limit = 7;
  schema().consensus_config_entry().set(changed);
  merge();
  EXPECT_NE(state_hash(), before);
}

}  // namespace core_schema_test
}  // namespace
