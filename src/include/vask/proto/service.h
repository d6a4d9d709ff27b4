#pragma once
// Messages of "service.proto" (package "vask"): the registry's stored
// records and the arguments of its transactions. Fields are declared in
// ascending field number, which is also their write order. Both privilege
// lists are written one key per element (never packed) and read in either
// form; an undeclared privilege number is kept among the unknown fields.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvel_crypto/proto.h"
#include "tarvel_proto/message.h"
#include "tarvel_proto/well_known.h"

namespace pb::vask {

struct Config {
  std::string time_service_name{};
  std::vector<tarvel::crypto::PublicKey> admins{};
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const Config&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct NewUser {
  std::string name{};
  std::optional<tarvel::crypto::PublicKey> public_key{};
  std::string email{};
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const NewUser&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct RemoveUser {
  std::optional<tarvel::crypto::PublicKey> public_key{};
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const RemoveUser&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct User {
  // The nested enumeration "User.Privileges".
  enum class Privileges : std::int32_t { UPLOAD = 0, DOWNLOAD = 1, GET_INFO = 2 };

  std::string name{};
  std::optional<tarvel::crypto::PublicKey> public_key{};
  std::vector<Privileges> privileges{};
  std::string email{};
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const User&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct SetPrivileges {
  std::optional<tarvel::crypto::PublicKey> public_key{};
  std::vector<User::Privileges> privileges{};
  std::uint64_t seed = 0;
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const SetPrivileges&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct DocumentInfo {
  std::optional<tarvel::crypto::Hash> content_hash{};
  std::string file_name{};
  std::int64_t file_size = 0;
  std::optional<google::protobuf::Timestamp> upload_timestamp{};
  std::optional<tarvel::crypto::PublicKey> author{};
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const DocumentInfo&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

// Fields 1 and 3; there is no field 2.
struct Document {
  std::optional<DocumentInfo> info{};
  std::optional<tarvel::crypto::Hash> tx_hash{};
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const Document&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

}  // namespace pb::vask

namespace vask {

// The text of "service.proto", byte for byte as the artifact publishes it.
std::string_view service_proto_text();

}  // namespace vask
