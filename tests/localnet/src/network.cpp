/*
 * Turns one description of a network into what each process needs: command-line arguments, keys,
 * addresses, consensus and node configuration, and signed transactions. The starter writes the
 * options as arguments and the node program parses them back, so an option must be known to both
 * functions. Everything else is computed from the options and a validator's index, with nothing
 * exchanged between processes. This is how separately started nodes arrive at the same validator
 * list and find each other.
 */
#include "localnet/network.h"

#include <array>
#include <charconv>
#include <map>

#include "tarvel_builtin/service.h"
#include "tarvel_builtin_testing/toy_service.h"
#include "tarvel_merkledb/values.h"

namespace localnet {
namespace {

// The seed is the first byte followed by 31 copies of the fill: 2 and 0xC0 give 02 C0 C0 and so
// on. The index goes into the first byte and the role into the fill, so keys differ between
// validators and between roles, yet come out the same in every process.
tarvel_crypto::KeyPair keypair_of(std::uint8_t first, std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  seed[0] = first;
  return tarvel_crypto::KeyPair::from_seed(tarvel_crypto::Seed(seed));
}

// The whole text must be a number that fits the type. For a 16-bit port, "", "80x", "-1" and
// "70000" all fail.
template <typename T>
bool parse_number(const std::string& text, T& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

// Optional settings are written only when set, so their absence survives the round trip. The load
// rate is written with six decimals: 0.5 becomes "0.500000".
std::vector<std::string> to_arguments(const NodeOptions& options) {
  std::vector<std::string> out = {
      "--validators", std::to_string(options.network.validators),
      "--peer-port",  std::to_string(options.network.peer_port),
      "--api-port",   std::to_string(options.network.api_port),
      "--supervisor", options.network.supervisor_mode,
      "--index",      std::to_string(options.index),
      "--database",   options.database.string(),
      "--load",       std::to_string(options.load),
      "--load-rate",  std::to_string(options.load_rate),
  };
  if (options.network.public_api_port) {
    out.push_back("--public-api-port");
    out.push_back(std::to_string(*options.network.public_api_port));
  }
  if (options.network.default_timings) out.push_back("--default-timings");
  if (options.network.txs_block_limit) {
    out.push_back("--txs-block-limit");
    out.push_back(std::to_string(*options.network.txs_block_limit));
  }
  if (options.network.explorer) out.push_back("--explorer");
  // The option is repeated for each index, and the parser collects the repeats in a list.
  for (const auto other : options.not_connected) {
    out.push_back("--not-connected");
    out.push_back(std::to_string(other));
  }
  return out;
}

// Options may come in any order. A repeated one replaces the earlier value, except for
// --not-connected, which adds to its list. The error text is set only when the result is nullopt.
std::optional<NodeOptions> from_arguments(const std::vector<std::string>& arguments, std::string& error) {
  NodeOptions options;
  bool have_database = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& name = arguments[i];
    if (name == "--default-timings") {
      options.network.default_timings = true;
      continue;
    }
    if (name == "--explorer") {
      options.network.explorer = true;
      continue;
    }
    // The two options without a value are handled above, so from here on a name in last place is
    // an error.
    if (i + 1 >= arguments.size()) {
      error = "missing value after " + name;
      return std::nullopt;
    }
    // Moves past the value, which is taken as it stands even if it begins with dashes.
    const std::string& value = arguments[++i];
    bool ok = true;
    if (name == "--validators") {
      ok = parse_number(value, options.network.validators) && options.network.validators > 0;
    } else if (name == "--peer-port") {
      ok = parse_number(value, options.network.peer_port);
    } else if (name == "--api-port") {
      ok = parse_number(value, options.network.api_port);
    } else if (name == "--public-api-port") {
      std::uint16_t port = 0;
      ok = parse_number(value, port);
      // Stored before the check, which does no harm: a failed parse returns nullopt below and the
      // options are dropped.
      options.network.public_api_port = port;
    } else if (name == "--supervisor") {
      ok = value == "simple" || value == "decentralized";
      options.network.supervisor_mode = value;
    } else if (name == "--txs-block-limit") {
      std::uint32_t limit = 0;
      ok = parse_number(value, limit) && limit > 0;
      options.network.txs_block_limit = limit;
    } else if (name == "--index") {
      ok = parse_number(value, options.index);
    } else if (name == "--database") {
      options.database = value;
      have_database = !value.empty();
    } else if (name == "--load") {
      ok = parse_number(value, options.load);
    } else if (name == "--load-rate") {
      try {
        // Throws when the text does not begin with a number or the number is out of range.
        options.load_rate = std::stod(value);
      } catch (const std::exception&) {
        ok = false;
      }
      // Written as a test for at least zero, so that "nan" is refused along with negative rates.
      // Zero is valid and means no pause between transactions.
      ok = ok && options.load_rate >= 0;
    } else if (name == "--not-connected") {
      std::size_t other = 0;
      ok = parse_number(value, other);
      options.not_connected.push_back(other);
    } else {
      error = "unknown option " + name;
      return std::nullopt;
    }
    if (!ok) {
      error = "invalid value for " + name + ": " + value;
      return std::nullopt;
    }
  }
  // Checked after the loop because --index may come before --validators. Indices start at 0, so 4
  // validators allow 0 to 3.
  if (options.index >= options.network.validators) {
    error = "--index must be below --validators";
    return std::nullopt;
  }
  // Port 0 counts as missing, even when given explicitly.
  if (options.network.peer_port == 0 || options.network.api_port == 0 || !have_database) {
    error = "--peer-port, --api-port and --database are required";
    return std::nullopt;
  }
  return options;
}

// The index is cut to one byte, so keys are distinct for indices 0 to 255. The index need not
// belong to the network, which lets a test make the key of a peer that does not exist.
tarvel_keys::Keys validator_keys(std::size_t index) {
  const auto i = static_cast<std::uint8_t>(index);
  return tarvel_keys::Keys{keypair_of(i, 0xC0), keypair_of(i, 0x5E)};
}

std::string peer_address(const NetworkOptions& network, std::size_t index) {
  return "127.0.0.1:" + std::to_string(network.peer_port + index);
}

// Each node takes the base port plus its index, so the peer and API ranges must not overlap: 4
// validators with a peer base of 7000 occupy 7000 to 7003.
std::uint16_t api_port(const NetworkOptions& network, std::size_t index) {
  return static_cast<std::uint16_t>(network.api_port + index);
}

// Both the genesis and the node configuration are built from this, and each process computes it
// for itself. It must therefore depend on network-wide options only, never on the node's own
// index. A validator's place in the key list is its index.
tarvel::ConsensusConfig consensus_config(const NetworkOptions& network) {
  std::vector<tarvel::ValidatorKeys> keys;
  for (std::size_t i = 0; i < network.validators; ++i) {
    const auto k = validator_keys(i);
    keys.push_back(tarvel::ValidatorKeys{k.consensus_pk(), k.service_pk()});
  }
  tarvel::ConsensusConfig config = tarvel::ConsensusConfig{}.with_validator_keys(std::move(keys));
  // With default timings the library's own value stays, here and for the connect retry in the node
  // configuration.
  if (!network.default_timings) config.first_round_timeout = 1000;
  if (network.txs_block_limit) config.txs_block_limit = *network.txs_block_limit;
  return config;
}

tarvel_node::NodeConfig node_config(const NodeOptions& options) {
  const NetworkOptions& network = options.network;
  tarvel_node::NodeConfig config;
  config.consensus = consensus_config(network);
  config.external_address = peer_address(network, options.index);
  config.listen_address = tarvel_async::SocketAddress{"127.0.0.1", static_cast<std::uint16_t>(network.peer_port + options.index)};
  if (!network.default_timings) config.network.tcp_connect_retry_timeout = 500;
  config.api.private_api_address = tarvel_async::SocketAddress{"127.0.0.1", api_port(network, options.index)};
  if (network.public_api_port) {
    config.api.public_api_address =
        tarvel_async::SocketAddress{"127.0.0.1", static_cast<std::uint16_t>(*network.public_api_port + options.index)};
  }
  for (std::size_t other = 0; other < network.validators; ++other) {
    if (other == options.index) continue;
    bool left_out = false;
    // This shortens only this node's own list; the other node may still list this one. With 4
    // validators, index 1 and 3 excluded, the peers are 0 and 2. Repeated or out-of-range entries
    // have no effect.
    for (const auto excluded : options.not_connected) left_out = left_out || excluded == other;
    if (left_out) continue;
    config.connect_list.peers.push_back(
        tarvel_node::ConnectInfo{peer_address(network, other), validator_keys(other).consensus_pk()});
  }
  return config;
}

// Transaction k increments by k + 1, so no two in a batch have the same content. A count of 3 from
// first 0 gives 1, 2 and 3; a further batch should start at first 3 to go on with 4. The author's
// key has its own fill byte, so it differs from the validator keys, and each index signs as a
// different author.
std::vector<tarvel::Verified<tarvel::AnyTx>> signed_load(std::size_t index, std::size_t count, std::size_t first) {
  const auto author = keypair_of(static_cast<std::uint8_t>(index), 0x10);
  std::vector<tarvel::Verified<tarvel::AnyTx>> out;
  out.reserve(count);
  for (std::size_t k = first; k < first + count; ++k) {
    const auto arguments = tarvel_merkledb::to_bytes(tarvel_builtin_testing::Increment{k + 1});
    out.push_back(tarvel_builtin::generic_call(author, TOY_INSTANCE, tarvel::MethodDescriptor{"", 0}, arguments));
  }
  return out;
}

}  // namespace localnet
