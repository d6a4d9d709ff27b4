#pragma once
// The consensus configuration every node of a network shares: the validators'
// key pairs and the eight numbers that set the consensus timers and size
// limits. It lives in the ledger ("core.consensus_config"), so its stored
// bytes and hash are part of every block's state hash and must be equal on
// every node. Plain values; any thread.

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tarvel/proto/blockchain.h"
#include "tarvel/runtime/types.h"
#include "tarvel_crypto/crypto.h"
#include "tarvel_merkledb/keys.h"
#include "tarvel_merkledb/values.h"
#include "tarvel_proto/convert.h"
#include "tarvel_records/records.h"

namespace tarvel {

// One validator's keys: the consensus key signs consensus messages, the
// service key signs the transactions its node's services send.
struct ValidatorKeys {
  tarvel_crypto::PublicKey consensus_key{};
  tarvel_crypto::PublicKey service_key{};

  // Both keys are always written.
  pb::tarvel::ValidatorKeys to_pb() const;
  // The consensus key first, then the service key; an absent key is empty
  // data ("Wrong PublicKey size").
  static tarvel_proto::ConvertResult<ValidatorKeys> from_pb(pb::tarvel::ValidatorKeys message);

  bool operator==(const ValidatorKeys&) const = default;
};

// Why `ConsensusConfig::validate` refused a configuration.
struct ConfigError {
  std::string text;
  const std::string& message() const { return text; }
};

// Durations are milliseconds. Default-constructed: the defaults with no
// validators (which `validate` refuses).
struct ConsensusConfig {
  std::vector<ValidatorKeys> validator_keys{};
  std::uint64_t first_round_timeout = 3000;
  std::uint64_t status_timeout = 5000;
  std::uint64_t peers_timeout = 10000;
  std::uint32_t txs_block_limit = 1000;
  std::uint32_t max_message_len = 1048576;
  std::uint64_t min_propose_timeout = 10;
  std::uint64_t max_propose_timeout = 200;
  std::uint32_t propose_timeout_threshold = 500;

  // The smallest `max_message_len` that `validate` accepts.
  static constexpr std::uint32_t MIN_MAX_MESSAGE_LEN = 360;

  // The same configuration with its key list replaced.
  ConsensusConfig with_validator_keys(std::vector<ValidatorKeys> keys) &&;
  ConsensusConfig with_validator_keys(std::vector<ValidatorKeys> keys) const&;

  // The consistency rules; the first broken one is the error, and nothing
  // is logged then. When all hold, logs a warning at target
  // "tarvel::blockchain::config" for each value outside its recommended
  // range.
  std::expected<void, ConfigError> validate() const;

  pb::tarvel::Config to_pb() const;
  // Converts the validators in list order and stops at the first key that
  // fails; copies the numbers. Makes no `validate` check.
  static tarvel_proto::ConvertResult<ConsensusConfig> from_pb(pb::tarvel::Config message);

  // The protocol-buffer bytes of `Config`; an encoder failure stops with
  // "Failed to serialize `BinaryValue` for ConsensusConfig".
  std::vector<std::uint8_t> to_bytes() const;
  // The decoder's error, or `from_pb`'s. Empty bytes are all zeros with no
  // validators.
  static tarvel_proto::ConvertResult<ConsensusConfig> from_bytes(std::span<const std::uint8_t> bytes);
  // SHA-256 of `to_bytes`.
  tarvel_crypto::Hash object_hash() const;

