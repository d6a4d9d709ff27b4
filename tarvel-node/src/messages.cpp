/*
 * Translates node messages between C++ records, protobuf forms and signed bytes, and renders them
 * as debug text. Incoming bytes enter through Message::from_bytes, which decodes a SignedMessage,
 * turns it into a Verified<TarvelMessage> and sorts that into one of four groups.
 * TarvelMessage::from_pb picks the record by its wire index and hands over to that record's own
 * conversion. Converting from protobuf stops at the first error and returns it. A new record type
 * has to be added in step to the Kind variant, wire_index, variant_name with its instantiation,
 * and the switch in Message::from.
 */
#include "tarvel_node/messages.h"

#include <fmt/core.h>

#include "tarvel_base/panic.h"
#include "tarvel_base/quoted.h"
#include "tarvel_crypto/hex.h"
#include "tarvel_crypto/proto.h"

namespace tarvel_node {
namespace {

namespace wire = pb::tarvel::consensus;
using tarvel_crypto::Hash;
using tarvel_crypto::PublicKey;

// Converts every element; the first bad one fails the whole list.
ConvertResult<std::vector<Hash>> hashes_from_pb(std::vector<pb::tarvel::crypto::Hash> messages) {
  std::vector<Hash> out;
  out.reserve(messages.size());
  for (auto& m : messages) {
    // The list was passed by value, so its elements can be consumed here without affecting the
    // caller.
    auto hash = tarvel_proto::from_pb<Hash>(std::move(m));
    if (!hash) return std::unexpected(hash.error());
    out.push_back(*hash);
  }
  return out;
}

std::vector<pb::tarvel::crypto::Hash> hashes_to_pb(const std::vector<Hash>& hashes) {
  std::vector<pb::tarvel::crypto::Hash> out;
  out.reserve(hashes.size());
  for (const auto& h : hashes) out.push_back(tarvel_proto::to_pb(h));
  return out;
}

// The separator goes before each element but the first, so an empty list prints as "[]" and no
// comma trails.
std::string hash_list(const std::vector<Hash>& hashes) {
  std::string out = "[";
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    if (i > 0) out += ", ";
    out += tarvel_crypto::debug_string(hashes[i]);
  }
  return out + "]";
}

std::string bytes_list(const std::vector<std::vector<std::uint8_t>>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    // Each item becomes quoted hex: the bytes 0x01 0x23 print as "0123" inside quotes.
    out += "\"" + tarvel_crypto::hex_encode(items[i]) + "\"";
  }
  return out + "]";
}

// Builds a timestamp ending in Z from the calendar date and the second of the day. Second 3661
// gives 01:01:01: 3661 / 3600 is 1, 3661 / 60 % 60 is 61 % 60 = 1, and 3661 % 60 is 1.
std::string time_text(const tarvel_proto::DateTime& time) {
  const auto date = time.date();
  const auto second = time.second_of_day();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month, date.day, second / 3600,
                                second / 60 % 60, second % 60);
  // The fraction appears only when it is not zero, padded to nine digits so that its place value
  // is kept: 5000000 nanoseconds print as .005000000, not .5000000.
  if (time.nanos != 0) out += fmt::format(".{:09}", time.nanos);
  return out + "Z";
}

// Prints one digit per bit in stored order, so true, false, true reads BitVec[101].
std::string bits_text(const tarvel_proto::BitVec& bits) {
  std::string out = "BitVec[";
  for (bool bit : bits.bits) out += bit ? '1' : '0';
  return out + "]";
}

// These two wrappers shorten the debug forms below. A local variable named hash hides the second
// one within its scope.
std::string key(const PublicKey& k) { return tarvel_crypto::debug_string(k); }
std::string hash(const Hash& h) { return tarvel_crypto::debug_string(h); }

}  // namespace

// ---- Conversions ------------------------------------------------------------

wire::Connect Connect::to_pb() const {
  wire::Connect m;
  m.host = host;
  m.time = tarvel_proto::to_pb(time);
  m.user_agent = user_agent;
  return m;
}

ConvertResult<Connect> Connect::from_pb(wire::Connect message) {
  auto time = tarvel_proto::from_pb_field<tarvel_proto::DateTime>(std::move(message.time));
  if (!time) return std::unexpected(time.error());
  // The strings are moved out of the wire message, which this method owns, and the time is copied
  // from the checked result.
  return Connect{std::move(message.host), *time, std::move(message.user_agent)};
}

