#pragma once
// Signed messages: the envelope of every transaction and node message, the
// signature-checked `Verified<T>`, and the core's own payloads
// (`CoreMessage` holding an `AnyTx` or a `Precommit`).
//
// A received `SignedMessage` becomes `Verified<T>` only through
// `into_verified`, which checks the signature before it looks at the
// payload. Stored messages are read back with `Verified<T>::from_bytes`
// without a second check: the store is trusted. The payload is always kept as
// the exact bytes that were signed; the hash of a message is SHA-256 of the
// envelope encoded again. All values are immutable once built and may be
// shared between threads.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tarvel/helpers/types.h"
#include "tarvel/proto/messages.h"
#include "tarvel/runtime/types.h"
#include "tarvel_crypto/crypto.h"
#include "tarvel_merkledb/values.h"
#include "tarvel_proto/convert.h"
#include "tarvel_proto/date_time.h"

namespace tarvel {

using tarvel_proto::ConvertError;
using tarvel_proto::ConvertResult;

// A validator's endorsement of a block.
struct Precommit {
  ValidatorId validator{};
  Height epoch{};
  Round round{};
  tarvel_crypto::Hash propose_hash{};
  tarvel_crypto::Hash block_hash{};
  tarvel_proto::DateTime time{};

  // Always writes both hashes and `time`.
  pb::tarvel::Precommit to_pb() const;
  // Checks, in order, the validator range, the two hashes and the time; an
  // absent time is the epoch.
  static ConvertResult<Precommit> from_pb(pb::tarvel::Precommit message);

  bool operator==(const Precommit&) const = default;
};

// The payload the core signs: a transaction or a precommit.
struct CoreMessage {
  std::variant<AnyTx, Precommit> kind;

  pb::tarvel::CoreMessage to_pb() const;
  // No kind: "Incorrect protobuf representation of CoreMessage".
  static ConvertResult<CoreMessage> from_pb(pb::tarvel::CoreMessage message);

  bool operator==(const CoreMessage&) const = default;
};

template <typename T>
class Verified;

// An opaque payload with its author's key and signature over it.
struct SignedMessage {
  std::vector<std::uint8_t> payload{};
  tarvel_crypto::PublicKey author{};
  tarvel_crypto::Signature signature{};

  pb::tarvel::SignedMessage to_pb() const;
  // An absent author or signature fails with its size error.
  static ConvertResult<SignedMessage> from_pb(pb::tarvel::SignedMessage message);

  // The canonical bytes; an encoder failure stops with "Failed to serialize
  // `BinaryValue` for SignedMessage".
  std::vector<std::uint8_t> to_bytes() const;
  // Decodes the envelope; the signature is not checked.
  static ConvertResult<SignedMessage> from_bytes(std::span<const std::uint8_t> bytes);
  // Lower-case hex of `to_bytes`.
  std::string to_hex() const;
  // Either case; the hex decoder's error or the envelope's decoding error.
  static ConvertResult<SignedMessage> from_hex(std::string_view text);
  // SHA-256 of the envelope encoded again: the transaction hash.
  tarvel_crypto::Hash object_hash() const;

  // Checks the signature ("Failed to verify signature."), then decodes the
  // payload as T ("Failed to decode message from payload.").
  template <typename T>
  ConvertResult<Verified<T>> into_verified() &&;

  bool operator==(const SignedMessage&) const = default;
};

// How a payload type travels: `encode` wraps a value in its wire wrapper and
// returns the payload bytes; `decode` reads the value back from a payload.
template <typename T>
struct PayloadCodec;

// How a part of a payload is taken out of it: `take` gives the part when the
// payload holds one, or none. Specialised by payload types that hold others
// (a node message that holds a `Prevote`).
template <typename T, typename U>
struct PayloadPart;

template <>
struct PayloadCodec<AnyTx> {
  static std::vector<std::uint8_t> encode(const AnyTx& value);
  // "Not an `AnyTx` variant" for a precommit.
  static ConvertResult<AnyTx> decode(std::span<const std::uint8_t> payload);
};

template <>
struct PayloadCodec<Precommit> {
  static std::vector<std::uint8_t> encode(const Precommit& value);
  // "Not a `Precommit` variant" for a transaction.
  static ConvertResult<Precommit> decode(std::span<const std::uint8_t> payload);
};

// A message whose signature has been checked (or that this node made or
// stored), with its decoded payload.
template <typename T>
class Verified {
 public:
  // Signs `value` made by this node. The key pair is not cross-checked.
  static Verified from_value(T value, const tarvel_crypto::PublicKey& author,
                             const tarvel_crypto::SecretKey& secret_key) {
    SignedMessage raw;
    raw.payload = PayloadCodec<T>::encode(value);
    raw.signature = tarvel_crypto::sign(raw.payload, secret_key);
    raw.author = author;
    return Verified(std::move(raw), std::move(value));
  }

