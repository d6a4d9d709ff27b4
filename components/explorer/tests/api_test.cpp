/*
 * Checks two ends of the explorer's HTTP API: the readers that turn query strings or JSON text
 * into request records, and the JSON written for replies. The reader tests need no ledger; they
 * compare a record or the exact error message in one step, because both helpers fold success and
 * failure into a variant. The reply tests build a Ledger, take a snapshot after the last commit,
 * put an Explorer over it and compare the dumped text, so key order counts as well as values. The
 * snapshot has to stay alive as long as the explorer and its blocks, which work through a raw
 * pointer to it.
 */
#include "tarvel_explorer/api.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "tarvel_explorer_testing/ledger.h"

namespace {

namespace mdb = tarvel_merkledb;
namespace api = tarvel_explorer::api;
using tarvel::Height;
using tarvel_crypto::Hash;
using tarvel_explorer_test::at;
using tarvel_explorer_test::kService;
using tarvel_explorer_test::Ledger;
using tarvel_explorer_test::make_tx;
using Explorer = tarvel_explorer::BlockchainExplorer<const mdb::Snapshot*>;

// Exactly 64 hex digits, the length of a 32-byte hash: 62 zeros and then "ab". The malformed
// hashes further down are made by cutting, replacing or adding digits, so they rely on this
// length.
const std::string kHash = std::string(62, '0') + "ab";

// The record read from `text`, or the reader's full message.
template <typename T>
std::variant<T, std::string> query(const std::string& text) {
  // Messages from the query reader carry no position, unlike those of the JSON reader below, which
  // end in a line and column.
  auto value = tarvel_records::from_query<T>(text);
  if (!value) return value.error().full_message();
  return *value;
}
template <typename T>
std::variant<T, std::string> json(const std::string& text) {
  auto value = tarvel_records::from_json<T>(text);
  if (!value) return value.error().full_message();
  return *value;
}

// Comparing variants needs the same type on both sides, so expected values are wrapped in this
// alias before they meet a reader's result.
template <typename T>
using Read = std::variant<T, std::string>;

TEST(Readers, BlocksQuery) {
  struct Case {
    bool from_json;
    std::string text;
    Read<api::BlocksQuery> expected;
  };
  // Records are listed as count, latest, earliest, skip_empty_blocks, add_blocks_time,
  // add_precommits. Only count is required by name, and unknown keys are ignored. The overflow row
  // is 2^64, one past the largest 64-bit value. In array form the two heights must be present, if
  // only as null, while trailing flags may be left out: [5,null,7] reads but [5] does not. Columns
  // count from 1, so the duplicate count is reported at column 18, the closing quote of the second
  // key.
  const Case cases[] = {
      {false, "count=5", api::BlocksQuery{5, {}, {}, false, false, false}},
      {false, "count=5&latest=9&earliest=2&skip_empty_blocks=true&add_blocks_time=false&add_precommits=true&other=1",
       api::BlocksQuery{5, Height{9}, Height{2}, true, false, true}},
      {false, "", std::string("missing field `count`")},
      {false, "latest=3", std::string("missing field `count`")},
      {false, "count=1&count=2", std::string("duplicate field `count`")},
      {false, "count=x", std::string("invalid digit found in string")},
      {false, "count=18446744073709551616", std::string("number too large to fit in target type")},
      {false, "count=5&latest=", std::string("cannot parse integer from empty string")},
      {false, "count=5&skip_empty_blocks=1", std::string("provided string was not `true` or `false`")},
      {false, "count=5&add_precommits=True", std::string("provided string was not `true` or `false`")},
      {true, R"({"count":5,"latest":null,"add_blocks_time":true,"x":{"y":[1]}})",
       api::BlocksQuery{5, {}, {}, false, true, false}},
      {true, "[5,null,7]", api::BlocksQuery{5, {}, Height{7}, false, false, false}},
      {true, "[5,1,null,true]", api::BlocksQuery{5, Height{1}, {}, true, false, false}},
      {true, "[5]", std::string("invalid length 1, expected struct BlocksQuery with 6 elements at line 1 column 3")},
      {true, "[5,null,null,false,false,false,false]",
       std::string("invalid length 7, expected struct BlocksQuery with 6 elements at line 1 column 37")},
      {true, R"({"count":1,"count":2})", std::string("duplicate field `count` at line 1 column 18")},
      {true, R"("count")", std::string("invalid type: string \"count\", expected struct BlocksQuery at line 1 column 7")},
  };
  for (const auto& c : cases) {
    const auto got = c.from_json ? json<api::BlocksQuery>(c.text) : query<api::BlocksQuery>(c.text);
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

TEST(Readers, OtherRecords) {
  const auto hash = *Hash::from_hex(kHash);
  EXPECT_EQ(query<api::BlockQuery>("height=7"), Read<api::BlockQuery>(api::BlockQuery{Height{7}}));
  EXPECT_EQ(query<api::BlockQuery>(""), Read<api::BlockQuery>(std::string("missing field `height`")));
  EXPECT_EQ(query<api::TransactionQuery>("hash=" + kHash), Read<api::TransactionQuery>(api::TransactionQuery{hash}));
  // In turn: too few digits, 62 digits, the right length with letters outside hex, and 66 digits.
  // Every one gives the same message, so a caller can't tell a wrong length from a wrong digit.
  for (const auto& bad : {std::string("abc"), kHash.substr(2), "zz" + kHash.substr(2), kHash + "00"}) {
    EXPECT_EQ(query<api::TransactionQuery>("hash=" + bad), Read<api::TransactionQuery>(std::string("Invalid hex")))
        << bad;
  }
  // Leaving out with_proof means false; the next check also shows that the order of the keys does
  // not matter.
  EXPECT_EQ(query<api::TransactionStatusQuery>("hash=" + kHash),
            Read<api::TransactionStatusQuery>(api::TransactionStatusQuery{hash, false}));
  EXPECT_EQ(query<api::TransactionStatusQuery>("with_proof=true&hash=" + kHash),
            Read<api::TransactionStatusQuery>(api::TransactionStatusQuery{hash, true}));
  EXPECT_EQ(query<api::CallStatusQuery>("height=1"),
            Read<api::CallStatusQuery>(std::string("missing field `service_id`")));
  // Both height and service_id are absent here, and height is the one reported. The check before
  // it gives height, so there the complaint moves on to service_id.
  EXPECT_EQ(query<api::CallStatusQuery>("with_proof=true"),
            Read<api::CallStatusQuery>(std::string("missing field `height`")));
  // 4294967296 is 2^32, one more than a 32-bit service id can hold.
  EXPECT_EQ(query<api::CallStatusQuery>("height=1&service_id=4294967296"),
            Read<api::CallStatusQuery>(std::string("number too large to fit in target type")));
  EXPECT_EQ(query<api::CallStatusQuery>("service_id=3&height=2"),
            Read<api::CallStatusQuery>(api::CallStatusQuery{Height{2}, 3, false}));
  // Without method_id the filter keeps an empty optional, which is distinct from method 0.
  EXPECT_EQ(query<api::TransactionFilter>("instance_id=3"),
            Read<api::TransactionFilter>(api::TransactionFilter{3, std::nullopt}));
  EXPECT_EQ(query<api::TransactionFilter>("instance_id=3&method_id=1"),
            Read<api::TransactionFilter>(api::TransactionFilter{3, 1}));

  EXPECT_EQ(json<api::TransactionHex>(R"({"tx_body":"ab"})"), Read<api::TransactionHex>(api::TransactionHex{"ab"}));
  EXPECT_EQ(json<api::TransactionHex>(R"(["ab"])"), Read<api::TransactionHex>(api::TransactionHex{"ab"}));
  // A length error is placed at the closing bracket: column 2 for this text and column 11 for the
  // two-element array below.
  EXPECT_EQ(json<api::TransactionHex>("[]"),
            Read<api::TransactionHex>(std::string(
                "invalid length 0, expected struct TransactionHex with 1 element at line 1 column 2")));
  EXPECT_EQ(json<api::TransactionHex>(R"(["ab","cd"])"),
            Read<api::TransactionHex>(std::string(
                "invalid length 2, expected struct TransactionHex with 1 element at line 1 column 11")));
  EXPECT_EQ(json<api::TransactionHex>("{}"),
            Read<api::TransactionHex>(std::string("missing field `tx_body` at line 1 column 2")));
  EXPECT_EQ(json<api::TransactionHex>("5"),
            Read<api::TransactionHex>(std::string("invalid type: integer `5`, expected struct TransactionHex at line 1 column 1")));
}

// ---- Replies ----------------------------------------------------------------

std::string dump(const auto& value) { return nlohmann::ordered_json(value).dump(); }

TEST(Replies, GenesisBlockForms) {
  Ledger ledger;
  const auto snapshot = ledger.snapshot();
  const auto explorer = Explorer::from_schema(tarvel::SnapshotSchema(snapshot.get()));
  const auto block = *explorer.block(Height{0});
  const auto state_hash = block.header().state_hash.to_hex();
  // Left without its closing brace so that each expected tail can be appended. The state hash is
  // taken from the block itself, while the other hashes are pinned as literals.
  const std::string header =
      R"({"height":0,"tx_count":0,"prev_hash":")" + std::string(64, '0') +
      R"(","tx_hash":"c6c0aa07f27493d2f2e5cff56c890a353a20086d6c25ec825128e12ae752b2d9","state_hash":")" +
      state_hash +
      R"(","error_hash":"7324b5c72b51bb5d4c180f1109cfd347b60473882145841c39f3e584576296f9","additional_headers":{"headers":{"epoch":[0,0,0,0,0,0,0,0],"proposer_id":[0,0]}})";

  // Genesis has no precommits, so its time falls back to the default DateTime, the Unix epoch.
  EXPECT_EQ(dump(api::BlockInfo::full(block)), header + R"(,"precommits":[],"txs":[],"time":"1970-01-01T00:00:00Z"})");
  struct Case {
    bool time;
    bool precommits;
    std::string tail;
  };
  // A summary never lists txs, and it writes precommits and time only when the query asks for
  // them. When both are present, precommits comes first whichever flag is set.
  const Case cases[] = {
      {false, false, "}"},
      {true, false, R"(,"time":"1970-01-01T00:00:00Z"})"},
      {false, true, R"(,"precommits":[]})"},
      {true, true, R"(,"precommits":[],"time":"1970-01-01T00:00:00Z"})"},
  };
  for (const auto& c : cases) {
    // The fourth value, skip_empty_blocks, is true although genesis is empty: the summary still
    // writes the block, so skipping is not done at this level.
    api::BlocksQuery query{1, {}, {}, true, c.time, c.precommits};
    EXPECT_EQ(dump(api::BlockInfo::summary(block, query)), header + c.tail);
  }
}

TEST(Replies, FullBlockWithTransactions) {
  Ledger ledger;
  const auto a = make_tx(kService, 0, 1);
  const auto b = make_tx(kService, 1, 2);
  // The times are out of order on purpose. Sorted they are 1, 2, 3 and the middle one, index 3/2 =
  // 1, is 2 nanoseconds, which gives the .000000002 expected at the end.
  ledger.commit({a, b}, {at(2), at(1), at(3)});
  const auto snapshot = ledger.snapshot();
  const auto explorer = Explorer::from_schema(tarvel::SnapshotSchema(snapshot.get()));
  const auto block = *explorer.block(Height{1});
  const auto json = nlohmann::ordered_json(api::BlockInfo::full(block));
  // The second transaction calls the failing method, yet it is listed like the first: call_info
  // only says what was called, not how it ended.
  EXPECT_EQ(json["txs"].dump(), R"([{"tx_hash":")" + a.object_hash().to_hex() +
                                    R"(","call_info":{"instance_id":3,"method_id":0}},{"tx_hash":")" +
                                    b.object_hash().to_hex() + R"(","call_info":{"instance_id":3,"method_id":1}}])");
  ASSERT_EQ(json["precommits"].size(), 3u);
  // Precommits appear as the hex of the whole signed message, in stored order and not sorted by
  // time.
  EXPECT_EQ(json["precommits"][0], block.precommits()[0].raw().to_hex());
  EXPECT_EQ(json["time"], "2021-03-04T05:06:07.000000002Z");
}

TEST(Replies, SmallRecords) {
  // The start lies above the end here, and both are written as given: creating the range neither
  // swaps nor rejects them.
  EXPECT_EQ(dump(api::BlocksRange::create(Height{8}, Height{5}, {})), R"({"range":{"start":8,"end":5},"blocks":[]})");
  EXPECT_EQ(dump(api::TransactionResponse::create(*Hash::from_hex(kHash))), R"({"tx_hash":")" + kHash + R"("})");
}

}  // namespace
