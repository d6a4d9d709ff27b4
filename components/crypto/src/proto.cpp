/*
 * Maps three crypto value types to Protobuf messages that each hold one bytes field numbered 1,
 * and back. Outgoing values are copied byte for byte with no error path. Incoming data goes
 * through the type's from_slice, so a field of the wrong length becomes a conversion error naming
 * the type.
 */
#include "tarvel_crypto/proto.h"

#include "tarvel_proto/field_table.h"

namespace pb::tarvel::crypto {

const tarvel_proto::MessageInfo& Hash::pb_info() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; the language makes this initialisation thread-safe.
  static const auto info =
      tarvel_proto::make_message<Hash>("tarvel.crypto.Hash", {tarvel_proto::field<&Hash::data>(1, "data")});
  return info;
}

const tarvel_proto::MessageInfo& PublicKey::pb_info() {
  static const auto info = tarvel_proto::make_message<PublicKey>(
      "tarvel.crypto.PublicKey", {tarvel_proto::field<&PublicKey::data>(1, "data")});
  return info;
}

const tarvel_proto::MessageInfo& Signature::pb_info() {
  static const auto info = tarvel_proto::make_message<Signature>(
      "tarvel.crypto.Signature", {tarvel_proto::field<&Signature::data>(1, "data")});
  return info;
}

}  // namespace pb::tarvel::crypto

namespace tarvel_proto {
namespace {

// Works for a message whose `data` member can be assigned from an iterator range.
template <typename Message>
Message bytes_message(tarvel_crypto::ByteSpan bytes) {
  Message m;
  m.data.assign(bytes.begin(), bytes.end());
  return m;
}

// An empty optional from from_slice carries no reason, so the caller supplies the error text.
template <typename T>
ConvertResult<T> from_bytes(const std::vector<std::uint8_t>& data, const char* error) {
  auto value = T::from_slice(data);
  if (!value) return std::unexpected(ConvertError(error));
  return std::move(*value);
}

}  // namespace

pb::tarvel::crypto::Hash ProtobufConvert<tarvel_crypto::Hash>::to_pb(const tarvel_crypto::Hash& value) {
  return bytes_message<Message>(value.as_slice());
}
ConvertResult<tarvel_crypto::Hash> ProtobufConvert<tarvel_crypto::Hash>::from_pb(Message message) {
  // A message without the field arrives with empty data and fails here as a wrong size.
  return from_bytes<tarvel_crypto::Hash>(message.data, "Wrong Hash size");
}

pb::tarvel::crypto::PublicKey ProtobufConvert<tarvel_crypto::PublicKey>::to_pb(const tarvel_crypto::PublicKey& value) {
  return bytes_message<Message>(value.as_slice());
}
ConvertResult<tarvel_crypto::PublicKey> ProtobufConvert<tarvel_crypto::PublicKey>::from_pb(Message message) {
  return from_bytes<tarvel_crypto::PublicKey>(message.data, "Wrong PublicKey size");
}

pb::tarvel::crypto::Signature ProtobufConvert<tarvel_crypto::Signature>::to_pb(const tarvel_crypto::Signature& value) {
  return bytes_message<Message>(value.as_slice());
}
ConvertResult<tarvel_crypto::Signature> ProtobufConvert<tarvel_crypto::Signature>::from_pb(Message message) {
  return from_bytes<tarvel_crypto::Signature>(message.data, "Wrong Signature size");
}

}  // namespace tarvel_proto
