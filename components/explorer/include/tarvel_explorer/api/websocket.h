#pragma once
// The texts of the explorer's websocket connections, one JSON value per text
// frame: the requests a client sends (`IncomingMessage`), the subscriptions
// it names (`SubscriptionType`), the reply to each request (`Response`) and
// the notifications pushed for committed blocks and transactions.
//
// Requests are read through the record-reading module; a failure is one
// message with its place in the frame (" at line L column C"). Replies and
// notifications are written compact, members in a fixed order. All are plain
// values; any thread.

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "tarvel/blockchain/block.h"
#include "tarvel/blockchain/schema.h"
#include "tarvel/runtime/error.h"
#include "tarvel_crypto/crypto.h"
#include "tarvel_explorer/api.h"
#include "tarvel_merkledb/indexes/proof_list.h"
#include "tarvel_proto/date_time.h"
#include "tarvel_records/records.h"

namespace tarvel_explorer::api {

// What a connection listens to. Values order as whole values: None < Blocks
// < Transactions, then no filter before a filter, then by instance id, then
// by method id (none first).
struct SubscriptionType {
  enum class Kind { None, Blocks, Transactions };

  Kind kind = Kind::None;
  // Only for `Transactions`: none means every transaction.
  std::optional<TransactionFilter> filter;

  static SubscriptionType none() { return {Kind::None, std::nullopt}; }
  static SubscriptionType blocks() { return {Kind::Blocks, std::nullopt}; }
  static SubscriptionType transactions(std::optional<TransactionFilter> filter = std::nullopt) {
    return {Kind::Transactions, filter};
  }

  bool operator==(const SubscriptionType&) const = default;
  auto operator<=>(const SubscriptionType&) const = default;
};

// A client's request: replace the connection's subscriptions, or submit a
// signed transaction.
struct IncomingMessage {
  std::variant<std::vector<SubscriptionType>, TransactionHex> content;

  bool operator==(const IncomingMessage&) const = default;
};

tarvel_records::Result<SubscriptionType> read_value(const tarvel_records::Node& node,
                                                    std::type_identity<SubscriptionType>);
tarvel_records::Result<IncomingMessage> read_value(const tarvel_records::Node& node,
                                                   std::type_identity<IncomingMessage>);

// Reads one frame's text; the whole text must be one JSON value. Fails with
// the reader's message and its place, e.g. "missing field `type` at line 1
// column 15".
std::expected<IncomingMessage, std::string> read_incoming_message(std::string_view text);

// The reply to one request, written {"result": "success", "response": value}
// or {"result": "error", "description": text}.
class Response {
 public:
  // `description` is the error's own display text, nothing added.
  static Response error(std::string description);
  // `response_json` is the compact JSON text of the value ("null" for none).
  static Response success(std::string response_json);

  // The compact JSON text.
  std::string text() const;

 private:
  bool success_ = false;
  std::string body_;
};

// A committed transaction as its subscribers see it: the committed form of
// the REST replies without the message itself.
struct CommittedTransactionSummary {
  tarvel_crypto::Hash tx_hash;
  tarvel::InstanceId instance_id = 0;
  std::uint32_t method_id = 0;
  tarvel::ExecutionStatus status;
  tarvel::TxLocation location;
  tarvel_merkledb::ListProof<tarvel_crypto::Hash> location_proof;
  // The median precommit time of the block.
  tarvel_proto::DateTime time;

  // Builds the summary of the committed transaction `tx_hash`; none when the
  // transaction, its location or its result is missing. A missing block of
  // a known location is a broken invariant and stops the work at hand.
  template <tarvel_merkledb::RawAccess A>
  static std::optional<CommittedTransactionSummary> create(const tarvel::CoreSchema<A>& schema,
                                                           const tarvel_crypto::Hash& tx_hash);
};

// {"type":"block", then the header's members}, compact.
std::string block_notification(const tarvel::Block& block);
// {"type":"transaction", then the summary's members in declaration order},
// compact.
std::string transaction_notification(const CommittedTransactionSummary& summary);

extern template std::optional<CommittedTransactionSummary> CommittedTransactionSummary::create(
    const tarvel::SnapshotSchema&, const tarvel_crypto::Hash&);
extern template std::optional<CommittedTransactionSummary> CommittedTransactionSummary::create(
    const tarvel::CoreSchema<std::shared_ptr<const tarvel_merkledb::Snapshot>>&, const tarvel_crypto::Hash&);

}  // namespace tarvel_explorer::api