wire::Status Status::to_pb() const {
  wire::Status m;
  m.epoch = epoch.value;
  m.last_hash = tarvel_proto::to_pb(last_hash);
  m.pool_size = pool_size;
  m.blockchain_height = blockchain_height.value;
  return m;
}

ConvertResult<Status> Status::from_pb(wire::Status message) {
  auto last_hash = tarvel_proto::from_pb_field<Hash>(std::move(message.last_hash));
  if (!last_hash) return std::unexpected(last_hash.error());
  // The record is filled by position, and its first two members are both Height. Swapping epoch
  // and blockchain_height would still compile, so their order has to be checked by eye.
  return Status{Height{message.epoch}, Height{message.blockchain_height}, *last_hash, message.pool_size};
}

wire::Propose Propose::to_pb() const {
  wire::Propose m;
  m.validator = validator.to_pb();
  m.epoch = epoch.value;
  m.round = round.value;
  m.prev_hash = tarvel_proto::to_pb(prev_hash);
  m.transactions = hashes_to_pb(transactions);
  m.skip = skip;
  return m;
}

ConvertResult<Propose> Propose::from_pb(wire::Propose message) {
  // The validator id has a conversion that can fail, so it is tested like the hashes; epoch and
  // round are simply wrapped in their types.
  auto validator = ValidatorId::from_pb(message.validator);
  if (!validator) return std::unexpected(validator.error());
  auto prev_hash = tarvel_proto::from_pb_field<Hash>(std::move(message.prev_hash));
  if (!prev_hash) return std::unexpected(prev_hash.error());
  // The transaction list comes last, so a bad validator or previous hash is reported before any
  // time is spent on a list that may be long.
  auto transactions = hashes_from_pb(std::move(message.transactions));
  if (!transactions) return std::unexpected(transactions.error());
  return Propose{*validator, Height{message.epoch}, Round{message.round}, *prev_hash, std::move(*transactions),
                 message.skip};
}

wire::Prevote Prevote::to_pb() const {
  wire::Prevote m;
  m.validator = validator.to_pb();
  m.epoch = epoch.value;
  m.round = round.value;
  m.propose_hash = tarvel_proto::to_pb(propose_hash);
  m.locked_round = locked_round.value;
  return m;
}

ConvertResult<Prevote> Prevote::from_pb(wire::Prevote message) {
  auto validator = ValidatorId::from_pb(message.validator);
  if (!validator) return std::unexpected(validator.error());
  auto propose_hash = tarvel_proto::from_pb_field<Hash>(std::move(message.propose_hash));
  if (!propose_hash) return std::unexpected(propose_hash.error());
  // Two members here are Round, the vote's own round before the hash and the locked round after
  // it. The compiler would not notice if they were exchanged.
  return Prevote{*validator, Height{message.epoch}, Round{message.round}, *propose_hash, Round{message.locked_round}};
}

// Builds a response from precommits that are already verified, storing each as the bytes of its
// signed message. The precommits are only read, while the block and the transaction hashes are
// taken over.
BlockResponse BlockResponse::create(const PublicKey& to, tarvel::Block block,
                                    std::span<const Verified<Precommit>> precommits, std::vector<Hash> transactions) {
  // The empty braces stand for the precommits member, which is filled by the loop below.
  BlockResponse r{to, std::move(block), {}, std::move(transactions)};
  r.precommits.reserve(precommits.size());
  for (const auto& p : precommits) r.precommits.push_back(p.to_bytes());
  return r;
}

wire::BlockResponse BlockResponse::to_pb() const {
  wire::BlockResponse m;
  m.to = tarvel_proto::to_pb(to);
  m.block = tarvel_proto::to_pb(block);
  // The precommits are already serialized, so they are copied as they are, unlike the hashes,
  // which need converting one by one.
  m.precommits = precommits;
  m.transactions = hashes_to_pb(transactions);
  return m;
}

// Decodes the recipient, the block and the transaction hashes, but passes the precommits on as raw
// bytes. A malformed precommit therefore does not fail this conversion; it shows up only when
// somebody decodes that entry.
ConvertResult<BlockResponse> BlockResponse::from_pb(wire::BlockResponse message) {
  auto to = tarvel_proto::from_pb_field<PublicKey>(std::move(message.to));
  if (!to) return std::unexpected(to.error());
  auto block = tarvel_proto::from_pb_field<tarvel::Block>(std::move(message.block));
  if (!block) return std::unexpected(block.error());
  auto transactions = hashes_from_pb(std::move(message.transactions));
  if (!transactions) return std::unexpected(transactions.error());
  return BlockResponse{*to, std::move(*block), std::move(message.precommits), std::move(*transactions)};
}

