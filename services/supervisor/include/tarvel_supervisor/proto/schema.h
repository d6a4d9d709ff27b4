/*
 * Carries supervisor state between records and stored bytes: each record's to_pb() builds one of
 * these messages and from_pb() reads it back, a migration's state wrapping the same event state
 * deployments use.
 */
#pragma once
// Messages of "schema.proto" (package "tarvel.supervisor"): the stored forms
// of the pending proposal and of deployment and migration states.

#include <cstdint>
#include <optional>
#include <string>

#include "tarvel/proto/runtime/errors.h"
#include "tarvel_crypto/proto.h"
#include "tarvel_proto/message.h"
#include "tarvel_supervisor/proto/service.h"

namespace pb::tarvel::supervisor {

struct ConfigProposalWithHash {
  std::optional<crypto::Hash> propose_hash{};
  std::optional<ConfigPropose> config_propose{};
  tarvel_proto::UnknownFields unknown_fields{};

  // Unknown fields take part, so messages with equal declared fields can still differ.
  bool operator==(const ConfigProposalWithHash&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct ErrorInfo {
  std::uint64_t height = 0;
  std::optional<runtime::ExecutionError> error{};
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const ErrorInfo&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct AsyncEventState {
  // Numbered unlike the record's Kind, where Timeout is 1 and Failed 2; convert by name, since a
  // cast would swap them.
  enum class Type : std::int32_t { PENDING = 0, FAIL = 1, TIMEOUT = 2, SUCCESS = 3 };

  Type state = Type::PENDING;
  std::optional<ErrorInfo> error{};
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const AsyncEventState&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct MigrationState {
  std::optional<AsyncEventState> inner{};
  std::string version{};
  // Being set doesn't prove a hash was recorded: an empty Hash also stands for none.
  std::optional<crypto::Hash> reference_state_hash{};
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const MigrationState&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

}  // namespace pb::tarvel::supervisor
