#pragma once
// The dispatcher's private message, the value of its pending-instances index.
// It is neither served nor embedded.

#include <cstdint>

#include "tarvel_proto/message.h"

namespace pb::tarvel::runtime {

enum class MigrationStep : std::int32_t { None = 0, Start = 1, Commit = 2, Rollback = 3 };

struct ModifiedInstanceInfo {
  MigrationStep migration_step = MigrationStep::None;
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const ModifiedInstanceInfo&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

}  // namespace pb::tarvel::runtime
