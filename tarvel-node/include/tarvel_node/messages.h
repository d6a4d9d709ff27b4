#pragma once
// The node messages: the records nodes exchange, `TarvelMessage`, the
// payload of every signed message between nodes, and `Message`, a received
// message sorted into the group the node handler dispatches on.
//
// Incoming: the transport hands over a `SignedMessage`; `into_verified`
// checks its signature and decodes the payload as a `TarvelMessage`;
// `Message::from` sorts it, keeping the received envelope untouched.
// Outgoing: `Verified<R>::from_value` wraps a record into its variant,
// encodes and signs it. Decoding checks every field in declaration order and
// reports the first failure; nothing is logged. A record never holds a hash
// or key of the wrong size, a validator index above 65535 or a bad time.
// All types are plain values; any thread.

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tarvel/blockchain/block.h"
#include "tarvel/helpers/types.h"
#include "tarvel/messages.h"
#include "tarvel/runtime/types.h"
#include "tarvel_crypto/crypto.h"
#include "tarvel_merkledb/values.h"
#include "tarvel_node/proto.h"
#include "tarvel_proto/bit_vec.h"
#include "tarvel_proto/convert.h"
#include "tarvel_proto/date_time.h"

namespace tarvel_node {

using tarvel::AnyTx;
using tarvel::Height;
using tarvel::Precommit;
using tarvel::Round;
using tarvel::SignedMessage;
using tarvel::ValidatorId;
using tarvel::Verified;
using tarvel_proto::ConvertError;
using tarvel_proto::ConvertResult;

// A node introduces itself; also kept per peer in the peers cache.
struct Connect {
  std::string host{};
  tarvel_proto::DateTime time{};
  std::string user_agent{};

  static Connect create(std::string host, tarvel_proto::DateTime time, std::string user_agent) {
    return Connect{std::move(host), time, std::move(user_agent)};
  }

  pb::tarvel::consensus::Connect to_pb() const;
  static ConvertResult<Connect> from_pb(pb::tarvel::consensus::Connect message);
  bool operator==(const Connect&) const = default;
};

// The sender's view of the chain. (The wire numbers follow another order:
// epoch, last_hash, pool_size, blockchain_height.)
struct Status {
  Height epoch{};
  Height blockchain_height{};
  tarvel_crypto::Hash last_hash{};
  std::uint64_t pool_size = 0;

  pb::tarvel::consensus::Status to_pb() const;
  static ConvertResult<Status> from_pb(pb::tarvel::consensus::Status message);
  bool operator==(const Status&) const = default;
};

struct Propose {
  ValidatorId validator{};
  Height epoch{};
  Round round{};
  tarvel_crypto::Hash prev_hash{};
  std::vector<tarvel_crypto::Hash> transactions{};
  bool skip = false;

  pb::tarvel::consensus::Propose to_pb() const;
  static ConvertResult<Propose> from_pb(pb::tarvel::consensus::Propose message);
  bool operator==(const Propose&) const = default;
};

struct Prevote {
  ValidatorId validator{};
  Height epoch{};
  Round round{};
  tarvel_crypto::Hash propose_hash{};
  Round locked_round{};

  pb::tarvel::consensus::Prevote to_pb() const;
  static ConvertResult<Prevote> from_pb(pb::tarvel::consensus::Prevote message);
  bool operator==(const Prevote&) const = default;
};

// A block with its precommits (each the bytes of a signed message, not
// decoded here) and its transaction hashes.
struct BlockResponse {
  tarvel_crypto::PublicKey to{};
  tarvel::Block block{};
  std::vector<std::vector<std::uint8_t>> precommits{};
  std::vector<tarvel_crypto::Hash> transactions{};

  // `precommits` become their envelopes' bytes, in the given order.
  static BlockResponse create(const tarvel_crypto::PublicKey& to, tarvel::Block block,
                              std::span<const Verified<Precommit>> precommits,
                              std::vector<tarvel_crypto::Hash> transactions);

  pb::tarvel::consensus::BlockResponse to_pb() const;
  static ConvertResult<BlockResponse> from_pb(pb::tarvel::consensus::BlockResponse message);
  bool operator==(const BlockResponse&) const = default;
};

// Signed transactions as bytes, not decoded here.
struct TransactionsResponse {
  tarvel_crypto::PublicKey to{};
  std::vector<std::vector<std::uint8_t>> transactions{};

  pb::tarvel::consensus::TransactionsResponse to_pb() const;
  static ConvertResult<TransactionsResponse> from_pb(pb::tarvel::consensus::TransactionsResponse message);
  bool operator==(const TransactionsResponse&) const = default;
};

struct ProposeRequest {
  tarvel_crypto::PublicKey to{};
  Height epoch{};
  tarvel_crypto::Hash propose_hash{};

