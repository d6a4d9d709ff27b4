/*
 * Turns a websocket frame into an `IncomingMessage` and produces the texts sent back.
 * `read_incoming_message` parses the frame and reaches the `IncomingMessage` reader, which picks
 * the payload's type by its tag and, for subscriptions, goes on to the `SubscriptionType` reader.
 * On the way out, `Response` wraps a finished JSON value or an error text, while
 * `CommittedTransactionSummary::create` collects one transaction's records from a schema for
 * `transaction_notification` to write. Only constant tables outlive a call.
 */
#include "tarvel_explorer/api/websocket.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "tarvel_base/panic.h"
#include "tarvel_explorer/explorer.h"

namespace tarvel_explorer::api {

namespace rec = tarvel_records;
namespace mdb = tarvel_merkledb;
using Json = nlohmann::ordered_json;

namespace {

// A name's position is the variant number the `SubscriptionType` reader switches on: "none" is 0,
// "blocks" 1 and "transactions" 2. A change of order must be repeated in that switch, whose
// default branch takes everything from 2 up.
constexpr std::array<std::string_view, 3> SUBSCRIPTION_KINDS = {"none", "blocks", "transactions"};
// Position matters here as well: 0 is read as a subscription list and any other number as a
// `TransactionHex`, so a third name needs its own branch in the `IncomingMessage` reader.
constexpr std::array<std::string_view, 2> REQUEST_KINDS = {"set_subscriptions", "transaction"};

// The further members of "transactions".
struct TransactionsContent {
  std::optional<TransactionFilter> filter;
};

}  // namespace

rec::Result<SubscriptionType> read_value(const rec::Node& node, std::type_identity<SubscriptionType>) {
  // The tag stands beside the other members in one object. For
  // {"type":"transactions","filter":{"instance_id":1}} the variant is 2 and `content` holds the
  // filter member.
  auto tagged = rec::read_internally_tagged(node, "SubscriptionType", "type", SUBSCRIPTION_KINDS);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  switch (tagged->variant) {
    case 0: return SubscriptionType::none();
    case 1: return SubscriptionType::blocks();
    default: {
      static const auto fields = rec::Fields<TransactionsContent>::struct_variant("SubscriptionType", "Transactions")
                                     .optional("filter", &TransactionsContent::filter);
      auto content = fields.read(tagged->content);
      if (!content) {
        // The members were held until the kind was known, so the failure is
        // placed where reading of the text stood: the end of the value.
        rec::Error e(content.error().message());
        // The new error takes over only the message text, so the place set here is the one
        // reported.
        e.at(node.source, node.end);
        return std::unexpected(std::move(e));
      }
      return SubscriptionType::transactions(content->filter);
    }
  }
}

rec::Result<IncomingMessage> read_value(const rec::Node& node, std::type_identity<IncomingMessage>) {
  IncomingMessage out;
  // Tag and payload are two separate members, and the callback receives the payload with the tag's
  // position. It fills `out` by reference, and an error it returns comes back through `done`, so
  // `out` is handed on only after a complete read.
  auto done = rec::read_adjacently_tagged(
      node, "IncomingMessage", "type", "payload", REQUEST_KINDS,
      [&out](std::size_t variant, const rec::Node& content) -> std::expected<void, rec::Error> {
        if (variant == 0) {
          // The list is read whole before it is stored, so one bad subscription fails the entire
          // request.
          auto list = rec::read<std::vector<SubscriptionType>>(content);
          if (!list) return std::unexpected(std::move(list.error()));
          out.content = std::move(*list);
        } else {
          auto hex = rec::read<TransactionHex>(content);
          if (!hex) return std::unexpected(std::move(hex.error()));
          out.content = std::move(*hex);
        }
        return {};
      });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

std::expected<IncomingMessage, std::string> read_incoming_message(std::string_view text) {
  auto message = rec::from_json<IncomingMessage>(text);
  if (!message) return std::unexpected(message.error().full_message());
  return std::move(*message);
}

// `body_` has two meanings, told apart by `success_`: plain text for an error, finished JSON for a
// success. Only `text` has to know the difference.
Response Response::error(std::string description) {
  Response out;
  out.success_ = false;
  out.body_ = std::move(description);
  return out;
}

Response Response::success(std::string response_json) {
  Response out;
  out.success_ = true;
  out.body_ = std::move(response_json);
  return out;
}

std::string Response::text() const {
  // The value is spliced in without parsing or escaping, so it must be one complete JSON value:
  // "null" gives {"result":"success","response":null}, but an empty string would give broken JSON.
  if (success_) return R"({"result":"success","response":)" + body_ + "}";
  Json json = Json::object();
  json["result"] = "error";
  json["description"] = body_;
  // The description may hold bytes that are not valid UTF-8. The default handler would throw on
  // them; this one writes the replacement character instead. The indent of -1 keeps the text
  // compact.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string block_notification(const tarvel::Block& block) {
  Json json = Json::object();
  // Set before the header is written, because members keep the order in which they were added and
  // `write_json` adds to the same object.
  json["type"] = "block";
  block.write_json(json);
  return json.dump();
}

std::string transaction_notification(const CommittedTransactionSummary& summary) {
  Json json = Json::object();
  json["type"] = "transaction";
  json["tx_hash"] = summary.tx_hash.to_hex();
  json["instance_id"] = summary.instance_id;
  json["method_id"] = summary.method_id;
  json["status"] = Json(summary.status);
  json["location"] = Json(summary.location);
  json["location_proof"] = Json(summary.location_proof);
  json["time"] = utc_text(summary.time);
  return json.dump();
}

template <mdb::RawAccess A>
std::optional<CommittedTransactionSummary> CommittedTransactionSummary::create(const tarvel::CoreSchema<A>& schema,
                                                                               const tarvel_crypto::Hash& tx_hash) {
  auto message = schema.transactions().get(tx_hash);
  if (!message) return std::nullopt;
  // A stored message alone does not mean the transaction is in a block; without a location there
  // is nothing to announce yet.
  const auto location = schema.transactions_locations().get(tx_hash);
  if (!location) return std::nullopt;
  auto result = schema.transaction_result(*location);
  if (!result) return std::nullopt;
  // The proof is taken from the list of the transaction's own block, at the position the location
  // gives.
  auto location_proof =
      schema.block_transactions(location->block_height).get_proof(static_cast<std::uint64_t>(location->position_in_block));
  const auto block = schema.block_and_precommits(location->block_height);
  if (!block) tarvel::panic("BUG: Cannot find block of a committed transaction in database");
  // A reference into `message`, which must therefore stay alive until the summary is built.
  const auto& call = message->inner().call_info;
  return CommittedTransactionSummary{tx_hash,
                                     call.instance_id,
                                     call.method_id,
                                     tarvel::ExecutionStatus{std::move(*result)},
                                     *location,
                                     std::move(location_proof),
                                     median_precommits_time(block->precommits)};
}

// The template's body is visible only in this file, so these instantiations must match the `extern
// template` lines of the header. A further access type needs a line in both places, or its users
// will not link.
template std::optional<CommittedTransactionSummary> CommittedTransactionSummary::create(
    const tarvel::SnapshotSchema&, const tarvel_crypto::Hash&);
template std::optional<CommittedTransactionSummary> CommittedTransactionSummary::create(
    const tarvel::CoreSchema<std::shared_ptr<const mdb::Snapshot>>&, const tarvel_crypto::Hash&);

}  // namespace tarvel_explorer::api
