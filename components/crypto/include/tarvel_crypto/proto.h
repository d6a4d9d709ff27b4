#pragma once
// The messages of "tarvel/crypto/types.proto" (package "tarvel.crypto") and
// the protocol-buffer conversions of `Hash`, `PublicKey` and `Signature`.
//
// `to_pb` writes the value's bytes (a zero hash still writes its 32 bytes);
// `from_pb` takes exactly 32, 32 or 64 bytes, else "Wrong Hash size",
// "Wrong PublicKey size" or "Wrong Signature size". An absent sub-message
// converts from the default instance and fails with the same text.

#include <cstdint>
#include <string_view>
#include <vector>

#include "tarvel_crypto/crypto.h"
#include "tarvel_proto/convert.h"
#include "tarvel_proto/message.h"

namespace pb::tarvel::crypto {

struct Hash {
  std::vector<std::uint8_t> data{};
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const Hash&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct PublicKey {
  std::vector<std::uint8_t> data{};
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const PublicKey&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct Signature {
  std::vector<std::uint8_t> data{};
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const Signature&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

}  // namespace pb::tarvel::crypto

namespace tarvel_proto {

template <>
struct ProtobufConvert<tarvel_crypto::Hash> {
  using Message = pb::tarvel::crypto::Hash;
  static Message to_pb(const tarvel_crypto::Hash& value);
  static ConvertResult<tarvel_crypto::Hash> from_pb(Message message);
};

template <>
struct ProtobufConvert<tarvel_crypto::PublicKey> {
  using Message = pb::tarvel::crypto::PublicKey;
  static Message to_pb(const tarvel_crypto::PublicKey& value);
  static ConvertResult<tarvel_crypto::PublicKey> from_pb(Message message);
};

template <>
struct ProtobufConvert<tarvel_crypto::Signature> {
  using Message = pb::tarvel::crypto::Signature;
  static Message to_pb(const tarvel_crypto::Signature& value);
  static ConvertResult<tarvel_crypto::Signature> from_pb(Message message);
};

}  // namespace tarvel_proto

namespace tarvel_crypto {

// The text of "tarvel/crypto/types.proto".
std::string_view types_proto_text();

}  // namespace tarvel_crypto
