/*
 * Supplies the cryptographic primitives for the Noise handshake and transport, built on libsodium
 * and tarvel_crypto. SodiumResolver turns algorithm names into objects, which then need a key
 * before they can encrypt, decrypt or agree on a secret. Missing keys and short output buffers
 * panic, while a failed key agreement or tag check is returned as false or an empty optional.
 * Nonces come from the caller; nothing here remembers which were used.
 */
#include "tarvel_node/transport/noise/sodium.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sodium.h>
#include <spdlog/spdlog.h>

#include "tarvel_base/panic.h"
#include "tarvel_base/log.h"

namespace tarvel_node {

namespace x25519 = tarvel_crypto::x25519;
using tarvel_crypto::detail::wipe;

namespace {

constexpr std::size_t TAG_LENGTH = crypto_aead_chacha20poly1305_ietf_ABYTES;
constexpr std::size_t BLOCK_LENGTH = 64;

// Panics because a short buffer is a caller's mistake at this level; CipherState compares the
// sizes beforehand and reports TooLong.
void require_room(MutableByteSpan out, std::size_t needed, std::string_view what) {
  if (out.size() < needed) {
    tarvel::panic(fmt::format("{}: output buffer of {} bytes, {} needed", what, out.size(), needed));
  }
}

// 4 zero bytes, then the counter in little-endian order.
std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> nonce_bytes(std::uint64_t counter) {
  std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> nonce{};
  // For counter 258, which is 0x0102, nonce[4] becomes 0x02, nonce[5] becomes 0x01 and the rest
  // stay zero.
  for (std::size_t i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return nonce;
}

// The running time of sodium_is_zero does not depend on the key bytes it looks at.
bool all_zero(ByteSpan bytes) { return sodium_is_zero(bytes.data(), bytes.size()) == 1; }

}  // namespace

// --- SodiumRandom -----------------------------------------------------------

void SodiumRandom::fill_bytes(MutableByteSpan out) { randombytes_buf(out.data(), out.size()); }

std::uint32_t SodiumRandom::next_u32() { tarvel::panic("BUG: SodiumRandom::next_u32 called; the handshake only fills buffers"); }

std::uint64_t SodiumRandom::next_u64() { tarvel::panic("BUG: SodiumRandom::next_u64 called; the handshake only fills buffers"); }

bool SodiumRandom::try_fill_bytes(MutableByteSpan) {
  tarvel::panic("BUG: SodiumRandom::try_fill_bytes called; the handshake only fills buffers");
}

// --- SodiumDh25519 ----------------------------------------------------------

void SodiumDh25519::set(ByteSpan private_key) {
  auto key = x25519::SecretKey::from_slice(private_key);
  if (!key) tarvel::panic("Can't construct private key for Dh25519");
  private_key_ = std::move(*key);  // the move assignment wipes the source
  public_key_ = x25519::scalarmult_base(private_key_);
}

void SodiumDh25519::generate(NoiseRandom& random) {
  x25519::SecretKey key;
  random.fill_bytes(key.as_mut_slice());
  x25519::convert_to_private_key(key);
  set(key.as_slice());
}

// Uses the first KEY_LENGTH bytes of remote_public and ignores any after them. On false, out is
// untouched and XkHandshake::mix_dh reports the Dh error.
bool SodiumDh25519::dh(ByteSpan remote_public, MutableByteSpan out) {
  if (all_zero(private_key_.as_slice())) {
    tarvel::panic("assertion failed: Private key for SodiumDh25519 is not set.");
  }
  if (remote_public.size() < x25519::KEY_LENGTH) {
    tarvel::panic(fmt::format("SodiumDh25519: remote public key of {} bytes", remote_public.size()));
  }
  auto remote = x25519::PublicKey::from_slice(remote_public.first(x25519::KEY_LENGTH));
  auto shared = x25519::scalarmult(private_key_, *remote);
  if (!shared) {
    tarvel::target_logger<"tarvel_node::noise">()->error("Can't calculate dh, public key [{}]", fmt::join(remote->as_slice(), ", "));
    return false;
  }
  require_room(out, x25519::KEY_LENGTH, "SodiumDh25519::dh");
  std::memcpy(out.data(), shared->as_slice().data(), x25519::KEY_LENGTH);
  return true;  // `shared` wipes itself
}

// --- SodiumChaChaPoly -------------------------------------------------------

SodiumChaChaPoly::~SodiumChaChaPoly() { wipe(key_.data(), key_.size()); }

// Uses the first key_.size() bytes of key. The old key is wiped before the copy, so key must not
// point into key_ itself.
void SodiumChaChaPoly::set(ByteSpan key) {
  if (key.size() < key_.size()) {
    tarvel::panic(fmt::format("SodiumChaChaPoly: key of {} bytes", key.size()));
  }
  wipe(key_.data(), key_.size());
  std::memcpy(key_.data(), key.data(), key_.size());
}

// Writes the ciphertext followed by its tag, so 100 bytes of plaintext fill 116 bytes of out. A
// nonce must not be used twice under one key, or ChaCha20-Poly1305 loses its protection;
// CipherState counts them up for this reason.
std::size_t SodiumChaChaPoly::encrypt(std::uint64_t nonce, ByteSpan ad, ByteSpan plaintext, MutableByteSpan out) {
  if (all_zero(key_)) tarvel::panic("assertion failed: Can't encrypt with default key in SodiumChaChaPoly");
  require_room(out, plaintext.size() + TAG_LENGTH, "SodiumChaChaPoly::encrypt");
  auto n = nonce_bytes(nonce);
  unsigned long long written = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &written, plaintext.data(), plaintext.size(), ad.data(),
                                            ad.size(), nullptr, n.data(), key_.data());
  return static_cast<std::size_t>(written);
}

std::optional<std::size_t> SodiumChaChaPoly::decrypt(std::uint64_t nonce, ByteSpan ad, ByteSpan ciphertext,
                                                     MutableByteSpan out) {
  if (all_zero(key_)) tarvel::panic("assertion failed: Can't decrypt with default key in SodiumChaChaPoly");
  // Has to come before the subtraction below, which would wrap around for input shorter than a
  // tag.
  if (ciphertext.size() < TAG_LENGTH) return std::nullopt;
  require_room(out, ciphertext.size() - TAG_LENGTH, "SodiumChaChaPoly::decrypt");
  auto n = nonce_bytes(nonce);
  unsigned long long written = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, ciphertext.data(), ciphertext.size(),
                                                ad.data(), ad.size(), n.data(), key_.data()) != 0) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(written);
}

