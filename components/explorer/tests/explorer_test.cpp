/*
 * Checks how the explorer reads a chain: the text form of times, the median of precommit times,
 * the end of a run of heights, blocks walked from newest to oldest, and transactions found in the
 * pool or in a block. The first few tests call free functions on tables of values. The rest commit
 * blocks through a Ledger and then read them, over a snapshot when reading is enough, or over a
 * fork when the test has to write beneath an explorer that already exists. Those forks are not
 * merged, so damage done to the indexes stays inside its test.
 */
#include "tarvel_explorer/explorer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tarvel_explorer_testing/ledger.h"
#include "tarvel_base/panic.h"
#include "tarvel_testing/expect.h"

namespace {

namespace mdb = tarvel_merkledb;
using tarvel::Height;
using tarvel_crypto::Hash;
using tarvel_explorer::BlockchainExplorer;
using tarvel_explorer::HeightBound;
using tarvel_explorer_test::at;
using tarvel_explorer_test::kService;
using tarvel_explorer_test::Ledger;
using tarvel_explorer_test::make_tx;
using tarvel_explorer_test::precommit;
using tarvel_explorer_test::Tx;
using tarvel_proto::DateTime;
using Explorer = BlockchainExplorer<const mdb::Snapshot*>;

// The explorer works through the address of the snapshot, so the caller must keep the snapshot
// alive for as long as the explorer or anything got from it is in use.
Explorer explorer_over(const mdb::Snapshot& snapshot) {
  return Explorer::from_schema(tarvel::SnapshotSchema(&snapshot));
}

// ---- Time text and median --------------------------------------------------

TEST(UtcText, Forms) {
  struct Case {
    DateTime time;
    const char* text;
  };
  // The fraction is written with 0, 3, 6 or 9 digits, the shortest that loses nothing: 120'000 ns
  // is 120 microseconds and gives .000120, not .00012. Nanoseconds of 1'000'000'000 or more on
  // second 59 stand for a leap second, so 1'250'000'000 prints as 60.250. Years from 0 to 9999
  // take four digits with no sign; 10000 gains a plus and -1 becomes -0001.
  const Case cases[] = {
      {at(0), "2021-03-04T05:06:07Z"},
      {at(250'000'000), "2021-03-04T05:06:07.250Z"},
      {at(1'000), "2021-03-04T05:06:07.000001Z"},
      {at(120'000), "2021-03-04T05:06:07.000120Z"},
      {at(123'456'789), "2021-03-04T05:06:07.123456789Z"},
      {at(1'000'000), "2021-03-04T05:06:07.001Z"},
      {DateTime::from_civil({2016, 12, 31}, 23, 59, 59, 1'250'000'000), "2016-12-31T23:59:60.250Z"},
      {DateTime::from_civil({2016, 12, 31}, 23, 59, 59, 1'000'000'000), "2016-12-31T23:59:60Z"},
      {DateTime::from_civil({10000, 1, 1}), "+10000-01-01T00:00:00Z"},
      {DateTime::from_civil({9999, 12, 31}, 23, 59, 59), "9999-12-31T23:59:59Z"},
      {DateTime::from_civil({0, 1, 1}), "0000-01-01T00:00:00Z"},
      {DateTime::from_civil({-1, 1, 1}), "-0001-01-01T00:00:00Z"},
      {DateTime{}, "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(tarvel_explorer::utc_text(c.time), c.text);
}

TEST(MedianPrecommitsTime, TakesTheUpperMiddle) {
  const Hash block;
  const auto t1 = at(1), t2 = at(2), t3 = at(3), t4 = at(4);
  // Signs one precommit per time, with the index as the validator. All share one block hash, so
  // only the times differ between cases.
  const auto list = [&](std::vector<DateTime> times) {
    std::vector<tarvel::Verified<tarvel::Precommit>> out;
    for (std::size_t i = 0; i < times.size(); ++i) out.push_back(precommit(static_cast<std::uint16_t>(i), block, times[i]));
    return out;
  };
  struct Case {
    std::vector<DateTime> times;
    DateTime median;
  };
  // The expected value is the one at index n/2 of the times in ascending order, whatever order
  // they come in. For {t4, t2, t1, t3}, 4/2 = 2 picks t3; for {t3, t1}, 2/2 = 1 picks the later
  // one, with no averaging. An empty list gives the default time instead of failing.
  const Case cases[] = {
      {{}, DateTime{}},
      {{t2}, t2},
      {{t3, t1}, t3},
      {{t3, t1, t2}, t2},
      {{t4, t2, t1, t3}, t3},
  };
  for (const auto& c : cases) {
    const auto precommits = list(c.times);
    EXPECT_EQ(tarvel_explorer::median_precommits_time(precommits), c.median) << c.times.size();
  }
}

// ---- Runs of blocks --------------------------------------------------------

TEST(EndHeight, Table) {
  struct Case {
    HeightBound bound;
    std::uint64_t end;
  };
  // The result is an exclusive end, capped at one past the tip: with the tip at 10 it is never
  // above 11. An included 4 gives 5 and an excluded 4 gives 4. The included UINT64_MAX matters
  // because adding one to it would wrap to 0 and turn the widest bound into an empty run. An
  // excluded 0 gives 0, a run with nothing in it.
  const Case cases[] = {
      {HeightBound::included(Height{4}), 5},
      {HeightBound::excluded(Height{4}), 4},
      {HeightBound::unbounded(), 11},
      {HeightBound::included(Height{20}), 11},
      {HeightBound::excluded(Height{20}), 11},
      {HeightBound::included(Height{10}), 11},
      {HeightBound::included(Height{UINT64_MAX}), 11},
      {HeightBound::excluded(Height{0}), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(tarvel_explorer::end_height(c.bound, Height{10}).value, c.end);
}

// GoogleTest builds a new fixture for every test, so each one starts with a ledger that holds only
// the genesis block at height 0.
class ExplorerTest : public ::testing::Test {
 protected:
  Ledger ledger;
};

TEST_F(ExplorerTest, BlocksRunFromTheBack) {
  // Leaves 11 blocks, heights 0 to 10, which is why the unbounded run at the end reports 11.
  ledger.grow_to(10);
  const auto snapshot = ledger.snapshot();
  const auto explorer = explorer_over(*snapshot);
  EXPECT_EQ(explorer.height(), Height{10});
  EXPECT_TRUE(explorer.block(Height{10}).has_value());
  // A height above the tip is an ordinary empty answer here; the panics tested further down are
  // for records that contradict each other.
  EXPECT_FALSE(explorer.block(Height{11}).has_value());

  // The run covers heights 3, 4 and 5, so the hint starts at 5 + 1 - 3 = 3 and drops to 0 once the
  // loop has drained it.
  auto run = explorer.blocks(Height{3}, HeightBound::included(Height{5}));
  EXPECT_EQ(run.size_hint(), 3u);
  std::vector<std::uint64_t> heights;
  while (auto block = run.next_back()) heights.push_back(block->height().value);
  EXPECT_EQ(heights, (std::vector<std::uint64_t>{5, 4, 3}));
  EXPECT_EQ(run.size_hint(), 0u);
  // Asking a finished run again must keep giving nothing and must not step below its start.
  EXPECT_FALSE(run.next_back().has_value());

  // The start, 8, lies beyond the exclusive end, 5. A plain unsigned 5 - 8 would be a huge count,
  // so the run has to be treated as empty.
  auto inverted = explorer.blocks(Height{8}, HeightBound::included(Height{4}));
  EXPECT_EQ(inverted.size_hint(), 0u);
  EXPECT_FALSE(inverted.next_back().has_value());

  // With no start given, the run begins at genesis.
  auto all = explorer.blocks(std::nullopt, HeightBound::unbounded());
  EXPECT_EQ(all.size_hint(), 11u);
  EXPECT_EQ(all.next_back()->height(), Height{10});
}

TEST_F(ExplorerTest, BlockViewReadsAndKeepsItsLists) {
  const auto tx_a = make_tx(kService, 0, 1);
  const auto tx_b = make_tx(kService, 1, 2);
  const auto hash = ledger.commit({tx_a, tx_b}, {at(5), at(1)});
  ledger.commit({});

  // A fork lets the test add entries under a block view without committing them, and lets the
  // explorer see those entries at once.
  auto fork = ledger.db()->fork();
  const auto explorer = BlockchainExplorer<mdb::Fork*>::from_schema(tarvel::CoreSchema<mdb::Fork*>(&fork));
  const auto block = explorer.block(Height{1});
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->header().object_hash(), hash);
  EXPECT_EQ(block->len(), 2u);
  EXPECT_FALSE(block->is_empty());
  // Reading both lists here, before the writes below, is what gives the view something to keep;
  // the later size checks depend on this order.
  EXPECT_EQ(block->transaction_hashes(), (std::vector<Hash>{tx_a.object_hash(), tx_b.object_hash()}));
  ASSERT_EQ(block->precommits().size(), 2u);
  EXPECT_EQ(block->precommits()[0].inner().time, at(5)) << "stored order";

  // Later writes under the block do not reach the lists already read.
  tarvel::CoreSchema<mdb::Fork*>(&fork).precommits(hash).push(precommit(3, hash, at(9)));
  // Only the index grows; the zero hash belongs to no transaction, and the view must still report
  // two hashes.
  tarvel::CoreSchema<mdb::Fork*>(&fork).block_transactions(Height{1}).push(Hash::zero());
  EXPECT_EQ(block->precommits().size(), 2u);
  EXPECT_EQ(block->transaction_hashes().size(), 2u);
  EXPECT_EQ(explorer.block(Height{1})->precommits().size(), 3u) << "a new view reads again";

  const auto empty = explorer.block(Height{2});
  EXPECT_TRUE(empty->is_empty());
  EXPECT_TRUE(empty->transaction_hashes().empty());
  EXPECT_TRUE(empty->precommits().empty());
}

TEST_F(ExplorerTest, BrokenBlockIndexesStop) {
  auto fork = ledger.db()->fork();
  const auto schema = tarvel::CoreSchema<mdb::Fork*>(&fork);
  const auto explorer = BlockchainExplorer<mdb::Fork*>::from_schema(schema);
  // Building the view directly for an absent height panics, whereas explorer.block() answers with
  // an empty optional. Callers who construct it themselves must know that the height exists.
  EXPECT_THROW_MSG(tarvel_explorer::BlockInfo<mdb::Fork*>(explorer, Height{7}), tarvel::Panic,
                   "Block not found, height: Height(7)");
  const auto missing = tarvel_crypto::hash(std::vector<std::uint8_t>{1});
  // Genesis holds index 0 of this list, so the pushed hash lands at height 1. The explorer now
  // finds a hash for that height but no block behind it, and this must stop with a panic instead
  // of passing for an absent block.
  schema.block_hashes_by_height().push(missing);
  EXPECT_THROW_MSG(explorer.block(Height{1}), tarvel::Panic,
                   "Block not found, hash: " + tarvel_crypto::debug_string(missing));
}

// ---- Transactions ----------------------------------------------------------

TEST_F(ExplorerTest, TransactionForms) {
  const auto ok = make_tx(kService, 0, 1);
  const auto failing = make_tx(kService, 1, 2);
  const auto pooled = make_tx(kService, 0, 3);
  // The failing transaction goes second, so it sits at position 1. The four times sort to 1, 2, 3,
  // 4, and index 4/2 = 2 gives the 3 nanoseconds expected as the commit time.
  ledger.commit({ok, failing}, {at(3), at(1), at(4), at(2)});
  // Pooled after the commit and put in no block, so it is still waiting when the snapshot is
  // taken.
  ledger.pool(std::vector<Tx>{pooled});

  const auto snapshot = ledger.snapshot();
  const auto explorer = explorer_over(*snapshot);
  // A hash known to neither the pool nor the blocks gives an empty optional, not a panic.
  EXPECT_FALSE(explorer.transaction(Hash::zero()).has_value());

  const auto in_pool = explorer.transaction(pooled.object_hash());
  ASSERT_TRUE(in_pool.has_value());
  EXPECT_TRUE(in_pool->is_in_pool());
  EXPECT_EQ(nlohmann::ordered_json(*in_pool).dump(),
            R"({"type":"in_pool","message":")" + pooled.raw().to_hex() + R"("})");

  const auto committed = explorer.transaction(failing.object_hash());
  ASSERT_TRUE(committed.has_value());
  ASSERT_FALSE(committed->is_in_pool());
  const auto& c = std::get<tarvel_explorer::CommittedTransaction>(committed->kind);
  EXPECT_EQ(c.message, failing);
  EXPECT_EQ(c.location, (tarvel::TxLocation{Height{1}, 1}));
  EXPECT_EQ(c.time, at(3));
  // A failed call is still a committed transaction; the failure shows only in its status.
  ASSERT_FALSE(c.status.result.has_value());
  EXPECT_EQ(c.status.result.error().description, "method failed");
  // The proof holds the hash at its position and checks against the header.
  ASSERT_EQ(c.location_proof.entries.size(), 1u);
  EXPECT_EQ(c.location_proof.entries[0], (std::pair<std::uint64_t, Hash>{1, failing.object_hash()}));
  // The length is the number of transactions in the block, not the number of entries proved.
  EXPECT_EQ(c.location_proof.length, 2u);

  const auto json = nlohmann::ordered_json(*committed);
  std::vector<std::string> keys;
  // ordered_json keeps insertion order, so this compares the order in which the members are
  // written, not just which ones exist.
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "message", "location", "location_proof", "status", "time"}));
  EXPECT_EQ(json["type"], "committed");
  EXPECT_EQ(json["message"], failing.raw().to_hex());
  EXPECT_EQ(json["location"].dump(), R"({"block_height":1,"position_in_block":1})");
  EXPECT_EQ(json["time"], "2021-03-04T05:06:07.000000003Z");
  EXPECT_EQ(json["status"]["type"], "service_error");

  // With no message passed in, the function loads the transaction body itself.
  const auto success = explorer.committed_transaction(ok.object_hash(), std::nullopt);
  EXPECT_TRUE(success.status.result.has_value());
  EXPECT_EQ(nlohmann::ordered_json(success.status).dump(), R"({"type":"success"})");
}

TEST_F(ExplorerTest, PooledAndLocatedIsInPool) {
  const auto tx = make_tx(kService, 0, 1);
  ledger.commit({tx});
  // Puts the committed transaction back into the pool, so it is both pooled and located. The pool
  // has to win, and the assertion below first makes sure that this state really exists.
  ledger.pool(std::vector<Tx>{tx});
  const auto snapshot = ledger.snapshot();
  ASSERT_TRUE(tarvel::SnapshotSchema(snapshot.get()).transactions_pool().contains(tx.object_hash()));
  EXPECT_TRUE(explorer_over(*snapshot).transaction(tx.object_hash())->is_in_pool());
}

TEST_F(ExplorerTest, BrokenTransactionIndexesStop) {
  const auto tx = make_tx(kService, 0, 1);
  ledger.commit({tx});
  auto fork = ledger.db()->fork();
  const auto schema = tarvel::CoreSchema<mdb::Fork*>(&fork);
  const auto explorer = BlockchainExplorer<mdb::Fork*>::from_schema(schema);

  // This hash starts with neither a location nor a body, so the lookup stops at the location. Once
  // it is given one it gets further and stops at the body. The borrowed place, height 1 position
  // 0, is a real one, so the last check can complete when the message is supplied.
  const auto unknown = tarvel_crypto::hash(std::vector<std::uint8_t>{9});
  EXPECT_THROW_MSG(explorer.committed_transaction(unknown, std::nullopt), tarvel::Panic,
                   "Location not found for transaction hash " + tarvel_crypto::debug_string(unknown));
  // Located at the committed transaction's place, but with no body.
  schema.transactions_locations().put(unknown, tarvel::TxLocation{Height{1}, 0});
  EXPECT_THROW_MSG(explorer.committed_transaction(unknown, std::nullopt), tarvel::Panic,
                   "BUG: Cannot find transaction in database");
  // A given message spares that read.
  EXPECT_EQ(explorer.committed_transaction(unknown, tx).message, tx);
}

}  // namespace
