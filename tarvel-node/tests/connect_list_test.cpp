/*
 * Holds a connect list to exact behaviour: read from TOML or JSON, refused with a fixed message,
 * written back as TOML and formatted for display. Documents are strings built around the hex keys
 * `K1` and `K2`; good TOML goes through `read_table` and is compared as a whole value, bad TOML
 * through `read_error`, whose text must match to the letter. Rendered text is both compared and
 * read again under the same table name. The tests share no state.
 */
#include "tarvel_node/connect_list.h"

#include <cctype>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config_support.h"

namespace {

using tarvel_node::ConnectInfo;
using tarvel_node::ConnectListConfig;
using tarvel_node_testing::K1;
using tarvel_node_testing::K2;
using tarvel_node_testing::key;
using tarvel_node_testing::read_error;
using tarvel_node_testing::read_table;
using tarvel_node_testing::render_under;

TEST(ConnectList, ReadsTablesArraysAndSkipsUnknownKeys) {
  // The second peer puts its key before its address, spells it in upper case and adds `name`.
  // Equality with the plain expected value shows that none of the three changes what is read.
  const std::string text = "[[connect_list.peers]]\naddress = \"127.0.0.1:6333\"\npublic_key = \"" + K1 +
                           "\"\n\n[[connect_list.peers]]\npublic_key = \"" + tarvel_node_testing::upper(K2) +
                           "\"\naddress = \"node2.example:6334\"\nname = \"skipped\"\n";
  auto list = read_table<ConnectListConfig>(text, "connect_list");
  ASSERT_TRUE(list) << list.error().full_message();
  const ConnectListConfig expected{{{"127.0.0.1:6333", key(K1)}, {"node2.example:6334", key(K2)}}};
  EXPECT_EQ(*list, expected);

  // Inline forms, a peer as a pair, a repeated key and an address that is no
  // network address: all kept as written, in order.
  auto inline_list = read_table<ConnectListConfig>(
      "connect_list = { peers = [[\"not an address\", \"" + K1 + "\"], { address = \"b:1\", public_key = \"" + K1 +
          "\" }] }",
      "connect_list");
  ASSERT_TRUE(inline_list) << inline_list.error().full_message();
  EXPECT_EQ(*inline_list, (ConnectListConfig{{{"not an address", key(K1)}, {"b:1", key(K1)}}}));

  // The outer array is the record in positional form, and its one element, the inner empty array,
  // is `peers`. A bare `[]` has no element at all and is refused in the next test.
  auto positional = read_table<ConnectListConfig>("connect_list = [[]]", "connect_list");
  ASSERT_TRUE(positional) << positional.error().full_message();
  EXPECT_TRUE(positional->peers.empty());

  // The system API reads the same record from JSON, as an object or a pair.
  auto json = tarvel_records::from_json<ConnectInfo>(R"({"address": "a:1", "public_key": ")" + K1 + "\"}");
  ASSERT_TRUE(json) << json.error().full_message();
  EXPECT_EQ(*json, (ConnectInfo{"a:1", key(K1)}));
  auto pair = tarvel_records::from_json<ConnectInfo>(R"(["a:1", ")" + K2 + "\"]");
  ASSERT_TRUE(pair) << pair.error().full_message();
  EXPECT_EQ(*pair, (ConnectInfo{"a:1", key(K2)}));
}

TEST(ConnectList, RefusesWithFixedTexts) {
  // One character short, one too long, and the right length with `g`, which is no hex digit: all
  // three are refused with the same text.
  const std::string k63 = K1.substr(1), k65 = K1 + "1", kg = "g" + K1.substr(1);
  // In the row with only `name = 1` both fields are absent and `address` is the one reported; the
  // integer under the unknown key raises no complaint.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"[connect_list]", "missing field `peers`"},
      {"[connect_list]\npeers = { a = 1 }", "invalid type: map, expected a sequence"},
      {"connect_list = 5", "invalid type: integer `5`, expected struct ConnectListConfig"},
      {"connect_list = []", "invalid length 0, expected struct ConnectListConfig with 1 element"},
      {"connect_list = [[], []]", "invalid length 2, expected struct ConnectListConfig with 1 element"},
      {"[[connect_list.peers]]\nname = 1", "missing field `address`"},
      {"[[connect_list.peers]]\naddress = \"a\"", "missing field `public_key`"},
      {"[[connect_list.peers]]\naddress = 1\npublic_key = \"" + K1 + "\"",
       "invalid type: integer `1`, expected a string"},
      {"[connect_list]\npeers = [5]", "invalid type: integer `5`, expected struct ConnectInfo"},
      {"[connect_list]\npeers = [[\"a\"]]", "invalid length 1, expected struct ConnectInfo with 2 elements"},
      {"[connect_list]\npeers = [[\"a\", \"" + K1 + "\", 3]]",
       "invalid length 3, expected struct ConnectInfo with 2 elements"},
      {"[[connect_list.peers]]\naddress = \"a\"\npublic_key = \"" + k63 + "\"", "Invalid hex"},
      {"[[connect_list.peers]]\naddress = \"a\"\npublic_key = \"" + k65 + "\"", "Invalid hex"},
      {"[[connect_list.peers]]\naddress = \"a\"\npublic_key = \"" + kg + "\"", "Invalid hex"},
  };
  // The document is printed on a mismatch, since some rows expect the same message and it alone
  // would not tell which failed.
  for (const auto& c : cases) EXPECT_EQ(read_error<ConnectListConfig>(c.text, "connect_list"), c.message) << c.text;

  // TOML cannot repeat a key; JSON can.
  EXPECT_EQ(tarvel_records::from_json<ConnectInfo>(R"({"address": "a", "address": "b"})").error().message(),
            "duplicate field `address`");
  // Repeating an equal value is refused as well.
  EXPECT_EQ(tarvel_records::from_json<ConnectListConfig>(R"({"peers": [], "peers": []})").error().message(),
            "duplicate field `peers`");
}

TEST(ConnectList, WritesLowerCaseKeysAndReadsBackEqual) {
  const ConnectListConfig list{{{"127.0.0.1:6333", key(K1)}, {"node2.example:6334", key(K2)}}};
  const std::string text = render_under("connect_list", to_toml(list));
  EXPECT_EQ(text, "[[connect_list.peers]]\naddress = \"127.0.0.1:6333\"\npublic_key = \"" + K1 +
                      "\"\n\n[[connect_list.peers]]\naddress = \"node2.example:6334\"\npublic_key = \"" + K2 +
                      "\"\n");
  EXPECT_EQ(read_table<ConnectListConfig>(text, "connect_list").value(), list);

  // An empty list still writes `peers = []`. Without it the text could not be read back, as a
  // table that lacks `peers` is refused.
  const std::string empty = render_under("connect_list", to_toml(ConnectListConfig{}));
  EXPECT_EQ(empty, "[connect_list]\npeers = []\n");
  EXPECT_EQ(read_table<ConnectListConfig>(empty, "connect_list").value(), ConnectListConfig{});
}

TEST(ConnectList, DisplaysAsItsAddressOnly) {
  const ConnectInfo info{"node2.example:6334", key(K2)};
  EXPECT_EQ(fmt::format("{}", info), "node2.example:6334");
  // Width and alignment are accepted without effect: the 18 characters are not padded to 30, nor
  // the single `a` to 5.
  EXPECT_EQ(fmt::format("{:>30}", info), "node2.example:6334");
  EXPECT_EQ(fmt::format("[{:<5}]", ConnectInfo{"a", key(K1)}), "[a]");
}

}  // namespace
