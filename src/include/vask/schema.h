#pragma once
// The registry's ledger records and its schema.
//
// Records: the stored `User` and `Document` (with its `DocumentInfo`), the
// transaction arguments `NewUser`, `RemoveUser` and `SetPrivileges`, and
// `Privileges`. Each converts to and from one message of "service.proto";
// those bytes are what the indexes store and hash and what transactions
// carry, so every node must write them alike. `from_pb` converts fields in
// record order and returns the first failure; an absent `Hash` or
// `PublicKey` counts as zero bytes ("Wrong Hash size", "Wrong PublicKey
// size"). Records never carry unknown fields. The JSON writers are compact,
// in record order, with lowercase hex and UTC times.
//
// `Schema` opens the instance's three indexes, "config", "documents" and
// "users", over the instance's own access: a fork for transactions (missing
// indexes are created), a snapshot for HTTP handlers. It also holds the
// privilege rule. A schema lives for one call or request, on one thread.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarvel_crypto/crypto.h"
#include "tarvel_merkledb/access.h"
#include "tarvel_merkledb/indexes/entry.h"
#include "tarvel_merkledb/indexes/proof_map.h"
#include "tarvel_merkledb/record_values.h"
#include "tarvel_proto/convert.h"
#include "tarvel_proto/date_time.h"
#include "vask/proto/service.h"
#include "vask/transactions.h"

namespace vask {

// Held in one byte; the numbers are those of "User.Privileges".
enum class Privileges : std::uint8_t { Upload = 0, Download = 1, GetInfo = 2 };

struct NewUser {
  std::string name{};
  tarvel_crypto::PublicKey public_key{};
  std::string email{};

  pb::vask::NewUser to_pb() const;
  static ConvertResult<NewUser> from_pb(pb::vask::NewUser message);
  bool operator==(const NewUser&) const = default;
};

struct RemoveUser {
  tarvel_crypto::PublicKey public_key{};

  pb::vask::RemoveUser to_pb() const;
  static ConvertResult<RemoveUser> from_pb(pb::vask::RemoveUser message);
  bool operator==(const RemoveUser&) const = default;
};

struct User {
  std::string name{};
  // Also the key the user is stored under.
  tarvel_crypto::PublicKey public_key{};
  // In the order given; duplicates are kept.
  std::vector<Privileges> privileges{};
  std::string email{};

  pb::vask::User to_pb() const;
  static ConvertResult<User> from_pb(pb::vask::User message);
  bool operator==(const User&) const = default;
};

struct SetPrivileges {
  tarvel_crypto::PublicKey public_key{};
  std::vector<Privileges> privileges{};
  // Read by nothing: it only makes otherwise equal transactions differ.
  std::uint64_t seed = 0;

  pb::vask::SetPrivileges to_pb() const;
  static ConvertResult<SetPrivileges> from_pb(pb::vask::SetPrivileges message);
  bool operator==(const SetPrivileges&) const = default;
};

struct DocumentInfo {
  tarvel_crypto::Hash content_hash{};
  std::string file_name{};
  std::int64_t file_size = 0;
  tarvel_crypto::PublicKey author{};
  tarvel_proto::DateTime upload_timestamp{};

  pb::vask::DocumentInfo to_pb() const;
  // Fields in the order above: `author` is checked before the timestamp,
  // although the message numbers them the other way round. An absent
  // timestamp is 1970-01-01T00:00:00Z.
  static ConvertResult<DocumentInfo> from_pb(pb::vask::DocumentInfo message);
  bool operator==(const DocumentInfo&) const = default;
};

struct Document {
  DocumentInfo info{};
  // The upload transaction that registered the document.
  tarvel_crypto::Hash tx_hash{};

