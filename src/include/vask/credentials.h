#pragma once
// The stored form of a client's key pair credentials in the file store's
// `users` table, and their checking.
//
// `password` holds an argon2id string of the password (libsodium's
// `crypto_pwhash_str`, interactive limits). `private_key` holds the hex of
// a version byte (1), a salt, a nonce and the key text sealed with
// `crypto_secretbox` under a key derived from the password and that salt by
// argon2id (interactive limits). The key text therefore opens only with the
// password, and neither column gives the password away. Both derivations
// take about 64 MiB and a good part of a second of one core: call them off
// the event loops, a bounded number at a time.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace tarvel_async {
class BlockingPool;
}

namespace vask {

// The pool that runs password derivations: argon2id at interactive limits
// takes about 64 MiB a run, so at most `PASSWORD_THREADS` run at once, and at
// most `PASSWORD_QUEUE` more wait for them. A job beyond that is refused at
// once (its request is answered 503) rather than queued behind every other
// client's: a waiting request then waits for at most two rounds of
// derivations.
inline constexpr std::size_t PASSWORD_THREADS = 2;
inline constexpr std::size_t PASSWORD_QUEUE = 4;
tarvel_async::BlockingPool& password_pool();

// The two column values of one `users` row.
struct StoredCredentials {
  std::string password;
  std::string private_key;
};

// Seals `private_key_text` under `password`. Fails (with libsodium's
// reason) only when memory for the derivation cannot be had.
std::expected<StoredCredentials, std::string> seal_credentials(std::string_view password,
                                                               std::string_view private_key_text);

enum class OpenFailure {
  // The password does not match the stored string.
  WrongPassword,
  // A stored value is not of the form above (or memory ran out).
  Malformed,
};

// The key text of a row, when `password` matches its stored string.
std::expected<std::string, OpenFailure> open_credentials(std::string_view password, const StoredCredentials& stored);

// A verification of `password` against a fixed stored string, for a login
// that has no row: it takes as long as a real one.
void verify_dummy_password(std::string_view password);

// Overwrites the text's bytes with zeros (kept by the compiler).
void wipe(std::string& text);

}  // namespace vask