  pb::tarvel::consensus::ProposeRequest to_pb() const;
  static ConvertResult<ProposeRequest> from_pb(pb::tarvel::consensus::ProposeRequest message);
  bool operator==(const ProposeRequest&) const = default;
};

struct TransactionsRequest {
  tarvel_crypto::PublicKey to{};
  std::vector<tarvel_crypto::Hash> txs{};

  pb::tarvel::consensus::TransactionsRequest to_pb() const;
  static ConvertResult<TransactionsRequest> from_pb(pb::tarvel::consensus::TransactionsRequest message);
  bool operator==(const TransactionsRequest&) const = default;
};

struct PrevotesRequest {
  tarvel_crypto::PublicKey to{};
  Height epoch{};
  Round round{};
  tarvel_crypto::Hash propose_hash{};
  tarvel_proto::BitVec validators{};

  pb::tarvel::consensus::PrevotesRequest to_pb() const;
  static ConvertResult<PrevotesRequest> from_pb(pb::tarvel::consensus::PrevotesRequest message);
  bool operator==(const PrevotesRequest&) const = default;
};

struct PeersRequest {
  tarvel_crypto::PublicKey to{};

  pb::tarvel::consensus::PeersRequest to_pb() const;
  static ConvertResult<PeersRequest> from_pb(pb::tarvel::consensus::PeersRequest message);
  bool operator==(const PeersRequest&) const = default;
};

struct BlockRequest {
  tarvel_crypto::PublicKey to{};
  Height height{};
  Height epoch{};

  pb::tarvel::consensus::BlockRequest to_pb() const;
  static ConvertResult<BlockRequest> from_pb(pb::tarvel::consensus::BlockRequest message);
  bool operator==(const BlockRequest&) const = default;
};

// The same field as `PeersRequest`, and the same bytes; only the variant
// that carries it tells them apart.
struct PoolTransactionsRequest {
  tarvel_crypto::PublicKey to{};

  pb::tarvel::consensus::PoolTransactionsRequest to_pb() const;
  static ConvertResult<PoolTransactionsRequest> from_pb(pb::tarvel::consensus::PoolTransactionsRequest message);
  bool operator==(const PoolTransactionsRequest&) const = default;
};

// The payload of every signed node message: exactly one of 14 values. The
// alternatives are in declaration (debug) order, not wire order.
struct TarvelMessage {
  using Kind = std::variant<AnyTx, Connect, Status, Propose, Prevote, Precommit, TransactionsResponse, BlockResponse,
                            ProposeRequest, TransactionsRequest, PrevotesRequest, PeersRequest, BlockRequest,
                            PoolTransactionsRequest>;
  Kind kind;

  // Sets exactly the variant's field.
  pb::tarvel::consensus::TarvelMessage to_pb() const;
  // No variant: "Failed to decode #name from protobuf"; otherwise the
  // variant's own conversion, its failure unchanged.
  static ConvertResult<TarvelMessage> from_pb(pb::tarvel::consensus::TarvelMessage message);
  // The canonical bytes; an encoder failure stops with "Failed to serialize
  // `BinaryValue` for TarvelMessage".
  std::vector<std::uint8_t> to_bytes() const;
  // Decodes, then converts; no size limit (the transport has one).
  static ConvertResult<TarvelMessage> from_bytes(std::span<const std::uint8_t> bytes);
  // The payload of `message`, decoded; the signature is not checked.
  static ConvertResult<TarvelMessage> try_from(const SignedMessage& message);

