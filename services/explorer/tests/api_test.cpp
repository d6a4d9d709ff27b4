/*
 * Runs the explorer's read queries, its transaction submission and its cached check directly
 * against a ledger built in memory, with no server in between. Each query result is turned into an
 * `Answer`, so that status, title and body are compared together, and the JSON is compared as text
 * where the order of its fields matters. The paging tests share one chain of ten blocks, while the
 * other tests start from a new ledger and commit what they need. Submissions go through a channel
 * whose receiving end the test holds, which shows what would have reached the node. Where the
 * amount of work matters, a snapshot that counts its reads stands between the code and the ledger.
 */
#include "tarvel_explorer_service/api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "support.h"
#include "tarvel_explorer_testing/ledger.h"
#include "tarvel_testing/async.h"

namespace {

namespace mdb = tarvel_merkledb;
namespace api = tarvel_explorer::api;
using tarvel::Height;
using tarvel_crypto::Hash;
using tarvel_explorer_service::ExplorerApi;
using tarvel::SnapshotSchema;
using tarvel_explorer_test::at;
using tarvel_explorer_test::keypair;
using tarvel_explorer_test::kService;
using tarvel_explorer_test::Ledger;
using tarvel_explorer_test::make_tx;
using tarvel_explorer_test::Tx;
using tarvel_testing::run_sync;
using namespace tarvel_explorer_service_test;

// `ordered_json` keeps members in the order they were written, so comparing the dumped text also
// pins the order of the fields.
std::string dump(const auto& value) { return nlohmann::ordered_json(value).dump(); }

// Success becomes status 200 with an empty title and the JSON as detail; a failure keeps its own
// status, title and detail. One `EXPECT_EQ` can then cover both outcomes.
template <typename T>
Answer answer(const tarvel_explorer_service::ApiResult<T>& result) {
  if (result) return Answer{200, "", dump(*result)};
  return Answer{result.error().http_code, result.error().body.title, result.error().body.detail};
}
Answer error(unsigned status, std::string title, std::string detail) {
  return Answer{status, std::move(title), std::move(detail)};
}

// Counts every read that reaches the snapshot below.
class CountingSnapshot final : public mdb::Snapshot {
 public:
  // Takes ownership of the wrapped snapshot and forwards to it, so the answers are the real ones
  // and only the counter is added.
  explicit CountingSnapshot(std::unique_ptr<mdb::Snapshot> inner) : inner_(std::move(inner)) {}
  std::optional<mdb::Bytes> get(const mdb::ResolvedAddress& address, mdb::ByteSpan key) const override {
    ++reads;
    return inner_->get(address, key);
  }
  bool contains(const mdb::ResolvedAddress& address, mdb::ByteSpan key) const override {
    ++reads;
    return inner_->contains(address, key);
  }
  // Opening an iterator counts as one read; the steps taken on it afterwards are not counted.
  std::unique_ptr<mdb::Iterator> iter(const mdb::ResolvedAddress& address, mdb::ByteSpan from) const override {
    ++reads;
    return inner_->iter(address, from);
  }
  // Mutable because the three reading methods are const. It starts at 0 for each wrapper, so a
  // fresh wrapper measures a single call.
  mutable std::size_t reads = 0;

 private:
  std::unique_ptr<mdb::Snapshot> inner_;
};

// ---- Paging ----------------------------------------------------------------

// Tip 10; every block from 1 to 9 holds a transaction except 8; 10 is empty.
class PagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The height is also passed to `make_tx`, so no two blocks are built from the same arguments.
    for (std::uint8_t height = 1; height <= 10; ++height) {
      if (height == 8 || height == 10) {
        ledger.commit({});
      } else {
        ledger.commit({make_tx(kService, 0, height)});
      }
    }
  }
  // The schema is built on a raw pointer, so the snapshot is held in a local until the answer has
  // been turned into text.
  Answer blocks(api::BlocksQuery query) {
    const auto snapshot = ledger.snapshot();
    return answer(ExplorerApi::blocks(SnapshotSchema(snapshot.get()), query));
  }
  // The heights and range of a page.
  std::string page(api::BlocksQuery query) {
    const auto snapshot = ledger.snapshot();
    const auto result = ExplorerApi::blocks(SnapshotSchema(snapshot.get()), query);
    if (!result) return "error";
    std::string out;
    for (const auto& block : result->blocks) out += std::to_string(block.block.height.value) + " ";
    // Each height is followed by a space and the range is half open, as in "10 9 8 [8,11)". A page
    // without blocks is the range alone.
    return out + "[" + std::to_string(result->range.start.value) + "," + std::to_string(result->range.end.value) + ")";
  }
  Ledger ledger;
};

