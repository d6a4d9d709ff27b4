/*
 * Describes the supervisor's request, result and configuration messages to the protobuf layer, one
 * table per message, and hands out the text of two proto sources. A table links each member
 * pointer to a field number and a name, and is built on the first pb_info() call and shared by
 * reference afterwards. ConfigChange differs from the rest: its entries all point at one variant
 * member, and each names the alternative it stands for.
 */
#include "tarvel_supervisor/proto/service.h"

#include "tarvel_proto/field_table.h"

namespace pb::tarvel::supervisor {

using tarvel_proto::EnumInfo;
using tarvel_proto::EnumValue;
using tarvel_proto::field;
using tarvel_proto::make_message;
using tarvel_proto::MessageInfo;
using tarvel_proto::oneof;

namespace {
// The numbers must match the enumerators of SupervisorMode. The supervisor's own Mode is cast to
// that enum by number, so it depends on the same 0 and 1.
constexpr EnumValue kModeValues[] = {{0, "SIMPLE"}, {1, "DECENTRALIZED"}};
constexpr EnumInfo kMode{"SupervisorMode", kModeValues};
}  // namespace

const MessageInfo& DeployRequest::pb_info() {
  static const auto info = make_message<DeployRequest>(
      "tarvel.supervisor.DeployRequest",
      {field<&DeployRequest::artifact>(1, "artifact"), field<&DeployRequest::spec>(2, "spec"),
       field<&DeployRequest::deadline_height>(3, "deadline_height"), field<&DeployRequest::seed>(4, "seed")});
  return info;
}

const MessageInfo& DeployResult::pb_info() {
  static const auto info = make_message<DeployResult>(
      "tarvel.supervisor.DeployResult",
      {field<&DeployResult::request>(1, "request"), field<&DeployResult::result>(2, "result")});
  return info;
}

const MessageInfo& StartService::pb_info() {
  static const auto info =
      make_message<StartService>("tarvel.supervisor.StartService",
                                 {field<&StartService::artifact>(1, "artifact"), field<&StartService::name>(2, "name"),
                                  field<&StartService::config>(3, "config")});
  return info;
}

const MessageInfo& StopService::pb_info() {
  static const auto info =
      make_message<StopService>("tarvel.supervisor.StopService", {field<&StopService::instance_id>(1, "instance_id")});
  return info;
}

const MessageInfo& FreezeService::pb_info() {
  static const auto info = make_message<FreezeService>("tarvel.supervisor.FreezeService",
                                                       {field<&FreezeService::instance_id>(1, "instance_id")});
  return info;
}

const MessageInfo& ServiceConfig::pb_info() {
  static const auto info = make_message<ServiceConfig>(
      "tarvel.supervisor.ServiceConfig",
      {field<&ServiceConfig::instance_id>(1, "instance_id"), field<&ServiceConfig::params>(2, "params")});
  return info;
}

// The params field has number 3 here and number 2 in ServiceConfig, although both messages hold an
// instance_id and params. Number 2 is unused in this table, and closing the gap would change the
// encoding.
const MessageInfo& ResumeService::pb_info() {
  static const auto info = make_message<ResumeService>(
      "tarvel.supervisor.ResumeService",
      {field<&ResumeService::instance_id>(1, "instance_id"), field<&ResumeService::params>(3, "params")});
  return info;
}

const MessageInfo& UnloadArtifact::pb_info() {
  static const auto info = make_message<UnloadArtifact>("tarvel.supervisor.UnloadArtifact",
                                                        {field<&UnloadArtifact::artifact_id>(1, "artifact_id")});
  return info;
}

// Each entry carries two separate numbers: the template argument is the position in the kind
// variant, and the call argument is the protobuf field number. They may differ, so reordering the
// variant is harmless to the encoding as long as the named constants follow it, while changing a
// call argument is not.
const MessageInfo& ConfigChange::pb_info() {
  using C = ConfigChange;
  // The last argument, "kind", is the name of the oneof group and is the same in all seven
  // entries, since a message holds at most one of these members at a time.
  static const auto info = make_message<C>(
      "tarvel.supervisor.ConfigChange",
      {oneof<&C::kind, C::CONSENSUS>(1, "consensus", "kind"), oneof<&C::kind, C::SERVICE>(2, "service", "kind"),
       oneof<&C::kind, C::START_SERVICE>(3, "start_service", "kind"),
       oneof<&C::kind, C::STOP_SERVICE>(4, "stop_service", "kind"),
       oneof<&C::kind, C::RESUME_SERVICE>(5, "resume_service", "kind"),
       oneof<&C::kind, C::FREEZE_SERVICE>(6, "freeze_service", "kind"),
       oneof<&C::kind, C::UNLOAD_ARTIFACT>(7, "unload_artifact", "kind")});
  return info;
}

const MessageInfo& ConfigPropose::pb_info() {
  static const auto info = make_message<ConfigPropose>(
      "tarvel.supervisor.ConfigPropose",
      {field<&ConfigPropose::actual_from>(1, "actual_from"), field<&ConfigPropose::changes>(2, "changes"),
       field<&ConfigPropose::configuration_number>(3, "configuration_number")});
  return info;
}

const MessageInfo& ConfigVote::pb_info() {
  static const auto info =
      make_message<ConfigVote>("tarvel.supervisor.ConfigVote", {field<&ConfigVote::propose_hash>(1, "propose_hash")});
  return info;
}

const MessageInfo& MigrationRequest::pb_info() {
  static const auto info = make_message<MigrationRequest>(
      "tarvel.supervisor.MigrationRequest",
      {field<&MigrationRequest::new_artifact>(1, "new_artifact"), field<&MigrationRequest::service>(2, "service"),
       field<&MigrationRequest::deadline_height>(3, "deadline_height"), field<&MigrationRequest::seed>(4, "seed")});
  return info;
}

const MessageInfo& MigrationResult::pb_info() {
  static const auto info = make_message<MigrationResult>(
      "tarvel.supervisor.MigrationResult",
      {field<&MigrationResult::request>(1, "request"), field<&MigrationResult::status>(2, "status")});
  return info;
}

const MessageInfo& Config::pb_info() {
  // Passing kMode attaches the value names to the field, so that mode 1 can be matched to
  // DECENTRALIZED.
  static const auto info = make_message<Config>("tarvel.supervisor.Config", {field<&Config::mode>(1, "mode", kMode)});
  return info;
}

}  // namespace pb::tarvel::supervisor

// Texts embedded at build time from the `.proto` files themselves.
namespace tarvel_supervisor::proto_text {
// Only declared here: the definitions must be supplied by the build, or linking fails.
std::string_view service();
std::string_view schema();
}  // namespace tarvel_supervisor::proto_text

namespace tarvel_supervisor {

// Both functions pass on a view without copying the text, so the caller gets no ownership of it.
std::string_view service_proto_text() { return proto_text::service(); }
std::string_view schema_proto_text() { return proto_text::schema(); }

}  // namespace tarvel_supervisor