  bool operator==(const ConsensusConfig&) const = default;
};

// One line: "ValidatorKeys { consensus_key: PublicKey(\"01010101...\"),
// service_key: ... }".
std::string debug_string(const ValidatorKeys& keys);
// One line: "ConsensusConfig { validator_keys: [...], first_round_timeout:
// 3000, ... }", fields in declaration order.
std::string debug_string(const ConsensusConfig& config);

// {"consensus_key", "service_key"} as hex.
void to_json(nlohmann::ordered_json& json, const ValidatorKeys& keys);
// The fields in declaration order; an empty `validator_keys` is left out.
void to_json(nlohmann::ordered_json& json, const ConsensusConfig& config);
// The multi-line debug forms used in messages: one field a line, indented
// four spaces a level deeper than the record, each followed by a comma, the
// closing brace at the record's own `level`; validators one a line between
// square brackets ("[]" for none). The first line carries no indentation.
std::string pretty_debug_string(const ValidatorKeys& keys, std::size_t level = 0);
std::string pretty_debug_string(const ConsensusConfig& config, std::size_t level = 0);

// The TOML trees for `tarvel_records::render_toml`: both keys; the fields in
// declaration order, the validators as an array of tables, left out when
// there are none.
tarvel_records::Node to_toml(const ValidatorKeys& keys);
tarvel_records::Node to_toml(const ConsensusConfig& config);

// Both keys required, as 64 hex digits ("Invalid hex" otherwise); or a
// two-element sequence.
tarvel_records::Result<ValidatorKeys> read_value(const tarvel_records::Node& node,
                                                 std::type_identity<ValidatorKeys>);
// The eight numbers are required (no default fills a missing one);
// `validator_keys` may be left out and is then empty. Unknown keys are
// skipped. Also a sequence of the nine values in declaration order.
tarvel_records::Result<ConsensusConfig> read_value(const tarvel_records::Node& node,
                                                   std::type_identity<ConsensusConfig>);

// An artifact deployed at genesis with its runtime-specific payload.
struct ArtifactSpec {
  ArtifactId artifact{};
  std::vector<std::uint8_t> payload{};

  bool operator==(const ArtifactSpec&) const = default;
};

// One service instance started at genesis: its spec and the byte form of
// its constructor argument (empty for none).
struct InstanceInitParams {
  InstanceSpec instance_spec{};
  std::vector<std::uint8_t> constructor{};

  // Takes the name without a check; the argument in its storage byte form.
  template <typename T>
  static InstanceInitParams create(InstanceId id, std::string name, ArtifactId artifact, const T& constructor) {
    return InstanceInitParams{InstanceSpec::from_raw_parts(id, std::move(name), std::move(artifact)),
                              tarvel_merkledb::to_bytes(constructor)};
  }
  // An instance without constructor argument.
  static InstanceInitParams create(InstanceId id, std::string name, ArtifactId artifact) {
    return create(id, std::move(name), std::move(artifact), tarvel_merkledb::Unit{});
  }

  bool operator==(const InstanceInitParams&) const = default;
};

// What block 0 is made from. In memory only: handed to the blockchain
// builder by value and consumed by genesis.
struct GenesisConfig {
  ConsensusConfig consensus_config{};
  std::vector<ArtifactSpec> artifacts{};
  // In the order in which they are started.
  std::vector<InstanceInitParams> builtin_instances{};
};

// A genesis configuration under construction. Each operation takes the
// builder and gives it back, so that calls chain.
class GenesisConfigBuilder {
 public:
  explicit GenesisConfigBuilder(ConsensusConfig consensus_config)
      : consensus_config_(std::move(consensus_config)) {}

  // Records the artifact with an empty payload; an artifact recorded already
  // keeps its entry.
  GenesisConfigBuilder with_artifact(ArtifactId artifact) &&;
  // Appends the instance.
  GenesisConfigBuilder with_instance(InstanceInitParams instance) &&;
  // The artifacts in ascending order of their key bytes, the instances in
  // insertion order.
  GenesisConfig build() &&;

 private:
  ConsensusConfig consensus_config_;
  std::map<std::vector<std::uint8_t>, ArtifactSpec> artifacts_;
  std::vector<InstanceInitParams> builtin_instances_;
};

}  // namespace tarvel

template <>
struct tarvel_merkledb::ValueCodec<tarvel::ConsensusConfig> {
  static Bytes to_bytes(const tarvel::ConsensusConfig& config) { return config.to_bytes(); }
  static std::expected<tarvel::ConsensusConfig, ValueError> from_bytes(ByteSpan in) {
    auto config = tarvel::ConsensusConfig::from_bytes(in);
    if (!config) return std::unexpected(ValueError{config.error().message()});
    return std::move(*config);
  }
};