wire::TransactionsResponse TransactionsResponse::to_pb() const {
  wire::TransactionsResponse m;
  m.to = tarvel_proto::to_pb(to);
  // The transactions are kept as byte strings in both forms, so no conversion takes place.
  m.transactions = transactions;
  return m;
}

ConvertResult<TransactionsResponse> TransactionsResponse::from_pb(wire::TransactionsResponse message) {
  auto to = tarvel_proto::from_pb_field<PublicKey>(std::move(message.to));
  if (!to) return std::unexpected(to.error());
  // Only the recipient can make this conversion fail. The transactions stay undecoded, and whoever
  // reads them has to decode each one and handle its errors.
  return TransactionsResponse{*to, std::move(message.transactions)};
}

wire::ProposeRequest ProposeRequest::to_pb() const {
  wire::ProposeRequest m;
  m.to = tarvel_proto::to_pb(to);
  m.epoch = epoch.value;
  m.propose_hash = tarvel_proto::to_pb(propose_hash);
  return m;
}

ConvertResult<ProposeRequest> ProposeRequest::from_pb(wire::ProposeRequest message) {
  auto to = tarvel_proto::from_pb_field<PublicKey>(std::move(message.to));
  if (!to) return std::unexpected(to.error());
  auto propose_hash = tarvel_proto::from_pb_field<Hash>(std::move(message.propose_hash));
  if (!propose_hash) return std::unexpected(propose_hash.error());
  // The epoch needs no test of its own, so the two fields with fallible conversions are settled
  // first and the record is built once, complete.
  return ProposeRequest{*to, Height{message.epoch}, *propose_hash};
}

wire::TransactionsRequest TransactionsRequest::to_pb() const {
  wire::TransactionsRequest m;
  m.to = tarvel_proto::to_pb(to);
  m.txs = hashes_to_pb(txs);
  return m;
}

ConvertResult<TransactionsRequest> TransactionsRequest::from_pb(wire::TransactionsRequest message) {
  auto to = tarvel_proto::from_pb_field<PublicKey>(std::move(message.to));
  if (!to) return std::unexpected(to.error());
  // One bad hash fails the whole request; no shortened list is ever returned.
  auto txs = hashes_from_pb(std::move(message.txs));
  if (!txs) return std::unexpected(txs.error());
  return TransactionsRequest{*to, std::move(*txs)};
}

wire::PrevotesRequest PrevotesRequest::to_pb() const {
  wire::PrevotesRequest m;
  m.to = tarvel_proto::to_pb(to);
  m.epoch = epoch.value;
  m.round = round.value;
  m.propose_hash = tarvel_proto::to_pb(propose_hash);
  // The bit vector has a protobuf message of its own, so it goes through to_pb instead of being
  // copied like the plain numbers.
  m.validators = tarvel_proto::to_pb(validators);
  return m;
}

ConvertResult<PrevotesRequest> PrevotesRequest::from_pb(wire::PrevotesRequest message) {
  auto to = tarvel_proto::from_pb_field<PublicKey>(std::move(message.to));
  if (!to) return std::unexpected(to.error());
  auto propose_hash = tarvel_proto::from_pb_field<Hash>(std::move(message.propose_hash));
  if (!propose_hash) return std::unexpected(propose_hash.error());
  auto validators = tarvel_proto::from_pb_field<tarvel_proto::BitVec>(std::move(message.validators));
  if (!validators) return std::unexpected(validators.error());
  // The bit vector is moved because it owns its storage; the key and the hash are copied out of
  // their results.
  return PrevotesRequest{*to, Height{message.epoch}, Round{message.round}, *propose_hash, std::move(*validators)};
}

// The recipient is the only content of this request; the empty braces leave the other member of
// the wire struct at its default.
wire::PeersRequest PeersRequest::to_pb() const { return wire::PeersRequest{tarvel_proto::to_pb(to), {}}; }

ConvertResult<PeersRequest> PeersRequest::from_pb(wire::PeersRequest message) {
  auto to = tarvel_proto::from_pb_field<PublicKey>(std::move(message.to));
  if (!to) return std::unexpected(to.error());
  return PeersRequest{*to};
}