  // Reads a stored message: envelope errors as they are, a payload that does
  // not decode as "Unable to decode message". No signature check.
  static ConvertResult<Verified> from_bytes(std::span<const std::uint8_t> bytes) {
    auto raw = SignedMessage::from_bytes(bytes);
    if (!raw) return std::unexpected(raw.error());
    auto inner = PayloadCodec<T>::decode(raw->payload);
    if (!inner) return std::unexpected(ConvertError("Unable to decode message"));
    return Verified(std::move(*raw), std::move(*inner));
  }

  const SignedMessage& raw() const { return raw_; }
  const T& inner() const { return inner_; }
  const tarvel_crypto::PublicKey& author() const { return raw_.author; }
  const std::vector<std::uint8_t>& payload() const { return raw_.payload; }
  SignedMessage into_raw() && { return std::move(raw_); }
  T into_inner() && { return std::move(inner_); }

  std::vector<std::uint8_t> to_bytes() const { return raw_.to_bytes(); }
  tarvel_crypto::Hash object_hash() const { return raw_.object_hash(); }

  // The same signed message with the part `PayloadPart<T, U>` takes out of
  // the payload, or none when the payload holds no such part. The envelope
  // moves as it is: nothing is encoded or checked again.
  template <typename U>
  std::optional<Verified<U>> into_part() && {
    auto part = PayloadPart<T, U>::take(std::move(inner_));
    if (!part) return std::nullopt;
    return Verified<U>(std::move(raw_), std::move(*part));
  }

  bool operator==(const Verified&) const = default;

 private:
  friend struct SignedMessage;
  template <typename>
  friend class Verified;
  Verified(SignedMessage raw, T inner) : raw_(std::move(raw)), inner_(std::move(inner)) {}

  SignedMessage raw_;
  T inner_;
};

template <typename T>
ConvertResult<Verified<T>> SignedMessage::into_verified() && {
  if (!tarvel_crypto::verify(signature, payload, author)) {
    return std::unexpected(ConvertError("Failed to verify signature."));
  }
  auto inner = PayloadCodec<T>::decode(payload);
  if (!inner) return std::unexpected(ConvertError("Failed to decode message from payload."));
  return Verified<T>(std::move(*this), std::move(*inner));
}

// Debug form: "Precommit { validator: ..., epoch: ..., round: ...,
// propose_hash: ..., block_hash: ..., time: ... }".
std::string debug_string(const Precommit& value);

}  // namespace tarvel

// Storage forms: the envelope's bytes; reading as `Verified<T>::from_bytes`.
template <>
struct tarvel_merkledb::ValueCodec<tarvel::SignedMessage> {
  static Bytes to_bytes(const tarvel::SignedMessage& m) { return m.to_bytes(); }
  static std::expected<tarvel::SignedMessage, ValueError> from_bytes(ByteSpan in) {
    auto m = tarvel::SignedMessage::from_bytes(in);
    if (!m) return std::unexpected(ValueError{m.error().message()});
    return std::move(*m);
  }
};

template <typename T>
struct tarvel_merkledb::ValueCodec<tarvel::Verified<T>> {
  static Bytes to_bytes(const tarvel::Verified<T>& m) { return m.to_bytes(); }
  static std::expected<tarvel::Verified<T>, ValueError> from_bytes(ByteSpan in) {
    auto m = tarvel::Verified<T>::from_bytes(in);
    if (!m) return std::unexpected(ValueError{m.error().message()});
    return std::move(*m);
  }
};
