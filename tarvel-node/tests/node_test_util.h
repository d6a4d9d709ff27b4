#pragma once
// Small helpers shared by the node message, state and store tests.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tarvel_crypto/crypto.h"
#include "tarvel_testing/hex.h"

namespace node_test {

using Bytes = std::vector<std::uint8_t>;
using tarvel_testing::hex;
using tarvel_testing::to_hex;

// The key 01 02 .. 20.
inline tarvel_crypto::PublicKey key_k() {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
  return tarvel_crypto::PublicKey(bytes);
}

// Every byte `b`.
inline tarvel_crypto::Hash hash_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(b);
  return tarvel_crypto::Hash(bytes);
}

inline tarvel_crypto::PublicKey key_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(b);
  return tarvel_crypto::PublicKey(bytes);
}

// The deterministic key pair of seed `n`.
inline tarvel_crypto::KeyPair keypair(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  return tarvel_crypto::KeyPair::from_seed(tarvel_crypto::Seed(seed));
}

inline std::string k_hex() {
  const auto k = key_k();
  return to_hex(Bytes(k.as_slice().begin(), k.as_slice().end()));
}
inline std::string h_hex() { return to_hex(Bytes(32, 0xaa)); }

}  // namespace node_test