wire::BlockRequest BlockRequest::to_pb() const {
  wire::BlockRequest m;
  m.to = tarvel_proto::to_pb(to);
  m.height = height.value;
  m.epoch = epoch.value;
  return m;
}

ConvertResult<BlockRequest> BlockRequest::from_pb(wire::BlockRequest message) {
  auto to = tarvel_proto::from_pb_field<PublicKey>(std::move(message.to));
  if (!to) return std::unexpected(to.error());
  // Height comes before epoch here, the reverse of the order in Status. Both are of type Height,
  // so a mix-up would compile without complaint.
  return BlockRequest{*to, Height{message.height}, Height{message.epoch}};
}

wire::PoolTransactionsRequest PoolTransactionsRequest::to_pb() const {
  // As in PeersRequest, only the recipient is set and the remaining wire member stays at its
  // default.
  return wire::PoolTransactionsRequest{tarvel_proto::to_pb(to), {}};
}

ConvertResult<PoolTransactionsRequest> PoolTransactionsRequest::from_pb(wire::PoolTransactionsRequest message) {
  auto to = tarvel_proto::from_pb_field<PublicKey>(std::move(message.to));
  if (!to) return std::unexpected(to.error());
  return PoolTransactionsRequest{*to};
}

// ---- TarvelMessage ------------------------------------------------------------

namespace {

// The wire index (field number) of each record type.
template <typename T>
constexpr std::size_t wire_index() {
  using M = wire::TarvelMessage;
  // The choice is made at compile time, which lets the result serve as a template argument for
  // std::get and emplace on the wire variant. These indexes are separate from the positions in
  // TarvelMessage::Kind; this chain is the link between the two.
  if constexpr (std::is_same_v<T, AnyTx>) return M::ANY_TX;
  else if constexpr (std::is_same_v<T, Precommit>) return M::PRECOMMIT;
  else if constexpr (std::is_same_v<T, Status>) return M::STATUS;
  else if constexpr (std::is_same_v<T, Connect>) return M::CONNECT;
  else if constexpr (std::is_same_v<T, Propose>) return M::PROPOSE;
  else if constexpr (std::is_same_v<T, Prevote>) return M::PREVOTE;
  else if constexpr (std::is_same_v<T, TransactionsResponse>) return M::TRANSACTIONS_RESPONSE;
  else if constexpr (std::is_same_v<T, BlockResponse>) return M::BLOCK_RESPONSE;
  else if constexpr (std::is_same_v<T, ProposeRequest>) return M::PROPOSE_REQUEST;
  else if constexpr (std::is_same_v<T, TransactionsRequest>) return M::TRANSACTIONS_REQUEST;
  else if constexpr (std::is_same_v<T, PrevotesRequest>) return M::PREVOTES_REQUEST;
  else if constexpr (std::is_same_v<T, PeersRequest>) return M::PEERS_REQUEST;
  else if constexpr (std::is_same_v<T, BlockRequest>) return M::BLOCK_REQUEST;
  else {
    // A type that no branch above names stops the build here instead of silently receiving the
    // last index.
    static_assert(std::is_same_v<T, PoolTransactionsRequest>);
    return M::POOL_TRANSACTIONS_REQUEST;
  }
}

template <std::size_t I = 0>
ConvertResult<TarvelMessage> variant_from_pb(wire::TarvelMessage& message) {
  // Walks the alternatives of TarvelMessage::Kind by recursion, one per instantiation. Once all
  // have been tried without a match, the wire message holds no record known here, and the result
  // is an error.
  if constexpr (I == std::variant_size_v<TarvelMessage::Kind>) {
    return std::unexpected(ConvertError("Failed to decode #name from protobuf"));
  } else {
    using T = std::variant_alternative_t<I, TarvelMessage::Kind>;
    constexpr std::size_t index = wire_index<T>();
    // Nothing has been moved yet when the index differs, so the message reaches the next step
    // whole. A Connect message, for example, fails at position 0, AnyTx, and matches at position
    // 1.
    if (message.kind.index() != index) return variant_from_pb<I + 1>(message);
    // The matched index makes this std::get valid. The value is moved out, which leaves the
    // caller's message in a moved-from state.
    auto value = tarvel_proto::from_pb<T>(std::move(std::get<index>(message.kind)));
    if (!value) return std::unexpected(value.error());
    return TarvelMessage{std::move(*value)};
  }
}

}  // namespace

