/*
 * Wire-side structs for signed messages. The envelope holds its payload as opaque bytes, and
 * CoreMessage is the wrapper that gives those bytes a kind. These structs check no signature, hash
 * size or number range; that is left to the conversions into the `tarvel` types.
 */
#pragma once
// Messages of "tarvel/messages.proto": the signed envelope, the core's
// payload wrapper and the precommit.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "tarvel/proto/runtime/base.h"
#include "tarvel_crypto/proto.h"
#include "tarvel_proto/message.h"
#include "tarvel_proto/well_known.h"

namespace pb::tarvel {

struct SignedMessage {
  std::vector<std::uint8_t> payload{};
  std::optional<crypto::PublicKey> author{};
  std::optional<crypto::Signature> signature{};
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const SignedMessage&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct Precommit {
  // Wider than the 16-bit ValidatorId: 65535 converts, while 65536 fits here but is refused on
  // conversion.
  std::uint32_t validator = 0;
  std::uint64_t epoch = 0;
  std::uint32_t round = 0;
  std::optional<crypto::Hash> propose_hash{};
  std::optional<crypto::Hash> block_hash{};
  std::optional<google::protobuf::Timestamp> time{};
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const Precommit&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct CoreMessage {
  // any_tx or precommit.
  std::variant<std::monostate, runtime::AnyTx, Precommit> kind{};
  tarvel_proto::UnknownFields unknown_fields{};

  // Indexes into `kind`; index 0 is the state with no kind set.
  static constexpr std::size_t ANY_TX = 1, PRECOMMIT = 2;

  bool operator==(const CoreMessage&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

}  // namespace pb::tarvel
