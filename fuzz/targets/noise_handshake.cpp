// The handshake messages a peer sends, fed to the side that reads them: a
// responder given messages 1 and 3, an initiator given message 2, on the
// keys and fixed ephemerals of the engine's vector. Any bytes give either a
// finished handshake or a handshake error, never a stop.
//
// Input: the first byte picks the side. Responder: a 2-byte little-endian
// length, message 1 of that length, then message 3 (the rest). Initiator:
// message 2 (the rest).

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "tarvel_crypto/crypto.h"
#include "tarvel_crypto/x25519.h"
#include "tarvel_fuzz/fuzz.h"
#include "tarvel_node/transport/noise/handshake.h"
#include "tarvel_node_testing/xk_vector.h"

namespace {

using namespace tarvel_node;
namespace x25519 = tarvel_crypto::x25519;

class BothListed final : public ConnectListView {
 public:
  std::vector<tarvel_crypto::PublicKey> peer_keys() const override {
    // The Ed25519 keys of the vector's seeds 9d61...7f60 and 00...00.
    static const std::vector<tarvel_crypto::PublicKey> keys = {
        *tarvel_crypto::PublicKey::from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"),
        *tarvel_crypto::PublicKey::from_hex("3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29"),
    };
    return keys;
  }
};

// The vector's payloads, so that its messages are valid seeds.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

HandshakeParams params(ByteSpan secret) {
  HandshakeParams out;
  out.secret_key = *x25519::SecretKey::from_slice(secret);
  out.connect_list = std::make_shared<BothListed>();
  out.max_message_len = tarvel_node::MessageLimit(1 << 20);
  return out;
}

// Finishes a handshake that read every message: the key check and the split
// must succeed, since both vector keys are listed.
void finish(NoiseWrapper noise, const HandshakeParams& p, Bytes peer_connect) {
  auto outcome = NoiseHandshake(std::move(noise), p).finalize(std::move(peer_connect));
  tarvel_fuzz::require(outcome.has_value(), "a finished handshake with a listed peer finalizes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto input = tarvel_fuzz::bytes(data + 1, size - 1);
  if (data[0] & 1) {
    auto p = params(tarvel_node_testing::INITIATOR_STATIC);
    p.remote_key = x25519::PublicKey::from_slice(tarvel_node_testing::RESPONDER_PUBLIC);
    tarvel_node_testing::FixedEphemeralResolver resolver(tarvel_node_testing::INITIATOR_EPHEMERAL);
    auto noise = NoiseWrapper::initiator(p, resolver);
    tarvel_fuzz::require(noise.write_handshake_msg({}).has_value(), "message 1 is written");
    auto payload = noise.read_handshake_msg(input);
    if (!payload) return 0;
    tarvel_fuzz::require(noise.write_handshake_msg(text("initiator-connect")).has_value(),
                         "message 3 is written after a good message 2");
    finish(std::move(noise), p, std::move(*payload));
    return 0;
  }
  if (input.size() < 2) return 0;
  std::size_t first_len = std::min<std::size_t>(input[0] | input[1] << 8, input.size() - 2);
  auto msg1 = input.subspan(2, first_len);
  auto msg3 = input.subspan(2 + first_len);
  auto p = params(tarvel_node_testing::RESPONDER_STATIC);
  tarvel_node_testing::FixedEphemeralResolver resolver(tarvel_node_testing::RESPONDER_EPHEMERAL);
  auto noise = NoiseWrapper::responder(p, resolver);
  if (!noise.read_handshake_msg(msg1)) return 0;
  tarvel_fuzz::require(noise.write_handshake_msg(text("responder-connect")).has_value(),
                       "message 2 is written after a good message 1");
  auto payload = noise.read_handshake_msg(msg3);
  if (!payload) return 0;
  finish(std::move(noise), p, std::move(*payload));
  return 0;
}
