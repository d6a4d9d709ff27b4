#pragma once
// A network of validators on loopback, described once for the node program
// and for the tests and benchmark that start it: each validator's keys (from
// fixed seeds), its ports, its node configuration and the common genesis,
// and the pre-signed transactions of its load.
//
// Validator i listens for peers on 127.0.0.1:(peer_port + i) and serves its
// private API on 127.0.0.1:(api_port + i), and, when `public_api_port` is
// set, its public API on 127.0.0.1:(public_api_port + i). The genesis holds
// every validator's keys, the supervisor (instance 0, in the chosen mode)
// and the toy service (instance 7 "toy"), both started, and, when asked for,
// the explorer (instance 2 "explorer", served on the public API).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tarvel/blockchain/config.h"
#include "tarvel/messages.h"
#include "tarvel_keys/keys.h"
#include "tarvel_node/config.h"

namespace localnet {

struct NetworkOptions {
  std::size_t validators = 4;
  std::uint16_t peer_port = 0;
  std::uint16_t api_port = 0;
  std::optional<std::uint16_t> public_api_port;
  // Consensus and network timings: the tests' short ones (a first round of
  // 1 s, connect retries from 0.5 s), or the defaults.
  bool default_timings = false;
  // The consensus configuration's block limit; none: its default.
  std::optional<std::uint32_t> txs_block_limit;
  // The supervisor's mode: "simple" or "decentralized".
  std::string supervisor_mode = "simple";
  // Whether the genesis starts the explorer too (its routes need
  // `public_api_port`).
  bool explorer = false;
};

// What one validator's process is started with.
struct NodeOptions {
  NetworkOptions network;
  std::size_t index = 0;
  std::filesystem::path database;
  // Validators left out of this one's connect list.
  std::vector<std::size_t> not_connected;
  // Transactions to submit from the start, and how many per second (0: as
  // fast as the node's transaction channel takes them).
  std::size_t load = 0;
  double load_rate = 50;
};

// The command line of the node program, and its reading (a text naming the
// fault on failure).
std::vector<std::string> to_arguments(const NodeOptions& options);
std::optional<NodeOptions> from_arguments(const std::vector<std::string>& arguments, std::string& error);

// Validator i's key pairs, from fixed seeds.
tarvel_keys::Keys validator_keys(std::size_t index);

std::string peer_address(const NetworkOptions& network, std::size_t index);
std::uint16_t api_port(const NetworkOptions& network, std::size_t index);

// The consensus configuration every validator starts with.
tarvel::ConsensusConfig consensus_config(const NetworkOptions& network);
// Validator i's node configuration.
tarvel_node::NodeConfig node_config(const NodeOptions& options);

// Validator i's load: `count` distinct increments of the toy service, signed
// by a key of its own, so that no two validators' loads share a
// transaction; from its `first`-th transaction on.
std::vector<tarvel::Verified<tarvel::AnyTx>> signed_load(std::size_t index, std::size_t count, std::size_t first = 0);

// The toy service's instance.
inline constexpr std::uint32_t TOY_INSTANCE = 7;

}  // namespace localnet