  pb::vask::Document to_pb() const;
  // An absent `info` reads as an empty one, which fails on its hash.
  static ConvertResult<Document> from_pb(pb::vask::Document message);
  bool operator==(const Document&) const = default;
};

// "Upload", "Download" or "GetInfo".
std::string_view to_string(Privileges privilege);

void to_json(nlohmann::ordered_json& json, Privileges value);
void to_json(nlohmann::ordered_json& json, const User& value);
void to_json(nlohmann::ordered_json& json, const DocumentInfo& value);
void to_json(nlohmann::ordered_json& json, const Document& value);

namespace index_name {
inline constexpr std::string_view CONFIG = "config";
inline constexpr std::string_view DOCUMENTS = "documents";
inline constexpr std::string_view USERS = "users";
}  // namespace index_name

namespace detail {
[[noreturn]] void schema_stop(const tarvel_merkledb::AccessError& error);
[[noreturn]] void no_config_stop();
}  // namespace detail

// The registry's indexes over raw access T (a `Fork*` or a snapshot).
template <tarvel_merkledb::RawAccess T>
struct Schema {
  // Not merkelised: not part of the state hash.
  tarvel_merkledb::Entry<T, Config> config;
  // By content hash; the proof path is the hash's own bytes.
  tarvel_merkledb::ProofMapIndex<T, tarvel_crypto::Hash, Document, tarvel_merkledb::Raw> documents;
  // By public key; the proof path is the key's own bytes.
  tarvel_merkledb::ProofMapIndex<T, tarvel_crypto::PublicKey, User, tarvel_merkledb::Raw> users;

  // Opens "config", "documents" and "users" in this order from the
  // instance's access (`Prefixed` by its name). Stops with "Cannot create
  // schema: " and the storage error when an index of another type exists
  // under one of the names.
  template <typename A>
    requires std::same_as<tarvel_merkledb::AccessBase<A>, T>
  static Schema open(const A& access) {
    using tarvel_merkledb::IndexAddress;
    auto config = decltype(Schema::config)::from_access(access, IndexAddress::from_root(index_name::CONFIG));
    if (!config) detail::schema_stop(config.error());
    auto documents =
        decltype(Schema::documents)::from_access(access, IndexAddress::from_root(index_name::DOCUMENTS));
    if (!documents) detail::schema_stop(documents.error());
    auto users = decltype(Schema::users)::from_access(access, IndexAddress::from_root(index_name::USERS));
    if (!users) detail::schema_stop(users.error());
    return Schema{std::move(*config), std::move(*documents), std::move(*users)};
  }

  // Whether `key` holds `privilege`: every administrator does; otherwise a
  // stored user whose list names it. Stops with "Can't get service config"
  // when "config" is empty.
  bool has_privilege(const tarvel_crypto::PublicKey& key, Privileges privilege) const {
    auto stored = config.get();
    if (!stored) detail::no_config_stop();
    if (std::find(stored->admins.begin(), stored->admins.end(), key) != stored->admins.end()) return true;
    const auto user = users.get(key);
    if (!user) return false;
    return std::find(user->privileges.begin(), user->privileges.end(), privilege) != user->privileges.end();
  }
  bool can_upload(const tarvel_crypto::PublicKey& key) const { return has_privilege(key, Privileges::Upload); }

  // Stores `user` under its key unless a user is stored there already.
  void add_user(User user) {
    if (users.contains(user.public_key)) return;
    const auto key = user.public_key;
    users.put(key, std::move(user));
  }
  // Replaces the privileges of the user stored under `key`; does nothing
  // when there is none.
  void set_privileges(const tarvel_crypto::PublicKey& key, std::vector<Privileges> privileges) {
    auto user = users.get(key);
    if (!user) return;
    user->privileges = std::move(privileges);
    users.put(key, std::move(*user));
  }
};

// The schema over `access`, its raw access deduced.
template <typename A>
Schema<tarvel_merkledb::AccessBase<A>> open_schema(const A& access) {
  return Schema<tarvel_merkledb::AccessBase<A>>::open(access);
}

}  // namespace vask
