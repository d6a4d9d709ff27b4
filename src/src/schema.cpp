/*
 * Converts the service's C++ types to and from their protobuf messages and renders the stored ones
 * as JSON. The two directions are not symmetric: to_pb has no failure path, while from_pb has to
 * validate keys, hashes and times and returns the first error it meets. Document builds on
 * DocumentInfo in both conversions, so a change to the inner type carries over to the outer one.
 * The functions in detail end the process of opening a schema or reading its configuration with a
 * panic, since neither has an error to return to a caller.
 */
#include "vask/schema.h"

#include <utility>

#include "tarvel_base/panic.h"
#include "tarvel_crypto/proto.h"
#include "tarvel_explorer/explorer.h"

namespace vask {

namespace {

using tarvel_proto::from_pb_field;
using Pb = pb::vask::User::Privileges;

// Re-wraps the error of one field as the failure of the whole message T; the two results hold
// different value types, so the field's result can't be returned as it is.
template <typename T>
ConvertResult<T> fail(tarvel_proto::ConvertError error) {
  return std::unexpected(std::move(error));
}

// By number. The decoder has already set undeclared numbers aside, so every
// element converts.
std::vector<Privileges> privileges_from_pb(const std::vector<Pb>& values) {
  std::vector<Privileges> out;
  out.reserve(values.size());
  for (const auto value : values) {
    const auto number = static_cast<std::int32_t>(value);
    // The range check keeps the cast within the declared privileges: {0, 7, 2} would give Upload
    // and GetInfo. Order and duplicates are kept, which matters because the list is part of hashed
    // bytes.
    if (number >= 0 && number <= 2) out.push_back(static_cast<Privileges>(number));
  }
  return out;
}

std::vector<Pb> privileges_to_pb(const std::vector<Privileges>& values) {
  std::vector<Pb> out;
  out.reserve(values.size());
  // Casts by number, so both enums have to give the same privilege the same number; nothing here
  // would notice a difference.
  for (const auto value : values) out.push_back(static_cast<Pb>(value));
  return out;
}

}  // namespace

pb::vask::NewUser NewUser::to_pb() const {
  // Values are matched to members by position, so reordering the message struct would silently
  // swap name and email, both being strings.
  return pb::vask::NewUser{name, tarvel_proto::to_pb(public_key), email, {}};
}

ConvertResult<NewUser> NewUser::from_pb(pb::vask::NewUser message) {
  // The key is converted first because it is the one field here that can be refused; the strings
  // are moved out only once it has passed.
  auto key = from_pb_field<tarvel_crypto::PublicKey>(std::move(message.public_key));
  if (!key) return fail<NewUser>(std::move(key.error()));
  return NewUser{std::move(message.name), *key, std::move(message.email)};
}

pb::vask::RemoveUser RemoveUser::to_pb() const { return pb::vask::RemoveUser{tarvel_proto::to_pb(public_key), {}}; }

ConvertResult<RemoveUser> RemoveUser::from_pb(pb::vask::RemoveUser message) {
  auto key = from_pb_field<tarvel_crypto::PublicKey>(std::move(message.public_key));
  if (!key) return fail<RemoveUser>(std::move(key.error()));
  return RemoveUser{*key};
}

pb::vask::User User::to_pb() const {
  return pb::vask::User{name, tarvel_proto::to_pb(public_key), privileges_to_pb(privileges), email, {}};
}

ConvertResult<User> User::from_pb(pb::vask::User message) {
  auto key = from_pb_field<tarvel_crypto::PublicKey>(std::move(message.public_key));
  if (!key) return fail<User>(std::move(key.error()));
  // An empty privilege list is valid and gives a user without privileges.
  return User{std::move(message.name), *key, privileges_from_pb(message.privileges), std::move(message.email)};
}

pb::vask::SetPrivileges SetPrivileges::to_pb() const {
  return pb::vask::SetPrivileges{tarvel_proto::to_pb(public_key), privileges_to_pb(privileges), seed, {}};
}

ConvertResult<SetPrivileges> SetPrivileges::from_pb(pb::vask::SetPrivileges message) {
  auto key = from_pb_field<tarvel_crypto::PublicKey>(std::move(message.public_key));
  if (!key) return fail<SetPrivileges>(std::move(key.error()));
  return SetPrivileges{*key, privileges_from_pb(message.privileges), message.seed};
}

pb::vask::DocumentInfo DocumentInfo::to_pb() const {
  pb::vask::DocumentInfo m;
  m.content_hash = tarvel_proto::to_pb(content_hash);
  m.file_name = file_name;
  m.file_size = file_size;
  m.upload_timestamp = tarvel_proto::to_pb(upload_timestamp);
  m.author = tarvel_proto::to_pb(author);
  return m;
}

ConvertResult<DocumentInfo> DocumentInfo::from_pb(pb::vask::DocumentInfo message) {
  // The checks run in the order hash, author, time, so a message with a bad author and a bad time
  // reports the author.
  auto hash = from_pb_field<tarvel_crypto::Hash>(std::move(message.content_hash));
  if (!hash) return fail<DocumentInfo>(std::move(hash.error()));
  auto author = from_pb_field<tarvel_crypto::PublicKey>(std::move(message.author));
  if (!author) return fail<DocumentInfo>(std::move(author.error()));
  auto time = from_pb_field<tarvel_proto::DateTime>(std::move(message.upload_timestamp));
  if (!time) return fail<DocumentInfo>(std::move(time.error()));
  // Positional again, and not in field-number order: the author (5) comes before the upload time
  // (4) in the C++ type.
  return DocumentInfo{*hash, std::move(message.file_name), message.file_size, *author, *time};
}

pb::vask::Document Document::to_pb() const {
  return pb::vask::Document{info.to_pb(), tarvel_proto::to_pb(tx_hash), {}};
}

ConvertResult<Document> Document::from_pb(pb::vask::Document message) {
  // A message without info is converted as if it held a default one, so DocumentInfo::from_pb
  // alone decides the outcome and the optional is never dereferenced while empty.
  auto info = DocumentInfo::from_pb(message.info ? std::move(*message.info) : pb::vask::DocumentInfo{});
  if (!info) return fail<Document>(std::move(info.error()));
  auto tx_hash = from_pb_field<tarvel_crypto::Hash>(std::move(message.tx_hash));
  if (!tx_hash) return fail<Document>(std::move(tx_hash.error()));
  return Document{std::move(*info), *tx_hash};
}

// These spellings are the JSON form and differ from the names in the protobuf enum table: number 2
// is "GetInfo" here and "GET_INFO" there.
std::string_view to_string(Privileges privilege) {
  switch (privilege) {
    case Privileges::Upload:
      return "Upload";
    case Privileges::Download:
      return "Download";
    case Privileges::GetInfo:
      return "GetInfo";
  }
  return "Upload";
}

void to_json(nlohmann::ordered_json& json, Privileges value) { json = to_string(value); }

void to_json(nlohmann::ordered_json& json, const User& value) {
  json = nlohmann::ordered_json::object();
  json["name"] = value.name;
  json["public_key"] = value.public_key.to_hex();
  // Starting from an explicit array makes an empty list print as [] and not null. The reference
  // points into the object, whose ordered storage may move when a key is added, so the list is
  // filled before "email" is set.
  auto& privileges = json["privileges"] = nlohmann::ordered_json::array();
  for (const auto privilege : value.privileges) privileges.push_back(to_string(privilege));
  json["email"] = value.email;
}

void to_json(nlohmann::ordered_json& json, const DocumentInfo& value) {
  // ordered_json prints keys in the order they are inserted, so the order of these assignments is
  // the order of the output.
  json = nlohmann::ordered_json::object();
  json["content_hash"] = value.content_hash.to_hex();
  json["file_name"] = value.file_name;
  json["file_size"] = value.file_size;
  json["author"] = value.author.to_hex();
  json["upload_timestamp"] = tarvel_explorer::utc_text(value.upload_timestamp);
}

void to_json(nlohmann::ordered_json& json, const Document& value) {
  json = nlohmann::ordered_json::object();
  json["info"] = value.info;
  json["tx_hash"] = value.tx_hash.to_hex();
}

namespace detail {

void schema_stop(const tarvel_merkledb::AccessError& error) { tarvel::panic("Cannot create schema: " + error.message()); }

// stored_config dereferences the configuration right after calling this, so it must not return.
void no_config_stop() { tarvel::panic("Can't get service config"); }

}  // namespace detail

}  // namespace vask
