#pragma once
// The handshake of the engine's test vector, for tests and fuzz targets:
// fixed static keys, and ephemerals fixed through a resolver whose
// `generate` sets a given key.

#include <memory>
#include <string_view>
#include <utility>

#include "tarvel_node/transport/noise/sodium.h"
#include "tarvel_node/transport/noise/xk.h"
#include "tarvel_crypto/hex.h"

namespace tarvel_node_testing {

using namespace tarvel_node;

// The X25519 forms of the Ed25519 seeds 9d61...7f60 and 00...00.
inline const Bytes INITIATOR_STATIC =
    *tarvel_crypto::hex_decode("307c83864f2833cb427a2ef1c00a013cfdff2768d980c0a3a520f006904de94f");
inline const Bytes RESPONDER_STATIC =
    *tarvel_crypto::hex_decode("5046adc1dba838867b2bbbfdd0c3423e58b57970b5267a90f57960924a87f156");
inline const Bytes RESPONDER_PUBLIC =
    *tarvel_crypto::hex_decode("5bf55c73b82ebe22be80f3430667af570fae2556a6415e6b30d4065300aa947d");
inline const Bytes INITIATOR_EPHEMERAL = Bytes(32, 0x11);
inline const Bytes RESPONDER_EPHEMERAL = Bytes(32, 0x22);

// A Diffie-Hellman object whose `generate` sets a fixed key.
class FixedDh final : public NoiseDh {
 public:
  explicit FixedDh(Bytes ephemeral) : ephemeral_(std::move(ephemeral)) {}
  std::string_view name() const override { return inner_.name(); }
  std::size_t pub_len() const override { return inner_.pub_len(); }
  void set(ByteSpan key) override { inner_.set(key); }
  void generate(NoiseRandom&) override { inner_.set(ephemeral_); }
  ByteSpan pubkey() const override { return inner_.pubkey(); }
  ByteSpan privkey() const override { return inner_.privkey(); }
  bool dh(ByteSpan remote, MutableByteSpan out) override { return inner_.dh(remote, out); }

 private:
  SodiumDh25519 inner_;
  Bytes ephemeral_;
};

// The node's provider with ephemerals fixed to one key.
class FixedEphemeralResolver final : public SodiumResolver {
 public:
  explicit FixedEphemeralResolver(Bytes ephemeral) : ephemeral_(std::move(ephemeral)) {}
  std::unique_ptr<NoiseDh> resolve_dh(std::string_view name) override {
    if (name != "25519") return nullptr;
    return std::make_unique<FixedDh>(ephemeral_);
  }

 private:
  Bytes ephemeral_;
};

inline XkHandshake vector_initiator() {
  FixedEphemeralResolver resolver(INITIATOR_EPHEMERAL);
  return *XkHandshake::initiator(resolver, INITIATOR_STATIC, RESPONDER_PUBLIC);
}

inline XkHandshake vector_responder() {
  FixedEphemeralResolver resolver(RESPONDER_EPHEMERAL);
  return *XkHandshake::responder(resolver, RESPONDER_STATIC);
}

struct Session {
  XkTransport initiator;
  XkTransport responder;
};

// The transport states right after the vector's handshake, whose payloads
// are "responder-connect" and "initiator-connect".
inline Session vector_session() {
  auto initiator = vector_initiator();
  auto responder = vector_responder();
  Bytes message(NOISE_MAX_MESSAGE_LEN);
  Bytes payload(NOISE_MAX_MESSAGE_LEN);
  auto step = [&](XkHandshake& from, XkHandshake& to, std::string_view text) {
    auto n = from.write_message(ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), message);
    (void)to.read_message(ByteSpan(message).first(n.value()), payload).value();
  };
  step(initiator, responder, "");
  step(responder, initiator, "responder-connect");
  step(initiator, responder, "initiator-connect");
  return {std::move(initiator).into_transport().value(), std::move(responder).into_transport().value()};
}

}  // namespace tarvel_node_testing
