/*
 * Converts the command-line tool's configuration types between three forms: TOML nodes, the node
 * library's own configuration, and debug text for error messages. read_value and to_toml are
 * counterparts and must use the same key names, or a file saved by one command cannot be loaded by
 * the next. Nested types are handled by calling the matching overload for each part. The pretty
 * printers pass an indentation level down so that nested values line up.
 */
#include "tarvel_cli/config.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tarvel_base/quoted.h"

namespace tarvel_cli::config {
namespace {

using tarvel_records::Node;
using tarvel_records::Result;
using tarvel_supervisor::Mode;

// One level is four spaces, so level 2 gives eight.
std::string indent(std::size_t level) { return std::string(level * 4, ' '); }

// These names must match what tarvel_supervisor::to_string returns, because to_toml writes the
// mode with it.
Result<Mode> read_mode(const Node& node) {
  return tarvel_records::read_variant<Mode>(node, {{"simple", Mode::Simple}, {"decentralized", Mode::Decentralized}});
}

Result<std::filesystem::path> read_path(const Node& node) {
  auto text = tarvel_records::read<std::string>(node);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::filesystem::path(std::move(*text));
}

// "Some(" with the value on a line of its own one level deeper, or "None".
template <typename T, typename F>
std::string pretty_optional(const std::optional<T>& value, std::size_t level, F show) {
  // The level is that of the line on which the text starts. At level 1 the value goes on its own
  // line with eight spaces and the closing parenthesis gets four; show receives level 2 so that
  // its inner lines follow.
  if (!value) return "None";
  return fmt::format("Some(\n{}{},\n{})", indent(level + 1), show(*value, level + 1), indent(level));
}

}  // namespace

// Takes the configuration by value and moves its parts out. The general settings, validator keys,
// public address, master key path, database options and consensus public key have no place in the
// result, so a caller that needs them must read them before giving the configuration away.
tarvel_node::NodeConfig into_node_config(NodeConfig config) {
  NodePrivateConfig& secret = config.private_config;
  tarvel_node::NodeConfig node;
  node.consensus = std::move(config.public_config.consensus);
  node.listen_address = std::move(secret.listen_address);
  node.external_address = std::move(secret.external_address);
  node.network = std::move(secret.network);
  node.api = std::move(secret.api);
  node.mempool = std::move(secret.mempool);
  node.connect_list = std::move(secret.connect_list);
  node.thread_pool_size = secret.thread_pool_size;
  return node;
}

// C++ cannot overload on the return type alone, so the type_identity argument selects the reader.
// The field table is static: it is built on the first call, safely even with several threads, and
// reused afterwards.
Result<GeneralConfig> read_value(const Node& node, std::type_identity<GeneralConfig>) {
  static const auto fields = tarvel_records::Fields<GeneralConfig>("GeneralConfig")
                                 .required("validators_count", &GeneralConfig::validators_count)
                                 .required("supervisor_mode", &GeneralConfig::supervisor_mode, read_mode);
  return fields.read(node);
}

// Keys and address are optional because the same type also describes the template, which has
// neither. Code that needs them, such as the finalize command, has to check for them itself.
Result<NodePublicConfig> read_value(const Node& node, std::type_identity<NodePublicConfig>) {
  static const auto fields = tarvel_records::Fields<NodePublicConfig>("NodePublicConfig")
                                 .required("consensus", &NodePublicConfig::consensus)
                                 .required("general", &NodePublicConfig::general)
                                 .optional("validator_keys", &NodePublicConfig::validator_keys)
                                 .optional("address", &NodePublicConfig::address);
  return fields.read(node);
}

// Only database and thread_pool_size may be missing from the file. An absent database table falls
// back to a default, while an absent thread_pool_size leaves the optional empty. A new required
// field would make existing files unreadable.
Result<NodePrivateConfig> read_value(const Node& node, std::type_identity<NodePrivateConfig>) {
  static const auto fields = tarvel_records::Fields<NodePrivateConfig>("NodePrivateConfig")
                                 .required("listen_address", &NodePrivateConfig::listen_address)
                                 .required("external_address", &NodePrivateConfig::external_address)
                                 .required("master_key_path", &NodePrivateConfig::master_key_path, read_path)
                                 .required("api", &NodePrivateConfig::api)
                                 .required("network", &NodePrivateConfig::network)
                                 .required("mempool", &NodePrivateConfig::mempool)
                                 .defaulted("database", &NodePrivateConfig::database)
                                 .optional("thread_pool_size", &NodePrivateConfig::thread_pool_size)
                                 .required("connect_list", &NodePrivateConfig::connect_list)
                                 .required("consensus_public_key", &NodePrivateConfig::consensus_public_key);
  return fields.read(node);
}

Result<NodeConfig> read_value(const Node& node, std::type_identity<NodeConfig>) {
  static const auto fields = tarvel_records::Fields<NodeConfig>("NodeConfig")
                                 .required("private_config", &NodeConfig::private_config)
                                 .required("public_config", &NodeConfig::public_config);
  return fields.read(node);
}

Node to_toml(const GeneralConfig& general) {
  Node table = tarvel_records::table_node();
  table.add("validators_count", tarvel_records::integer_node(general.validators_count))
      .add("supervisor_mode", tarvel_records::string_node(std::string(tarvel_supervisor::to_string(general.supervisor_mode))));
  return table;
}

Node to_toml(const NodePublicConfig& config) {
  Node table = tarvel_records::table_node();
  table.add("consensus", to_toml(config.consensus)).add("general", to_toml(config.general));
  // Absent optionals are left out altogether, since TOML has no null value; the reader turns a
  // missing key back into an empty optional.
  if (config.validator_keys) table.add("validator_keys", to_toml(*config.validator_keys));
  if (config.address) table.add("address", tarvel_records::string_node(*config.address));
  return table;
}

// The database table is written even when it holds defaults, so a saved file shows the options in
// force. The chain of calls is broken at thread_pool_size because that key is added only when it
// is set.
Node to_toml(const NodePrivateConfig& config) {
  Node table = tarvel_records::table_node();
  table.add("listen_address", tarvel_records::string_node(config.listen_address.to_string()))
      .add("external_address", tarvel_records::string_node(config.external_address))
      .add("master_key_path", tarvel_records::string_node(config.master_key_path.native()))
      .add("api", to_toml(config.api))
      .add("network", to_toml(config.network))
      .add("mempool", to_toml(config.mempool))
      .add("database", to_toml(config.database));
  if (config.thread_pool_size) table.add("thread_pool_size", tarvel_records::integer_node(*config.thread_pool_size));
  table.add("connect_list", to_toml(config.connect_list))
      .add("consensus_public_key", tarvel_records::string_node(config.consensus_public_key.to_hex()));
  return table;
}

Node to_toml(const NodeConfig& config) {
  Node table = tarvel_records::table_node();
  table.add("private_config", to_toml(config.private_config)).add("public_config", to_toml(config.public_config));
  return table;
}

std::string debug_string(const GeneralConfig& general) {
  // Doubled braces are how fmt prints a literal brace; the single pairs are the placeholders.
  return fmt::format("GeneralConfig {{ validators_count: {}, supervisor_mode: {} }}", general.validators_count,
                     tarvel_supervisor::debug_string(general.supervisor_mode));
}

// The first line gets no indentation, because the caller has already placed the cursor there. At
// level 1 the fields are indented by eight spaces and the closing brace by four.
std::string pretty_debug_string(const GeneralConfig& general, std::size_t level) {
  return fmt::format("GeneralConfig {{\n{0}validators_count: {1},\n{0}supervisor_mode: {2},\n{3}}}", indent(level + 1),
                     general.validators_count, tarvel_supervisor::debug_string(general.supervisor_mode),
                     indent(level));
}

std::string pretty_debug_string(const NodePublicConfig& config, std::size_t level) {
  // The two lambdas give pretty_optional a uniform call with value and level. The one for text
  // ignores the level, since a quoted string stays on one line.
  const auto keys = [](const tarvel::ValidatorKeys& k, std::size_t l) { return tarvel::pretty_debug_string(k, l); };
  const auto text = [](const std::string& t, std::size_t) { return tarvel::quoted(t); };
  // Nested values start on a field line, so they receive level + 1. At level 0 the fields of
  // general are indented by eight spaces and its closing brace by four, in line with the field
  // name.
  return fmt::format(
      "NodePublicConfig {{\n{0}consensus: {1},\n{0}general: {2},\n{0}validator_keys: {3},\n{0}address: {4},\n{5}}}",
      indent(level + 1), tarvel::pretty_debug_string(config.consensus, level + 1),
      pretty_debug_string(config.general, level + 1), pretty_optional(config.validator_keys, level + 1, keys),
      pretty_optional(config.address, level + 1, text), indent(level));
}

}  // namespace tarvel_cli::config
