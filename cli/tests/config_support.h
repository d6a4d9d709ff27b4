#pragma once
// The records the command line's tests share: the keys of seeds 32 x 0x00
// (K) and 32 x 0x01 (S), and a "sec.toml" and "pub.toml" of one node.

#include <string>

#include "tarvel_cli/config.h"

namespace tarvel_cli_testing {

inline const std::string K_HEX = "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";
inline const std::string S_HEX = "8a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f5c";

// The saved texts of the records below (and of every default "sec.toml"),
// as the writer lays them out.
// The plain values of a "sec.toml".
inline std::string sec_body(const std::string& key_hex, const std::string& external, const std::string& listen,
                            const std::string& key_path) {
  return "consensus_public_key = \"" + key_hex + "\"\nexternal_address = \"" + external +
         "\"\nlisten_address = \"" + listen + "\"\nmaster_key_path = \"" + key_path + "\"\n";
}
inline const std::string SEC_BODY = sec_body(K_HEX, "10.0.0.5", "0.0.0.0:6333", "master.key.toml");

// The tables of "sec.toml"; inside the node file each header gains the
// prefix "private_config.".
inline std::string sec_tables(const std::string& prefix) {
  return "\n[" + prefix + R"(api]
state_update_timeout = 10000

[)" + prefix + R"(api.server_restart]
max_retries = 20
retry_timeout = 500

[)" + prefix + R"(connect_list]
peers = []

[)" + prefix + R"(database]
compression_type = "none"
create_if_missing = true

[)" + prefix + R"(mempool.events_pool_capacity]
api_requests_capacity = 1024
internal_events_capacity = 128
network_events_capacity = 512
network_requests_capacity = 512

[)" + prefix + R"(mempool.flush_pool_strategy]
timeout = 20
type = "timeout"

[)" + prefix + R"(network]
max_incoming_connections = 128
max_outgoing_connections = 128
tcp_connect_max_retries = 10
tcp_connect_retry_timeout = 15000
tcp_nodelay = true
)";
}

inline const std::string SEC = SEC_BODY + sec_tables("");

inline const std::string CONSENSUS_NUMBERS = R"(first_round_timeout = 3000
max_message_len = 1048576
max_propose_timeout = 200
min_propose_timeout = 10
peers_timeout = 10000
propose_timeout_threshold = 500
status_timeout = 5000
txs_block_limit = 1000
)";

// A template (no address, no keys) of `count` validators in `mode`
// ("simple" or "decentralized").
inline std::string template_text(unsigned count, const std::string& mode = "simple") {
  return "[consensus]\n" + CONSENSUS_NUMBERS + "\n[general]\nsupervisor_mode = \"" + mode +
         "\"\nvalidators_count = " + std::to_string(count) + "\n";
}

// A "pub.toml" made from `template_text(count)`.
inline std::string pub_text(const std::string& address, const std::string& key_hex, const std::string& service_hex,
                            unsigned count = 4) {
  return "address = \"" + address + "\"\n\n" + template_text(count) + "\n[validator_keys]\nconsensus_key = \"" +
         key_hex + "\"\nservice_key = \"" + service_hex + "\"\n";
}

inline tarvel_crypto::PublicKey pk(const std::string& hex) { return tarvel_crypto::PublicKey::from_hex(hex).value(); }

// {listen 0.0.0.0:6333, external "10.0.0.5", key path "master.key.toml",
// default settings, no peers, consensus key K}.
inline tarvel_cli::config::NodePrivateConfig private_config() {
  tarvel_cli::config::NodePrivateConfig config;
  config.listen_address = tarvel_async::SocketAddress{"0.0.0.0", 6333};
  config.external_address = "10.0.0.5";
  config.master_key_path = "master.key.toml";
  config.consensus_public_key = pk(K_HEX);
  return config;
}

// Address "10.0.0.5", default consensus, general (4, Simple), keys (K, S).
inline tarvel_cli::config::NodePublicConfig public_config() {
  tarvel_cli::config::NodePublicConfig config;
  config.general = {4, tarvel_supervisor::Mode::Simple};
  config.validator_keys = tarvel::ValidatorKeys{pk(K_HEX), pk(S_HEX)};
  config.address = "10.0.0.5";
  return config;
}

inline tarvel_cli::config::NodeConfig node_config() {
  tarvel_cli::config::NodeConfig config{private_config(), public_config()};
  config.public_config.consensus.validator_keys = {tarvel::ValidatorKeys{pk(K_HEX), pk(S_HEX)}};
  return config;
}

}  // namespace tarvel_cli_testing
