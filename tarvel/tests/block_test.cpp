/*
 * Pins down how a block is encoded, hashed, decoded and printed, and how a call proof turns into
 * JSON. The block tests start from a default Block, change it through its header methods or
 * through its protobuf message, and compare bytes, hashes or error texts with fixed values. The
 * call proof test signs a precommit over a block's hash, wraps both in a BlockProof and looks at
 * the members of the resulting JSON. The tests share helpers but no state.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "tarvel/blockchain/block.h"
#include "tarvel_base/panic.h"
#include "test_util.h"

namespace {

using tarvel::Block;
using tarvel::Height;
using tarvel::ProposerId;
using tarvel::ValidatorId;
using tarvel_test::Bytes;

Block zero_block() { return Block{}; }

// Returns the keys in message order without sorting them, so comparing the result also checks the
// order in which the headers are encoded.
std::vector<std::string> header_keys(const pb::tarvel::Block& m) {
  std::vector<std::string> keys;
  for (const auto& kv : m.additional_headers->headers->entries) keys.push_back(kv.key);
  return keys;
}

TEST(Block, ZeroBlockBytesAndHash) {
  const Bytes bytes = zero_block().to_bytes();
  // Zero height and tx_count take no bytes in protobuf. Four hashes at 36 bytes each (two nested
  // tag-and-length pairs plus 32 bytes) give 144, and the empty header map adds the last 4.
  ASSERT_EQ(bytes.size(), 148u);
  EXPECT_EQ(Bytes(bytes.end() - 4, bytes.end()), (Bytes{0x42, 0x02, 0x0a, 0x00}));
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), (Bytes{0x22, 0x22, 0x0a, 0x20}));
  EXPECT_EQ(zero_block().object_hash().to_hex(), "900f03492ea3e83106cead906f4a725221b17b26d818b1ec0070c7474b6a06fb");
  EXPECT_EQ(Block::from_bytes(bytes).value(), zero_block());
}

TEST(Block, HeadersAreOrderedAndReplaced) {
  Block b;
  b.height = Height{3};
  b.tx_count = 2;
  b.set_skip();
  b.add_header<ProposerId>(ValidatorId{2});
  b.add_epoch(Height{5});
  // A second epoch replaces the first, so 7 is read back. The headers go in as skip, proposer_id,
  // epoch and come out sorted by key.
  b.add_epoch(Height{7});
  EXPECT_EQ(header_keys(tarvel_proto::to_pb(b)), (std::vector<std::string>{"epoch", "proposer_id", "skip"}));
  EXPECT_EQ(b.epoch(), Height{7});
  EXPECT_TRUE(b.is_skip());
  EXPECT_EQ(b.read_header<ProposerId>().value(), ValidatorId{2});
  EXPECT_EQ(Block::from_bytes(b.to_bytes()).value(), b);

  // An ordered_json keeps insertion order, so the dump below fixes the order of the members as
  // well as their values.
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  b.write_json(json);
  const std::string h0(64, '0');
  EXPECT_EQ(json.dump(), R"({"height":3,"tx_count":2,"prev_hash":")" + h0 + R"(","tx_hash":")" + h0 +
                             R"(","state_hash":")" + h0 + R"(","error_hash":")" + h0 +
                             R"(","additional_headers":{"headers":{"epoch":[7,0,0,0,0,0,0,0],"proposer_id":[2,0],"skip":[]}}})");
}

TEST(Block, HeaderAccessRules) {
  struct Case {
    Bytes epoch;
    std::optional<Height> expected;
  };
  // An epoch needs 8 bytes, lowest byte first: 7 bytes give nothing, and a ninth byte is ignored,
  // so the last case still reads as 7.
  const Case cases[] = {{Bytes(7, 1), std::nullopt}, {{7, 0, 0, 0, 0, 0, 0, 0}, Height{7}}, {{7, 0, 0, 0, 0, 0, 0, 0, 9}, Height{7}}};
  for (const auto& c : cases) {
    Block b;
    b.additional_headers.headers["epoch"] = c.epoch;
    EXPECT_EQ(b.epoch(), c.expected) << c.epoch.size();
  }
  Block b;
  EXPECT_EQ(b.epoch(), std::nullopt);
  EXPECT_FALSE(b.is_skip());
  EXPECT_EQ(b.read_header<ProposerId>().value(), std::nullopt);
  // The key alone marks a skip block; its value, here a stray 1, does not matter.
  b.additional_headers.headers["skip"] = {1};
  EXPECT_TRUE(b.is_skip());
  // A ProposerId takes 2 bytes. A single byte is therefore a read error, whereas an absent header
  // above is a successful result holding nothing.
  b.additional_headers.headers["proposer_id"] = {1};
  EXPECT_EQ(b.read_header<ProposerId>().error().message(), "failed to fill whole buffer");
}

TEST(Block, DecodingChecks) {
  // A received proposer_id is dropped.
  auto m = tarvel_proto::to_pb(zero_block());
  m.proposer_id = 5;
  const Bytes received = tarvel_proto::encode(m).value();
  const Block b = Block::from_bytes(received).value();
  EXPECT_EQ(b.to_bytes(), zero_block().to_bytes());
  // The hash covers the block's own encoding, so it differs from a hash of the received bytes,
  // which still carry the dropped field.
  EXPECT_NE(b.object_hash(), tarvel_crypto::hash(received));

  const auto with_keys = [](std::vector<std::string> keys) {
    auto msg = tarvel_proto::to_pb(zero_block());
    for (auto& k : keys) msg.additional_headers->headers->entries.push_back(pb::tarvel::KeyValue{k, {}});
    return tarvel_proto::from_pb<Block>(msg);
  };
  EXPECT_TRUE(with_keys({"a", "ab", "b"}).has_value());
  // Keys must rise strictly, so both a swapped pair and a repeated key are refused with the same
  // text.
  for (auto keys : {std::vector<std::string>{"proposer_id", "epoch"}, std::vector<std::string>{"epoch", "epoch"}}) {
    EXPECT_EQ(with_keys(keys).error().message(), "Invalid keys ordering or duplicate keys found in BinaryMap");
  }

  auto missing = tarvel_proto::to_pb(zero_block());
  missing.tx_hash.reset();
  missing.prev_hash->data.resize(31);
  EXPECT_EQ(tarvel_proto::from_pb<Block>(missing).error().message(), "Wrong Hash size");
  auto no_headers = tarvel_proto::to_pb(zero_block());
  no_headers.additional_headers.reset();
  // An absent header message decodes like an empty header map.
  EXPECT_EQ(tarvel_proto::from_pb<Block>(no_headers).value(), zero_block());
  // A lone protobuf tag with no value after it does not decode.
  EXPECT_FALSE(Block::from_bytes(Bytes{0x10}).has_value());
}

}  // namespace

namespace {

using CallProof = tarvel::CallProof<std::uint32_t, tarvel::ExecutionError>;

tarvel::BlockProof signed_block_proof() {
  const auto keys = tarvel_crypto::KeyPair::from_seed(
      tarvel_crypto::Seed::from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60").value());
  auto block = zero_block();
  block.height = Height{1};
  // The precommit takes the block's hash after the height is set; changing the block later would
  // leave the signature on another hash.
  tarvel::Precommit precommit{ValidatorId{0}, Height{0}, tarvel::Round{1}, {}, block.object_hash(), {}};
  return tarvel::BlockProof::create(
      block, {tarvel::Verified<tarvel::Precommit>::from_value(precommit, keys.public_key(), keys.secret_key())});
}

TEST(CallProofJson, MembersWithAndWithoutAux) {
  auto error = tarvel::ExecutionError(tarvel::ErrorKind::service(3), "failed");
  error.set_call_site(tarvel::CallSite::create(5, tarvel::CallType::method("", 1)));
  // The first call site, 5, stays with the error, and this later one goes to the backtrace. That
  // is why the backtrace expected below lists instance 6 alone.
  error.set_call_site(tarvel::CallSite::create(6, tarvel::CallType::constructor()));
  auto aux = error.split_aux();
  tarvel_merkledb::MapProof<std::uint32_t, tarvel::ExecutionError> map_proof;
  map_proof.entries.push_back({7, error});

  const auto block_proof = signed_block_proof();
  const nlohmann::ordered_json without = CallProof::create(block_proof, map_proof, std::nullopt);
  std::vector<std::string> keys;
  for (const auto& item : without.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"block", "precommits", "call_proof"}));
  EXPECT_EQ(without["block"]["height"], 1);
  EXPECT_EQ(without["precommits"], nlohmann::ordered_json::array({block_proof.precommits[0].raw().to_hex()}));
  EXPECT_EQ(without["call_proof"]["entries"][0]["key"], 7);
  EXPECT_EQ(without["call_proof"]["entries"][0]["value"]["type"], "service_error");

  const nlohmann::ordered_json with = CallProof::create(block_proof, map_proof, aux);
  keys.clear();
  for (const auto& item : with.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"block", "precommits", "call_proof", "error_description",
                                            "error_backtrace"}));
  EXPECT_EQ(with["error_description"], "failed");
  EXPECT_EQ(with["error_backtrace"].dump(), R"([{"instance_id":6,"call_type":"constructor"}])");

  // An aux record with empty parts still gives both members.
  const nlohmann::ordered_json empty_aux = CallProof::create(block_proof, map_proof, tarvel::ExecutionErrorAux{});
  EXPECT_EQ(empty_aux["error_description"], "");
  EXPECT_EQ(empty_aux["error_backtrace"], nlohmann::ordered_json::array());
}

}  // namespace
