// The node messages a peer sends: the payload decoder and its conversions,
// the signed envelope around it, and the sorting into groups. Any bytes give
// a value or an error, never a stop. The first byte picks the road; the rest
// is the input.
//
// - 0: a payload. Whatever decodes writes bytes that read back to the same
//   value and write the same again; the generated message is canonical too.
// - 1: a signed envelope as the transport hands it over: checked, decoded
//   and sorted; the sorted message keeps the envelope's bytes. As the first
//   message of a peer, it passes the network's check exactly when it is a
//   signed `Connect` and the peer's static key is its author's.
// - 2: a stored cache entry (`Message::from_bytes`) and a stored peers-cache
//   `Connect`.

#include <cstdint>
#include <span>
#include <vector>

#include "tarvel_fuzz/fuzz.h"
#include "tarvel_crypto/x25519.h"
#include "tarvel_node/messages.h"
#include "tarvel_node/transport/network/handler.h"
#include "tarvel_node/proto.h"
#include "tarvel_proto/message.h"

namespace {

using namespace tarvel_node;

void payload(std::span<const std::uint8_t> input) {
  if (auto m = tarvel_proto::decode<pb::tarvel::consensus::TarvelMessage>(input)) {
    const auto bytes = tarvel_proto::encode(*m);
    tarvel_fuzz::require(bytes.has_value(), "a decoded message encodes");
    auto again = tarvel_proto::decode<pb::tarvel::consensus::TarvelMessage>(*bytes);
    tarvel_fuzz::require(again.has_value() && *again == *m, "decode-encode-decode gives the same message");
    (void)tarvel_proto::debug_text(*m);
  }
  auto record = TarvelMessage::from_bytes(input);
  if (!record) return;
  const auto bytes = record->to_bytes();
  auto back = TarvelMessage::from_bytes(bytes);
  tarvel_fuzz::require(back.has_value() && *back == *record, "a record reads back from its bytes");
  tarvel_fuzz::require(back->to_bytes() == bytes, "a record's bytes are canonical");
  (void)debug_string(*record);
}

void envelope(std::span<const std::uint8_t> input) {
  auto raw = tarvel::SignedMessage::from_bytes(input);
  if (!raw) {
    tarvel_fuzz::require(!NetworkHandler::parse_connect_msg(input, tarvel_crypto::x25519::PublicKey::zero()),
                         "an undecodable first message is refused");
    return;
  }
  const auto static_key = tarvel_crypto::x25519::into_x25519_public_key(raw->author);
  auto first = NetworkHandler::parse_connect_msg(input, static_key);
  const tarvel::SignedMessage received = *raw;
  (void)TarvelMessage::try_from(received);
  auto verified = std::move(*raw).into_verified<TarvelMessage>();
  if (!verified) {
    tarvel_fuzz::require(!first, "a first message that does not verify is refused");
    return;
  }
  const bool is_connect = std::holds_alternative<Connect>(verified->inner().kind);
  tarvel_fuzz::require(first.has_value() == is_connect, "a verified first message passes when it is a Connect");
  if (first) tarvel_fuzz::require(first->raw() == received, "the checked Connect keeps its envelope");
  const Message message = Message::from(std::move(*verified));
  tarvel_fuzz::require(message.as_raw() == received, "sorting keeps the received envelope");
  (void)debug_string(message);
}

void stored(std::span<const std::uint8_t> input) {
  if (auto message = Message::from_bytes(input)) {
    auto again = Message::from_bytes(message->to_bytes());
    tarvel_fuzz::require(again.has_value() && *again == *message, "a stored message reads back");
  }
  if (auto connect = Verified<Connect>::from_bytes(input)) {
    auto again = Verified<Connect>::from_bytes(connect->to_bytes());
    tarvel_fuzz::require(again.has_value() && *again == *connect, "a stored connect reads back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto input = tarvel_fuzz::bytes(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: payload(input); break;
    case 1: envelope(input); break;
    default: stored(input); break;
  }
  return 0;
}
