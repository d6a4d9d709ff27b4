#pragma once
// The records of the node's system API: what "v1/info" and "v1/stats"
// answer with, and the body of "v1/consensus_status". The body of
// "v1/peers" is the connect list's `ConnectInfo`, read by its own reader.
//
// Answers are written as compact JSON objects whose keys follow the
// members' declaration order; enumerations are lower-case strings, keys
// lower-case hex. Bodies are read through the record-reading module: an
// object (any key order, unknown keys ignored, a repeated key refused, every
// field required) or an array of exactly the field values in order. Plain
// values; any thread.

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tarvel/helpers/semver.h"
#include "tarvel_crypto/crypto.h"
#include "tarvel_records/records.h"

namespace tarvel_system_api {

// Who opened a connection: the peer ("incoming") or this node ("outgoing").
enum class ConnectDirection { Incoming, Outgoing };

// This node's part in consensus: switched off ("disabled"), switched on
// without a majority of validators connected ("enabled"), or with one
// ("active").
enum class ConsensusStatus { Disabled, Enabled, Active };

struct ConnectedPeerInfo {
  // The peer's address as the node records the connection.
  std::string address;
  tarvel_crypto::PublicKey public_key{};
  ConnectDirection direction = ConnectDirection::Incoming;

  bool operator==(const ConnectedPeerInfo&) const = default;
};

struct NodeInfo {
  ConsensusStatus consensus_status = ConsensusStatus::Disabled;
  // Outgoing connections first, then incoming ones.
  std::vector<ConnectedPeerInfo> connected_peers;
  tarvel::Version tarvel_version;
  tarvel::Version compiler_version;
  // The operating system's description.
  std::string os_info;

  bool operator==(const NodeInfo&) const = default;
};

struct NodeStats {
  // The latest committed block's height.
  std::uint64_t height = 0;
  // Transactions in the persistent pool.
  std::uint64_t tx_pool_size = 0;
  // Committed transactions.
  std::uint64_t tx_count = 0;
  // Transactions in the node's in-memory cache at its last state refresh.
  std::uint64_t tx_cache_size = 0;
  // Whole seconds since the system API was built.
  std::uint64_t uptime = 0;

  bool operator==(const NodeStats&) const = default;
};

// The body of "v1/consensus_status".
struct ConsensusEnabledQuery {
  bool enabled = false;

  bool operator==(const ConsensusEnabledQuery&) const = default;
};

// "incoming", "outgoing"; "disabled", "enabled", "active".
std::string_view to_string(ConnectDirection direction);
std::string_view to_string(ConsensusStatus status);

void to_json(nlohmann::ordered_json& json, const ConnectedPeerInfo& value);
void to_json(nlohmann::ordered_json& json, const NodeInfo& value);
void to_json(nlohmann::ordered_json& json, const NodeStats& value);

// `enabled` must be a boolean; also the one-element array [enabled].
tarvel_records::Result<ConsensusEnabledQuery> read_value(const tarvel_records::Node& node,
                                                         std::type_identity<ConsensusEnabledQuery>);

}  // namespace tarvel_system_api
