// The registry's request records and its ledger endpoints, and the
// registration of all twelve.

#include "vask/api.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "api_support.h"
#include "tarvel_builtin/api.h"

namespace vask {

namespace rec = tarvel_records;

// The `type_identity` parameter carries no value; it selects the overload by record type, which a
// return type alone could not do. The field table is a function-local static, so it is built on
// the first call and shared by later ones.
rec::Result<DocumentQuery> read_value(const rec::Node& node, std::type_identity<DocumentQuery>) {
  static const auto fields = rec::Fields<DocumentQuery>("DocumentQuery")
                                 .required("document_id", &DocumentQuery::document_id)
                                 .required("public_key", &DocumentQuery::public_key)
                                 .required("signature", &DocumentQuery::signature);
  return fields.read(node);
}

// An absent `skip` or `count` stays an empty optional here; `page` substitutes 0 and
// `DEFAULT_COUNT`, so the defaults live in one place.
rec::Result<DocumentsQuery> read_value(const rec::Node& node, std::type_identity<DocumentsQuery>) {
  static const auto fields = rec::Fields<DocumentsQuery>("DocumentsQuery")
                                 .optional("skip", &DocumentsQuery::skip)
                                 .optional("count", &DocumentsQuery::count)
                                 .required("public_key", &DocumentsQuery::public_key)
                                 .required("signature", &DocumentsQuery::signature);
  return fields.read(node);
}

// Carries two keys: `public_key` names the user looked up, `asker_public_key` is the key that must
// have signed the query.
rec::Result<UserQuery> read_value(const rec::Node& node, std::type_identity<UserQuery>) {
  static const auto fields = rec::Fields<UserQuery>("UserQuery")
                                 .required("public_key", &UserQuery::public_key)
                                 .required("asker_public_key", &UserQuery::asker_public_key)
                                 .required("signature", &UserQuery::signature);
  return fields.read(node);
}

rec::Result<UsersQuery> read_value(const rec::Node& node, std::type_identity<UsersQuery>) {
  static const auto fields = rec::Fields<UsersQuery>("UsersQuery")
                                 .required("asker_public_key", &UsersQuery::asker_public_key)
                                 .required("signature", &UsersQuery::signature)
                                 .optional("skip", &UsersQuery::skip)
                                 .optional("count", &UsersQuery::count);
  return fields.read(node);
}

rec::Result<SearchQuery> read_value(const rec::Node& node, std::type_identity<SearchQuery>) {
  static const auto fields = rec::Fields<SearchQuery>("SearchQuery")
                                 .required("file_name", &SearchQuery::file_name)
                                 .required("public_key", &SearchQuery::public_key)
                                 .required("signature", &SearchQuery::signature);
  return fields.read(node);
}

rec::Result<KeypairQuery> read_value(const rec::Node& node, std::type_identity<KeypairQuery>) {
  static const auto fields = rec::Fields<KeypairQuery>("KeypairQuery")
                                 .required("login", &KeypairQuery::login)
                                 .required("password", &KeypairQuery::password);
  return fields.read(node);
}

// Looks at the node's kind only. An object with members nobody reads is accepted, while an array
// or a string fails with a type error placed at that node.
rec::Result<AnyQuery> read_value(const rec::Node& node, std::type_identity<AnyQuery>) {
  if (node.kind != rec::Node::Kind::Object) {
    return std::unexpected(std::move(rec::Error::invalid_type(node, rec::expect_struct("AnyQuery")).at(node)));
  }
  return AnyQuery{};
}

void to_json(nlohmann::ordered_json& json, const KeypairResponse& value) {
  json = nlohmann::ordered_json{{"public_key", value.public_key}, {"private_key", value.private_key}};
}

void to_json(nlohmann::ordered_json& json, const VersionInfo& value) {
  // The double braces matter: nlohmann reads a list whose elements are all pairs starting with a
  // string as an object, here with one member, and not as an array.
  json = nlohmann::ordered_json{{"version", value.version}};
}

namespace api_detail {
namespace {

// Stands in for a missing `count` only; an explicit one is used as given, including 0, which
// yields an empty page.
constexpr std::uint32_t DEFAULT_COUNT = 20;

Reply<VersionInfo> version(State, AnyQuery) { co_return VersionInfo{std::string(API_VERSION)}; }

// The caller signs the document's id. Signature and privilege are checked before the lookup, so a
// caller without GetInfo gets 403 whether or not the document exists, and only a permitted one
// sees the 404.
Reply<Document> document(State state, DocumentQuery query) {
  if (!signed_by(query.signature, query.document_id, query.public_key)) co_return std::unexpected(invalid_signature());
  const auto schema = schema_of(state);
  auto allowed = require_privilege(schema, query.public_key, Privileges::GetInfo, NO_GET_INFO);
  if (!allowed) co_return std::unexpected(std::move(allowed.error()));
  auto found = schema.documents.get(query.document_id);
  if (!found) {
    co_return std::unexpected(
        Error::not_found().detail("Document with id = " + query.document_id.to_hex() + " not found"));
  }
  co_return std::move(*found);
}

// The values of an iteration after `skip` of them, at most `count`.
template <typename V, typename It>
std::vector<V> page(It values, std::optional<std::uint32_t> skip, std::optional<std::uint32_t> count) {
  // With 25 stored values, `skip` 20 and no `count`, the first loop uses up 20 values; the second
  // collects the other 5 and ends at the empty `next()`, short of the limit of 20.
  std::vector<V> out;
  // Skipping steps through the values one by one, so its cost grows with `skip`. Running out here
  // is no error: the page is simply empty.
  for (std::uint32_t passed = 0; passed < skip.value_or(0); ++passed) {
    if (!values.next()) return out;
  }
  const std::uint32_t limit = count.value_or(DEFAULT_COUNT);
  while (out.size() < limit) {
    auto value = values.next();
    if (!value) break;
    out.push_back(std::move(*value));
  }
  return out;
}

// No single document is named, so the signed value is the caller's own public key; otherwise the
// checks match those of `document`.
Reply<std::vector<Document>> documents(State state, DocumentsQuery query) {
  if (!signed_by(query.signature, query.public_key, query.public_key)) co_return std::unexpected(invalid_signature());
  const auto schema = schema_of(state);
  auto allowed = require_privilege(schema, query.public_key, Privileges::GetInfo, NO_GET_INFO);
  if (!allowed) co_return std::unexpected(std::move(allowed.error()));
  co_return page<Document>(schema.documents.values(), query.skip, query.count);
}

// The asker signs the key being looked up, not their own, so a signature made for one user does
// not verify for another.
Reply<User> user(State state, UserQuery query) {
  if (!signed_by(query.signature, query.public_key, query.asker_public_key)) {
    co_return std::unexpected(invalid_signature());
  }
  const auto schema = schema_of(state);
  const auto config = schema.config.get();
  // This text differs from the `NO_CONFIG` that `admins` and `require_privilege` answer with;
  // clients that compare messages see two wordings for the same condition.
  if (!config) co_return std::unexpected(Error::internal(NO_CONFIG_USER));
  // Administrators come from the configuration and need no entry in `users`. The test precedes the
  // lookup, so a key found in both places is answered with this built record, all three privileges
  // included, and its stored record is not read.
  if (std::find(config->admins.begin(), config->admins.end(), query.public_key) != config->admins.end()) {
    co_return User{"Admin", query.public_key, {Privileges::Upload, Privileges::Download, Privileges::GetInfo}, ""};
  }
  auto found = schema.users.get(query.public_key);
  if (!found) {
    co_return std::unexpected(
        Error::not_found().detail("User with public key = " + query.public_key.to_hex() + " not found"));
  }
  co_return std::move(*found);
}

// The signed value is the asker's own key. The list holds stored users only: an administrator whom
// `user` answers as "Admin" is absent here unless they also have a stored record.
Reply<std::vector<User>> users(State state, UsersQuery query) {
  if (!signed_by(query.signature, query.asker_public_key, query.asker_public_key)) {
    co_return std::unexpected(invalid_signature());
  }
  const auto schema = schema_of(state);
  co_return page<User>(schema.users.values(), query.skip, query.count);
}

// A missing configuration is a 500, whereas a stored configuration without administrators succeeds
// with an empty array.
Reply<std::vector<tarvel_crypto::PublicKey>> admins(State state, AnyQuery) {
  const auto config = schema_of(state).config.get();
  if (!config) co_return std::unexpected(Error::internal(NO_CONFIG));
  co_return config->admins;
}

}  // namespace
}  // namespace api_detail

void VaskApi::wire(tarvel_builtin::ServiceApiBuilder& builder) {
  using namespace api_detail;
  auto& scope = builder.public_scope();
  scope.endpoint("version", version)
      .endpoint_mut("logs/login", log_in)
      .endpoint_mut("logs/logout", log_out)
      .endpoint("document", document)
      .endpoint("documents", documents)
      .endpoint("search", search)
      .endpoint("download", download)
      .endpoint("user", user)
      .endpoint("users", users)
      .endpoint("admins", admins)
      .endpoint_mut("keypair", keypair);
  // Registered as a raw handler because the upload reads the request body itself, so it has no
  // query record and no `State` like the eleven endpoints above.
  scope.web_backend().raw_handler(tarvel_api::RequestHandler{"upload", tarvel_api::Method::post(), upload_route()});
}

}  // namespace vask
