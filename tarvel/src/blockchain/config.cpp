/*
 * Checks the consensus configuration and converts it between memory, protobuf, bytes, JSON, TOML
 * and debug text, and collects the parts of a genesis configuration. The byte form goes through
 * to_pb, and the object hash is taken over those bytes. Reading from protobuf or TOML does not
 * apply the rules in validate, so a config from either source has to be validated separately. The
 * field list is repeated in each conversion, so a new field must be added to all of them.
 */
#include "tarvel/blockchain/config.h"

#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "tarvel_base/log.h"
#include "tarvel_base/panic.h"
#include "tarvel_crypto/proto.h"

namespace tarvel {
namespace {

// These three bounds only lead to warnings: a config outside them still passes validate.
constexpr std::uint64_t kMinTxsBlockLimit = 100;
constexpr std::uint64_t kMaxTxsBlockLimit = 10000;
constexpr std::uint32_t kRecommendedMaxMessageLen = 1048576;

std::unexpected<ConfigError> refuse(std::string text) { return std::unexpected(ConfigError{std::move(text)}); }

}  // namespace

// ---- ValidatorKeys --------------------------------------------------------

pb::tarvel::ValidatorKeys ValidatorKeys::to_pb() const {
  pb::tarvel::ValidatorKeys m;
  m.consensus_key = tarvel_proto::to_pb(consensus_key);
  m.service_key = tarvel_proto::to_pb(service_key);
  return m;
}

// Converts the consensus key first, so when both keys are malformed the error returned is the one
// for the consensus key.
tarvel_proto::ConvertResult<ValidatorKeys> ValidatorKeys::from_pb(pb::tarvel::ValidatorKeys message) {
  auto consensus_key = tarvel_proto::from_pb_field<tarvel_crypto::PublicKey>(std::move(message.consensus_key));
  if (!consensus_key) return std::unexpected(std::move(consensus_key.error()));
  auto service_key = tarvel_proto::from_pb_field<tarvel_crypto::PublicKey>(std::move(message.service_key));
  if (!service_key) return std::unexpected(std::move(service_key.error()));
  return ValidatorKeys{*consensus_key, *service_key};
}

// ---- ConsensusConfig ------------------------------------------------------

ConsensusConfig ConsensusConfig::with_validator_keys(std::vector<ValidatorKeys> keys) && {
  // This overload is for a config that is about to be discarded: it changes the object in place
  // and moves it out, without copying the old key list.
  validator_keys = std::move(keys);
  return std::move(*this);
}

// Called on a config that stays in use, so it works on a copy and leaves the original unchanged.
ConsensusConfig ConsensusConfig::with_validator_keys(std::vector<ValidatorKeys> keys) const& {
  ConsensusConfig out = *this;
  out.validator_keys = std::move(keys);
  return out;
}

// Hard rules come first, and the first one broken is returned as the error. The recommendations
// after them are only logged, so a config that triggers every warning still succeeds.
std::expected<void, ConfigError> ConsensusConfig::validate() const {
  if (validator_keys.empty()) return refuse("Consensus configuration must have at least one validator.");

  std::unordered_set<tarvel_crypto::PublicKey> seen;
  // Each validator adds two keys, so room for double the count avoids rehashing during the loop.
  seen.reserve(validator_keys.size() * 2);
  for (const auto& keys : validator_keys) {
    // Needs its own check: the set is searched before either key of this pair is inserted, so two
    // equal keys within a pair would not be found there.
    if (keys.consensus_key == keys.service_key) return refuse("Consensus and service keys must be different.");
    // Both kinds of key share one set, so a service key may not reappear as another validator's
    // consensus key either.
    if (seen.contains(keys.consensus_key) || seen.contains(keys.service_key)) {
      return refuse("Duplicated keys are found: each consensus and service key must be unique");
    }
    seen.insert(keys.consensus_key);
    seen.insert(keys.service_key);
  }

  // Equal values are allowed, which fixes the propose timeout at a single value.
  if (min_propose_timeout > max_propose_timeout) {
    return refuse(fmt::format(
        "Invalid propose timeouts: min_propose_timeout should be less or equal then max_propose_timeout: "
        "min = {}, max = {}",
        min_propose_timeout, max_propose_timeout));
  }
  // Equality is refused here: with max_propose_timeout 200, a first_round_timeout of 200 fails and
  // 201 passes, though 201 still draws the warning below.
  if (first_round_timeout <= max_propose_timeout) {
    return refuse(fmt::format("first_round_timeout({}) must be strictly larger than max_propose_timeout({})",
                              first_round_timeout, max_propose_timeout));
  }
  if (txs_block_limit == 0) return refuse("txs_block_limit should not be equal to zero");
  if (max_message_len < MIN_MAX_MESSAGE_LEN) {
    return refuse(fmt::format("max_message_len ({}) must be at least {}", max_message_len, MIN_MAX_MESSAGE_LEN));
  }

  const auto& logger = target_logger<"tarvel::blockchain::config">();
  // Doubling in 128 bits keeps a very large timeout from wrapping; in 64 bits, twice 2^63 would
  // become 0 and the warning would be lost. With max_propose_timeout 300, a first round of 599
  // warns and 600 does not.
  if (static_cast<unsigned __int128>(first_round_timeout) < static_cast<unsigned __int128>(max_propose_timeout) * 2) {
    logger->warn(
        "It is recommended that first_round_timeout ({}) be at least twice as large as max_propose_timeout ({})",
        first_round_timeout, max_propose_timeout);
  }
  // Both ends belong to the range: 100 and 10000 stay silent, 99 and 10001 warn. Zero never gets
  // this far, as it was refused above.
  if (txs_block_limit < kMinTxsBlockLimit || txs_block_limit > kMaxTxsBlockLimit) {
    logger->warn("It is recommended that txs_block_limit ({}) is in [{}..{}] range", txs_block_limit,
                 kMinTxsBlockLimit, kMaxTxsBlockLimit);
  }
  if (max_message_len < kRecommendedMaxMessageLen) {
    logger->warn("It is recommended that max_message_len ({}) is at least {}.", max_message_len,
                 kRecommendedMaxMessageLen);
  }
  return {};
}

// Validator keys keep their order in the message, so the same keys in another order give different
// bytes and a different object hash.
pb::tarvel::Config ConsensusConfig::to_pb() const {
  pb::tarvel::Config m;
  m.validator_keys.reserve(validator_keys.size());
  for (const auto& keys : validator_keys) m.validator_keys.push_back(tarvel_proto::to_pb(keys));
  m.first_round_timeout = first_round_timeout;
  m.status_timeout = status_timeout;
  m.peers_timeout = peers_timeout;
  m.txs_block_limit = txs_block_limit;
  m.max_message_len = max_message_len;
  m.min_propose_timeout = min_propose_timeout;
  m.max_propose_timeout = max_propose_timeout;
  m.propose_timeout_threshold = propose_timeout_threshold;
  return m;
}

// Only the validator keys can make this fail; the numbers are copied as they are, even where
// validate would refuse them.
tarvel_proto::ConvertResult<ConsensusConfig> ConsensusConfig::from_pb(pb::tarvel::Config message) {
  ConsensusConfig out;
  out.validator_keys.reserve(message.validator_keys.size());
  for (auto& entry : message.validator_keys) {
    auto keys = tarvel_proto::from_pb<ValidatorKeys>(std::move(entry));
    if (!keys) return std::unexpected(std::move(keys.error()));
    out.validator_keys.push_back(*keys);
  }
  out.first_round_timeout = message.first_round_timeout;
  out.status_timeout = message.status_timeout;
  out.peers_timeout = message.peers_timeout;
  out.txs_block_limit = message.txs_block_limit;
  out.max_message_len = message.max_message_len;
  out.min_propose_timeout = message.min_propose_timeout;
  out.max_propose_timeout = message.max_propose_timeout;
  out.propose_timeout_threshold = message.propose_timeout_threshold;
  return out;
}

// An encoding failure is a panic rather than an error, so object_hash needs no failure path.
std::vector<std::uint8_t> ConsensusConfig::to_bytes() const {
  auto bytes = tarvel_proto::encode(tarvel_proto::to_pb(*this));
  if (!bytes) panic("Failed to serialize `BinaryValue` for ConsensusConfig");
  return std::move(*bytes);
}

tarvel_proto::ConvertResult<ConsensusConfig> ConsensusConfig::from_bytes(std::span<const std::uint8_t> bytes) {
  return tarvel_proto::from_bytes<ConsensusConfig>(bytes);
}

tarvel_crypto::Hash ConsensusConfig::object_hash() const { return tarvel_crypto::hash(to_bytes()); }

// ---- Text forms -----------------------------------------------------------

std::string debug_string(const ValidatorKeys& keys) {
  return "ValidatorKeys { consensus_key: " + tarvel_crypto::debug_string(keys.consensus_key) +
         ", service_key: " + tarvel_crypto::debug_string(keys.service_key) + " }";
}

// Single-line form for logs; validator entries are separated by a comma with none after the last.
std::string debug_string(const ConsensusConfig& config) {
  std::string keys;
  for (const auto& entry : config.validator_keys) {
    if (!keys.empty()) keys += ", ";
    keys += debug_string(entry);
  }
  // Doubled braces are fmt's escape for one literal brace.
  return fmt::format(
      "ConsensusConfig {{ validator_keys: [{}], first_round_timeout: {}, status_timeout: {}, peers_timeout: {}, "
      "txs_block_limit: {}, max_message_len: {}, min_propose_timeout: {}, max_propose_timeout: {}, "
      "propose_timeout_threshold: {} }}",
      keys, config.first_round_timeout, config.status_timeout, config.peers_timeout, config.txs_block_limit,
      config.max_message_len, config.min_propose_timeout, config.max_propose_timeout,
      config.propose_timeout_threshold);
}

// The JSON library finds this overload by argument type, and the config's overload below depends
// on it when it assigns the whole key list at once.
void to_json(nlohmann::ordered_json& json, const ValidatorKeys& keys) {
  json = nlohmann::ordered_json::object();
  json["consensus_key"] = keys.consensus_key.to_hex();
  json["service_key"] = keys.service_key.to_hex();
}

void to_json(nlohmann::ordered_json& json, const ConsensusConfig& config) {
  json = nlohmann::ordered_json::object();
  // An empty list is left out rather than written as an empty array.
  if (!config.validator_keys.empty()) json["validator_keys"] = config.validator_keys;
  json["first_round_timeout"] = config.first_round_timeout;
  json["status_timeout"] = config.status_timeout;
  json["peers_timeout"] = config.peers_timeout;
  json["txs_block_limit"] = config.txs_block_limit;
  json["max_message_len"] = config.max_message_len;
  json["min_propose_timeout"] = config.min_propose_timeout;
  json["max_propose_timeout"] = config.max_propose_timeout;
  json["propose_timeout_threshold"] = config.propose_timeout_threshold;
}

tarvel_records::Node to_toml(const ValidatorKeys& keys) {
  tarvel_records::Node table = tarvel_records::table_node();
  table.add("consensus_key", tarvel_records::string_node(keys.consensus_key.to_hex()))
      .add("service_key", tarvel_records::string_node(keys.service_key.to_hex()));
  return table;
}

// Fields are added in the same order as in the JSON form.
tarvel_records::Node to_toml(const ConsensusConfig& config) {
  tarvel_records::Node table = tarvel_records::table_node();
  // Leaving out an empty list fits read_value, which declares validator_keys as defaulted, so the
  // key may be absent when the table is read back.
  if (!config.validator_keys.empty()) {
    std::vector<tarvel_records::Node> keys;
    keys.reserve(config.validator_keys.size());
    for (const auto& entry : config.validator_keys) keys.push_back(to_toml(entry));
    table.add("validator_keys", tarvel_records::array_node(std::move(keys)));
  }
  table.add("first_round_timeout", tarvel_records::integer_node(config.first_round_timeout))
      .add("status_timeout", tarvel_records::integer_node(config.status_timeout))
      .add("peers_timeout", tarvel_records::integer_node(config.peers_timeout))
      .add("txs_block_limit", tarvel_records::integer_node(config.txs_block_limit))
      .add("max_message_len", tarvel_records::integer_node(config.max_message_len))
      .add("min_propose_timeout", tarvel_records::integer_node(config.min_propose_timeout))
      .add("max_propose_timeout", tarvel_records::integer_node(config.max_propose_timeout))
      .add("propose_timeout_threshold", tarvel_records::integer_node(config.propose_timeout_threshold));
  return table;
}

namespace {

// Four spaces a level, so level 2 gives 8.
std::string indent(std::size_t level) { return std::string(level * 4, ' '); }

}  // namespace

// The level is that of the line the text starts on. The first line gets no indent, because the
// caller has already placed it; fields go one level deeper and the closing brace returns to the
// given level. At level 2 the fields start after 12 spaces and the brace after 8.
std::string pretty_debug_string(const ValidatorKeys& keys, std::size_t level) {
  return fmt::format("ValidatorKeys {{\n{0}consensus_key: {1},\n{0}service_key: {2},\n{3}}}", indent(level + 1),
                     tarvel_crypto::pretty_debug_string(keys.consensus_key, level + 1),
                     tarvel_crypto::pretty_debug_string(keys.service_key, level + 1), indent(level));
}

// At level 0 the field names start after 4 spaces, each validator entry after 8 and the keys
// inside it after 12.
std::string pretty_debug_string(const ConsensusConfig& config, std::size_t level) {
  const std::string in = indent(level + 1);
  std::string keys = "[";
  // An empty list stays on one line as "[]"; otherwise each entry has its own line and a trailing
  // comma, the last one included.
  if (!config.validator_keys.empty()) {
    keys += '\n';
    for (const auto& entry : config.validator_keys) {
      keys += indent(level + 2);
      keys += pretty_debug_string(entry, level + 2);
      keys += ",\n";
    }
    keys += in;
  }
  keys += ']';
  return fmt::format(
      "ConsensusConfig {{\n{0}validator_keys: {1},\n{0}first_round_timeout: {2},\n{0}status_timeout: {3},\n"
      "{0}peers_timeout: {4},\n{0}txs_block_limit: {5},\n{0}max_message_len: {6},\n{0}min_propose_timeout: {7},\n"
      "{0}max_propose_timeout: {8},\n{0}propose_timeout_threshold: {9},\n{10}}}",
      in, keys, config.first_round_timeout, config.status_timeout, config.peers_timeout, config.txs_block_limit,
      config.max_message_len, config.min_propose_timeout, config.max_propose_timeout,
      config.propose_timeout_threshold, indent(level));
}

// The unused second parameter only selects the overload, since C++ cannot choose one by return
// type. The field table is static: it is built on the first call and shared by later ones.
tarvel_records::Result<ValidatorKeys> read_value(const tarvel_records::Node& node,
                                                 std::type_identity<ValidatorKeys>) {
  static const auto fields = tarvel_records::Fields<ValidatorKeys>("ValidatorKeys")
                                 .required("consensus_key", &ValidatorKeys::consensus_key)
                                 .required("service_key", &ValidatorKeys::service_key);
  return fields.read(node);
}

// Of the nine fields only validator_keys is declared as defaulted; the timeouts and limits are all
// required.
tarvel_records::Result<ConsensusConfig> read_value(const tarvel_records::Node& node,
                                                   std::type_identity<ConsensusConfig>) {
  static const auto fields = tarvel_records::Fields<ConsensusConfig>("ConsensusConfig")
                                 .defaulted("validator_keys", &ConsensusConfig::validator_keys)
                                 .required("first_round_timeout", &ConsensusConfig::first_round_timeout)
                                 .required("status_timeout", &ConsensusConfig::status_timeout)
                                 .required("peers_timeout", &ConsensusConfig::peers_timeout)
                                 .required("txs_block_limit", &ConsensusConfig::txs_block_limit)
                                 .required("max_message_len", &ConsensusConfig::max_message_len)
                                 .required("min_propose_timeout", &ConsensusConfig::min_propose_timeout)
                                 .required("max_propose_timeout", &ConsensusConfig::max_propose_timeout)
                                 .required("propose_timeout_threshold", &ConsensusConfig::propose_timeout_threshold);
  return fields.read(node);
}

GenesisConfigBuilder GenesisConfigBuilder::with_artifact(ArtifactId artifact) && {
  // The key is computed before the next line moves the artifact into its spec.
  auto key = tarvel_merkledb::key_bytes(artifact);
  // Adding an artifact whose key is already present changes nothing: the first entry stays. The
  // payload starts out empty.
  artifacts_.try_emplace(std::move(key), ArtifactSpec{std::move(artifact), {}});
  return std::move(*this);
}

// Instances keep the order of the calls, and unlike artifacts they are not checked for duplicates
// here.
GenesisConfigBuilder GenesisConfigBuilder::with_instance(InstanceInitParams instance) && {
  builtin_instances_.push_back(std::move(instance));
  return std::move(*this);
}

// Empties the builder, which is why it can only be called on an expiring one. Artifacts come out
// in the iteration order of artifacts_, not in the order they were added.
GenesisConfig GenesisConfigBuilder::build() && {
  GenesisConfig config{std::move(consensus_config_), {}, std::move(builtin_instances_)};
  for (auto& [key, spec] : artifacts_) config.artifacts.push_back(std::move(spec));
  return config;
}

}  // namespace tarvel
