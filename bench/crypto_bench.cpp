// Throughput of the cryptographic values against the raw library calls on
// identical inputs: sign and verify against libsodium, hashing against both
// libcrypto's and libsodium's SHA-256.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <array>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <sodium.h>

#include "tarvel_crypto/crypto.h"

namespace {

using namespace tarvel_crypto;

// Measures signing, verification and SHA-256 in pairs or triples: the tarvel_crypto call, then the
// bare library calls doing the same work. The members of a group take their bytes from input_of
// and, where a key is needed, the key from pair(), so their times can be compared directly. Inputs
// are made before the timing loop, and each result goes through DoNotOptimize so that the compiler
// cannot drop the work.
Bytes input_of(std::size_t size) {
  Bytes data(size);
  // The cast keeps the low byte: 7, 138, then 269 - 256 = 13. As 131 is odd, the values repeat
  // only after 256 bytes.
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return data;
}

// Created on first use rather than at static initialization, so key derivation runs after main has
// initialized the crypto library. The fixed seed gives the same key in every run.
const KeyPair& pair() {
  static const KeyPair value = KeyPair::from_seed(Seed(std::array<std::uint8_t, 32>{1, 2, 3}));
  return value;
}

constexpr std::size_t MESSAGE_SIZE = 133;  // a typical signed transaction

void BM_sign(benchmark::State& state) {
  const Bytes data = input_of(MESSAGE_SIZE);
  for (auto _ : state) benchmark::DoNotOptimize(sign(data, pair().secret_key()));
}

void BM_sign_raw_sodium(benchmark::State& state) {
  const Bytes data = input_of(MESSAGE_SIZE);
  std::array<std::uint8_t, 64> signature;
  for (auto _ : state) {
    // The null pointer skips the length output, which is not needed because a detached Ed25519
    // signature is always 64 bytes.
    crypto_sign_ed25519_detached(signature.data(), nullptr, data.data(), data.size(),
                                 pair().secret_key().as_slice().data());
    benchmark::DoNotOptimize(signature);
  }
}

void BM_verify(benchmark::State& state) {
  const Bytes data = input_of(MESSAGE_SIZE);
  // Signed outside the loop, so only verification is timed, and on a signature that matches the
  // data and key.
  const Signature signature = sign(data, pair().secret_key());
  const PublicKey key = pair().public_key();
  for (auto _ : state) benchmark::DoNotOptimize(verify(signature, data, key));
}

void BM_verify_raw_sodium(benchmark::State& state) {
  const Bytes data = input_of(MESSAGE_SIZE);
  const Signature signature = sign(data, pair().secret_key());
  const PublicKey key = pair().public_key();
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_sign_ed25519_verify_detached(signature.as_slice().data(), data.data(),
                                                                 data.size(), key.as_slice().data()));
  }
}

void BM_hash(benchmark::State& state) {
  const Bytes data = input_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(hash(data));
  // Iterations times input size lets the report show bytes per second, which makes the different
  // sizes comparable.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_hash_raw_libcrypto(benchmark::State& state) {
  const Bytes data = input_of(static_cast<std::size_t>(state.range(0)));
  std::array<std::uint8_t, 32> digest;
  for (auto _ : state) {
    // A fresh context in each iteration, because SHA256_Final ends the computation and the context
    // needs SHA256_Init before it can hash again.
    SHA256_CTX context;
    SHA256_Init(&context);
    SHA256_Update(&context, data.data(), data.size());
    SHA256_Final(digest.data(), &context);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_hash_raw_sodium(benchmark::State& state) {
  const Bytes data = input_of(static_cast<std::size_t>(state.range(0)));
  std::array<std::uint8_t, 32> digest;
  for (auto _ : state) {
    crypto_hash_sha256(digest.data(), data.data(), data.size());
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// A Merkle-style input fed in parts: 4 KiB in 33-byte chunks (a tag byte and
// a child hash).
constexpr std::size_t STREAM_SIZE = 4096;
// 4096 = 124 * 33 + 4, so each pass makes 125 updates and the last one carries 4 bytes. Since 33
// does not divide SHA-256's 64-byte block, the hash state has to buffer partial blocks between
// updates.
constexpr std::size_t CHUNK = 33;

void BM_hash_stream(benchmark::State& state) {
  const Bytes data = input_of(STREAM_SIZE);
  for (auto _ : state) {
    HashStream stream;
    for (std::size_t at = 0; at < data.size(); at += CHUNK) {
      // The min shortens the last part: at offset 4092 only 4 bytes remain, and a full chunk would
      // run past the end of the data.
      stream.update(ByteSpan(data).subspan(at, std::min(CHUNK, data.size() - at)));
    }
    // hash() is called on the moved stream, which is finished by it, so every iteration starts a
    // new one.
    benchmark::DoNotOptimize(std::move(stream).hash());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * STREAM_SIZE));
}

// Uses the same chunk boundaries as BM_hash_stream, so both make the same number of updates and
// the difference lies in the wrapper and the library behind it.
void BM_hash_stream_raw_libcrypto(benchmark::State& state) {
  const Bytes data = input_of(STREAM_SIZE);
  std::array<std::uint8_t, 32> digest;
  for (auto _ : state) {
    SHA256_CTX context;
    SHA256_Init(&context);
    for (std::size_t at = 0; at < data.size(); at += CHUNK) {
      SHA256_Update(&context, data.data() + at, std::min(CHUNK, data.size() - at));
    }
    SHA256_Final(digest.data(), &context);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * STREAM_SIZE));
}

void BM_hash_stream_raw_sodium(benchmark::State& state) {
  const Bytes data = input_of(STREAM_SIZE);
  std::array<std::uint8_t, 32> digest;
  for (auto _ : state) {
    crypto_hash_sha256_state context;
    crypto_hash_sha256_init(&context);
    for (std::size_t at = 0; at < data.size(); at += CHUNK) {
      crypto_hash_sha256_update(&context, data.data() + at, std::min(CHUNK, data.size() - at));
    }
    // libsodium takes the state first and the digest second, the reverse of SHA256_Final.
    crypto_hash_sha256_final(&context, digest.data());
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * STREAM_SIZE));
}

BENCHMARK(BM_sign);
BENCHMARK(BM_sign_raw_sodium);
BENCHMARK(BM_verify);
BENCHMARK(BM_verify_raw_sodium);
// Small (a transaction), medium and large inputs.
BENCHMARK(BM_hash)->Arg(133)->Arg(4096)->Arg(1 << 20);
// Keep these sizes equal to those of BM_hash, or the rows no longer compare like with like.
BENCHMARK(BM_hash_raw_libcrypto)->Arg(133)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_hash_raw_sodium)->Arg(133)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_hash_stream);
BENCHMARK(BM_hash_stream_raw_libcrypto);
BENCHMARK(BM_hash_stream_raw_sodium);

}  // namespace
