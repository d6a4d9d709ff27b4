#pragma once
// The plain records of the runtime layer: what a transaction calls
// (`CallInfo`, `AnyTx`), what can be deployed (`ArtifactId`, `ArtifactState`),
// what runs (`InstanceSpec`, `InstanceState`, `InstanceStatus`), the local
// outcome of a data migration (`MigrationStatus`), instance lookups and the
// authority of a call. All are values with their protobuf, storage and JSON
// forms; any thread may use them.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tarvel/helpers/semver.h"
#include "tarvel/proto/runtime/base.h"
#include "tarvel/proto/runtime/lifecycle.h"
#include "tarvel_crypto/crypto.h"
#include "tarvel_merkledb/keys.h"
#include "tarvel_merkledb/record_values.h"
#include "tarvel_proto/convert.h"
#include "tarvel_records/records.h"

namespace tarvel {

using InstanceId = std::uint32_t;

// The well-known runtime ids.
enum class RuntimeIdentifier : std::uint32_t { Tarvel = 0, Java = 1 };

// "Tarvel runtime" for 0, "Java runtime" for 1.
std::string_view to_string(RuntimeIdentifier id);
constexpr std::uint32_t to_u32(RuntimeIdentifier id) { return static_cast<std::uint32_t>(id); }

struct CallInfo {
  InstanceId instance_id = 0;
  std::uint32_t method_id = 0;

  pb::tarvel::runtime::CallInfo to_pb() const;
  static tarvel_proto::ConvertResult<CallInfo> from_pb(pb::tarvel::runtime::CallInfo message);

  bool operator==(const CallInfo&) const = default;
};

// A transaction: where it is dispatched and its serialized arguments.
struct AnyTx {
  CallInfo call_info{};
  std::vector<std::uint8_t> arguments{};

  // Always writes `call_info`, even when it is all zero.
  pb::tarvel::runtime::AnyTx to_pb() const;
  // An absent `call_info` is all zero.
  static tarvel_proto::ConvertResult<AnyTx> from_pb(pb::tarvel::runtime::AnyTx message);

  bool operator==(const AnyTx&) const = default;
};

// A deployable artifact: "runtime_id:name:version". Equality ignores build
// metadata of the version.
struct ArtifactId {
  std::uint32_t runtime_id = 0;
  std::string name{};
  Version version{};

  // Builds without any check.
  static ArtifactId from_raw_parts(std::uint32_t runtime_id, std::string name, Version version);
  // Builds and applies `validate`.
  static tarvel_proto::ConvertResult<ArtifactId> create(std::uint32_t runtime_id, std::string name, Version version);
  static tarvel_proto::ConvertResult<ArtifactId> create(RuntimeIdentifier runtime, std::string name, Version version);
  // Parses the text form: the runtime id (one leading "+" allowed), then the
  // version, then the name rule.
  static tarvel_proto::ConvertResult<ArtifactId> from_str(std::string_view text);

  // The name rule: not empty, only `a-zA-Z0-9` and `/_.-`.
  std::expected<void, tarvel_proto::ConvertError> validate() const;
  // Same name and a strictly greater version; runtime ids are not compared.
  bool is_upgrade_of(const ArtifactId& other) const;

  std::string to_string() const;
  // "ArtifactId { runtime_id: 0, name: \"a\", version: 1.0.0 }".
  std::string debug_string() const;

  pb::tarvel::runtime::ArtifactId to_pb() const;
  // Applies no name rule.
  static tarvel_proto::ConvertResult<ArtifactId> from_pb(pb::tarvel::runtime::ArtifactId message);

  bool operator==(const ArtifactId&) const = default;
};

struct InstanceDescriptor {
  InstanceId id = 0;
  std::string name{};

  // "id:name".
  std::string to_string() const;
  bool operator==(const InstanceDescriptor&) const = default;
};

struct InstanceSpec {
  InstanceId id = 0;
  std::string name{};
  ArtifactId artifact{};

  static InstanceSpec from_raw_parts(InstanceId id, std::string name, ArtifactId artifact);
  InstanceDescriptor as_descriptor() const { return InstanceDescriptor{id, name}; }
  // "artifact@id:name".
  std::string to_string() const;
  // "InstanceSpec { id: 5, name: \"s\", artifact: ArtifactId { ... } }".
  std::string debug_string() const;

  pb::tarvel::runtime::InstanceSpec to_pb() const;
  static tarvel_proto::ConvertResult<InstanceSpec> from_pb(pb::tarvel::runtime::InstanceSpec message);

  bool operator==(const InstanceSpec&) const = default;
};

enum class ArtifactStatus : std::int32_t { Unloading = 0, Deploying = 1, Active = 2 };

// "unloading", "deploying", "active".
std::string_view to_string(ArtifactStatus status);

struct ArtifactState {
  std::vector<std::uint8_t> deploy_spec{};
  ArtifactStatus status = ArtifactStatus::Unloading;

  pb::tarvel::runtime::ArtifactState to_pb() const;
  static tarvel_proto::ConvertResult<ArtifactState> from_pb(pb::tarvel::runtime::ArtifactState message);

  bool operator==(const ArtifactState&) const = default;
};

struct InstanceMigration {
  ArtifactId target{};
  Version end_version{};
  std::optional<tarvel_crypto::Hash> completed_hash{};

  // None is written as an empty Hash message.
  pb::tarvel::runtime::InstanceMigration to_pb() const;
  static tarvel_proto::ConvertResult<InstanceMigration> from_pb(pb::tarvel::runtime::InstanceMigration message);