TEST_F(PagingTest, Pages) {
  struct Case {
    api::BlocksQuery query;
    std::string page;
  };
  // The query's first three values are the count, the latest height and the earliest height; the
  // fourth leaves out empty blocks. With count 2 and that flag set, 10 and 8 are passed over, 9
  // and 7 are taken, and the range starts at 7, where the page was filled. With count 20 the
  // blocks run out first, so the range goes down to 0 although block 0 itself is left out as
  // empty. A count of 0 takes nothing and still reports [0,11).
  const Case cases[] = {
      {{3, {}, {}, false, false, false}, "10 9 8 [8,11)"},
      {{5, {}, Height{7}, false, false, false}, "10 9 8 7 [7,11)"},
      {{3, Height{4}, {}, false, false, false}, "4 3 2 [2,5)"},
      {{0, {}, {}, false, false, false}, "[0,11)"},
      {{3, Height{4}, Height{8}, false, false, false}, "[8,5)"},
      {{2, {}, {}, true, false, false}, "9 7 [7,11)"},
      {{20, {}, {}, true, false, false}, "9 7 6 5 4 3 2 1 [0,11)"},
      {{3, Height{10}, {}, false, false, false}, "10 9 8 [8,11)"},
      {{1000, {}, Height{9}, false, false, false}, "10 9 [9,11)"},
  };
  for (const auto& c : cases) EXPECT_EQ(page(c.query), c.page) << c.page;

  // An earliest height above the latest is not an error: the answer is 200 with no blocks, and the
  // range keeps both bounds, 8 and 4 + 1 = 5, although its start lies past its end.
  EXPECT_EQ(blocks({3, Height{4}, Height{8}, false, false, false}),
            (Answer{200, "", R"({"range":{"start":8,"end":5},"blocks":[]})"}));
  // 1001 is the first count refused; the table above has 1000 accepted.
  EXPECT_EQ(blocks({1001, {}, {}, false, false, false}),
            error(400, "Invalid block request", "Max block count per request exceeded (1000)"));
  EXPECT_EQ(blocks({5000, Height{11}, {}, false, false, false}),
            error(400, "Invalid block request", "Max block count per request exceeded (1000)"))
      << "the count is checked first";
  // Here the count is fine, so the height is what fails: 11 is one past the tip.
  EXPECT_EQ(blocks({1, Height{11}, {}, false, false, false}),
            error(404, "Block not found", "Requested latest height 11 is greater than the current blockchain height 10"));
}

TEST_F(PagingTest, SummariesCarryWhatIsAsked) {
  const auto snapshot = ledger.snapshot();
  // Both queries ask for block 9 alone and differ only in the last two flags, so any difference
  // between the summaries comes from those.
  const auto plain = ExplorerApi::blocks(SnapshotSchema(snapshot.get()), {1, Height{9}, {}, false, false, false});
  const auto full = ExplorerApi::blocks(SnapshotSchema(snapshot.get()), {1, Height{9}, {}, false, true, true});
  const auto plain_json = nlohmann::ordered_json(*plain)["blocks"][0];
  const auto full_json = nlohmann::ordered_json(*full)["blocks"][0];
  // What was not asked for is left out of the JSON altogether, not written as null.
  EXPECT_FALSE(plain_json.contains("time") || plain_json.contains("precommits") || plain_json.contains("txs"));
  EXPECT_TRUE(full_json.contains("time") && full_json.contains("precommits"));
  // Even the fullest summary in a page does not list transactions; the single-block query does.
  EXPECT_FALSE(full_json.contains("txs"));
}