// Derives the next key from the current one as Noise does: 32 zero bytes encrypted under the
// highest nonce give 32 + 16 = 48 bytes, of which the first 32 become the key and the tag is
// dropped. CipherState refuses that nonce for messages, so the two uses do not clash.
void SodiumChaChaPoly::rekey() {
  std::array<std::uint8_t, 32> zeros{};
  std::array<std::uint8_t, 48> out{};
  std::size_t written = encrypt(std::numeric_limits<std::uint64_t>::max(), {}, zeros, out);
  if (written != out.size()) tarvel::panic("SodiumChaChaPoly::rekey: wrong ciphertext length");
  set(ByteSpan(out).first(32));
  wipe(out.data(), out.size());
}

// --- SodiumSha256 -----------------------------------------------------------

SodiumSha256::~SodiumSha256() { wipe(&state_, sizeof state_); }

void SodiumSha256::reset() {
  wipe(&state_, sizeof state_);
  state_ = tarvel_crypto::HashStream();
}

void SodiumSha256::input(ByteSpan data) { state_.update(data); }

// Finishes a copy, since hash() consumes its stream; state_ keeps what it has absorbed and can
// take more input afterwards.
void SodiumSha256::result(MutableByteSpan out) {
  require_room(out, tarvel_crypto::HASH_SIZE, "SodiumSha256::result");
  tarvel_crypto::HashStream copy = state_;
  tarvel_crypto::Hash digest = std::move(copy).hash();
  std::memcpy(out.data(), digest.as_slice().data(), tarvel_crypto::HASH_SIZE);
  // Digests here are HKDF keys: no copy is left behind.
  wipe(&copy, sizeof copy);
  wipe(&digest, sizeof digest);
}

// Computes H((key ^ opad) || H((key ^ ipad) || data)) on the object's own stream, so input
// collected earlier is lost and a reset is needed before hashing anything else. out is written
// last and may overlap key or data.
void SodiumSha256::hmac(ByteSpan key, ByteSpan data, MutableByteSpan out) {
  if (key.size() > BLOCK_LENGTH) tarvel::panic(fmt::format("SodiumSha256::hmac: key of {} bytes", key.size()));
  require_room(out, tarvel_crypto::HASH_SIZE, "SodiumSha256::hmac");
  // Zero-filled so that a short key is padded to a whole block: with a 32-byte key, ipad[32] to
  // ipad[63] end up as 0x36 and the same bytes of opad as 0x5c.
  std::array<std::uint8_t, BLOCK_LENGTH> ipad{};
  std::array<std::uint8_t, BLOCK_LENGTH> opad{};
  std::memcpy(ipad.data(), key.data(), key.size());
  std::memcpy(opad.data(), key.data(), key.size());
  for (std::size_t i = 0; i < BLOCK_LENGTH; ++i) {
    ipad[i] ^= 0x36;
    opad[i] ^= 0x5c;
  }
  std::array<std::uint8_t, tarvel_crypto::HASH_SIZE> inner{};
  reset();
  input(ipad);
  input(data);
  result(inner);
  reset();
  input(opad);
  input(inner);
  result(out);
  wipe(ipad.data(), ipad.size());
  wipe(opad.data(), opad.size());
  wipe(inner.data(), inner.size());
}

// --- SodiumResolver ---------------------------------------------------------

std::unique_ptr<NoiseRandom> SodiumResolver::resolve_rng() { return std::make_unique<SodiumRandom>(); }

// The name must match exactly. An unknown one gives nullptr, which makes XkHandshake::build return
// an empty result.
std::unique_ptr<NoiseDh> SodiumResolver::resolve_dh(std::string_view name) {
  if (name != "25519") return nullptr;
  return std::make_unique<SodiumDh25519>();
}

std::unique_ptr<NoiseHash> SodiumResolver::resolve_hash(std::string_view name) {
  if (name != "SHA256") return nullptr;
  return std::make_unique<SodiumSha256>();
}

std::unique_ptr<NoiseCipher> SodiumResolver::resolve_cipher(std::string_view name) {
  if (name != "ChaChaPoly") return nullptr;
  return std::make_unique<SodiumChaChaPoly>();
}

}  // namespace tarvel_node
