#pragma once
// The records of the configuration files. `NodePublicConfig` is what all
// nodes of a network share plus what one node publishes about itself (the
// common template and "pub.toml"); `NodePrivateConfig` is one node's own part
// ("sec.toml"); `NodeConfig` joins the two in the node configuration file,
// from which `into_node_config` makes the node's own configuration.
//
// Reading: keys match exactly, unknown keys (case variants included) are
// skipped at every level, a key given twice is refused, and the first
// missing required key in declaration order is reported. Only an absent
// `database` (the storage defaults) and `thread_pool_size` (empty) are
// filled in. Writing: the trees for `tarvel_records::render_toml`, an absent
// optional field leaving no key. Plain values; any thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>

#include "tarvel/blockchain/config.h"
#include "tarvel_async/socket_address.h"
#include "tarvel_crypto/crypto.h"
#include "tarvel_merkledb/options.h"
#include "tarvel_node/config.h"
#include "tarvel_node/connect_list.h"
#include "tarvel_records/records.h"
#include "tarvel_supervisor/proto_structures.h"

namespace tarvel_cli::config {

// How many validators the network is set up for, and the supervisor's mode
// ("simple" or "decentralized" in files, exactly).
struct GeneralConfig {
  std::uint32_t validators_count = 0;
  tarvel_supervisor::Mode supervisor_mode = tarvel_supervisor::Mode::Simple;

  bool operator==(const GeneralConfig&) const = default;
};

// `validator_keys` holds this one node's keys; the list of all validators is
// `consensus.validator_keys`, empty in the template and "pub.toml".
// `address` is the node's peer address as text, never parsed here.
struct NodePublicConfig {
  tarvel::ConsensusConfig consensus{};
  GeneralConfig general{};
  std::optional<tarvel::ValidatorKeys> validator_keys;
  std::optional<std::string> address;

  bool operator==(const NodePublicConfig&) const = default;
};

struct NodePrivateConfig {
  // Where the node accepts peers: an IP literal with a port.
  tarvel_async::SocketAddress listen_address{};
  // Where the peers reach this node; any text, never parsed here.
  std::string external_address;
  // The master key file; relative to the node configuration file's
  // directory when the node runs.
  std::filesystem::path master_key_path;
  tarvel_node::NodeApiConfig api{};
  tarvel_node::NetworkConfiguration network{};
  tarvel_node::MemoryPoolConfig mempool{};
  tarvel_merkledb::DbOptions database{};
  std::optional<std::uint8_t> thread_pool_size;
  tarvel_node::ConnectListConfig connect_list{};
  tarvel_crypto::PublicKey consensus_public_key{};

  bool operator==(const NodePrivateConfig&) const = default;
};

// The node configuration file.
struct NodeConfig {
  NodePrivateConfig private_config{};
  NodePublicConfig public_config{};

  bool operator==(const NodeConfig&) const = default;
};

// The node's own configuration: the consensus section, the listen and
// external addresses, the network, API and memory-pool settings, the
// connect list and the thread-pool size, moved over unchanged. The master
// key path, the database options, the consensus public key, the general
// section, this node's validator keys and its address are dropped (the node
// builder reads what it needs of them before converting). Cannot fail.
tarvel_node::NodeConfig into_node_config(NodeConfig config);

// Readers, named "struct GeneralConfig", "struct NodePublicConfig",
// "struct NodePrivateConfig" and "struct NodeConfig" in messages. A mode
// other than the two texts is an unknown variant; `listen_address` takes IP
// literals only; `thread_pool_size` is 0 to 255.
tarvel_records::Result<GeneralConfig> read_value(const tarvel_records::Node& node, std::type_identity<GeneralConfig>);
tarvel_records::Result<NodePublicConfig> read_value(const tarvel_records::Node& node,
                                                    std::type_identity<NodePublicConfig>);
tarvel_records::Result<NodePrivateConfig> read_value(const tarvel_records::Node& node,
                                                     std::type_identity<NodePrivateConfig>);
tarvel_records::Result<NodeConfig> read_value(const tarvel_records::Node& node, std::type_identity<NodeConfig>);

// The trees as saved. A master key path that is not valid UTF-8 makes the
// rendering fail.
tarvel_records::Node to_toml(const GeneralConfig& general);
tarvel_records::Node to_toml(const NodePublicConfig& config);
tarvel_records::Node to_toml(const NodePrivateConfig& config);
tarvel_records::Node to_toml(const NodeConfig& config);

// "GeneralConfig { validators_count: 4, supervisor_mode: Simple }".
std::string debug_string(const GeneralConfig& general);
// The multi-line debug texts of messages (layout as
// `tarvel::pretty_debug_string`); an empty optional shows as None, a filled
// one as Some with its value on a line of its own, the address quoted.
std::string pretty_debug_string(const GeneralConfig& general, std::size_t level = 0);
std::string pretty_debug_string(const NodePublicConfig& config, std::size_t level = 0);

}  // namespace tarvel_cli::config
