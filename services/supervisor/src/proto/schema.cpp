/*
 * Builds the tables that tie the members of four supervisor messages to their protobuf field
 * numbers and names. Each pb_info() holds its table in a function-local static: the first call
 * builds it, exactly once even when several threads arrive together, and later calls return a
 * reference to that same object.
 */
#include "tarvel_supervisor/proto/schema.h"

#include "tarvel_proto/field_table.h"

namespace pb::tarvel::supervisor {

using tarvel_proto::EnumInfo;
using tarvel_proto::EnumValue;
using tarvel_proto::field;
using tarvel_proto::make_message;
using tarvel_proto::MessageInfo;

namespace {
// These numbers have to agree with the enumerators of AsyncEventState::Type, because the table
// pairs a number with its name, as 2 with TIMEOUT.
constexpr EnumValue kTypeValues[] = {{0, "PENDING"}, {1, "FAIL"}, {2, "TIMEOUT"}, {3, "SUCCESS"}};
constexpr EnumInfo kType{"AsyncEventState.Type", kTypeValues};
}  // namespace

const MessageInfo& ConfigProposalWithHash::pb_info() {
  static const auto info =
      make_message<ConfigProposalWithHash>("tarvel.supervisor.ConfigProposalWithHash",
                                           {field<&ConfigProposalWithHash::propose_hash>(1, "propose_hash"),
                                            field<&ConfigProposalWithHash::config_propose>(2, "config_propose")});
  return info;
}

const MessageInfo& ErrorInfo::pb_info() {
  static const auto info = make_message<ErrorInfo>(
      "tarvel.supervisor.ErrorInfo", {field<&ErrorInfo::height>(1, "height"), field<&ErrorInfo::error>(2, "error")});
  return info;
}

const MessageInfo& AsyncEventState::pb_info() {
  static const auto info = make_message<AsyncEventState>(
      "tarvel.supervisor.AsyncEventState",
      {field<&AsyncEventState::state>(1, "state", kType), field<&AsyncEventState::error>(2, "error")});
  return info;
}

// The field numbers identify the members in encoded bytes, so renumbering one makes existing
// encodings unreadable.
const MessageInfo& MigrationState::pb_info() {
  static const auto info = make_message<MigrationState>(
      "tarvel.supervisor.MigrationState",
      {field<&MigrationState::inner>(1, "inner"), field<&MigrationState::version>(2, "version"),
       field<&MigrationState::reference_state_hash>(3, "reference_state_hash")});
  return info;
}

}  // namespace pb::tarvel::supervisor
