#pragma once
// The registry's HTTP interface: the request records its endpoints read
// (from a query string for GET, a JSON body for POST), the two reply
// records of its own, and `VaskApi::wire`, which registers the twelve
// endpoints of a registry instance on its public scope.
//
// Six endpoints answer from the ledger ("/version", "/document",
// "/documents", "/user", "/users", "/admins"), six from the file store in
// PostgreSQL through `POOL` ("/logs/login", "/logs/logout", "/search",
// "/download", "/keypair", "/upload"). A signed request carries an Ed25519
// signature over 32 raw bytes that the endpoint names (a key or a document
// id, never their hex text); it is checked before anything else is read.
// Every failure is answered with an API error; no handler stops the node.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "tarvel_crypto/crypto.h"
#include "tarvel_records/records.h"

namespace tarvel_builtin {
class ServiceApiBuilder;
}

namespace vask {

// The application's version text, answered by "/version".
inline constexpr std::string_view API_VERSION = "1.0.0";
// The largest "/upload" body, counted as it arrives.
inline constexpr std::size_t MAX_UPLOAD_BODY = 16 * 1024 * 1024;

struct DocumentQuery {
  tarvel_crypto::Hash document_id{};
  tarvel_crypto::PublicKey public_key{};
  tarvel_crypto::Signature signature{};
};

struct DocumentsQuery {
  std::optional<std::uint32_t> skip{};
  std::optional<std::uint32_t> count{};
  tarvel_crypto::PublicKey public_key{};
  tarvel_crypto::Signature signature{};
};

struct UserQuery {
  // The user concerned; `asker_public_key` is who asks.
  tarvel_crypto::PublicKey public_key{};
  tarvel_crypto::PublicKey asker_public_key{};
  tarvel_crypto::Signature signature{};
};

struct UsersQuery {
  tarvel_crypto::PublicKey asker_public_key{};
  tarvel_crypto::Signature signature{};
  std::optional<std::uint32_t> skip{};
  std::optional<std::uint32_t> count{};
};

struct SearchQuery {
  // URL-safe base64 of the UTF-8 name searched for.
  std::string file_name{};
  tarvel_crypto::PublicKey public_key{};
  tarvel_crypto::Signature signature{};
};

struct KeypairQuery {
  std::string login{};
  std::string password{};
};

// The input of "/version" and "/admins": reads nothing and accepts any
// query string.
struct AnyQuery {};

struct KeypairResponse {
  std::string public_key{};
  std::string private_key{};
};

struct VersionInfo {
  std::string version{};
};

tarvel_records::Result<DocumentQuery> read_value(const tarvel_records::Node& node, std::type_identity<DocumentQuery>);
tarvel_records::Result<DocumentsQuery> read_value(const tarvel_records::Node& node,
                                                  std::type_identity<DocumentsQuery>);
tarvel_records::Result<UserQuery> read_value(const tarvel_records::Node& node, std::type_identity<UserQuery>);
tarvel_records::Result<UsersQuery> read_value(const tarvel_records::Node& node, std::type_identity<UsersQuery>);
tarvel_records::Result<SearchQuery> read_value(const tarvel_records::Node& node, std::type_identity<SearchQuery>);
tarvel_records::Result<KeypairQuery> read_value(const tarvel_records::Node& node, std::type_identity<KeypairQuery>);
tarvel_records::Result<AnyQuery> read_value(const tarvel_records::Node& node, std::type_identity<AnyQuery>);

void to_json(nlohmann::ordered_json& json, const KeypairResponse& value);
void to_json(nlohmann::ordered_json& json, const VersionInfo& value);

struct VaskApi {
  // Registers the twelve endpoints on the builder's public scope, in their
  // fixed order.
  static void wire(tarvel_builtin::ServiceApiBuilder& builder);
};

}  // namespace vask
