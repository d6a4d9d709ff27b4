// The hex parser, as hashes, keys and signed messages reach it in URLs,
// JSON bodies and files: any text either decodes to bytes that encode back
// to the same text in lower case, or fails without writing.

#include <algorithm>
#include <cctype>

#include "tarvel_crypto/crypto.h"
#include "tarvel_fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = tarvel_fuzz::text(data, size);
  auto bytes = tarvel_crypto::hex_decode(text);
  if (bytes) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    tarvel_fuzz::require(tarvel_crypto::hex_encode(*bytes) == lower, "hex decode-encode gives the text in lower case");
    tarvel_fuzz::require(bytes->size() * 2 == text.size(), "two digits per byte");
  } else {
    (void)bytes.error().message();
  }
  std::array<std::uint8_t, 32> out{};
  const auto before = out;
  auto into = tarvel_crypto::hex_decode_into(text, out);
  tarvel_fuzz::require(into.has_value() || out == before, "a failed decode writes nothing");
  auto hash = tarvel_crypto::Hash::from_hex(text);
  tarvel_fuzz::require(hash.has_value() == into.has_value(), "a hash reads exactly 32 bytes of hex");
  if (hash) tarvel_fuzz::require(tarvel_crypto::Hash::from_hex(hash->to_hex()) == hash, "hash hex round trip");
  (void)tarvel_crypto::PublicKey::from_hex(text);
  (void)tarvel_crypto::Signature::from_hex(text);
  return 0;
}
