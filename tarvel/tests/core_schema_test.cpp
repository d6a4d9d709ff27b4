#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tarvel/blockchain/schema.h"
#include "tarvel/panic.h"
#include "tarvel_merkledb_testing/memory_db.h"
#include "tarvel_testing/expect.h"
#include "test_util.h"

namespace {

namespace mdb = tarvel_merkledb;
using tarvel::CallInBlock;
using tarvel::Height;
using tarvel::TxLocation;
using tarvel_test::hex;
using ForkSchema = tarvel::CoreSchema<mdb::Fork*>;
using SnapshotSchema = tarvel::CoreSchema<const mdb::Snapshot*>;

// ---- TxLocation -------------------------------------------------------------

TEST(TxLocation, BytesFollowTheMessageAndReadBack) {
  struct Case {
    TxLocation location;
    const char* bytes;
  };
  for (const auto& c : {Case{{Height{5}, 0}, "0805"}, Case{{Height{5}, 3}, "08051003"}, Case{{Height{0}, 0}, ""},
                        Case{{Height{UINT64_MAX}, UINT32_MAX}, "08ffffffffffffffffff0110ffffffff0f"}}) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(mdb::to_bytes(c.location), hex(c.bytes));
    EXPECT_EQ(mdb::from_bytes<TxLocation>(hex(c.bytes)).value(), c.location);
  }
  EXPECT_FALSE(mdb::from_bytes<TxLocation>(hex("08")).has_value());
}

TEST(TxLocation, JsonKeepsFieldOrder) {
  EXPECT_EQ(nlohmann::ordered_json(TxLocation{Height{5}, 3}).dump(), R"({"block_height":5,"position_in_block":3})");
}

// ---- CallInBlock ------------------------------------------------------------

TEST(CallInBlock, BytesKeyAndHash) {
  struct Case {
    CallInBlock call;
    const char* bytes;
  };
  for (const auto& c : {Case{CallInBlock::transaction(0), "0800"}, Case{CallInBlock::transaction(300), "08ac02"},
                        Case{CallInBlock::before_transactions(3), "1003"},
                        Case{CallInBlock::after_transactions(128), "188001"},
                        Case{CallInBlock::before_transactions(0), "1000"},
                        Case{CallInBlock::after_transactions(0), "1800"}}) {
    SCOPED_TRACE(c.bytes);
    const auto bytes = hex(c.bytes);
    EXPECT_EQ(c.call.to_bytes(), bytes);
    EXPECT_EQ(mdb::KeyCodec<CallInBlock>::size(c.call), bytes.size());
    EXPECT_EQ(mdb::key_bytes(c.call), bytes);
    EXPECT_EQ(mdb::read_key<CallInBlock>(bytes), c.call);
    EXPECT_EQ(c.call.object_hash(), tarvel_crypto::hash(bytes));
    EXPECT_EQ(mdb::object_hash(c.call), tarvel_crypto::hash(bytes));
  }
}

TEST(CallInBlock, MessageWithoutMemberIsRefused) {
  EXPECT_EQ(CallInBlock::from_pb(pb::tarvel::CallInBlock{}).error().message(),
            "No variant specified for `CallInBlock`");
  EXPECT_THROW(mdb::read_key<CallInBlock>(tarvel_test::Bytes{}), tarvel::Panic);
}

TEST(CallInBlock, EqualityComparesVariantAndValue) {
  EXPECT_EQ(CallInBlock::transaction(3), CallInBlock::transaction(3));
  EXPECT_NE(CallInBlock::transaction(3), CallInBlock::transaction(4));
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
  ForkSchema schema() { return ForkSchema(&fork_); }

  // Stores `block` as the next block of the chain.
  tarvel_crypto::Hash push_block(const tarvel::Block& block) {
    const auto hash = block.object_hash();
    schema().blocks().put(hash, block);
    schema().block_hashes_by_height().push(hash);
    return hash;
  }
  static tarvel::Block block_at(std::uint64_t height) {
    tarvel::Block block;
    block.height = Height{height};
    return block;
  }

  tarvel_merkledb_testing::MemoryDatabase db_;
  mdb::Fork fork_ = db_.fork();
};

TEST_F(CoreSchemaTest, EmptyDatabase) {
  const auto snapshot = db_.snapshot();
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
  EXPECT_TRUE(proof->precommits.empty());
  EXPECT_FALSE(s.block_and_precommits(Height{1}).has_value());
  const auto records = s.call_records(Height{0});
  ASSERT_TRUE(records.has_value());
  EXPECT_TRUE(records->get(CallInBlock::transaction(0)).has_value());
  EXPECT_TRUE(records->get(CallInBlock::before_transactions(0)).has_value());
  EXPECT_EQ(s.transactions_len(), 0u);
  EXPECT_EQ(s.transactions_pool_len(), 0u);
}

TEST_F(CoreSchemaTest, HeightFollowsTheHashList) {
  for (std::uint64_t h = 0; h < 3; ++h) push_block(block_at(h));
  EXPECT_EQ(schema().height(), Height{2});
  EXPECT_EQ(schema().next_height(), Height{3});
  EXPECT_EQ(schema().last_block(), block_at(2));
  // The same reads over the merged database.
  ASSERT_TRUE(db_.merge(std::move(fork_).into_patch()).has_value());
  const std::shared_ptr<const mdb::Snapshot> snapshot = db_.snapshot();
  EXPECT_EQ(SnapshotSchema(snapshot.get()).next_height(), Height{3});
  EXPECT_EQ(tarvel::CoreSchema<std::shared_ptr<const mdb::Snapshot>>(snapshot).height(), Height{2});
}

TEST_F(CoreSchemaTest, HashWithoutBlockStops) {
  schema().block_hashes_by_height().push(tarvel_crypto::hash(hex("01")));
  EXPECT_THROW(schema().last_block(), tarvel::Panic);
  EXPECT_THROW(schema().block_and_precommits(Height{0}), tarvel::Panic);
}

}  // namespace
