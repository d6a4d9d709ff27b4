#include "tarvel/messages.h"

#include "tarvel_base/panic.h"
#include "tarvel_crypto/hex.h"
#include "tarvel_crypto/proto.h"

namespace tarvel {
namespace {

template <typename M>
std::vector<std::uint8_t> encode_or_stop(const M& message, std::string_view type_name) {
  auto bytes = tarvel_proto::encode(message);
  if (!bytes) tarvel::panic("Failed to serialize `BinaryValue` for " + std::string(type_name));
  return std::move(*bytes);
}

ConvertResult<CoreMessage> decode_core(std::span<const std::uint8_t> payload) {
  auto message = tarvel_proto::decode<pb::tarvel::CoreMessage>(payload);
  if (!message) return std::unexpected(ConvertError(std::string(message.error().message())));
  return tarvel_proto::from_pb<CoreMessage>(std::move(*message));
}

}  // namespace

pb::tarvel::Precommit Precommit::to_pb() const {
  pb::tarvel::Precommit m;
  m.validator = tarvel_proto::to_pb(validator);
  m.epoch = tarvel_proto::to_pb(epoch);
  m.round = tarvel_proto::to_pb(round);
  m.propose_hash = tarvel_proto::to_pb(propose_hash);
  m.block_hash = tarvel_proto::to_pb(block_hash);
  m.time = tarvel_proto::to_pb(time);
  return m;
}

ConvertResult<Precommit> Precommit::from_pb(pb::tarvel::Precommit message) {
  auto validator = tarvel_proto::from_pb<ValidatorId>(message.validator);
  if (!validator) return std::unexpected(validator.error());
  auto propose_hash = tarvel_proto::from_pb_field<tarvel_crypto::Hash>(std::move(message.propose_hash));
  if (!propose_hash) return std::unexpected(propose_hash.error());
  auto block_hash = tarvel_proto::from_pb_field<tarvel_crypto::Hash>(std::move(message.block_hash));
  if (!block_hash) return std::unexpected(block_hash.error());
  auto time = tarvel_proto::from_pb_field<tarvel_proto::DateTime>(std::move(message.time));
  if (!time) return std::unexpected(time.error());
  return Precommit{*validator, Height{message.epoch}, Round{message.round}, *propose_hash, *block_hash, *time};
}

pb::tarvel::CoreMessage CoreMessage::to_pb() const {
  pb::tarvel::CoreMessage m;
  if (const auto* tx = std::get_if<AnyTx>(&kind)) {
    m.kind.emplace<pb::tarvel::CoreMessage::ANY_TX>(tarvel_proto::to_pb(*tx));
  } else {
    m.kind.emplace<pb::tarvel::CoreMessage::PRECOMMIT>(tarvel_proto::to_pb(std::get<Precommit>(kind)));
  }
  return m;
}

ConvertResult<CoreMessage> CoreMessage::from_pb(pb::tarvel::CoreMessage message) {
  using Kinds = pb::tarvel::CoreMessage;
  switch (message.kind.index()) {
    case Kinds::ANY_TX: {
      auto tx = tarvel_proto::from_pb<AnyTx>(std::move(std::get<Kinds::ANY_TX>(message.kind)));
      if (!tx) return std::unexpected(tx.error());
      return CoreMessage{std::move(*tx)};
    }
    case Kinds::PRECOMMIT: {
      auto precommit = tarvel_proto::from_pb<Precommit>(std::move(std::get<Kinds::PRECOMMIT>(message.kind)));
      if (!precommit) return std::unexpected(precommit.error());
      return CoreMessage{std::move(*precommit)};
    }
    default:
      return std::unexpected(ConvertError("Incorrect protobuf representation of CoreMessage"));
  }
}

pb::tarvel::SignedMessage SignedMessage::to_pb() const {
  pb::tarvel::SignedMessage m;
  m.payload = payload;
  m.author = tarvel_proto::to_pb(author);
  m.signature = tarvel_proto::to_pb(signature);
  return m;
}

ConvertResult<SignedMessage> SignedMessage::from_pb(pb::tarvel::SignedMessage message) {
  auto author = tarvel_proto::from_pb_field<tarvel_crypto::PublicKey>(std::move(message.author));
  if (!author) return std::unexpected(author.error());
  auto signature = tarvel_proto::from_pb_field<tarvel_crypto::Signature>(std::move(message.signature));
  if (!signature) return std::unexpected(signature.error());
  return SignedMessage{std::move(message.payload), *author, *signature};
}

std::vector<std::uint8_t> SignedMessage::to_bytes() const {
  return encode_or_stop(tarvel_proto::to_pb(*this), "SignedMessage");
}

ConvertResult<SignedMessage> SignedMessage::from_bytes(std::span<const std::uint8_t> bytes) {
  return tarvel_proto::from_bytes<SignedMessage>(bytes);
}

std::string SignedMessage::to_hex() const { return tarvel_crypto::hex_encode(to_bytes()); }

ConvertResult<SignedMessage> SignedMessage::from_hex(std::string_view text) {
  auto bytes = tarvel_crypto::hex_decode(text);
  if (!bytes) return std::unexpected(ConvertError(bytes.error().message()));
  return from_bytes(*bytes);
}

tarvel_crypto::Hash SignedMessage::object_hash() const { return tarvel_crypto::hash(to_bytes()); }

std::vector<std::uint8_t> PayloadCodec<AnyTx>::encode(const AnyTx& value) {
  return encode_or_stop(tarvel_proto::to_pb(CoreMessage{value}), "CoreMessage");
}

ConvertResult<AnyTx> PayloadCodec<AnyTx>::decode(std::span<const std::uint8_t> payload) {
  auto core = decode_core(payload);
  if (!core) return std::unexpected(core.error());
  if (auto* tx = std::get_if<AnyTx>(&core->kind)) return std::move(*tx);
  return std::unexpected(ConvertError("Not an `AnyTx` variant"));
}

std::vector<std::uint8_t> PayloadCodec<Precommit>::encode(const Precommit& value) {
  return encode_or_stop(tarvel_proto::to_pb(CoreMessage{value}), "CoreMessage");
}

ConvertResult<Precommit> PayloadCodec<Precommit>::decode(std::span<const std::uint8_t> payload) {
  auto core = decode_core(payload);
  if (!core) return std::unexpected(core.error());
  if (auto* p = std::get_if<Precommit>(&core->kind)) return std::move(*p);
  return std::unexpected(ConvertError("Not a `Precommit` variant"));
}

std::string debug_string(const Precommit& value) {
  return "Precommit { validator: " + debug_string(value.validator) + ", epoch: " + debug_string(value.epoch) +
         ", round: " + debug_string(value.round) + ", propose_hash: " + tarvel_crypto::debug_string(value.propose_hash) +
         ", block_hash: " + tarvel_crypto::debug_string(value.block_hash) + ", time: " +
         std::to_string(value.time.seconds) + "s " + std::to_string(value.time.nanos) + "ns }";
}

}  // namespace tarvel