  bool operator==(const TarvelMessage&) const = default;
};

// The twelve node records (the types `TarvelMessage` holds besides the
// core's two).
template <typename T>
concept NodeRecord =
    std::same_as<T, Connect> || std::same_as<T, Status> || std::same_as<T, Propose> || std::same_as<T, Prevote> ||
    std::same_as<T, BlockResponse> || std::same_as<T, TransactionsResponse> || std::same_as<T, ProposeRequest> ||
    std::same_as<T, TransactionsRequest> || std::same_as<T, PrevotesRequest> || std::same_as<T, PeersRequest> ||
    std::same_as<T, BlockRequest> || std::same_as<T, PoolTransactionsRequest>;

// The variant name of `T` ("Prevote", "PoolTransactionsRequest", ...).
template <typename T>
std::string_view variant_name();

// Debug forms: "Prevote { validator: ValidatorId(0), epoch: ... }",
// "Status(Status { ... })" for the message, and so on.
std::string debug_string(const Connect& value);
std::string debug_string(const Status& value);
std::string debug_string(const Propose& value);
std::string debug_string(const Prevote& value);
std::string debug_string(const BlockResponse& value);
std::string debug_string(const TransactionsResponse& value);
std::string debug_string(const ProposeRequest& value);
std::string debug_string(const TransactionsRequest& value);
std::string debug_string(const PrevotesRequest& value);
std::string debug_string(const PeersRequest& value);
std::string debug_string(const BlockRequest& value);
std::string debug_string(const PoolTransactionsRequest& value);
std::string debug_string(const AnyTx& value);
std::string debug_string(const TarvelMessage& value);

namespace detail {
ConvertError variant_mismatch(std::string_view expected, const TarvelMessage& got);
}  // namespace detail

// The record the message holds when it is a `T`; otherwise "Expected
// variant T, but got " and the message's debug form. Consumes the message.
template <typename T>
ConvertResult<T> try_from(TarvelMessage message) {
  if (auto* value = std::get_if<T>(&message.kind)) return std::move(*value);
  return std::unexpected(detail::variant_mismatch(variant_name<T>(), message));
}

// A signed value with its debug form: "Verified { payload: ..., author:
// PublicKey(..) }".
template <typename T>
std::string debug_string(const Verified<T>& value) {
  using tarvel::debug_string;
  using tarvel_node::debug_string;
  return "Verified { payload: " + debug_string(value.inner()) +
         ", author: " + tarvel_crypto::debug_string(value.author()) + " }";
}

// ---- Groups -----------------------------------------------------------------

// `AnyTx`, `Connect`, `Status`.
struct Service {
  std::variant<Verified<AnyTx>, Verified<Connect>, Verified<Status>> kind;
  bool operator==(const Service&) const = default;
};
// `Precommit`, `Propose`, `Prevote`.
struct Consensus {
  std::variant<Verified<Precommit>, Verified<Propose>, Verified<Prevote>> kind;
  bool operator==(const Consensus&) const = default;
};
// `TransactionsResponse`, `BlockResponse`.
struct Responses {
  std::variant<Verified<TransactionsResponse>, Verified<BlockResponse>> kind;
  bool operator==(const Responses&) const = default;
};
// The six requests.
struct Requests {
  std::variant<Verified<ProposeRequest>, Verified<TransactionsRequest>, Verified<PrevotesRequest>,
               Verified<PeersRequest>, Verified<BlockRequest>, Verified<PoolTransactionsRequest>>
      kind;
  bool operator==(const Requests&) const = default;
};

// A signature-checked node message sorted into its group. It keeps the
// envelope exactly as received or signed.
struct Message {
  std::variant<Service, Consensus, Responses, Requests> kind;

  // Sorts by the payload's variant; the envelope and the payload record are
  // moved, not encoded or checked again.
  static Message from(Verified<TarvelMessage> message);
  // The envelope of whichever message is held; no copy.
  const SignedMessage& as_raw() const&;
  const SignedMessage& as_raw() const&& = delete;

  // The stored form: the envelope's bytes. Reading checks the signature
  // again and sorts; either failure fails the read.
  std::vector<std::uint8_t> to_bytes() const { return as_raw().to_bytes(); }
  static ConvertResult<Message> from_bytes(std::span<const std::uint8_t> bytes);

  bool operator==(const Message&) const = default;
};

// "Consensus(Prevote(Verified { ... }))".
std::string debug_string(const Service& value);
std::string debug_string(const Consensus& value);
std::string debug_string(const Responses& value);
std::string debug_string(const Requests& value);
std::string debug_string(const Message& value);

}  // namespace tarvel_node

// Signing and reading node messages: the payload is a `TarvelMessage`.
template <>
struct tarvel::PayloadCodec<tarvel_node::TarvelMessage> {
  static std::vector<std::uint8_t> encode(const tarvel_node::TarvelMessage& value) { return value.to_bytes(); }
  static tarvel_proto::ConvertResult<tarvel_node::TarvelMessage> decode(std::span<const std::uint8_t> payload) {
    return tarvel_node::TarvelMessage::from_bytes(payload);
  }
};

// A node record travels as its `TarvelMessage` variant.
template <tarvel_node::NodeRecord T>
struct tarvel::PayloadCodec<T> {
  static std::vector<std::uint8_t> encode(const T& value) { return tarvel_node::TarvelMessage{value}.to_bytes(); }
  static tarvel_proto::ConvertResult<T> decode(std::span<const std::uint8_t> payload) {
    auto message = tarvel_node::TarvelMessage::from_bytes(payload);
    if (!message) return std::unexpected(message.error());
    return tarvel_node::try_from<T>(std::move(*message));
  }
};

// The record a node message holds, taken out for its group.
template <typename U>
struct tarvel::PayloadPart<tarvel_node::TarvelMessage, U> {
  static std::optional<U> take(tarvel_node::TarvelMessage&& message) {
    if (auto* value = std::get_if<U>(&message.kind)) return std::move(*value);
    return std::nullopt;
  }
};

// The consensus message cache's values.
template <>
struct tarvel_merkledb::ValueCodec<tarvel_node::Message> {
  static Bytes to_bytes(const tarvel_node::Message& m) { return m.to_bytes(); }
  static std::expected<tarvel_node::Message, ValueError> from_bytes(ByteSpan in) {
    auto m = tarvel_node::Message::from_bytes(in);
    if (!m) return std::unexpected(ValueError{m.error().message()});
    return std::move(*m);
  }
};
