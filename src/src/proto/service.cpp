/*
 * Describes the service's protobuf messages to tarvel_proto, so that encoding and decoding can
 * work from tables of field numbers, names and member pointers. Each pb_info() builds its table in
 * a function-local static on the first call and returns the same object afterwards, which makes
 * concurrent first calls well defined. The field numbers are the contract with bytes already
 * written: renumbering one changes the encoding, and with it hashes and signatures over it. The
 * embedded schema text is handed out separately and has to agree with these tables.
 */
#include "vask/proto/service.h"

#include "tarvel_proto/field_table.h"

namespace pb::vask {

using tarvel_proto::EnumInfo;
using tarvel_proto::EnumValue;
using tarvel_proto::field;
using tarvel_proto::make_message;
using tarvel_proto::MessageInfo;

namespace {
// The numbers must stay in step with privileges_from_pb, which keeps 0 to 2 only: a fourth value
// added just here would decode and then be dropped there.
constexpr EnumValue kPrivilegesValues[] = {{0, "UPLOAD"}, {1, "DOWNLOAD"}, {2, "GET_INFO"}};
constexpr EnumInfo kPrivileges{"User.Privileges", kPrivilegesValues};
}  // namespace

const MessageInfo& Config::pb_info() {
  static const auto info = make_message<Config>(
      "vask.Config",
      {field<&Config::time_service_name>(1, "time_service_name"), field<&Config::admins>(2, "admins")});
  return info;
}

const MessageInfo& NewUser::pb_info() {
  static const auto info = make_message<NewUser>(
      "vask.NewUser", {field<&NewUser::name>(1, "name"), field<&NewUser::public_key>(2, "public_key"),
                       field<&NewUser::email>(3, "email")});
  return info;
}

const MessageInfo& RemoveUser::pb_info() {
  static const auto info =
      make_message<RemoveUser>("vask.RemoveUser", {field<&RemoveUser::public_key>(1, "public_key")});
  return info;
}

// The privilege lists are part of hashed and signed bytes: one key per
// element, as the schema (which carries no packed option) is written.
const MessageInfo& User::pb_info() {
  static const auto info = make_message<User>(
      "vask.User", {field<&User::name>(1, "name"), field<&User::public_key>(2, "public_key"),
                    field<&User::privileges>(3, "privileges", kPrivileges).unpacked(),
                    field<&User::email>(4, "email")});
  return info;
}

const MessageInfo& SetPrivileges::pb_info() {
  static const auto info = make_message<SetPrivileges>(
      "vask.SetPrivileges", {field<&SetPrivileges::public_key>(1, "public_key"),
                             field<&SetPrivileges::privileges>(2, "privileges", kPrivileges).unpacked(),
                             field<&SetPrivileges::seed>(3, "seed")});
  return info;
}

const MessageInfo& DocumentInfo::pb_info() {
  static const auto info = make_message<DocumentInfo>(
      "vask.DocumentInfo",
      {field<&DocumentInfo::content_hash>(1, "content_hash"), field<&DocumentInfo::file_name>(2, "file_name"),
       field<&DocumentInfo::file_size>(3, "file_size"),
       field<&DocumentInfo::upload_timestamp>(4, "upload_timestamp"), field<&DocumentInfo::author>(5, "author")});
  return info;
}

const MessageInfo& Document::pb_info() {
  // Number 2 is skipped: info is 1 and tx_hash is 3, so a field's number can't be inferred from
  // its position.
  static const auto info = make_message<Document>(
      "vask.Document", {field<&Document::info>(1, "info"), field<&Document::tx_hash>(3, "tx_hash")});
  return info;
}

}  // namespace pb::vask

// The text embedded at build time from the `.proto` file itself.
namespace vask::proto_text {
// Declared by hand, so the signature has to match the definition produced by the build; a mismatch
// in name or namespace shows up only at link time.
std::string_view service();
}  // namespace vask::proto_text

namespace vask {

std::string_view service_proto_text() { return proto_text::service(); }

}  // namespace vask
