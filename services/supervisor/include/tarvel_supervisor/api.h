#pragma once
// The supervisor's HTTP endpoints, under /api/services/supervisor/.
//
// On the private server, four POST routes turn a request record (JSON or
// protocol-buffer body) into one of the supervisor's own transactions,
// signed with the node's service key and handed to the node, and four GET
// routes read the configuration number, the supervisor's configuration and
// the state of one deployment or migration. On the public server, three GET
// routes read the consensus configuration, the pending proposal and the
// dispatcher's artifacts and services; no public route can sign. The routes
// keep no state: each request reads its own snapshot, on any HTTP worker.
//
// The JSON forms of the supervisor's records: byte strings are base64,
// artifacts are objects (text only in the two status queries), a
// configuration change is an object with exactly one member naming its kind,
// an event state is "pending", "timeout", "succeed" or {"failed": {...}}.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarvel/runtime/types.h"
#include "tarvel_api/error.h"
#include "tarvel_records/records.h"
#include "tarvel_supervisor/proto_structures.h"

namespace tarvel_builtin {
class ServiceApiBuilder;
}

namespace tarvel_supervisor {

// The query of "deploy-status": the artifact in its text form, the deploy
// specification in base64.
struct DeployInfoQuery {
  std::string artifact{};
  std::string spec{};
  std::uint64_t deadline_height = 0;
  std::uint64_t seed = 0;

  // The request it names, or 400 "Invalid deploy request query" with the
  // artifact parser's or the base64 decoder's text.
  tarvel_api::ApiResult<DeployRequest> try_into() const;
};

// The query of "migration-status": the new artifact in its text form.
struct MigrationInfoQuery {
  std::string new_artifact{};
  std::string service{};
  std::uint64_t deadline_height = 0;
  std::uint64_t seed = 0;

  // The request it names, or 400 "Invalid migration request query" with the
  // artifact parser's text.
  tarvel_api::ApiResult<MigrationRequest> try_into() const;
};

// The answer of "services": every artifact and every instance the
// dispatcher records, whatever their status, in the maps' order.
struct DispatcherInfo {
  std::vector<tarvel::ArtifactId> artifacts{};
  std::vector<tarvel::InstanceState> services{};
};

// Registers the eleven routes on `builder`'s scopes.
void wire(tarvel_builtin::ServiceApiBuilder& builder);

// ---- JSON forms --------------------------------------------------------------
// Readers ("seed" may be left out and is then 0; every other member is
// required) and writers (every member, in declaration order).

tarvel_records::Result<DeployRequest> read_value(const tarvel_records::Node& node, std::type_identity<DeployRequest>);
tarvel_records::Result<MigrationRequest> read_value(const tarvel_records::Node& node,
                                                    std::type_identity<MigrationRequest>);
tarvel_records::Result<ConfigChange> read_value(const tarvel_records::Node& node, std::type_identity<ConfigChange>);
tarvel_records::Result<ConfigPropose> read_value(const tarvel_records::Node& node, std::type_identity<ConfigPropose>);
tarvel_records::Result<ConfigVote> read_value(const tarvel_records::Node& node, std::type_identity<ConfigVote>);
tarvel_records::Result<DeployInfoQuery> read_value(const tarvel_records::Node& node,
                                                   std::type_identity<DeployInfoQuery>);
tarvel_records::Result<MigrationInfoQuery> read_value(const tarvel_records::Node& node,
                                                      std::type_identity<MigrationInfoQuery>);

void to_json(nlohmann::ordered_json& json, const SupervisorConfig& value);
void to_json(nlohmann::ordered_json& json, const ConfigChange& value);
void to_json(nlohmann::ordered_json& json, const ConfigPropose& value);
void to_json(nlohmann::ordered_json& json, const ConfigProposalWithHash& value);
void to_json(nlohmann::ordered_json& json, const AsyncEventState& value);
// The reference state hash is never written.
void to_json(nlohmann::ordered_json& json, const MigrationState& value);
void to_json(nlohmann::ordered_json& json, const DispatcherInfo& value);

}  // namespace tarvel_supervisor
