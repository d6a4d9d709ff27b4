/*
 * Describes the message that records an instance's migration step, together with the names of the
 * four step values.
 */
#include "tarvel/proto/runtime/dispatcher.h"

#include "tarvel_proto/field_table.h"

namespace pb::tarvel::runtime {

namespace {
constexpr tarvel_proto::EnumValue kMigrationStepValues[] = {
    {0, "None"}, {1, "Start"}, {2, "Commit"}, {3, "Rollback"}};
constexpr tarvel_proto::EnumInfo kMigrationStep{"MigrationStep", kMigrationStepValues};
}  // namespace

const tarvel_proto::MessageInfo& ModifiedInstanceInfo::pb_info() {
  // Passing `kMigrationStep` ties the field to its name table, so value 2 corresponds to "Commit".
  static const auto info = tarvel_proto::make_message<ModifiedInstanceInfo>(
      "tarvel.runtime.ModifiedInstanceInfo",
      {tarvel_proto::field<&ModifiedInstanceInfo::migration_step>(1, "migration_step", kMigrationStep)});
  return info;
}

}  // namespace pb::tarvel::runtime
