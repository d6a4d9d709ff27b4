// Signing, checking and hashing one transaction, against raw libsodium
// verification of the same payload, key and signature; decoding 1 MiB of a
// signed message's fields, all known against all unknown to it.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include "tarvel/messages.h"

namespace {

const tarvel_crypto::KeyPair& keys() {
  static const auto k = tarvel_crypto::KeyPair::from_seed(
      tarvel_crypto::Seed::from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60").value());
  return k;
}

tarvel::AnyTx sample_tx() { return tarvel::AnyTx{tarvel::CallInfo{5, 2}, std::vector<std::uint8_t>(64, 7)}; }

void BM_FromValue(benchmark::State& state) {
  const auto tx = sample_tx();
  for (auto _ : state) {
    benchmark::DoNotOptimize(tarvel::Verified<tarvel::AnyTx>::from_value(tx, keys().public_key(), keys().secret_key()));
  }
}

void BM_IntoVerified(benchmark::State& state) {
  const auto raw = tarvel::Verified<tarvel::AnyTx>::from_value(sample_tx(), keys().public_key(), keys().secret_key()).raw();
  for (auto _ : state) {
    tarvel::SignedMessage copy = raw;
    benchmark::DoNotOptimize(std::move(copy).into_verified<tarvel::AnyTx>());
  }
}

void BM_ObjectHash(benchmark::State& state) {
  const auto v = tarvel::Verified<tarvel::AnyTx>::from_value(sample_tx(), keys().public_key(), keys().secret_key());
  for (auto _ : state) benchmark::DoNotOptimize(v.object_hash());
}

void BM_RawVerify(benchmark::State& state) {
  const auto raw = tarvel::Verified<tarvel::AnyTx>::from_value(sample_tx(), keys().public_key(), keys().secret_key()).raw();
  const auto sig = raw.signature.as_slice();
  const auto pk = raw.author.as_slice();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        crypto_sign_verify_detached(sig.data(), raw.payload.data(), raw.payload.size(), pk.data()));
  }
}

constexpr std::size_t kDecodeInput = 1 << 20;

// 1 MiB of varint fields numbered 16, 17, ... with value 0, none of which
// the message defines: each is kept as a distinct unknown number.
std::vector<std::uint8_t> unknown_fields_input() {
  std::vector<std::uint8_t> out;
  for (std::uint32_t number = 16; out.size() < kDecodeInput; ++number) {
    for (std::uint64_t tag = std::uint64_t{number} << 3; ; tag >>= 7) {
      if (tag < 0x80) {
        out.push_back(static_cast<std::uint8_t>(tag));
        break;
      }
      out.push_back(static_cast<std::uint8_t>(tag | 0x80));
    }
    out.push_back(0);
  }
  return out;
}

// 1 MiB of the payload field, each of two bytes (the last one wins).
std::vector<std::uint8_t> known_fields_input() {
  std::vector<std::uint8_t> out;
  while (out.size() < kDecodeInput) out.insert(out.end(), {0x0a, 0x02, 0x01, 0x02});
  return out;
}

void decode_signed_message(benchmark::State& state, const std::vector<std::uint8_t>& input) {
  for (auto _ : state) {
    auto m = tarvel_proto::decode<pb::tarvel::SignedMessage>(input);
    if (!m) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

void BM_DecodeKnownFields(benchmark::State& state) { decode_signed_message(state, known_fields_input()); }
void BM_DecodeUnknownFields(benchmark::State& state) { decode_signed_message(state, unknown_fields_input()); }

BENCHMARK(BM_FromValue);
BENCHMARK(BM_IntoVerified);
BENCHMARK(BM_ObjectHash);
BENCHMARK(BM_RawVerify);
BENCHMARK(BM_DecodeKnownFields)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeUnknownFields)->Unit(benchmark::kMillisecond);

}  // namespace
