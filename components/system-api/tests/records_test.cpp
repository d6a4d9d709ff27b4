// The system API's records: the exact JSON of the answers, and the reading
// rules of the two request bodies (object and array forms, duplicates,
// unknown keys, lengths, other JSON types, bad keys).

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarvel_node/connect_list.h"
#include "tarvel_system_api/records.h"

namespace tarvel_system_api {
namespace {

using Json = nlohmann::ordered_json;

// Checks the records' JSON in both directions. Answers are built as aggregates, dumped through a
// JSON type that keeps insertion order and compared as whole texts, so key order and spacing
// count. Request bodies go through one table-driven checker, which reads each text and compares
// either the record or a fragment of the error message. Keys filled with one repeated byte keep
// the expected hex easy to derive: 0xAA gives sixty-four `a` characters.
tarvel_crypto::PublicKey key(std::uint8_t byte) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(byte);
  return tarvel_crypto::PublicKey(bytes);
}

TEST(SystemApiRecords, AnswersAreCompactWithKeysInDeclarationOrder) {
  // The values are given by position, so this also ties the order of the struct's fields to the
  // order of the keys in the text.
  const NodeStats stats{12, 0, 31, 2, 360};
  EXPECT_EQ(Json(stats).dump(), R"({"height":12,"tx_pool_size":0,"tx_count":31,"tx_cache_size":2,"uptime":360})");
  // The largest 64-bit value must keep all its digits, with no sign and no rounding through a
  // floating-point number.
  const NodeStats max{~0ull, 0, 0, 0, 0};
  EXPECT_EQ(Json(max).dump(), R"({"height":18446744073709551615,"tx_pool_size":0,"tx_count":0,"tx_cache_size":0,"uptime":0})");

  // The quotes and the newline in the last field are there to be escaped in the output.
  const NodeInfo info{ConsensusStatus::Active,
                      {{"127.0.0.1:2000", key(0xAB), ConnectDirection::Outgoing},
                       {"10.0.0.1:40000", key(0x01), ConnectDirection::Incoming}},
                      tarvel::Version{1, 0, 0, {}, {}},
                      tarvel::Version{12, 2, 0, {}, {}},
                      "Debian \"x\" 12\n"};
  EXPECT_EQ(Json(info).dump(),
            R"({"consensus_status":"active","connected_peers":[)"
            R"({"address":"127.0.0.1:2000","public_key":")" + key(0xAB).to_hex() + R"(","direction":"outgoing"},)"
            R"({"address":"10.0.0.1:40000","public_key":")" + key(0x01).to_hex() + R"(","direction":"incoming"}],)"
            R"("tarvel_version":"1.0.0","compiler_version":"12.2.0","os_info":"Debian \"x\" 12\n"})");
  // The text above is built with `to_hex` itself and would not notice a change of its letter case;
  // this literal does.
  EXPECT_EQ(key(0xAB).to_hex().substr(0, 6), "ababab");

  // Empty values stay in the answer: no peers is `[]`, and a default version is `0.0.0`.
  const NodeInfo empty{ConsensusStatus::Disabled, {}, {}, {}, ""};
  EXPECT_EQ(Json(empty).dump(),
            R"({"consensus_status":"disabled","connected_peers":[],"tarvel_version":"0.0.0",)"
            R"("compiler_version":"0.0.0","os_info":""})");
  EXPECT_EQ(to_string(ConsensusStatus::Enabled), "enabled");
}

// A body and what reading it gives: the record, or a text the error's full
// message must contain.
template <typename T>
struct BodyCase {
  std::string body;
  std::variant<T, std::string> outcome;
};

// `T` cannot be deduced from a braced list, so callers name it. A failed ASSERT leaves this
// function and skips the rest of the table.
template <typename T>
void check_bodies(const std::vector<BodyCase<T>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto read = tarvel_records::from_json<T>(c.body);
    if (const T* expected = std::get_if<T>(&c.outcome)) {
      ASSERT_TRUE(read.has_value()) << read.error().full_message();
      EXPECT_EQ(*read, *expected);
    } else {
      ASSERT_FALSE(read.has_value());
      // A substring is enough, so a case need not spell out the whole message.
      EXPECT_NE(read.error().full_message().find(std::get<std::string>(c.outcome)), std::string::npos)
          << read.error().full_message();
    }
  }
}

// The array form fills the fields by position and must have the exact length. An unknown key may
// be nested or repeated, while a repeated `enabled` is an error even though its first value was
// good.
TEST(SystemApiRecords, ConsensusEnabledQueryBodies) {
  using Q = ConsensusEnabledQuery;
  check_bodies<Q>({
      {R"({"enabled":true})", Q{true}},
      {R"({"x":[1,{"y":2}],"enabled":false,"x":1})", Q{false}},
      {R"({"enabled":false,"x":1})", Q{false}},
      {"[false]", Q{false}},
      {"[true]", Q{true}},
      {"{}", "missing field `enabled`"},
      {R"({"enabled":true,"enabled":false})", "duplicate field `enabled`"},
      {R"({"enabled":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"enabled":null})", "invalid type"},
      {"[]", "struct ConsensusEnabledQuery with 1 element"},
      {"[false,true]", "invalid length 2"},
      {"[1]", "invalid type"},
      {"5", "invalid type: integer `5`, expected struct ConsensusEnabledQuery"},
      {"\"enabled\"", "expected struct ConsensusEnabledQuery"},
      {"null", "expected struct ConsensusEnabledQuery"},
      {"{\"enabled\":true", "unexpected end of input"},
      {"", "unexpected end of input"},
  });
}

// At this level the address may be any string; the endpoint, not the record, checks that it can be
// dialled. The key needs exactly 64 hex digits in either case: 63, 66 and a stray `g` all give the
// same error.
TEST(SystemApiRecords, ConnectInfoBodies) {
  using C = tarvel_node::ConnectInfo;
  // Sixty-four `a` digits are 32 bytes of 0xAA, hence the expected `key(0xAA)`.
  const std::string hex = std::string(64, 'a');
  check_bodies<C>({
      {R"({"address":"127.0.0.1:7000","public_key":")" + hex + "\"}", C{"127.0.0.1:7000", key(0xAA)}},
      {R"({"public_key":")" + std::string(64, 'A') + R"(","other":5,"address":"anything at all"})",
       C{"anything at all", key(0xAA)}},
      {R"(["127.0.0.1:7000",")" + hex + "\"]", C{"127.0.0.1:7000", key(0xAA)}},
      {R"({"address":"127.0.0.1:7000"})", "missing field `public_key`"},
      {R"({"public_key":")" + hex + "\"}", "missing field `address`"},
      {R"({"address":"a","address":"b","public_key":")" + hex + "\"}", "duplicate field `address`"},
      {R"({"address":"a","public_key":")" + std::string(63, 'a') + "\"}", "Invalid hex"},
      {R"({"address":"a","public_key":")" + std::string(66, 'a') + "\"}", "Invalid hex"},
      {R"({"address":"a","public_key":")" + std::string(63, 'a') + "g\"}", "Invalid hex"},
      {R"({"address":5,"public_key":")" + hex + "\"}", "invalid type: integer `5`, expected a string"},
      {R"({"address":"a","public_key":7})", "invalid type"},
      {R"(["127.0.0.1:7000"])", "struct ConnectInfo with 2 elements"},
      {R"(["a",")" + hex + R"(","c"])", "invalid length 3"},
      {"true", "expected struct ConnectInfo"},
      {"null", "expected struct ConnectInfo"},
  });
}

}  // namespace
}  // namespace tarvel_system_api