  bool operator==(const InstanceMigration&) const = default;
};

// Active, Stopped, Frozen, or Migrating with its migration.
struct InstanceStatus {
  enum class Kind { Active, Stopped, Frozen, Migrating };

  Kind kind = Kind::Active;
  std::optional<InstanceMigration> migration{};  // set exactly for Migrating

  static InstanceStatus active() { return {Kind::Active, std::nullopt}; }
  static InstanceStatus stopped() { return {Kind::Stopped, std::nullopt}; }
  static InstanceStatus frozen() { return {Kind::Frozen, std::nullopt}; }
  static InstanceStatus migrating(InstanceMigration migration) { return {Kind::Migrating, std::move(migration)}; }

  bool is_active() const { return kind == Kind::Active; }
  bool provides_read_access() const { return kind != Kind::Stopped; }
  bool can_be_resumed() const { return kind == Kind::Stopped || kind == Kind::Frozen; }
  bool can_be_stopped() const { return kind == Kind::Active || kind == Kind::Frozen; }
  bool can_be_frozen() const { return kind == Kind::Active; }

  // "active", "stopped", "frozen", "migrating" (no target shown).
  std::string_view to_string() const;

  bool operator==(const InstanceStatus&) const = default;
};

// "status" text of an optional status: its text form, or "none".
std::string_view status_text(const std::optional<InstanceStatus>& status);

struct InstanceState {
  InstanceSpec spec{};
  std::optional<Version> data_version{};
  std::optional<InstanceStatus> status{};
  std::optional<InstanceStatus> pending_status{};

  // The recorded data version, else the version of the service's artifact.
  const Version& effective_data_version() const;
  // The service's artifact while no data version is recorded, else none.
  std::optional<ArtifactId> associated_artifact() const;

  // Always writes `status` and `pending_status`; no data version is empty
  // text.
  pb::tarvel::runtime::InstanceState to_pb() const;
  // Reads spec, data version, status and pending status in this order.
  static tarvel_proto::ConvertResult<InstanceState> from_pb(pb::tarvel::runtime::InstanceState message);

  bool operator==(const InstanceState&) const = default;
};

// The local outcome of a data migration: the hash of the migrated data or an
// error text.
struct MigrationStatus {
  std::expected<tarvel_crypto::Hash, std::string> result{};

  pb::tarvel::runtime::MigrationStatus to_pb() const;
  static tarvel_proto::ConvertResult<MigrationStatus> from_pb(pb::tarvel::runtime::MigrationStatus message);

  bool operator==(const MigrationStatus&) const = default;
};

// Looking up an instance by id or by a name the caller keeps alive.
struct InstanceQuery {
  std::variant<InstanceId, std::string_view> value;

  InstanceQuery(InstanceId id) : value(id) {}                                // NOLINT: implicit by design
  InstanceQuery(std::string_view name) : value(name) {}                      // NOLINT
  InstanceQuery(const char* name) : value(std::string_view(name)) {}         // NOLINT
  InstanceQuery(const std::string& name) : value(std::string_view(name)) {}  // NOLINT
};

// The authority of a call.
struct Caller {
  struct TransactionAuthor {
    tarvel_crypto::PublicKey author;
    bool operator==(const TransactionAuthor&) const = default;
  };
  struct ServiceInstance {
    InstanceId instance_id = 0;
    bool operator==(const ServiceInstance&) const = default;
  };
  struct BlockchainEvent {
    bool operator==(const BlockchainEvent&) const = default;
  };

  std::variant<TransactionAuthor, ServiceInstance, BlockchainEvent> kind;

  // The signer of a transaction; none for the other callers.
  std::optional<tarvel_crypto::PublicKey> author() const;
  bool operator==(const Caller&) const = default;
};

// JSON writers.
void to_json(nlohmann::ordered_json& json, const CallInfo& value);
void to_json(nlohmann::ordered_json& json, const ArtifactId& value);
void to_json(nlohmann::ordered_json& json, const InstanceSpec& value);
void to_json(nlohmann::ordered_json& json, const InstanceMigration& value);
void to_json(nlohmann::ordered_json& json, const InstanceStatus& value);
void to_json(nlohmann::ordered_json& json, const InstanceState& value);

// Reads a semantic version from its text; a text that does not parse is a
// custom error with the parser's text.
tarvel_records::Result<Version> read_value(const tarvel_records::Node& node, std::type_identity<Version>);
// Reads {"runtime_id", "name", "version"} in any key order, or a
// three-element array. The name rule is not applied.
tarvel_records::Result<ArtifactId> read_value(const tarvel_records::Node& node, std::type_identity<ArtifactId>);

}  // namespace tarvel

namespace tarvel_proto {

// The protobuf form of an optional status: none is `simple` = NONE; a message
// with neither member fails with "No variant specified for `InstanceStatus`".
template <>
struct ProtobufConvert<std::optional<tarvel::InstanceStatus>> {
  using Message = pb::tarvel::runtime::InstanceStatus;
  static Message to_pb(const std::optional<tarvel::InstanceStatus>& status);
  static ConvertResult<std::optional<tarvel::InstanceStatus>> from_pb(Message message);
};

// An optional version as text: empty for none; else the parsed version or
// the parser's error.
template <>
struct ProtobufConvert<std::optional<tarvel::Version>> {
  using Message = std::string;
  static Message to_pb(const std::optional<tarvel::Version>& version);
  static ConvertResult<std::optional<tarvel::Version>> from_pb(Message text);
};

}  // namespace tarvel_proto

// An artifact as an index key: its protobuf bytes, so keys sort by them.
template <>
struct tarvel_merkledb::KeyCodec<tarvel::ArtifactId> : tarvel_merkledb::RecordKeyCodec<tarvel::ArtifactId> {};
