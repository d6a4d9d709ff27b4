/*
 * Writes the system API's answers as JSON and reads the body that switches consensus. The node
 * record's writer passes each peer to the peer writer, and both take their enumeration texts from
 * `to_string`.
 */
#include "tarvel_system_api/records.h"

#include <nlohmann/json.hpp>

namespace tarvel_system_api {

using Json = nlohmann::ordered_json;

std::string_view to_string(ConnectDirection direction) {
  return direction == ConnectDirection::Incoming ? "incoming" : "outgoing";
}

std::string_view to_string(ConsensusStatus status) {
  switch (status) {
    case ConsensusStatus::Disabled: return "disabled";
    case ConsensusStatus::Enabled: return "enabled";
    case ConsensusStatus::Active: return "active";
  }
  // Reached only by a value outside the enumerators, such as a cast integer; falling off the end
  // here would be undefined behaviour.
  return "disabled";
}

void to_json(Json& json, const ConnectedPeerInfo& value) {
  // `ordered_json` keeps insertion order, so reordering the assignments below reorders the keys
  // clients see.
  json = Json::object();
  json["address"] = value.address;
  json["public_key"] = value.public_key.to_hex();
  json["direction"] = to_string(value.direction);
}

void to_json(Json& json, const NodeInfo& value) {
  json = Json::object();
  json["consensus_status"] = to_string(value.consensus_status);
  // Starts as an array so that no peers gives [] and not null.
  auto peers = Json::array();
  for (const auto& peer : value.connected_peers) peers.push_back(Json(peer));
  json["connected_peers"] = std::move(peers);
  json["tarvel_version"] = value.tarvel_version.to_string();
  json["compiler_version"] = value.compiler_version.to_string();
  json["os_info"] = value.os_info;
}

void to_json(Json& json, const NodeStats& value) {
  json = Json::object();
  json["height"] = value.height;
  json["tx_pool_size"] = value.tx_pool_size;
  json["tx_count"] = value.tx_count;
  json["tx_cache_size"] = value.tx_cache_size;
  json["uptime"] = value.uptime;
}

tarvel_records::Result<ConsensusEnabledQuery> read_value(const tarvel_records::Node& node,
                                                         std::type_identity<ConsensusEnabledQuery>) {
  // Built once, on the first call; C++ makes that initialisation safe when several threads arrive
  // together.
  static const auto fields = tarvel_records::Fields<ConsensusEnabledQuery>("ConsensusEnabledQuery")
                                 .required("enabled", &ConsensusEnabledQuery::enabled);
  return fields.read(node);
}

}  // namespace tarvel_system_api
