// Throughput of the encrypted frames against raw libsodium AEAD calls on the
// same bytes (cut into the same 65519-byte pieces), and full XK handshakes
// in memory.

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>
#include <sodium.h>

#include "tarvel_node/transport/noise/sodium.h"
#include "tarvel_node/transport/noise/transport.h"
#include "tarvel_node/transport/noise/xk.h"

namespace {

using namespace tarvel_node;

// Times sealing and opening of messages from 128 bytes to 1 MiB, once through the transport's
// framing and once through bare ChaCha20-Poly1305 calls, so that the gap is the cost of framing
// and cipher state. `session` runs a whole handshake in memory and gives both ends; decoding needs
// the matching pair, since the receiver opens what that sender sealed, in the same order. The
// handshake benchmark times `session` itself.
constexpr std::size_t PIECE = NOISE_MAX_PAYLOAD_LEN;
// 2,097,152 bytes, twice the largest message made here, so the codec's limit leaves room for every
// size.
constexpr std::size_t MAX_LEN = 1 << 21;

Bytes input_of(std::size_t size) {
  Bytes data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return data;
}

// Static keys of the two sides, made once.
struct StaticKeys {
  SodiumDh25519 initiator;
  SodiumDh25519 responder;
  StaticKeys() {
    SodiumRandom random;
    initiator.generate(random);
    responder.generate(random);
  }
};

// The two transport states of a fresh handshake (fresh ephemerals).
std::pair<XkTransport, XkTransport> session() {
  // Made on the first call and kept, so later handshakes do not pay for static key generation and
  // the key spans below stay valid.
  static const StaticKeys keys;
  const auto& responder_static = keys.responder;
  ByteSpan initiator_key = keys.initiator.privkey();
  SodiumResolver resolver;
  auto initiator = *XkHandshake::initiator(resolver, initiator_key, responder_static.pubkey());
  auto responder = *XkHandshake::responder(resolver, responder_static.privkey());
  Bytes message(NOISE_MAX_MESSAGE_LEN);
  Bytes payload(NOISE_MAX_MESSAGE_LEN);
  // Sends one handshake message with an empty payload. Only the first `*n` bytes are read, because
  // the shared buffer is larger than the message.
  auto step = [&](XkHandshake& from, XkHandshake& to) {
    auto n = from.write_message({}, message);
    (void)to.read_message(ByteSpan(message).first(*n), payload);
  };
  // XK takes three messages in this order: the initiator, which knows the responder's static key
  // beforehand, opens; the responder answers; the initiator then sends its own static key. Only
  // after the third can both sides become transports.
  step(initiator, responder);
  step(responder, initiator);
  step(initiator, responder);
  return {std::move(initiator).into_transport().value(), std::move(responder).into_transport().value()};
}

void BM_encrypt_msg(benchmark::State& state) {
  const Bytes plaintext = input_of(static_cast<std::size_t>(state.range(0)));
  auto [sender, receiver] = session();
  TransportWrapper transport(std::move(sender));
  Bytes out;
  for (auto _ : state) {
    // `encrypt_msg` appends to `out`, so without the clear the buffer would grow with every
    // iteration.
    out.clear();
    if (!transport.encrypt_msg(plaintext, out)) state.SkipWithError("encrypt failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_decode(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const Bytes plaintext = input_of(size);
  auto [sender_state, receiver_state] = session();
  TransportWrapper sender(std::move(sender_state));
  MessagesCodec codec(TransportWrapper(std::move(receiver_state)), MAX_LEN);
  // Frames are made in batches outside the timing; each decodes once.
  const std::size_t batch = std::clamp<std::size_t>((64u << 20) / size, 1, 4096);
  // The batch is 64 MiB divided by the size, held within 1 to 4096: 128 bytes give 4096 frames, 64
  // KiB give 1024 and 1 MiB gives 64. The buffer is sized for all of them.
  const std::size_t frame_len = FRAME_PREFIX_LEN + frame_body_len(size);
  FrameBuffer buffer(batch * frame_len);
  Bytes frames;
  for (auto _ : state) {
    // True at the first iteration and whenever a batch is used up. A frame cannot be decoded
    // twice, as the receiver's cipher state moves on with each one, so new frames are sealed by
    // the same sender.
    if (buffer.size() == 0) {
      state.PauseTiming();
      frames.clear();
      for (std::size_t i = 0; i < batch; ++i) (void)sender.encrypt_msg(plaintext, frames);
      buffer.append(frames);
      state.ResumeTiming();
    }
    auto message = codec.decode(buffer);
    if (!message || !*message) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_raw_encrypt(benchmark::State& state) {
  const Bytes plaintext = input_of(static_cast<std::size_t>(state.range(0)));
  std::array<std::uint8_t, 32> key{1};
  std::array<std::uint8_t, 12> nonce{};
  // Each piece gains a 16-byte tag, and `size / PIECE + 1` is enough pieces for any size. 64 KiB
  // is cut into 65519 and 17 bytes, which seal to 65535 and 33, or 65568 in all.
  Bytes out(plaintext.size() + 16 * (plaintext.size() / PIECE + 1));
  for (auto _ : state) {
    std::size_t at = 0;
    for (std::size_t offset = 0; offset < plaintext.size(); offset += PIECE) {
      std::size_t n = std::min(PIECE, plaintext.size() - offset);
      unsigned long long written = 0;
      crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + at, &written, plaintext.data() + offset, n, nullptr, 0,
                                                nullptr, nonce.data(), key.data());
      at += written;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_raw_decrypt(benchmark::State& state) {
  const Bytes plaintext = input_of(static_cast<std::size_t>(state.range(0)));
  std::array<std::uint8_t, 32> key{1};
  std::array<std::uint8_t, 12> nonce{};
  // Sealed once before timing; decryption leaves its input unchanged, so every iteration can open
  // the same pieces. The key and nonce must be those used for sealing, or the tag check fails.
  std::vector<Bytes> pieces;
  for (std::size_t offset = 0; offset < plaintext.size(); offset += PIECE) {
    std::size_t n = std::min(PIECE, plaintext.size() - offset);
    Bytes sealed(n + 16);
    unsigned long long written = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &written, plaintext.data() + offset, n, nullptr, 0,
                                              nullptr, nonce.data(), key.data());
    pieces.push_back(std::move(sealed));
  }
  Bytes out(plaintext.size());
  for (auto _ : state) {
    std::size_t at = 0;
    for (const auto& sealed : pieces) {
      unsigned long long written = 0;
      if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data() + at, &written, nullptr, sealed.data(), sealed.size(),
                                                    nullptr, 0, nonce.data(), key.data()) != 0) {
        state.SkipWithError("decrypt failed");
      }
      at += written;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_xk_handshake(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(session());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void sizes(benchmark::internal::Benchmark* b) { b->Arg(128)->Arg(1024)->Arg(64 << 10)->Arg(1 << 20); }

BENCHMARK(BM_encrypt_msg)->Apply(sizes);
BENCHMARK(BM_raw_encrypt)->Apply(sizes);
BENCHMARK(BM_decode)->Apply(sizes);
BENCHMARK(BM_raw_decrypt)->Apply(sizes);
BENCHMARK(BM_xk_handshake);

}  // namespace
