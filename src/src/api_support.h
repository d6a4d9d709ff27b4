#pragma once
// What the registry's handlers share: the signed-query check, the privilege
// check that answers a missing configuration instead of stopping, strict
// base64 and the text checks of names, and the handlers' own types.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tarvel_api/error.h"
#include "tarvel_builtin/api.h"
#include "tarvel_crypto/crypto.h"
#include "vask/schema.h"

namespace vask::api_detail {

using tarvel_api::Error;
using State = tarvel_builtin::ServiceApiState;
template <typename T>
using Reply = boost::asio::awaitable<std::expected<T, Error>>;

inline constexpr std::string_view NO_CONFIG = "Can't get service config";
inline constexpr std::string_view NO_CONFIG_USER = "Could not get service config";
inline constexpr std::string_view NO_GET_INFO = "User does not have GetInfo privilege to read file info";
inline constexpr std::string_view NO_DOWNLOAD = "User does not have Download privilege to download file";

// Whether `signature` is `key`'s over the raw 32 bytes of `signed_value`.
template <typename V>
bool signed_by(const tarvel_crypto::Signature& signature, const V& signed_value, const tarvel_crypto::PublicKey& key) {
  const auto bytes = signed_value.as_bytes();
  return tarvel_crypto::verify(signature, tarvel_crypto::ByteSpan(bytes.data(), bytes.size()), key);
}

// 403 "Signature is invalid".
Error invalid_signature();
// 400 "Text must not contain NUL characters".
Error nul_in_text();

// The registry schema over the request's snapshot.
inline auto schema_of(const State& state) { return open_schema(state.service_data()); }

// Fails with 403 `detail` unless `key` holds `privilege`, or with 500
// "Can't get service config" when the configuration is missing.
template <typename S>
std::expected<void, Error> require_privilege(const S& schema, const tarvel_crypto::PublicKey& key,
                                             Privileges privilege, std::string_view detail) {
  if (!schema.config.get()) return std::unexpected(Error::internal(NO_CONFIG));
  if (!schema.has_privilege(key, privilege)) return std::unexpected(Error::forbidden().detail(detail));
  return {};
}

enum class Base64 { Standard, UrlSafe };
// Strict base64 of `alphabet`: padding optional but correct when present,
// unused bits zero, nothing else (no white space).
std::optional<tarvel_crypto::Bytes> decode_base64(std::string_view text, Base64 alphabet);
// The bytes as text when they are valid UTF-8.
std::optional<std::string> utf8_text(const tarvel_crypto::Bytes& bytes);


}  // namespace vask::api_detail

#include "tarvel_api/backends/web/routes.h"
#include "vask/api.h"

namespace vask::api_detail {

// The file-store endpoints.
Reply<std::monostate> log_in(State state, UserQuery query);
Reply<std::monostate> log_out(State state, UserQuery query);
Reply<std::vector<Document>> search(State state, SearchQuery query);

// The bytes of a file, written as a JSON array of numbers without building
// a JSON tree of them.
struct ByteArray {
  tarvel_crypto::Bytes bytes;
  std::string json_text() const;
};
Reply<ByteArray> download(State state, DocumentQuery query);
Reply<KeypairResponse> keypair(State state, KeypairQuery query);

// "/upload": reads the request itself; no state, no signature.
std::shared_ptr<const tarvel_api::RouteFn> upload_route();

}  // namespace vask::api_detail
