/*
 * Runs the Noise XK handshake, in which the initiator knows the responder's static key beforehand
 * and the responder learns the initiator's from the third message, and then yields two ciphers for
 * the traffic. XkHandshake goes through three steps that feed public keys, ciphertexts and shared
 * secrets into SymmetricState, whose hash and chaining key must stay equal on both sides.
 * CipherState counts the nonces. The two sides take turns with write_message and read_message, a
 * failed step ends the handshake, and into_transport works only once it has finished.
 */
#include "tarvel_node/transport/noise/xk.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "tarvel_crypto/crypto.h"

namespace tarvel_node {

using tarvel_crypto::SecretBuffer;
using tarvel_crypto::detail::wipe;

namespace {

constexpr std::size_t KEY_LEN = 32;
constexpr std::size_t DH_LEN = 32;

std::unexpected<XkError> fail(XkError::Kind kind) { return std::unexpected(XkError{kind}); }

}  // namespace

std::string_view XkError::message() const {
  switch (kind) {
    case Kind::Dh: return "Diffie-Hellman failed";
    case Kind::Decrypt: return "decryption failed";
    case Kind::NonceExhausted: return "nonce exhausted";
    case Kind::TooShort: return "message too short";
    case Kind::TooLong: return "message too long";
    case Kind::OutOfTurn: return "message out of turn";
  }
  return "unknown error";
}

// Accepts exactly five non-empty parts between underscores, the first being Noise.
// Noise_XK_25519_ChaChaPoly_SHA256 yields XK, 25519, ChaChaPoly and SHA256, in that order.
std::optional<NoiseParams> NoiseParams::parse(std::string_view protocol_name) {
  std::array<std::string_view, 5> parts;
  std::size_t count = 0;
  while (count < parts.size()) {
    auto end = protocol_name.find('_');
    parts[count++] = protocol_name.substr(0, end);
    if (end == std::string_view::npos) {
      protocol_name = {};
      break;
    }
    protocol_name.remove_prefix(end + 1);
    if (count == parts.size()) return std::nullopt;  // a sixth part
  }
  if (count != parts.size() || parts[0] != "Noise") return std::nullopt;
  for (auto part : parts) {
    if (part.empty()) return std::nullopt;
  }
  return NoiseParams{std::string(parts[1]), std::string(parts[2]), std::string(parts[3]), std::string(parts[4])};
}

// --- CipherState ------------------------------------------------------------

void CipherState::initialize_key(ByteSpan key) {
  cipher_->set(key);
  has_key_ = true;
  nonce_ = 0;
}

std::expected<std::size_t, XkError> CipherState::encrypt_with_ad(ByteSpan ad, ByteSpan plaintext,
                                                                 MutableByteSpan out) {
  // Without a key the data is copied as it is, with no tag and no nonce used, as Noise defines it.
  if (!has_key_) {
    if (out.size() < plaintext.size()) return fail(XkError::Kind::TooLong);
    std::copy(plaintext.begin(), plaintext.end(), out.begin());
    return plaintext.size();
  }
  // The highest counter value is kept from messages because rekeying encrypts with it. Stopping
  // here also prevents the counter from wrapping to zero and repeating nonces under the same key.
  if (nonce_ == std::numeric_limits<std::uint64_t>::max()) return fail(XkError::Kind::NonceExhausted);
  if (out.size() < plaintext.size() + NOISE_TAG_LEN) return fail(XkError::Kind::TooLong);
  std::size_t written = cipher_->encrypt(nonce_, ad, plaintext, out);
  ++nonce_;
  return written;
}

std::expected<std::size_t, XkError> CipherState::decrypt_with_ad(ByteSpan ad, ByteSpan ciphertext,
                                                                 MutableByteSpan out) {
  if (!has_key_) {
    if (out.size() < ciphertext.size()) return fail(XkError::Kind::TooLong);
    std::copy(ciphertext.begin(), ciphertext.end(), out.begin());
    return ciphertext.size();
  }
  if (nonce_ == std::numeric_limits<std::uint64_t>::max()) return fail(XkError::Kind::NonceExhausted);
  if (ciphertext.size() < NOISE_TAG_LEN) return fail(XkError::Kind::Decrypt);
  if (out.size() < ciphertext.size() - NOISE_TAG_LEN) return fail(XkError::Kind::TooLong);
  auto written = cipher_->decrypt(nonce_, ad, ciphertext, out);
  // A failed tag check leaves the nonce where it was, so the next call tries the same number
  // again.
  if (!written) return fail(XkError::Kind::Decrypt);
  ++nonce_;
  return *written;
}

// --- SymmetricState ---------------------------------------------------------

SymmetricState::SymmetricState(std::string_view protocol_name, std::unique_ptr<NoiseHash> hash,
                               std::unique_ptr<NoiseCipher> cipher)
    : hash_(std::move(hash)), cipher_(std::move(cipher)) {
  // A name of up to HASH_LEN bytes serves as the first hash value itself:
  // Noise_XK_25519_ChaChaPoly_SHA256 has 32 characters and just fills a SHA-256 value. A longer
  // name is hashed. Both sides must start from the same name.
  if (protocol_name.size() <= HASH_LEN) {
    std::memcpy(h_.data(), protocol_name.data(), protocol_name.size());
  } else {
    hash_->reset();
    hash_->input(ByteSpan(reinterpret_cast<const std::uint8_t*>(protocol_name.data()), protocol_name.size()));
    hash_->result(h_);
  }
  ck_ = h_;
}

SymmetricState::~SymmetricState() { wipe(ck_.data(), ck_.size()); }

// HKDF with two outputs. ck_ keys the first HMAC, which gives temp_key; out1 is then the HMAC of
// the byte 1, and out2 the HMAC of out1 followed by the byte 2. ck_ is only read here: mix_key
// replaces it with out1, split leaves it alone.
void SymmetricState::hkdf(ByteSpan input_key_material, MutableByteSpan out1, MutableByteSpan out2) {
  SecretBuffer<HASH_LEN> temp_key;
  SecretBuffer<HASH_LEN + 1> chained;
  const std::uint8_t one = 0x01;
  hash_->hmac(ck_, input_key_material, temp_key.bytes);
  hash_->hmac(temp_key.bytes, ByteSpan(&one, 1), out1);
  std::memcpy(chained.bytes.data(), out1.data(), HASH_LEN);
  chained.bytes[HASH_LEN] = 0x02;
  hash_->hmac(temp_key.bytes, chained.bytes, out2);
}

// Replaces the chaining key and the cipher key together, so each new key depends on the shared
// secrets mixed in before it.
void SymmetricState::mix_key(ByteSpan input_key_material) {
  SecretBuffer<HASH_LEN> next_ck;
  SecretBuffer<HASH_LEN> temp_k;
  hkdf(input_key_material, next_ck.bytes, temp_k.bytes);
  ck_ = next_ck.bytes;
  cipher_.initialize_key(temp_k.bytes);
}

void SymmetricState::mix_hash(ByteSpan data) {
  hash_->reset();
  hash_->input(h_);
  hash_->input(data);
  hash_->result(h_);
}

// The hash from before this message is the associated data, so opening it fails if the sides
// disagree about anything mixed in earlier. Afterwards the ciphertext is mixed in, not the
// plaintext, to match decrypt_and_hash on the other side.
std::expected<std::size_t, XkError> SymmetricState::encrypt_and_hash(ByteSpan plaintext, MutableByteSpan out) {
  auto written = cipher_.encrypt_with_ad(h_, plaintext, out);
  if (written) mix_hash(out.first(*written));
  return written;
}

// ciphertext is read again after decryption, so out must not overlap it. On failure h_ stays as it
// was.
std::expected<std::size_t, XkError> SymmetricState::decrypt_and_hash(ByteSpan ciphertext, MutableByteSpan out) {
  auto written = cipher_.decrypt_with_ad(h_, ciphertext, out);
  if (written) mix_hash(ciphertext);
  return written;
}

// Derives both traffic keys from the final chaining key, with no further input. The order of the
// pair matters, because into_transport assigns directions by it.
std::pair<CipherState, CipherState> SymmetricState::split(std::unique_ptr<NoiseCipher> first,
                                                          std::unique_ptr<NoiseCipher> second) {
  SecretBuffer<HASH_LEN> k1;
  SecretBuffer<HASH_LEN> k2;
  hkdf({}, k1.bytes, k2.bytes);
  CipherState c1(std::move(first));
  CipherState c2(std::move(second));
  c1.initialize_key(k1.bytes);
  c2.initialize_key(k2.bytes);
  return {std::move(c1), std::move(c2)};
}

// --- XkTransport ------------------------------------------------------------

std::expected<std::size_t, XkError> XkSendState::write_message(ByteSpan payload, MutableByteSpan out) {
  if (payload.size() > NOISE_MAX_PAYLOAD_LEN) return fail(XkError::Kind::TooLong);
  return cipher_.encrypt_with_ad({}, payload, out);
}

std::expected<std::size_t, XkError> XkReceiveState::read_message(ByteSpan message, MutableByteSpan out) {
  if (message.size() > NOISE_MAX_MESSAGE_LEN) return fail(XkError::Kind::TooLong);
  return cipher_.decrypt_with_ad({}, message, out);
}

// --- XkHandshake ------------------------------------------------------------

XkHandshake::~XkHandshake() {
  if (re_) wipe(re_->data(), re_->size());
  if (rs_) wipe(rs_->data(), rs_->size());
}

std::optional<XkHandshake> XkHandshake::initiator(CryptoResolver& resolver, ByteSpan local_private,
                                                  ByteSpan remote_public, ByteSpan prologue) {
  return build(resolver, true, local_private, remote_public, prologue);
}

std::optional<XkHandshake> XkHandshake::responder(CryptoResolver& resolver, ByteSpan local_private,
                                                  ByteSpan prologue) {
  return build(resolver, false, local_private, {}, prologue);
}

std::optional<XkHandshake> XkHandshake::build(CryptoResolver& resolver, bool initiator, ByteSpan local_private,
                                              ByteSpan remote_public, ByteSpan prologue) {
  auto params = NoiseParams::parse(XK_PROTOCOL_NAME);
  if (!params || params->pattern != "XK") return std::nullopt;
  auto hash = resolver.resolve_hash(params->hash);
  auto cipher = resolver.resolve_cipher(params->cipher);
  // The two traffic ciphers are fetched now, so a finished handshake cannot fail for want of them.
  auto first = resolver.resolve_cipher(params->cipher);
  auto second = resolver.resolve_cipher(params->cipher);
  auto s = resolver.resolve_dh(params->dh);
  auto e = resolver.resolve_dh(params->dh);
  auto random = resolver.resolve_rng();
  if (!hash || !cipher || !first || !second || !s || !e || !random) return std::nullopt;
  if (hash->hash_len() != SymmetricState::HASH_LEN || s->pub_len() != DH_LEN || e->pub_len() != DH_LEN) {
    return std::nullopt;
  }
  // Checked before set is called below, since the libsodium version panics on a key it cannot use
  // instead of returning an error.
  if (local_private.size() != DH_LEN || (initiator && remote_public.size() != DH_LEN)) return std::nullopt;

  XkHandshake state(initiator, SymmetricState(XK_PROTOCOL_NAME, std::move(hash), std::move(cipher)));
  state.random_ = std::move(random);
  state.s_ = std::move(s);
  state.e_ = std::move(e);
  state.split_first_ = std::move(first);
  state.split_second_ = std::move(second);
  state.s_->set(local_private);
  // The prologue is hashed but not sent. If the two sides pass different ones, the first encrypted
  // payload already fails to decrypt.
  state.symmetric_.mix_hash(prologue);
  // The pre-message: both sides mix the responder's static key.
  if (initiator) {
    state.rs_.emplace();
    std::memcpy(state.rs_->data(), remote_public.data(), DH_LEN);
    state.symmetric_.mix_hash(*state.rs_);
  } else {
    state.symmetric_.mix_hash(state.s_->pubkey());
  }
  return state;
}

// The initiator has this key from the start. The responder gets it during step 2, before the
// payload of that message is checked, so a value alone does not show that the handshake succeeded.
// The view points into this object.
std::optional<ByteSpan> XkHandshake::remote_static() const& {
  if (!rs_) return std::nullopt;
  return ByteSpan(*rs_);
}

std::expected<void, XkError> XkHandshake::mix_dh(NoiseDh& local, ByteSpan remote) {
  SecretBuffer<DH_LEN> shared;
  if (!local.dh(remote, shared.bytes)) return fail(XkError::Kind::Dh);
  symmetric_.mix_key(shared.bytes);
  return {};
}

// A call out of turn changes nothing, and the right call can still follow. An error inside the
// step is final, because the hash and keys may already have moved on and could no longer match the
// peer's.
std::expected<std::size_t, XkError> XkHandshake::write_message(ByteSpan payload, MutableByteSpan out) {
  if (failed_ || is_finished() || !is_my_turn()) return fail(XkError::Kind::OutOfTurn);
  auto written = write_step(payload, out);
  if (!written) {
    failed_ = true;
    return written;
  }
  ++step_;
  return written;
}

std::expected<std::size_t, XkError> XkHandshake::read_message(ByteSpan message, MutableByteSpan out) {
  if (failed_ || is_finished() || is_my_turn()) return fail(XkError::Kind::OutOfTurn);
  if (message.size() > NOISE_MAX_MESSAGE_LEN) {
    failed_ = true;
    return fail(XkError::Kind::TooLong);
  }
  auto read = read_step(message, out);
  if (!read) {
    failed_ = true;
    return read;
  }
  ++step_;
  return read;
}

std::expected<std::size_t, XkError> XkHandshake::write_step(ByteSpan payload, MutableByteSpan out) {
  // Every message ends in an encrypted payload under a key by then.
  std::size_t fixed = step_ == 2 ? DH_LEN + NOISE_TAG_LEN : DH_LEN;
  std::size_t limit = std::min(out.size(), NOISE_MAX_MESSAGE_LEN);
  // Even an empty payload costs a tag. With 16-byte tags the smallest message is 32 + 16 = 48
  // bytes in steps 0 and 1, and 48 + 16 = 64 in step 2. Testing limit first keeps the subtraction
  // from wrapping.
  if (limit < fixed + NOISE_TAG_LEN || payload.size() > limit - fixed - NOISE_TAG_LEN) {
    return fail(XkError::Kind::TooLong);
  }
  std::size_t at = 0;
  switch (step_) {
    case 0: {  // -> e, es
      e_->generate(*random_);
      std::memcpy(out.data(), e_->pubkey().data(), DH_LEN);
      symmetric_.mix_hash(e_->pubkey());
      at = DH_LEN;
      // Sets the first cipher key of the handshake. The public key above therefore goes out in
      // clear, while the payload after the switch is already encrypted.
      if (auto ok = mix_dh(*e_, *rs_); !ok) return std::unexpected(ok.error());
      break;
    }
    case 1: {  // <- e, ee
      e_->generate(*random_);
      std::memcpy(out.data(), e_->pubkey().data(), DH_LEN);
      symmetric_.mix_hash(e_->pubkey());
      at = DH_LEN;
      if (auto ok = mix_dh(*e_, *re_); !ok) return std::unexpected(ok.error());
      break;
    }
    case 2: {  // -> s, se
      // The static key is sealed under the key from step 1, so only the peer of that step can read
      // it. The mix_dh that follows gives the payload a new key.
      auto sealed = symmetric_.encrypt_and_hash(s_->pubkey(), out.subspan(0, limit));
      if (!sealed) return sealed;
      at = *sealed;
      if (auto ok = mix_dh(*s_, *re_); !ok) return std::unexpected(ok.error());
      break;
    }
    default: return fail(XkError::Kind::OutOfTurn);
  }
  auto sealed = symmetric_.encrypt_and_hash(payload, out.subspan(at, limit - at));
  if (!sealed) return sealed;
  return at + *sealed;
}

std::expected<std::size_t, XkError> XkHandshake::read_step(ByteSpan message, MutableByteSpan out) {
  std::size_t at = 0;
  switch (step_) {
    case 0:    // -> e, es
    case 1: {  // <- e, ee
      if (message.size() < DH_LEN) return fail(XkError::Kind::TooShort);
      re_.emplace();
      std::memcpy(re_->data(), message.data(), DH_LEN);
      symmetric_.mix_hash(*re_);
      at = DH_LEN;
      // Mirrors the writer: in step 0 the responder uses its static key against the initiator's
      // new one, in step 1 the initiator uses its own new key. Each side reaches the same secret
      // from its own private half.
      NoiseDh& local = step_ == 0 ? *s_ : *e_;
      if (auto ok = mix_dh(local, *re_); !ok) return std::unexpected(ok.error());
      break;
    }
    case 2: {  // -> s, se
      constexpr std::size_t sealed_len = DH_LEN + NOISE_TAG_LEN;
      if (message.size() < sealed_len) return fail(XkError::Kind::TooShort);
      std::array<std::uint8_t, DH_LEN> remote{};
      auto opened = symmetric_.decrypt_and_hash(message.first(sealed_len), remote);
      if (!opened) return opened;
      // Stored before mix_dh, which needs the key just decrypted to derive the one that opens the
      // payload.
      rs_ = remote;
      at = sealed_len;
      if (auto ok = mix_dh(*e_, *rs_); !ok) return std::unexpected(ok.error());
      break;
    }
    default: return fail(XkError::Kind::OutOfTurn);
  }
  return symmetric_.decrypt_and_hash(message.subspan(at), out);
}

std::expected<XkTransport, XkError> XkHandshake::into_transport() && {
  if (failed_ || !is_finished()) return fail(XkError::Kind::OutOfTurn);
  auto [first, second] = symmetric_.split(std::move(split_first_), std::move(split_second_));
  // Both sides derive the same two ciphers in the same order, so the responder passes them
  // swapped: the cipher one side sends with must be the one the other receives with.
  if (initiator_) return XkTransport(std::move(first), std::move(second));
  return XkTransport(std::move(second), std::move(first));
}

}  // namespace tarvel_node
