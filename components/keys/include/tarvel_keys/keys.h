#pragma once
// The node's master key file and the derivation of its two key pairs.
//
// A node's consensus and service key pairs both derive from one 32-byte master
// seed, which is stored only in the master key file, sealed with a passphrase
// (scrypt, then XSalsa20-Poly1305). `generate_keys` creates the file and
// `read_keys_from_file` opens it; each runs once at the start of a command, on
// the calling thread. Every secret they touch is wiped before they return;
// the passphrase is only read, never copied or logged.

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "tarvel_crypto/bytes.h"
#include "tarvel_crypto/crypto.h"

namespace tarvel_keys {

// Either the operating system's error of a file operation, unchanged, or an
// error of the "other" kind with a fixed text.
class Error {
 public:
  static Error os(std::error_code code) { return Error(code, {}); }
  static Error other(std::string text) { return Error({}, std::move(text)); }

  bool is_os() const { return static_cast<bool>(code_); }
  const std::error_code& code() const { return code_; }
  // The system's text for an OS error, the fixed text otherwise.
  std::string message() const { return is_os() ? code_.message() : text_; }

 private:
  Error(std::error_code code, std::string text) : code_(code), text_(std::move(text)) {}
  std::error_code code_;
  std::string text_;
};

// The node's key pairs: consensus first, then service.
struct Keys {
  tarvel_crypto::KeyPair consensus;
  tarvel_crypto::KeyPair service;

  tarvel_crypto::PublicKey consensus_pk() const { return consensus.public_key(); }
  const tarvel_crypto::SecretKey& consensus_sk() const { return consensus.secret_key(); }
  tarvel_crypto::PublicKey service_pk() const { return service.public_key(); }

  bool operator==(const Keys&) const = default;
};

// Creates the master key file at `path` with a fresh random master seed and
// returns its keys. The file is created exclusively (an existing file or link
// at `path` is refused with the OS error and left untouched), without
// following links, with mode exactly 0600, and synced; after any later failure
// it is removed. Fails with "Couldn't create a pw box" when sealing fails
// (nothing is written then). An empty passphrase is allowed and logs a warning.
std::expected<Keys, Error> generate_keys(const std::filesystem::path& path, tarvel_crypto::ByteSpan passphrase);

// Opens the master key file and returns the keys of its sealed seed. Fails
// with the OS error of a file operation; "Wrong file's mode" when group or
// others have any permission (checked before the content is read); the record
// reader's message for text that is not the file's TOML form; "Couldn't
// restore a secret key" for an unknown KDF or cipher, unreadable parameters,
// a salt, nonce or tag of the wrong length, or scrypt limits above libsodium's
// "sensitive" presets; "Sealed master key must be 32 bytes long" for a sealed
// secret of another length; "Couldn't open an encrypted key" for a wrong
// passphrase or changed content.
std::expected<Keys, Error> read_keys_from_file(const std::filesystem::path& path,
                                               tarvel_crypto::ByteSpan passphrase);

// The same two calls with a passphrase given as text; its bytes are read in
// place, never copied. (Templates, so that an empty `{}` still means the
// byte form.)
template <typename Text>
  requires std::convertible_to<const Text&, std::string_view>
std::expected<Keys, Error> generate_keys(const std::filesystem::path& path, const Text& passphrase) {
  const std::string_view text(passphrase);
  return generate_keys(path, tarvel_crypto::ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
template <typename Text>
  requires std::convertible_to<const Text&, std::string_view>
std::expected<Keys, Error> read_keys_from_file(const std::filesystem::path& path, const Text& passphrase) {
  const std::string_view text(passphrase);
  return read_keys_from_file(path,
                             tarvel_crypto::ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The keys derived from a master seed (keyed BLAKE2b with named children
// "consensus" and "service").
Keys generate_keys_from_master_password(const tarvel_crypto::Seed& master_seed);

// Accepts permission bits that grant nothing to group or others; otherwise
// "Wrong file's mode".
std::expected<void, Error> validate_file_mode(std::uint32_t mode);

}  // namespace tarvel_keys
