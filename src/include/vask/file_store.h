#pragma once
// The file store's statements, each run on its own (autocommit) on a
// connection of `POOL`, every value a bound parameter: text as text, file
// content as binary bytea. A failure comes back as the API error its
// endpoint answers: 503 "File store unavailable" when no connection can be
// had in time, the server cannot be reached or the statement timed out; 500
// "File store error" when the statement failed or a column is NULL or of
// another type. The server's text is logged, never a parameter.
//
// Text parameters must hold no NUL (PostgreSQL text cannot, and libpq would
// cut the text there): callers refuse such input before any statement.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarvel_api/error.h"
#include "tarvel_crypto/crypto.h"
#include "vask/credentials.h"

namespace vask::file_store {

template <typename T>
using Outcome = boost::asio::awaitable<tarvel_api::ApiResult<T>>;

inline constexpr std::string_view LOG_EVENT =
    "INSERT INTO vask.logs(user_public_key, event_type) VALUES ($1, $2)";
inline constexpr std::string_view SEARCH = "SELECT id FROM vask.files ORDER BY SIMILARITY(name, $1) DESC LIMIT 10;";
inline constexpr std::string_view DOWNLOAD = "SELECT blob::bytea FROM vask.files WHERE id = $1";
inline constexpr std::string_view KEYPAIR = "SELECT password, public_key, private_key FROM vask.users WHERE login = $1";
inline constexpr std::string_view INSERT_FILE = "CALL vask.insert_file($1, $2, $3);";

// The answers of a failed statement.
tarvel_api::Error unavailable();
tarvel_api::Error store_error();

// Records an event ("LOGIN" or "LOGOUT") of `key`, by its lowercase hex.
Outcome<void> log_event(const tarvel_crypto::PublicKey& key, std::string_view event);
// The ids of the (at most ten) files whose names are most like `name`, most
// alike first, as stored.
Outcome<std::vector<std::string>> search(const std::string& name);
// The content of the file stored under `id`'s lowercase hex, or nothing
// when there is none. More than one row under the id is logged and answered
// as `store_error()`.
Outcome<std::optional<tarvel_crypto::Bytes>> download(const tarvel_crypto::Hash& id);

// A `users` row: the stored password string, public key text and sealed
// private key.
struct KeypairRow {
  std::string public_key;
  StoredCredentials credentials;
};
// The row of `login`, or nothing when there is none. More than one row
// under the login is logged and answered as `store_error()`.
Outcome<std::optional<KeypairRow>> keypair(const std::string& login);
// Stores `content` under `id`'s lowercase hex with `name`.
Outcome<void> insert_file(const tarvel_crypto::Hash& id, const std::string& name, tarvel_crypto::Bytes content);

}  // namespace vask::file_store
