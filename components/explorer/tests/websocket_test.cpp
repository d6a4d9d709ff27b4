/*
 * Checks the text exchanged over the explorer's websocket. Client requests go through
 * read_incoming_message, which yields either a message or an error with its line and column, and
 * subscriptions are tested inside a whole request because the position depends on the text around
 * them. Further tests cover the ordering of subscription values and the JSON of direct responses.
 * The last one commits a block and follows it into the notifications: the block's header is read
 * through the schema, the transaction is first gathered into a summary, and each is then written
 * as compact JSON.
 */
#include "tarvel_explorer/api/websocket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarvel_base/panic.h"
#include "tarvel_explorer_testing/ledger.h"

namespace {

namespace mdb = tarvel_merkledb;
using tarvel_crypto::Hash;
using tarvel_explorer::api::CommittedTransactionSummary;
using tarvel_explorer::api::IncomingMessage;
using tarvel_explorer::api::read_incoming_message;
using tarvel_explorer::api::Response;
using tarvel_explorer::api::SubscriptionType;
using tarvel_explorer::api::TransactionFilter;
using tarvel_explorer::api::TransactionHex;
using tarvel_explorer_test::at;
using tarvel_explorer_test::kService;
using tarvel_explorer_test::Ledger;
using tarvel_explorer_test::make_tx;
using Subs = std::vector<SubscriptionType>;

// The explicit return type and the move let a braced list of subscriptions become a whole request
// in one short call, which keeps the tables below readable.
IncomingMessage set(Subs list) { return IncomingMessage{std::move(list)}; }
// With no method given, the filter names an instance and leaves the method open. That is a
// different value from method 0, as the ordering test relies on.
SubscriptionType filtered(tarvel::InstanceId instance, std::optional<std::uint32_t> method = std::nullopt) {
  return SubscriptionType::transactions(TransactionFilter{instance, method});
}

// ---- Reading requests --------------------------------------------------------

TEST(IncomingMessageReader, Table) {
  // A case with a message expects success, and its error text is then not looked at; a case
  // without one expects exactly that error.
  struct Case {
    std::string text;
    std::optional<IncomingMessage> message;
    std::string error;
  };
  // A request is an object with type and payload in either order, or a two-element array of the
  // same; other keys are ignored. Columns are counted from 1 and mark where reading stopped. An
  // absent field is noticed only at the closing brace, column 15 for the first failure, while an
  // unknown tag is reported at the end of its value: 8 characters and then the 11 of "subscribe"
  // make 19. Text after the request fails at its first character that is not a space, column 43.
  const std::vector<Case> cases = {
      {R"({"type": "set_subscriptions", "payload": []})", set({}), ""},
      {R"({"payload": [{"type": "blocks"}], "type": "set_subscriptions"})", set({SubscriptionType::blocks()}), ""},
      {R"({"type": "set_subscriptions", "payload": [{"type": "blocks"}]})", set({SubscriptionType::blocks()}), ""},
      {R"(["set_subscriptions", [{"type": "none"}]])", set({SubscriptionType::none()}), ""},
      {R"({"type": "transaction", "payload": {"tx_body": "ab"}, "extra": 1})", IncomingMessage{TransactionHex{"ab"}},
       ""},
      // The exchange a client sees, with the places of each failure.
      {R"({"payload": []})", std::nullopt, "missing field `type` at line 1 column 15"},
      {R"({"type":"set_subscriptions"})", std::nullopt, "missing field `payload` at line 1 column 28"},
      {R"({"type":"subscribe","payload":[]})", std::nullopt,
       "unknown variant `subscribe`, expected `set_subscriptions` or `transaction` at line 1 column 19"},
      {R"({"type":"set_subscriptions","payload":5})", std::nullopt,
       "invalid type: integer `5`, expected a sequence at line 1 column 39"},
      {R"({"type":"set_subscriptions","payload":[]} {})", std::nullopt, "trailing characters at line 1 column 43"},
      {"not json", std::nullopt, "syntax error while parsing value - invalid literal; last read: 'no' at line 1 column 2"},
      // A held payload fails where reading stood: just after the tag's value.
      {R"({"payload":5,"type":"set_subscriptions"})", std::nullopt,
       "invalid type: integer `5`, expected a sequence at line 1 column 39"},
      {R"({"type":1,"payload":[]})", std::nullopt,
       "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"({"type":"transaction","type":"transaction","payload":{}})", std::nullopt,
       "duplicate field `type` at line 1 column 28"},
      {R"({"payload":[],"payload":[],"type":"set_subscriptions"})", std::nullopt,
       "duplicate field `payload` at line 1 column 23"},
      {R"({"type":"set_subscriptions","payload":[],"payload":[]})", std::nullopt,
       "duplicate field `payload` at line 1 column 50"},
      {"5", std::nullopt, "invalid type: integer `5`, expected adjacently tagged enum IncomingMessage at line 1 column 1"},
      {R"(["set_subscriptions"])", std::nullopt,
       "invalid length 1, expected adjacently tagged enum IncomingMessage at line 1 column 21"},
      {"[]", std::nullopt, "invalid length 0, expected adjacently tagged enum IncomingMessage at line 1 column 2"},
      {R"(["transaction",{"tx_body":""},1])", std::nullopt,
       "invalid length 3, expected fewer elements in array at line 1 column 32"},
      {R"({"type":"transaction","payload":{}})", std::nullopt, "missing field `tx_body` at line 1 column 34"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = read_incoming_message(c.text);
    if (c.message) {
      // The fatal form is needed because the next line dereferences the result, which is only
      // allowed when it holds a value. The same goes for error() in the other branch.
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(*read, *c.message);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

TEST(SubscriptionTypeReader, Table) {
  struct Case {
    std::string subscription;
    std::optional<SubscriptionType> read;
    std::string error;
  };
  // Only transactions looks at its filter: for blocks even a string passes. No filter and a null
  // filter mean the same, and 4294967295, the largest 32-bit value, is the last id accepted. The
  // object form may leave the filter out but the array form may not, so ["transactions"] fails. As
  // an example of the columns, the subscription with 4294967296 is 59 characters long, and 39 + 59
  // = 98. Trouble with the tag is placed earlier: the unknown "all" ends at character 13, giving
  // 52, and a second type is reported at its key, 60.
  const std::vector<Case> cases = {
      {R"({"type":"none"})", SubscriptionType::none(), ""},
      {R"({"type":"blocks","filter":{"instance_id":3}})", SubscriptionType::blocks(), ""},
      {R"({"type":"blocks","filter":"anything"})", SubscriptionType::blocks(), ""},
      {R"({"type":"transactions"})", SubscriptionType::transactions(), ""},
      {R"({"type":"transactions","filter":null})", SubscriptionType::transactions(), ""},
      {R"({"type":"transactions","unheard_of":1})", SubscriptionType::transactions(), ""},
      {R"({"filter":{"instance_id":3},"type":"transactions"})", filtered(3), ""},
      {R"({"type":"transactions","filter":{"instance_id":3,"method_id":1,"x":0}})", filtered(3, 1), ""},
      {R"({"type":"transactions","filter":{"instance_id":3,"method_id":null}})", filtered(3), ""},
      {R"({"type":"transactions","filter":[3,1]})", filtered(3, 1), ""},
      {R"({"type":"transactions","filter":{"instance_id":4294967295}})", filtered(4294967295u), ""},
      {R"(["transactions",{"instance_id":3}])", filtered(3), ""},
      {R"(["blocks"])", SubscriptionType::blocks(), ""},
      {R"({"type":"transactions","filter":{"instance_id":4294967296}})", std::nullopt,
       "invalid value: integer `4294967296`, expected u32 at line 1 column 98"},
      {R"({"type":"transactions","filter":{"instance_id":-1}})", std::nullopt,
       "invalid value: integer `-1`, expected u32 at line 1 column 90"},
      {R"({"type":"transactions","filter":{"method_id":1}})", std::nullopt,
       "missing field `instance_id` at line 1 column 87"},
      {R"({"type":"transactions","filter":5})", std::nullopt,
       "invalid type: integer `5`, expected struct TransactionFilter at line 1 column 73"},
      {R"({"type":"transactions","filter":[3]})", std::nullopt,
       "invalid length 1, expected struct TransactionFilter with 2 elements at line 1 column 75"},
      {R"({"type":"transactions","filter":null,"filter":null})", std::nullopt,
       "duplicate field `filter` at line 1 column 90"},
      {R"(["transactions"])", std::nullopt,
       "invalid length 0, expected struct variant SubscriptionType::Transactions with 1 element at line 1 column 55"},
      {R"({"type":"all"})", std::nullopt,
       "unknown variant `all`, expected one of `none`, `blocks`, `transactions` at line 1 column 52"},
      {R"({"filter":{}})", std::nullopt, "missing field `type` at line 1 column 52"},
      {R"({"type":"none","type":"none"})", std::nullopt, "duplicate field `type` at line 1 column 60"},
      {"[]", std::nullopt, "missing field `type` at line 1 column 41"},
      {"5", std::nullopt,
       "invalid type: integer `5`, expected internally tagged enum SubscriptionType at line 1 column 40"},
  };
  // Each subscription is read inside a request, as clients send it (39
  // bytes before it). Its members are held until its kind is known, so a
  // failure in them is placed at its end.
  for (const auto& c : cases) {
    // The wrapper puts exactly one subscription into the list, so a successful read must equal a
    // list of one. Changing this prefix would shift every column in the table.
    const std::string text = R"({"type":"set_subscriptions","payload":[)" + c.subscription + "]}";
    SCOPED_TRACE(text);
    const auto read = read_incoming_message(text);
    if (c.read) {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(*read, set({*c.read}));
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

TEST(SubscriptionType, OrdersAsWholeValues) {
  // The kinds rank as none, blocks, transactions. Within transactions, no filter comes before any
  // filter, then the instance decides, then the method, with an open method ahead of method 0. So
  // instance 3 with method 1 still precedes instance 4 with no method. The last id would sort
  // before 4 if it were compared as a signed number.
  const Subs ordered = {SubscriptionType::none(),    SubscriptionType::blocks(), SubscriptionType::transactions(),
                        filtered(3),                 filtered(3, 0),             filtered(3, 1),
                        filtered(4),                 filtered(4294967295u)};
  EXPECT_TRUE(std::is_sorted(ordered.begin(), ordered.end()));
  // is_sorted also accepts equal neighbours, so this loop is what shows that the order is strict
  // and that each step is a different value.
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) EXPECT_NE(ordered[i], ordered[i + 1]);
  // Sorting starts from the exact reverse, so the result can't be right merely because the input
  // was already in order.
  Subs shuffled(ordered.rbegin(), ordered.rend());
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(shuffled, ordered);
}

// ---- Writing replies and notifications ---------------------------------------

TEST(Response, Texts) {
  // success() expects text that is already JSON and inserts it unchanged: null comes out as a bare
  // null and an object stays an object. A caller with a plain string would have to encode it
  // first.
  EXPECT_EQ(Response::success("null").text(), R"({"result":"success","response":null})");
  EXPECT_EQ(Response::success(R"({"tx_hash":"ab"})").text(), R"({"result":"success","response":{"tx_hash":"ab"}})");
  EXPECT_EQ(Response::error("missing field `type` at line 1 column 15").text(),
            R"({"result":"error","description":"missing field `type` at line 1 column 15"})");
  // error() takes plain text instead and escapes it. The expected value is a raw string, so its \n
  // is a backslash and a letter, not a line break.
  EXPECT_EQ(Response::error("say \"x\"\n").text(), R"({"result":"error","description":"say \"x\"\n"})");
}

class NotificationTest : public ::testing::Test {
 protected:
  Ledger ledger;
};

TEST_F(NotificationTest, BlockAndSummaries) {
  const auto ok = make_tx(kService, 0, 1);
  const auto failing = make_tx(kService, 1, 2);
  // The second transaction fails in its service and sits at position 1. The times sort to 1, 2, 3,
  // 4, and the upper middle, index 2, is the 3 nanoseconds expected in the notification.
  const auto hash = ledger.commit({ok, failing}, {at(3), at(1), at(4), at(2)});
  const auto snapshot = ledger.snapshot();
  // The schema reads through the snapshot's raw pointer, so the snapshot must stay in scope while
  // the schema is used.
  const tarvel::SnapshotSchema schema(snapshot.get());

  const auto block = schema.blocks().get(hash);
  ASSERT_TRUE(block.has_value());
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  block->write_json(header);
  // The header's own JSON loses its opening brace and follows the type member, so the header's
  // fields lie beside type and are not nested under a key of their own.
  EXPECT_EQ(tarvel_explorer::api::block_notification(*block), R"({"type":"block",)" + header.dump().substr(1));
  EXPECT_TRUE(tarvel_explorer::api::block_notification(*block).starts_with(R"({"type":"block","height":1,)"));

  // The summary is looked up by hash alone; the instance and method come from the stored
  // transaction, and the location from the block it was committed in.
  const auto summary = CommittedTransactionSummary::create(schema, failing.object_hash());
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->instance_id, kService);
  EXPECT_EQ(summary->method_id, 1u);
  EXPECT_EQ(summary->location, (tarvel::TxLocation{tarvel::Height{1}, 1}));
  const auto text = tarvel_explorer::api::transaction_notification(*summary);
  // Parsing into ordered_json keeps the members in the order they were written, which the key list
  // and the comparison with the dumped text both need.
  const auto json = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "tx_hash", "instance_id", "method_id", "status", "location",
                                            "location_proof", "time"}));
  EXPECT_EQ(json.dump(), text);  // compact
  // Pins the start of the raw text, since clients receive this string. The failed call is
  // announced like any other transaction, with its failure under status.
  EXPECT_TRUE(text.starts_with(R"({"type":"transaction","tx_hash":")" + failing.object_hash().to_hex() +
                               R"(","instance_id":3,"method_id":1,"status":{"type":"service_error")"));
  EXPECT_EQ(json["location"].dump(), R"({"block_height":1,"position_in_block":1})");
  EXPECT_EQ(json["time"], "2021-03-04T05:06:07.000000003Z");

  // A hash the ledger has never seen gives an empty optional, so there is nothing to announce and
  // no panic.
  EXPECT_FALSE(CommittedTransactionSummary::create(schema, Hash::zero()).has_value());
  // Pooled but not committed: no location.
  const auto pooled = make_tx(kService, 0, 9);
  ledger.pool(std::vector<tarvel_explorer_test::Tx>{pooled});
  // The first snapshot was taken before the pooling, so a new one is needed; through the old one
  // this would only repeat the check for an unknown hash.
  const auto later = ledger.snapshot();
  const tarvel::SnapshotSchema later_schema(later.get());
  EXPECT_FALSE(CommittedTransactionSummary::create(later_schema, pooled.object_hash()).has_value());
}

}  // namespace
