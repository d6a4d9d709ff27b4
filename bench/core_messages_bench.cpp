// Signing, checking and hashing one transaction, against raw libsodium
// verification of the same payload, key and signature.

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

BENCHMARK(BM_FromValue);
BENCHMARK(BM_IntoVerified);
BENCHMARK(BM_ObjectHash);
BENCHMARK(BM_RawVerify);

}  // namespace
