#include "vask/credentials.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarvel_async/blocking.h"
#include "tarvel_crypto/hex.h"

namespace vask {
namespace {

constexpr std::uint8_t VERSION = 1;
constexpr std::size_t HEADER = 1 + crypto_pwhash_SALTBYTES + crypto_secretbox_NONCEBYTES;

constexpr auto OPSLIMIT = crypto_pwhash_OPSLIMIT_INTERACTIVE;
constexpr auto MEMLIMIT = crypto_pwhash_MEMLIMIT_INTERACTIVE;

// The secretbox key of `password` and `salt`; false when memory ran out.
bool derive_key(std::string_view password, const std::uint8_t* salt,
                std::array<std::uint8_t, crypto_secretbox_KEYBYTES>& key) {
  return crypto_pwhash(key.data(), key.size(), password.data(), password.size(), salt, OPSLIMIT, MEMLIMIT,
                       crypto_pwhash_ALG_ARGON2ID13) == 0;
}

// The password string of `password` (algorithm, limits, salt and hash, as
// libsodium writes it); nothing when memory ran out.
std::optional<std::string> password_string(std::string_view password) {
  std::string out(crypto_pwhash_STRBYTES, '\0');
  if (crypto_pwhash_str_alg(out.data(), password.data(), password.size(), OPSLIMIT, MEMLIMIT,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return std::nullopt;
  }
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

struct WipedKey {
  std::array<std::uint8_t, crypto_secretbox_KEYBYTES> bytes{};
  ~WipedKey() { sodium_memzero(bytes.data(), bytes.size()); }
};

}  // namespace

tarvel_async::BlockingPool& password_pool() {
  // Never destroyed, as the framework's own pool: jobs may still be queued
  // when static destruction runs.
  static auto* pool = new tarvel_async::BlockingPool(PASSWORD_THREADS, "passwords", PASSWORD_QUEUE);
  return *pool;
}

void wipe(std::string& text) {
  if (!text.empty()) sodium_memzero(text.data(), text.size());
}

std::expected<StoredCredentials, std::string> seal_credentials(std::string_view password,
                                                               std::string_view private_key_text) {
  auto password_text = password_string(password);
  if (!password_text) return std::unexpected("out of memory deriving the password string");
  StoredCredentials out;
  out.password = std::move(*password_text);

  std::vector<std::uint8_t> sealed(HEADER + crypto_secretbox_MACBYTES + private_key_text.size());
  sealed[0] = VERSION;
  std::uint8_t* salt = sealed.data() + 1;
  std::uint8_t* nonce = salt + crypto_pwhash_SALTBYTES;
  randombytes_buf(salt, crypto_pwhash_SALTBYTES);
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  WipedKey key;
  if (!derive_key(password, salt, key.bytes)) return std::unexpected("out of memory deriving the sealing key");
  crypto_secretbox_easy(sealed.data() + HEADER, reinterpret_cast<const std::uint8_t*>(private_key_text.data()),
                        private_key_text.size(), nonce, key.bytes.data());
  out.private_key = tarvel_crypto::hex_encode(sealed);
  return out;
}

std::expected<std::string, OpenFailure> open_credentials(std::string_view password, const StoredCredentials& stored) {
  // libsodium reads the stored string up to its NUL.
  if (stored.password.find('\0') != std::string::npos) return std::unexpected(OpenFailure::Malformed);
  if (crypto_pwhash_str_verify(stored.password.c_str(), password.data(), password.size()) != 0) {
    // A string of another form fails like a wrong password; tell them apart.
    if (stored.password.rfind("$argon2", 0) != 0) return std::unexpected(OpenFailure::Malformed);
    return std::unexpected(OpenFailure::WrongPassword);
  }
  auto sealed = tarvel_crypto::hex_decode(stored.private_key);
  if (!sealed || sealed->size() < HEADER + crypto_secretbox_MACBYTES || (*sealed)[0] != VERSION) {
    return std::unexpected(OpenFailure::Malformed);
  }
  const std::uint8_t* salt = sealed->data() + 1;
  const std::uint8_t* nonce = salt + crypto_pwhash_SALTBYTES;
  WipedKey key;
  if (!derive_key(password, salt, key.bytes)) return std::unexpected(OpenFailure::Malformed);
  std::string text(sealed->size() - HEADER - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<std::uint8_t*>(text.data()), sealed->data() + HEADER,
                                 sealed->size() - HEADER, nonce, key.bytes.data()) != 0) {
    // The password matched, yet the box does not open under it: the row's
    // two values do not belong together.
    return std::unexpected(OpenFailure::Malformed);
  }
  return text;
}

void verify_dummy_password(std::string_view password) {
  // Made once, with the same limits as stored strings.
  static const std::string dummy = password_string("no such login").value_or(std::string());
  if (dummy.empty()) return;
  [[maybe_unused]] const int ignored = crypto_pwhash_str_verify(dummy.c_str(), password.data(), password.size());
}

}  // namespace vask