wire::TarvelMessage TarvelMessage::to_pb() const {
  wire::TarvelMessage m;
  // The type held in kind selects the wire slot at compile time through wire_index, so the record
  // cannot land in a slot meant for another type.
  std::visit(
      [&m]<typename T>(const T& value) { m.kind.template emplace<wire_index<T>()>(tarvel_proto::to_pb(value)); },
      kind);
  return m;
}

ConvertResult<TarvelMessage> TarvelMessage::from_pb(wire::TarvelMessage message) {
  // The parameter is this method's own copy, so the helper may take it by reference and move its
  // contents out.
  return variant_from_pb(message);
}

std::vector<std::uint8_t> TarvelMessage::to_bytes() const {
  auto bytes = tarvel_proto::encode(to_pb());
  // There is no error for the caller to handle: a message that cannot be encoded stops the
  // program.
  if (!bytes) tarvel::panic("Failed to serialize `BinaryValue` for TarvelMessage");
  return std::move(*bytes);
}

ConvertResult<TarvelMessage> TarvelMessage::from_bytes(std::span<const std::uint8_t> bytes) {
  return tarvel_proto::from_bytes<TarvelMessage>(bytes);
}

ConvertResult<TarvelMessage> TarvelMessage::try_from(const SignedMessage& message) {
  // Only the payload is decoded; the other parts of the signed message are not looked at here.
  // Message::from_bytes is the route that yields a Verified message.
  return from_bytes(message.payload);
}

template <typename T>
std::string_view variant_name() {
  // The names are spelled out because C++ templates give no portable way to get a type's name.
  // They appear in debug text and in the variant_mismatch error.
  if constexpr (std::is_same_v<T, AnyTx>) return "AnyTx";
  else if constexpr (std::is_same_v<T, Connect>) return "Connect";
  else if constexpr (std::is_same_v<T, Status>) return "Status";
  else if constexpr (std::is_same_v<T, Propose>) return "Propose";
  else if constexpr (std::is_same_v<T, Prevote>) return "Prevote";
  else if constexpr (std::is_same_v<T, Precommit>) return "Precommit";
  else if constexpr (std::is_same_v<T, TransactionsResponse>) return "TransactionsResponse";
  else if constexpr (std::is_same_v<T, BlockResponse>) return "BlockResponse";
  else if constexpr (std::is_same_v<T, ProposeRequest>) return "ProposeRequest";
  else if constexpr (std::is_same_v<T, TransactionsRequest>) return "TransactionsRequest";
  else if constexpr (std::is_same_v<T, PrevotesRequest>) return "PrevotesRequest";
  else if constexpr (std::is_same_v<T, PeersRequest>) return "PeersRequest";
  else if constexpr (std::is_same_v<T, BlockRequest>) return "BlockRequest";
  else {
    // An unlisted type fails to compile here, so no record can be printed under the wrong name by
    // falling through.
    static_assert(std::is_same_v<T, PoolTransactionsRequest>);
    return "PoolTransactionsRequest";
  }
}

// The template body lives in this source file, so other translation units can link only against
// the instantiations listed here. A record type missing from the list would give them an undefined
// symbol, although this file itself still compiles.
template std::string_view variant_name<AnyTx>();
template std::string_view variant_name<Connect>();
template std::string_view variant_name<Status>();
template std::string_view variant_name<Propose>();
template std::string_view variant_name<Prevote>();
template std::string_view variant_name<Precommit>();
template std::string_view variant_name<TransactionsResponse>();
template std::string_view variant_name<BlockResponse>();
template std::string_view variant_name<ProposeRequest>();
template std::string_view variant_name<TransactionsRequest>();
template std::string_view variant_name<PrevotesRequest>();
template std::string_view variant_name<PeersRequest>();
template std::string_view variant_name<BlockRequest>();
template std::string_view variant_name<PoolTransactionsRequest>();

// The error text contains the full debug form of the message received, including its lists, so it
// can grow long.
ConvertError detail::variant_mismatch(std::string_view expected, const TarvelMessage& got) {
  return ConvertError("Expected variant " + std::string(expected) + ", but got " + debug_string(got));
}

// ---- Debug forms ----------------------------------------------------------------

std::string debug_string(const Connect& v) {
  return "Connect { host: " + tarvel::quoted(v.host) + ", time: " + time_text(v.time) +
         ", user_agent: " + tarvel::quoted(v.user_agent) + " }";
}

