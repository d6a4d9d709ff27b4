/*
 * Supplies the protobuf descriptors for the stored state of artifacts, service instances and data
 * migrations. Enum tables give the numeric statuses their schema names, and two of the messages
 * use a oneof to hold one of two alternatives. Each descriptor is built once, on the first
 * `pb_info` call, and shared afterwards.
 */
#include "tarvel/proto/runtime/lifecycle.h"

#include "tarvel_proto/field_table.h"

namespace pb::tarvel::runtime {

using tarvel_proto::EnumInfo;
using tarvel_proto::EnumValue;
using tarvel_proto::field;
using tarvel_proto::make_message;
using tarvel_proto::MessageInfo;
using tarvel_proto::oneof;

namespace {
// Zero is the proto3 default, so a state decoded without a status reads as "UNLOADING"; 2 reads as
// "ACTIVE".
constexpr EnumValue kArtifactStatusValues[] = {{0, "UNLOADING"}, {1, "DEPLOYING"}, {2, "ACTIVE"}};
constexpr EnumInfo kArtifactStatus{"ArtifactState.Status", kArtifactStatusValues};

// The value "NONE" at 0 keeps an absent number apart from the real states, which start at 1.
constexpr EnumValue kSimpleValues[] = {{0, "NONE"}, {1, "ACTIVE"}, {2, "STOPPED"}, {3, "FROZEN"}};
constexpr EnumInfo kSimple{"InstanceStatus.Simple", kSimpleValues};
}  // namespace

const MessageInfo& ArtifactState::pb_info() {
  static const auto info = make_message<ArtifactState>(
      "tarvel.runtime.ArtifactState",
      {field<&ArtifactState::deploy_spec>(1, "deploy_spec"), field<&ArtifactState::status>(2, "status", kArtifactStatus)});
  return info;
}

const MessageInfo& InstanceStatus::pb_info() {
  // A status is either a plain enum value or a migration with its own data, both held in `status`.
  // Only the `simple` case needs the `kSimple` name table.
  static const auto info = make_message<InstanceStatus>(
      "tarvel.runtime.InstanceStatus", {oneof<&InstanceStatus::status, InstanceStatus::SIMPLE>(1, "simple", "status", kSimple),
                                        oneof<&InstanceStatus::status, InstanceStatus::MIGRATION>(2, "migration", "status")});
  return info;
}

const MessageInfo& InstanceMigration::pb_info() {
  static const auto info = make_message<InstanceMigration>(
      "tarvel.runtime.InstanceMigration",
      {field<&InstanceMigration::target>(1, "target"), field<&InstanceMigration::end_version>(2, "end_version"),
       field<&InstanceMigration::completed_hash>(3, "completed_hash")});
  return info;
}

const MessageInfo& InstanceState::pb_info() {
  static const auto info = make_message<InstanceState>(
      "tarvel.runtime.InstanceState",
      {field<&InstanceState::spec>(1, "spec"), field<&InstanceState::status>(2, "status"),
       field<&InstanceState::pending_status>(3, "pending_status"),
       field<&InstanceState::data_version>(4, "data_version")});
  return info;
}

const MessageInfo& MigrationStatus::pb_info() {
  // The result is either the hash of the migrated data or an error, so a reader must check which
  // case is set before using it.
  static const auto info = make_message<MigrationStatus>(
      "tarvel.runtime.MigrationStatus", {oneof<&MigrationStatus::result, MigrationStatus::HASH>(1, "hash", "result"),
                                         oneof<&MigrationStatus::result, MigrationStatus::ERROR>(2, "error", "result")});
  return info;
}

}  // namespace pb::tarvel::runtime
