// Ed25519, wiping and constant-time comparison come from libsodium; SHA-256
// is inline in the header.

#include "tarvel_crypto/crypto.h"

#include <cstring>
#include <ostream>

#include <sodium.h>

#include "tarvel_records/records.h"

namespace tarvel_crypto {
namespace {

constexpr std::string_view SECRET_PLACEHOLDER = "[hidden]";

// Reads a.size() bytes from both spans, so they must be equally long; the callers pass two 32-byte
// arrays. A first difference of 7f against 80 gives less, because bytes compare as unsigned.
std::strong_ordering compare_bytes(ByteSpan a, ByteSpan b) {
  const int c = std::memcmp(a.data(), b.data(), a.size());  // unsigned byte order
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

// T needs a constructor from the array, which `Hash` and `PublicKey` have; `Signature` and
// `SecretKey` lack one and fill their storage in their own `from_slice`.
template <typename T, std::size_t N>
std::optional<T> from_exact_slice(ByteSpan bytes) {
  // Must precede the memcpy, which reads N bytes whatever the span holds.
  if (bytes.size() != N) return std::nullopt;
  std::array<std::uint8_t, N> array{};
  std::memcpy(array.data(), bytes.data(), N);
  return T(array);
}

// For bytes 01 02 03 04 05 and the name Hash the result is Hash("01020304...").
std::string public_debug(std::string_view name, ByteSpan bytes) {
  std::string out(name);
  out += "(\"";
  write_short_hex(out, bytes);
  out += "\")";
  return out;
}

// The span must hold at least sizeof(std::size_t) bytes. memcpy avoids an unaligned read; the
// number depends on the machine's byte order, so it suits in-memory tables but not stored data.
std::size_t first_word(ByteSpan bytes) {
  std::size_t word = 0;
  std::memcpy(&word, bytes.data(), sizeof word);
  return word;
}

// The hex reader of the record-reading module: any parse failure is "Invalid hex".
template <typename T>
std::expected<T, tarvel_records::Error> read_hex(const tarvel_records::Node& node) {
  return tarvel_records::read_string_with<T>(node, "expecting str.",
                                             [](std::string_view text) -> std::expected<T, std::string> {
                                               // The kind and position held in the HexError are
                                               // dropped here: an odd length, a bad digit and a
                                               // wrong size all give the same text.
                                               auto value = T::from_hex(text);
                                               if (!value) return std::unexpected(std::string("Invalid hex"));
                                               // For `SecretKey` and `Seed` the move also wipes the
                                               // local value it takes the bytes from.
                                               return std::move(*value);
                                             });
}

}  // namespace

namespace detail {

bool equal_bytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) noexcept {
  // sodium_memcmp tells only equal (0) from different (-1), which is why ordering goes through
  // `compare_bytes` instead.
  return sodium_memcmp(a, b, n) == 0;
}

void wipe(void* data, std::size_t n) noexcept { sodium_memzero(data, n); }

}  // namespace detail

std::optional<Hash> Hash::from_slice(ByteSpan bytes) { return from_exact_slice<Hash, HASH_SIZE>(bytes); }

std::expected<Hash, HexError> Hash::from_hex(std::string_view text) {
  Hash value;
  // The array's size sets the required length: 32 bytes need exactly 64 digits, so 62 digits are
  // refused even when each is valid.
  if (auto done = hex_decode_into(text, value.bytes_); !done) return std::unexpected(done.error());
  return value;
}

std::strong_ordering Hash::operator<=>(const Hash& other) const { return compare_bytes(bytes_, other.bytes_); }

std::optional<PublicKey> PublicKey::from_slice(ByteSpan bytes) {
  return from_exact_slice<PublicKey, PUBLIC_KEY_LENGTH>(bytes);
}

std::expected<PublicKey, HexError> PublicKey::from_hex(std::string_view text) {
  PublicKey value;
  if (auto done = hex_decode_into(text, value.bytes_); !done) return std::unexpected(done.error());
  return value;
}

std::strong_ordering PublicKey::operator<=>(const PublicKey& other) const {
  return compare_bytes(bytes_, other.bytes_);
}

std::optional<Signature> Signature::from_slice(ByteSpan bytes) {
  if (bytes.size() != SIGNATURE_LENGTH) return std::nullopt;
  Signature value;
  std::memcpy(value.bytes_.data(), bytes.data(), SIGNATURE_LENGTH);
  return value;
}

std::expected<Signature, HexError> Signature::from_hex(std::string_view text) {
  Signature value;
  if (auto done = hex_decode_into(text, value.bytes_); !done) return std::unexpected(done.error());
  return value;
}

// Secrets are decoded straight into their own (self-wiping) storage, so no
// scratch copy of secret bytes is left behind.
std::optional<SecretKey> SecretKey::from_slice(ByteSpan bytes) {
  if (bytes.size() != SECRET_KEY_LENGTH) return std::nullopt;
  // std::in_place builds a zeroed key inside the optional; a plain declaration would leave it
  // empty, with no bytes to copy into.
  std::optional<SecretKey> value(std::in_place);
  std::memcpy(value->bytes_.data(), bytes.data(), SECRET_KEY_LENGTH);
  return value;
}

std::expected<SecretKey, HexError> SecretKey::from_hex(std::string_view text) {
  std::expected<SecretKey, HexError> value(std::in_place);
  // The error goes out in a new object, and the key built above is destroyed, and so wiped, on
  // this path.
  if (auto done = hex_decode_into(text, value->bytes_); !done) return std::unexpected(done.error());
  return value;
}

std::expected<Seed, HexError> Seed::from_hex(std::string_view text) {
  std::expected<Seed, HexError> value(std::in_place);
  if (auto done = hex_decode_into(text, value->bytes_); !done) return std::unexpected(done.error());
  return value;
}

KeyPair KeyPair::from_seed(const Seed& seed) {
  KeyPair pair;
  // The public key needs this local array because `PublicKey` gives `KeyPair` no access to its
  // bytes; `SecretKey` names `KeyPair` a friend, so the secret half is written in place and never
  // copied through scratch space.
  std::array<std::uint8_t, PUBLIC_KEY_LENGTH> public_key{};
  crypto_sign_ed25519_seed_keypair(public_key.data(), pair.secret_key_.bytes_.data(), seed.as_slice().data());
  pair.public_key_ = PublicKey(public_key);
  return pair;
}

Signature sign(ByteSpan data, const SecretKey& secret_key) {
  Signature signature;
  // The null argument is the optional output for the signature length, which is fixed at 64.
  // libsodium reads the public key from the last 32 bytes of `secret_key`, so both halves must
  // belong to the same pair or the signature will not verify.
  crypto_sign_ed25519_detached(signature.bytes_.data(), nullptr, data.data(), data.size(),
                               secret_key.as_slice().data());
  return signature;
}

bool verify(const Signature& signature, ByteSpan data, const PublicKey& public_key) {
  // libsodium returns 0 for a valid signature and -1 otherwise, so the result must be compared
  // with 0 and not used as a truth value.
  return crypto_sign_ed25519_verify_detached(signature.as_slice().data(), data.data(), data.size(),
                                             public_key.as_slice().data()) == 0;
}

std::string debug_string(const Hash& value) { return public_debug("Hash", value.as_slice()); }
std::string debug_string(const PublicKey& value) { return public_debug("PublicKey", value.as_slice()); }
std::string debug_string(const Signature& value) { return public_debug("Signature", value.as_slice()); }
// The parameter is unnamed here and for `Seed`, so no key byte can reach the text.
std::string debug_string(const SecretKey&) { return fmt::format("SecretKey({})", SECRET_PLACEHOLDER); }
std::string debug_string(const Seed&) { return fmt::format("Seed({})", SECRET_PLACEHOLDER); }
// At level 1 the quoted text is indented by 8 spaces and the closing bracket by 4. The first line
// gets no indent, since it continues whatever the caller has already written.
std::string pretty_debug_string(const PublicKey& value, std::size_t level) {
  std::string out = "PublicKey(\n";
  out.append((level + 1) * 4, ' ');
  out += '"';
  write_short_hex(out, value.as_slice());
  out += "\",\n";
  out.append(level * 4, ' ');
  out += ')';
  return out;
}

std::string debug_string(const KeyPair& value) {
  // Doubled braces are fmt's escape for literal ones. The secret key goes through its own
  // `debug_string`, so the pair shows the placeholder too.
  return fmt::format("KeyPair {{ public_key: {}, secret_key: {} }}", debug_string(value.public_key()),
                     debug_string(value.secret_key()));
}

std::ostream& operator<<(std::ostream& out, const Hash& value) { return out << debug_string(value); }
std::ostream& operator<<(std::ostream& out, const PublicKey& value) { return out << debug_string(value); }
std::ostream& operator<<(std::ostream& out, const Signature& value) { return out << debug_string(value); }
std::ostream& operator<<(std::ostream& out, const SecretKey& value) { return out << debug_string(value); }
std::ostream& operator<<(std::ostream& out, const Seed& value) { return out << debug_string(value); }
std::ostream& operator<<(std::ostream& out, const KeyPair& value) { return out << debug_string(value); }

// The type_identity argument carries no data: it selects the overload, which C++ cannot do by
// return type alone.
std::expected<Hash, tarvel_records::Error> read_value(const tarvel_records::Node& node, std::type_identity<Hash>) {
  return read_hex<Hash>(node);
}
std::expected<PublicKey, tarvel_records::Error> read_value(const tarvel_records::Node& node,
                                                           std::type_identity<PublicKey>) {
  return read_hex<PublicKey>(node);
}
std::expected<Signature, tarvel_records::Error> read_value(const tarvel_records::Node& node,
                                                           std::type_identity<Signature>) {
  return read_hex<Signature>(node);
}
std::expected<SecretKey, tarvel_records::Error> read_value(const tarvel_records::Node& node,
                                                           std::type_identity<SecretKey>) {
  return read_hex<SecretKey>(node);
}
std::expected<Seed, tarvel_records::Error> read_value(const tarvel_records::Node& node, std::type_identity<Seed>) {
  return read_hex<Seed>(node);
}

}  // namespace tarvel_crypto

// Digests and keys are close to uniform: their first bytes hash well enough.
std::size_t std::hash<tarvel_crypto::Hash>::operator()(const tarvel_crypto::Hash& value) const noexcept {
  // With a 64-bit size_t this takes the first 8 of the 32 bytes. Equal values share them, so the
  // hash agrees with operator==; values differing only later collide and are told apart by that
  // comparison.
  return tarvel_crypto::first_word(value.as_slice());
}

std::size_t std::hash<tarvel_crypto::PublicKey>::operator()(const tarvel_crypto::PublicKey& value) const noexcept {
  return tarvel_crypto::first_word(value.as_slice());
}