std::string debug_string(const Status& v) {
  return "Status { epoch: " + tarvel::debug_string(v.epoch) +
         ", blockchain_height: " + tarvel::debug_string(v.blockchain_height) + ", last_hash: " + hash(v.last_hash) +
         ", pool_size: " + std::to_string(v.pool_size) + " }";
}

std::string debug_string(const Propose& v) {
  return "Propose { validator: " + tarvel::debug_string(v.validator) + ", epoch: " + tarvel::debug_string(v.epoch) +
         ", round: " + tarvel::debug_string(v.round) + ", prev_hash: " + hash(v.prev_hash) +
         ", transactions: " + hash_list(v.transactions) + ", skip: " + (v.skip ? "true" : "false") + " }";
}

std::string debug_string(const Prevote& v) {
  return "Prevote { validator: " + tarvel::debug_string(v.validator) + ", epoch: " + tarvel::debug_string(v.epoch) +
         ", round: " + tarvel::debug_string(v.round) + ", propose_hash: " + hash(v.propose_hash) +
         ", locked_round: " + tarvel::debug_string(v.locked_round) + " }";
}

std::string debug_string(const BlockResponse& v) {
  // The precommits print as hex because the record holds only their bytes; they are not decoded
  // for display.
  return "BlockResponse { to: " + key(v.to) + ", block: " + tarvel::debug_string(v.block) +
         ", precommits: " + bytes_list(v.precommits) + ", transactions: " + hash_list(v.transactions) + " }";
}

std::string debug_string(const TransactionsResponse& v) {
  return "TransactionsResponse { to: " + key(v.to) + ", transactions: " + bytes_list(v.transactions) + " }";
}

std::string debug_string(const ProposeRequest& v) {
  return "ProposeRequest { to: " + key(v.to) + ", epoch: " + tarvel::debug_string(v.epoch) +
         ", propose_hash: " + hash(v.propose_hash) + " }";
}

std::string debug_string(const TransactionsRequest& v) {
  return "TransactionsRequest { to: " + key(v.to) + ", txs: " + hash_list(v.txs) + " }";
}

std::string debug_string(const PrevotesRequest& v) {
  return "PrevotesRequest { to: " + key(v.to) + ", epoch: " + tarvel::debug_string(v.epoch) +
         ", round: " + tarvel::debug_string(v.round) + ", propose_hash: " + hash(v.propose_hash) +
         ", validators: " + bits_text(v.validators) + " }";
}

std::string debug_string(const PeersRequest& v) { return "PeersRequest { to: " + key(v.to) + " }"; }

std::string debug_string(const BlockRequest& v) {
  return "BlockRequest { to: " + key(v.to) + ", height: " + tarvel::debug_string(v.height) +
         ", epoch: " + tarvel::debug_string(v.epoch) + " }";
}

std::string debug_string(const PoolTransactionsRequest& v) {
  return "PoolTransactionsRequest { to: " + key(v.to) + " }";
}

std::string debug_string(const AnyTx& v) {
  // Doubled braces are how fmt writes a literal brace. Instance 1, method 2 and the argument byte
  // 0x12 give: AnyTx { call_info: CallInfo { instance_id: 1, method_id: 2 }, arguments: "12" }.
  return fmt::format("AnyTx {{ call_info: CallInfo {{ instance_id: {}, method_id: {} }}, arguments: \"{}\" }}",
                     v.call_info.instance_id, v.call_info.method_id, tarvel_crypto::hex_encode(v.arguments));
}

namespace {
// "Name(inner)" for the value held by a variant of records or signed values.
template <typename V>
std::string variant_debug(const V& kind) {
  // Both using declarations in the lambda are needed: one name introduced in the local scope hides
  // the overloads outside it, and the held values draw on debug forms from both namespaces.
  return std::visit(
      []<typename T>(const T& value) -> std::string {
        using tarvel::debug_string;
        using tarvel_node::debug_string;
        // A value with inner() is a signed wrapper. The requires test lets one function serve both
        // the plain records of TarvelMessage and the wrapped ones of the four groups.
        if constexpr (requires { value.inner(); }) {
          using Inner = std::remove_cvref_t<decltype(value.inner())>;
          // The name comes from the wrapped record type, while the text in parentheses is the
          // debug form of the wrapper itself.
          return std::string(variant_name<Inner>()) + "(" + debug_string(value) + ")";
        } else {
          return std::string(variant_name<T>()) + "(" + debug_string(value) + ")";
        }
      },
      kind);
}
}  // namespace