TEST_F(PagingTest, PageStopsAtTheBlockThatFillsIt) {
  // Each block taken costs the same reads: a page of n reads n blocks.
  const auto reads = [&](std::uint64_t count) {
    // A new wrapper for each count, so that every measurement starts from zero.
    CountingSnapshot snapshot(ledger.snapshot());
    EXPECT_TRUE(ExplorerApi::blocks(SnapshotSchema(&snapshot), {count, {}, {}, false, false, false}).has_value());
    return snapshot.reads;
  };
  const auto none = reads(0), one = reads(1), two = reads(2);
  // Without this the next check would also hold if no read were counted at all, as 0 - 0 = 0 - 0.
  EXPECT_GT(one, none);
  // Reading one block ahead would break the equality: costs of 0, 2 and 3 blocks for pages of 0, 1
  // and 2 give steps of 2 and 1.
  EXPECT_EQ(two - one, one - none);
}

// ---- One block, one transaction, call results -------------------------------

class LedgerTest : public ::testing::Test {
 protected:
  Ledger ledger;
};

TEST_F(LedgerTest, BlockTransactionAndStatusAnswers) {
  // The second argument is the method: 0 succeeds here and 1 fails, which gives one transaction of
  // each outcome in the same block. The third transaction is never committed, only pooled.
  const auto ok = make_tx(kService, 0, 1);
  const auto failing = make_tx(kService, 1, 2);
  const auto pooled = make_tx(kService, 0, 3);
  // The precommit times are given out of order. Sorted they are 1, 2, 3, 4, and the block's time
  // is the third of them, hence the 3 nanoseconds expected below.
  ledger.commit({ok, failing}, {at(4), at(1), at(3), at(2)});
  ledger.pool(std::vector<Tx>{pooled});
  const auto snapshot = ledger.snapshot();
  const SnapshotSchema schema(snapshot.get());
  const auto zeros = std::string(64, '0');

  // The tip is 1 after the single commit, so 2 is the first height that does not exist.
  EXPECT_EQ(answer(ExplorerApi::block(schema, {Height{2}})),
            error(404, "Failed to get block info", "Requested block height (2) exceeds the blockchain height (1)"));
  const auto block = nlohmann::ordered_json::parse(answer(ExplorerApi::block(schema, {Height{1}})).detail);
  EXPECT_EQ(block["time"], "2021-03-04T05:06:07.000000003Z");
  EXPECT_EQ(block["txs"].size(), 2u);

  // The detail of this 404 is itself JSON text, in the same form as a found transaction's answer,
  // with the type "unknown".
  EXPECT_EQ(answer(ExplorerApi::transaction_info(schema, {Hash::zero()})),
            error(404, "Failed to get transaction info", R"({"type":"unknown"})"));
  EXPECT_EQ(nlohmann::ordered_json::parse(answer(ExplorerApi::transaction_info(schema, {pooled.object_hash()})).detail)["type"],
            "in_pool");

  struct Case {
    api::TransactionStatusQuery query;
    Answer expected;
  };
  // A pooled transaction has no status yet, so it gets the same 404 as an unknown hash, whether or
  // not a proof is asked for. A failed call is still a successful query: it answers 200 and
  // describes the failure in the body, with instance and method in `call_site`.
  const Case cases[] = {
      {{Hash::zero(), false}, error(404, "Transaction not committed", "Unknown transaction hash (" + zeros + ")")},
      {{pooled.object_hash(), true},
       error(404, "Transaction not committed", "Unknown transaction hash (" + pooled.object_hash().to_hex() + ")")},
      {{ok.object_hash(), false}, Answer{200, "", R"({"type":"success"})"}},
      {{failing.object_hash(), false},
       Answer{200, "", R"({"type":"service_error","description":"method failed","code":5,"runtime_id":0,"call_site":{"instance_id":3,"call_type":"method","method_id":1}})"}},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(ExplorerApi::transaction_status(schema, c.query)), c.expected);

  // Asking for the proof changes the whole shape of the answer: the same failure now comes with
  // the block header, the precommits and a proof, and without a `type`.
  const auto proof = nlohmann::ordered_json::parse(
      answer(ExplorerApi::transaction_status(schema, {failing.object_hash(), true})).detail);
  // `items()` walks the members in the order they were parsed, so the vector comparison checks
  // that no field is added, missing or moved.
  std::vector<std::string> keys;
  for (const auto& item : proof.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"block", "precommits", "call_proof", "error_description", "error_backtrace"}));
  EXPECT_EQ(proof["error_description"], "method failed");
  EXPECT_EQ(proof["precommits"].size(), 4u);
  EXPECT_EQ(proof["block"]["height"], 1);

  EXPECT_EQ(answer(ExplorerApi::get_status(schema, Height{2}, tarvel::CallInBlock::after_transactions(3), false)),
            error(404, "Block not found", "Block with height 2 is not yet created"));
  // The service id is not checked for existence: 99 has no recorded error at this height, and that
  // is answered as success.
  EXPECT_EQ(answer(ExplorerApi::get_status(schema, Height{0}, tarvel::CallInBlock::before_transactions(99), false)),
            (Answer{200, "", R"({"type":"success"})"}));
  // With a proof, the absence of an error has to be shown too: the entry for the call is marked
  // "missing" and there is no description.
  const auto absent = nlohmann::ordered_json::parse(
      answer(ExplorerApi::get_status(schema, Height{1}, tarvel::CallInBlock::before_transactions(99), true)).detail);
  EXPECT_FALSE(absent.contains("error_description"));
  EXPECT_TRUE(absent["call_proof"]["entries"][0].contains("missing"));
}

