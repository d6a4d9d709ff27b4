/*
 * Combines one node's private configuration with the public configurations of the network's
 * validators into the complete configuration that the node is run with. Option parsing only fills
 * Args; execute then loads the files, parses the cross-origin texts, checks the public set for
 * consistency, derives the validator and peer lists and saves the result. The first public
 * configuration is the reference: the shared settings come from it and the others must agree with
 * it. Saving is the last step that can fail, so an earlier error writes nothing.
 */
#include "tarvel_cli/command/finalize.h"

#include <map>
#include <utility>

#include <CLI/CLI.hpp>

#include "tarvel_api/cors.h"
#include "tarvel_cli/io.h"

namespace tarvel_cli {
namespace {

using config::NodePublicConfig;

constexpr const char* SAME_TEMPLATE = "Make sure the same template config was used for generation.";
constexpr const char* NOT_EQUAL = " \nnot equal to\n ";

// A missing option is not an error: it gives a successful result holding an empty optional, so
// callers test the outer value for failure and pass the inner one on as it is.
std::expected<std::optional<tarvel_api::AllowOrigin>, Error> read_origins(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto origins = tarvel_api::AllowOrigin::from_str(*text);
  if (!origins) return std::unexpected(Error(std::move(origins.error())));
  return std::move(*origins);
}

Error missing_keys(const NodePublicConfig& config) {
  return Error("Expected validator keys in public config: " + config::pretty_debug_string(config));
}

// The public configurations by consensus key, ascending byte by byte.
using KeyMap = std::map<tarvel_crypto::PublicKey, const NodePublicConfig*>;

// The checks of every public configuration against the first, in order;
// the first failure wins.
std::expected<KeyMap, Error> check_public_configs(const std::vector<NodePublicConfig>& configs) {
  // This check must come first, because front() on an empty vector is undefined. It also covers
  // the later front() call in execute, which runs only after this function has succeeded.
  if (configs.empty()) return std::unexpected(Error("Expected at least one config in <public-configs>"));
  const NodePublicConfig& reference = configs.front();
  if (!reference.validator_keys) return std::unexpected(missing_keys(reference));
  // The map stores pointers into the caller's vector, so that vector must outlive the map and must
  // not grow or be moved from while the map is in use.
  KeyMap keys;
  keys.emplace(reference.validator_keys->consensus_key, &reference);
  for (std::size_t i = 1; i < configs.size(); ++i) {
    const NodePublicConfig& config = configs[i];
    if (config.consensus != reference.consensus) {
      return std::unexpected(Error(std::string("Found public configs with different consensus configuration.") +
                                   SAME_TEMPLATE + tarvel::pretty_debug_string(reference.consensus) + NOT_EQUAL +
                                   tarvel::pretty_debug_string(config.consensus)));
    }
    if (config.general != reference.general) {
      return std::unexpected(Error(std::string("Found public configs with different general configuration.") +
                                   SAME_TEMPLATE + config::pretty_debug_string(reference.general) + NOT_EQUAL +
                                   config::pretty_debug_string(config.general)));
    }
    // Tested before the keys are dereferenced below. A configuration straight from the template
    // has no keys and ends here.
    if (!config.validator_keys) return std::unexpected(missing_keys(config));
    const tarvel_crypto::PublicKey& key = config.validator_keys->consensus_key;
    // emplace leaves the map unchanged and returns false for a key it already holds. Passing the
    // same file twice is therefore reported as a duplicate and not silently counted once.
    if (!keys.emplace(key, &config).second) {
      return std::unexpected(
          Error("Found duplicated consensus keys in <public-configs>: " + tarvel_crypto::debug_string(key)));
    }
  }
  return keys;
}

}  // namespace

void Finalize::add_options(CLI::App& app, Args& args) {
  app.description("Generate final node configuration using public configs of other nodes in the network");
  app.set_version_flag("-V,--version", "1.0.0");
  use_help_flags(app);
  app.add_option("private-config-path", args.private_config_path, "Path to a private part of a node configuration")
      ->required();
  app.add_option("output-config-path", args.output_config_path,
                 "Path to a node configuration file which will be created after running this command")
      ->required();
  // The option takes one or more values and may be repeated, with all values kept in order. It is
  // not marked as required; leaving it out gives an empty list, which check_public_configs turns
  // into an error.
  app.add_option("-p,--public-configs", args.public_configs,
                 "List of paths to public parts of configuration of all the nodes in the network")
      ->expected(1, CLI::detail::expected_max_vector_size)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  add_api_address_options(app, args.public_api_address, args.private_api_address);
  // The callback stores the raw text only. Parsing waits until execute, so a malformed value
  // surfaces as a command error and not as an option error.
  app.add_option("--public-allow-origin",
                 "Cross-origin resource sharing options for responses returned by public API handlers")
      ->expected(1)
      ->take_last()
      ->each([&args](const std::string& text) { args.public_allow_origin = text; });
  app.add_option("--private-allow-origin",
                 "Cross-origin resource sharing options for responses returned by private API handlers")
      ->expected(1)
      ->take_last()
      ->each([&args](const std::string& text) { args.private_allow_origin = text; });
}

Finalize Finalize::from_args(Args args) {
  Finalize command;
  command.args = std::move(args);
  return command;
}

std::expected<CommandOutcome, Error> Finalize::execute() && {
  auto private_config = load_config_file<config::NodePrivateConfig>(args.private_config_path);
  if (!private_config) return std::unexpected(std::move(private_config.error()));
  std::vector<NodePublicConfig> configs;
  configs.reserve(args.public_configs.size());
  for (const auto& path : args.public_configs) {
    auto config = load_config_file<NodePublicConfig>(path);
    if (!config) return std::unexpected(std::move(config.error()));
    configs.push_back(std::move(*config));
  }

  auto public_origins = read_origins(args.public_allow_origin);
  if (!public_origins) return std::unexpected(std::move(public_origins.error()));
  auto private_origins = read_origins(args.private_allow_origin);
  if (!private_origins) return std::unexpected(std::move(private_origins.error()));

  auto keys = check_public_configs(configs);
  if (!keys) return std::unexpected(std::move(keys.error()));
  const NodePublicConfig& reference = configs.front();
  // The map's size is the number of distinct consensus keys. With validators_count 4 and three
  // public configurations, the command stops here with "(4) does not match ... (3)".
  if (reference.general.validators_count != keys->size()) {
    return std::unexpected(Error("The number of validators (" + std::to_string(reference.general.validators_count) +
                                 ") does not match the number of validators keys (" + std::to_string(keys->size()) +
                                 ")."));
  }

  // A validator other than this node becomes a peer, which needs its address.
  std::vector<tarvel::ValidatorKeys> validators;
  tarvel_node::ConnectListConfig connect_list;
  // Iteration follows the key order of the map, not the order of the files on the command line, so
  // nodes given the same set of files in different orders get the same validator list.
  for (const auto& [key, config] : *keys) {
    validators.push_back(*config->validator_keys);
    // The node's own keys are already in the validator list; only the peer entry is skipped, so
    // its own address may be absent. If the private key file matches none of the configurations,
    // every validator becomes a peer.
    if (key == private_config->consensus_public_key) continue;
    if (!config->address) {
      return std::unexpected(Error("Expected address in public config: " + config::pretty_debug_string(*config)));
    }
    connect_list.peers.push_back(tarvel_node::ConnectInfo{*config->address, key});
  }

  config::NodeConfig node;
  node.public_config.consensus = reference.consensus.with_validator_keys(std::move(validators));
  node.public_config.general = reference.general;
  node.private_config = std::move(*private_config);
  tarvel_node::NodeApiConfig& api = node.private_config.api;
  // These assignments are unconditional: API addresses and origins from the private file are
  // replaced even when the option was left out, in which case the field becomes empty.
  api.public_api_address = std::move(args.public_api_address);
  api.private_api_address = std::move(args.private_api_address);
  api.public_allow_origin = std::move(*public_origins);
  api.private_allow_origin = std::move(*private_origins);
  node.private_config.connect_list = std::move(connect_list);

  if (auto saved = save_config_file(node, args.output_config_path); !saved) return std::unexpected(std::move(saved.error()));
  return NodeConfigWritten{std::move(args.output_config_path)};
}

}  // namespace tarvel_cli