std::string debug_string(const TarvelMessage& v) { return variant_debug(v.kind); }
std::string debug_string(const Service& v) { return variant_debug(v.kind); }
std::string debug_string(const Consensus& v) { return variant_debug(v.kind); }
std::string debug_string(const Responses& v) { return variant_debug(v.kind); }
std::string debug_string(const Requests& v) { return variant_debug(v.kind); }

std::string debug_string(const Message& v) {
  // The names are looked up by variant index, so their order has to match the alternatives of
  // Message's kind. Reordering those without this array would print a wrong group name.
  static constexpr std::string_view NAMES[] = {"Service", "Consensus", "Responses", "Requests"};
  // The group's own debug form supplies the inner part, so a signed Propose reads
  // Consensus(Propose(...)).
  return std::string(NAMES[v.kind.index()]) + "(" +
         std::visit([](const auto& group) { return debug_string(group); }, v.kind) + ")";
}

// ---- Message --------------------------------------------------------------------

namespace {

template <typename Group, typename T>
Group group_of(Verified<TarvelMessage> message) {
  // Consumes the general message and narrows it to a signed value of the one record type T, which
  // is then placed in its group.
  auto part = std::move(message).into_part<T>();
  // The caller has already chosen T from the index of the held record, so a failure here means
  // that the switch in Message::from and the Kind variant disagree.
  if (!part) tarvel::panic("internal error: entered unreachable code");
  return Group{std::move(*part)};
}

}  // namespace

// Sorts a verified message into its group: transactions, Connect and Status go to Service;
// Propose, Prevote and Precommit to Consensus; the answers to Responses; and the rest to Requests.
Message Message::from(Verified<TarvelMessage> message) {
  // The case numbers are positions in TarvelMessage::Kind, not wire indexes. Inserting or
  // reordering an alternative there means renumbering the cases here. The index is read before any
  // case moves the message.
  switch (message.inner().kind.index()) {
    case 0: return Message{group_of<Service, AnyTx>(std::move(message))};
    case 1: return Message{group_of<Service, Connect>(std::move(message))};
    case 2: return Message{group_of<Service, Status>(std::move(message))};
    case 3: return Message{group_of<Consensus, Propose>(std::move(message))};
    case 4: return Message{group_of<Consensus, Prevote>(std::move(message))};
    case 5: return Message{group_of<Consensus, Precommit>(std::move(message))};
    case 6: return Message{group_of<Responses, TransactionsResponse>(std::move(message))};
    case 7: return Message{group_of<Responses, BlockResponse>(std::move(message))};
    case 8: return Message{group_of<Requests, ProposeRequest>(std::move(message))};
    case 9: return Message{group_of<Requests, TransactionsRequest>(std::move(message))};
    case 10: return Message{group_of<Requests, PrevotesRequest>(std::move(message))};
    case 11: return Message{group_of<Requests, PeersRequest>(std::move(message))};
    case 12: return Message{group_of<Requests, BlockRequest>(std::move(message))};
    case 13: return Message{group_of<Requests, PoolTransactionsRequest>(std::move(message))};
    default: tarvel::panic("internal error: entered unreachable code");
  }
}

// Reaches the signed message through two visits, first for the group and then for the record
// inside it. The reference points into this Message and must not outlive it.
const SignedMessage& Message::as_raw() const& {
  return std::visit(
      [](const auto& group) -> const SignedMessage& {
        // The return type has to be written out on both lambdas. Without it they would return a
        // copy, and the reference handed to the caller would point to a destroyed temporary.
        return std::visit([](const auto& verified) -> const SignedMessage& { return verified.raw(); }, group.kind);
      },
      kind);
}

// Works in three steps, and each needs the result of the one before: decode the signed envelope,
// turn it into a verified TarvelMessage, then sort it. The first two can fail and return their
// error unchanged.
ConvertResult<Message> Message::from_bytes(std::span<const std::uint8_t> bytes) {
  auto raw = SignedMessage::from_bytes(bytes);
  if (!raw) return std::unexpected(raw.error());
  auto verified = std::move(*raw).into_verified<TarvelMessage>();
  if (!verified) return std::unexpected(verified.error());
  // Sorting adds no error of its own to the result; a mismatch there panics instead.
  return from(std::move(*verified));
}

}  // namespace tarvel_node