// ---- Submissions -------------------------------------------------------------

TEST_F(LedgerTest, Submissions) {
  // The cases below are written in terms of `kT2`, so the test stops here if signing no longer
  // gives exactly those bytes.
  ASSERT_EQ(signed_call(2, 0).raw().to_hex(), kT2);
  ASSERT_EQ(keypair(1).public_key().to_hex(), "8a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f5c");
  // Stops service 5 for the case further down that must be refused as non-active, not as unknown.
  ledger.stop(5);
  // Room for 16 is more than the three submissions accepted below, which stay queued until all the
  // cases have run.
  auto [sender, receiver] = tarvel::api_channel<Tx>(16);
  // `run_sync` drives the coroutine to its end inside the statement, so the snapshot it refers to
  // outlives it. Each call takes a fresh snapshot.
  const auto submit = [&](std::string body) {
    const auto snapshot = ledger.snapshot();
    return answer(run_sync(ExplorerApi::add_transaction(*snapshot, sender, {std::move(body)})));
  };
  auto bad_signature = kT2;
  // Changes the last digit to another valid one. The text stays proper hex of the same length, so
  // decoding succeeds and the signature check is what refuses it.
  bad_signature.back() = bad_signature.back() == '0' ? '1' : '0';

  const auto refused = [](std::string detail) {
    return error(400, "Failed to add transaction to memory pool", std::move(detail));
  };
  struct Case {
    std::string body;
    Answer expected;
  };
  // The refusals follow the order of the checks: hex decoding, signature, then the dispatcher.
  // Sending `kT2` twice is accepted twice. The last body replaces the first 24 hex digits, 12
  // bytes, with another spelling and still gets the same hash.
  const Case cases[] = {
      {"abc", refused("odd number of hex digits")},
      {"zz", refused("invalid hex character 'z' at position 0")},
      {bad_signature, refused("Failed to verify signature.")},
      {signed_call(99, 0).raw().to_hex(),
       refused("Execution error with code `core:7` occurred: Cannot dispatch transaction to unknown service with ID 99")},
      {signed_call(5, 0).raw().to_hex(),
       refused("Execution error with code `core:6` occurred: Cannot dispatch transaction to non-active service `5` "
               "(status: stopped)")},
      {kT2, Answer{200, "", R"({"tx_hash":")" + kT2Hash + R"("})"}},
      {kT2, Answer{200, "", R"({"tx_hash":")" + kT2Hash + R"("})"}},
      {"0A060A040A02080212220A20" + kT2.substr(24), Answer{200, "", R"({"tx_hash":")" + kT2Hash + R"("})"}},
  };
  for (const auto& c : cases) EXPECT_EQ(submit(c.body), c.expected) << c.body;

  // Only the accepted ones reached the node, in order.
  for (int i = 0; i < 3; ++i) {
    std::optional<Tx> out;
    // An assertion that ends the test, since `out` is dereferenced next. `try_receive` need not
    // wait, because each submission had finished before its answer was compared.
    ASSERT_EQ(receiver.try_receive(out), tarvel_async::Poll::Item);
    EXPECT_EQ(out->object_hash().to_hex(), kT2Hash);
  }
  std::optional<Tx> none;
  // Three items were taken, so an empty channel shows that the five refused bodies left nothing
  // behind.
  EXPECT_EQ(receiver.try_receive(none), tarvel_async::Poll::Empty);

  { auto closed = std::move(receiver); }
  // The receiving end has just been destroyed. The transaction still passes its check, so the
  // failure comes from the hand-off and is a 500, not the 400 of a refused transaction.
  EXPECT_EQ(submit(kT2), error(500, "Failed to add transaction",
                               "Failed to send API request to the node: the node is being shut down"));
}

