#pragma once
// The records the command line's tests share: the keys of seeds 32 x 0x00
// (K) and 32 x 0x01 (S), and a "sec.toml" and "pub.toml" of one node.

#include <string>

#include "tarvel_cli/config.h"

namespace tarvel_cli_testing {

inline const std::string K_HEX = "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";
inline const std::string S_HEX = "8a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f5c";

inline tarvel_crypto::PublicKey pk(const std::string& hex) { return tarvel_crypto::PublicKey::from_hex(hex).value(); }

// {listen 0.0.0.0:6333, external "10.0.0.5", key path "master.key.toml",
// default settings, no peers, consensus key K}.
inline tarvel_cli::config::NodePrivateConfig private_config() {
  tarvel_cli::config::NodePrivateConfig config;
  config.listen_address = tarvel_api::SocketAddress{"0.0.0.0", 6333};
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
