// The protocol-buffer decoder over the core messages a peer can send: the
// signed envelope, its payloads (transactions and precommits) and blocks.
// The first byte picks the message; the rest is its bytes. Whatever decodes
// must encode to bytes that decode to the same message and encode the same
// again, and the records built from it must survive their own round trip.

#include "tarvel/blockchain/block.h"
#include "tarvel/messages.h"
#include "tarvel/proto/blockchain.h"
#include "tarvel/proto/key_value_sequence.h"
#include "tarvel/proto/messages.h"
#include "tarvel_fuzz/fuzz.h"
#include "tarvel_proto/message.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Decode, encode, decode: the same message, and canonical bytes.
template <typename M>
std::optional<M> decode_stable(std::span<const std::uint8_t> input) {
  auto first = tarvel_proto::decode<M>(input);
  if (!first) return std::nullopt;
  const auto bytes = tarvel_proto::encode(*first);
  tarvel_fuzz::require(bytes.has_value(), "a decoded message encodes");
  tarvel_fuzz::require(bytes->size() == tarvel_proto::encoded_size(*first), "encoded size matches the size pass");
  auto second = tarvel_proto::decode<M>(*bytes);
  tarvel_fuzz::require(second.has_value() && *second == *first, "decode-encode-decode gives the same message");
  tarvel_fuzz::require(tarvel_proto::encode(*second).value() == *bytes, "encoding is canonical");
  (void)tarvel_proto::debug_text(*first);
  return std::move(*first);
}

// The record read from a message converts back to a message it reads again.
template <typename Record, typename M>
void record_stable(const M& message) {
  auto record = Record::from_pb(message);
  if (!record) return;
  auto again = Record::from_pb(record->to_pb());
  tarvel_fuzz::require(again.has_value() && *again == *record, "record from_pb(to_pb) is the same record");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto input = tarvel_fuzz::bytes(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      if (auto m = decode_stable<pb::tarvel::SignedMessage>(input)) {
        record_stable<tarvel::SignedMessage>(*m);
        if (auto signed_message = tarvel::SignedMessage::from_pb(*m)) {
          (void)signed_message->object_hash();
          (void)tarvel::SignedMessage(*signed_message).into_verified<tarvel::AnyTx>();
        }
      }
      break;
    case 1:
      if (auto m = decode_stable<pb::tarvel::CoreMessage>(input)) record_stable<tarvel::CoreMessage>(*m);
      (void)tarvel::PayloadCodec<tarvel::AnyTx>::decode(input);
      (void)tarvel::PayloadCodec<tarvel::Precommit>::decode(input);
      break;
    case 2:
      if (auto m = decode_stable<pb::tarvel::Precommit>(input)) record_stable<tarvel::Precommit>(*m);
      break;
    case 3:
      (void)decode_stable<pb::tarvel::runtime::AnyTx>(input);
      break;
    case 4:
      if (auto m = decode_stable<pb::tarvel::Block>(input)) record_stable<tarvel::Block>(*m);
      (void)tarvel::Block::from_bytes(input);
      break;
    default:
      (void)decode_stable<pb::tarvel::KeyValueSequence>(input);
      break;
  }
  return 0;
}