TEST_F(LedgerTest, CheckCacheLivesForOneHeightAndBoundedSize) {
  const auto t3 = signed_call(kService, 0);
  // A fresh thread starts with an empty cell at height 0.
  std::thread([&] {
    const auto reads = [&](const Tx& tx) {
      // Each call wraps a new snapshot, so a lower count can only come from what the thread
      // remembered between calls.
      CountingSnapshot snapshot(ledger.snapshot());
      EXPECT_TRUE(tarvel_explorer_service::check_with_thread_cache(snapshot, tx).has_value());
      return snapshot.reads;
    };
    const auto first = reads(t3);
    const auto second = reads(t3);
    EXPECT_LT(second, first) << "the service's record is read once per height";
    // Committing an empty block changes nothing about the service but raises the height, which is
    // enough to make the cached entries stale.
    ledger.commit({});
    EXPECT_EQ(reads(t3), first) << "a new block starts a new cache";
    EXPECT_EQ(reads(t3), second);

    // Unknown ids are remembered too, up to the bound; then the cache starts
    // over and the answers stay the same.
    const auto snapshot = ledger.snapshot();
    // Adds capacity - 2 ids. With the entry for `kService` that makes capacity - 1, one short of
    // the bound, and the snapshot's height is the one the cache already holds, so nothing is
    // dropped.
    for (tarvel::InstanceId id = 1000; id < 1000 + tarvel_explorer_service::CHECK_CACHE_CAPACITY - 2; ++id) {
      const auto checked = tarvel_explorer_service::check_with_thread_cache(*snapshot, signed_call(id, 0));
      ASSERT_FALSE(checked.has_value());
    }
    EXPECT_EQ(reads(t3), second) << "still cached below the bound";
    // Id 999 lies outside the loop's range, so it is a new entry and the one that reaches the
    // bound. It is still answered correctly while the cache starts over.
    const auto unknown = tarvel_explorer_service::check_with_thread_cache(*snapshot, signed_call(999, 0));
    EXPECT_EQ(unknown.error().message(),
              "Execution error with code `core:7` occurred: Cannot dispatch transaction to unknown service with ID 999");
    EXPECT_EQ(reads(t3), first) << "past the bound the cache started over";
  }).join();
}

}  // namespace
