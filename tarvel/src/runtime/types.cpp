/*
 * Converts the runtime's value types between their C++ form, protobuf messages, text and JSON.
 * Composite types delegate to the conversions of their parts: a state converts its spec, which
 * converts its artifact, whose version travels as text. Reading returns a result that carries the
 * first error met, so a value comes out only when its convertible parts have succeeded. Name rules
 * for artifacts live in one check that the `create` functions run, and building from raw parts
 * skips it. Optional statuses and versions have their own encodings of absence, which the writing
 * and reading sides must keep in step.
 */
#include "tarvel/runtime/types.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "tarvel/helpers/proto.h"
#include "tarvel_base/panic.h"
#include "tarvel_base/quoted.h"

namespace tarvel {
namespace {

using tarvel_proto::ConvertError;
using tarvel_proto::ConvertResult;

// Unsigned 32-bit decimal: ASCII digits after at most one "+".
ConvertResult<std::uint32_t> parse_u32(std::string_view text) {
  // Drops a single plus: "+7" gives 7, while "++7" leaves "+7", whose plus then fails the digit
  // check. A minus sign is rejected by that same check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Catches "+" alone as well as "", which would otherwise pass through the loop without a digit
  // and yield 0.
  if (text.empty()) return std::unexpected(ConvertError("cannot parse integer from empty string"));
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(ConvertError("invalid digit found in string"));
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps the 64-bit accumulator far from wrapping, because it enters a
    // step with at most 4294967295. For "4294967296" the value is 429496729 before the last digit
    // and 4294967296 after it, one above the limit.
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(ConvertError("number too large to fit in target type"));
    }
  }
  return static_cast<std::uint32_t>(value);
}

// Compares plain ASCII ranges, so the answer does not depend on the locale, and the bytes of a
// multi-byte UTF-8 character are refused.
bool is_name_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == '/';
}

// Text and protobuf input share this one conversion, so `from_str` and the `from_pb` functions
// here accept the same version strings.
ConvertResult<Version> parse_version(std::string text) { return tarvel_proto::from_pb<Version>(std::move(text)); }

}  // namespace

std::string_view to_string(RuntimeIdentifier id) {
  switch (id) {
    case RuntimeIdentifier::Tarvel: return "Tarvel runtime";
    case RuntimeIdentifier::Java: return "Java runtime";
  }
  // Reached only by a value that matches no enumerator, such as one cast from an integer.
  return "";
}

// ---- CallInfo, AnyTx ------------------------------------------------------

pb::tarvel::runtime::CallInfo CallInfo::to_pb() const {
  pb::tarvel::runtime::CallInfo m;
  m.instance_id = instance_id;
  m.method_id = method_id;
  return m;
}

// Both fields are copied as they are, so this conversion has no failing path; the result type
// matches the other `from_pb` functions.
ConvertResult<CallInfo> CallInfo::from_pb(pb::tarvel::runtime::CallInfo message) {
  return CallInfo{message.instance_id, message.method_id};
}

pb::tarvel::runtime::AnyTx AnyTx::to_pb() const {
  pb::tarvel::runtime::AnyTx m;
  m.call_info = tarvel_proto::to_pb(call_info);
  m.arguments = arguments;
  return m;
}

ConvertResult<AnyTx> AnyTx::from_pb(pb::tarvel::runtime::AnyTx message) {
  // The call info is the only part that can fail here; the arguments are carried over without
  // being inspected.
  auto call_info = tarvel_proto::from_pb_field<CallInfo>(std::move(message.call_info));
  if (!call_info) return std::unexpected(call_info.error());
  return AnyTx{*call_info, std::move(message.arguments)};
}

// ---- ArtifactId -----------------------------------------------------------

ArtifactId ArtifactId::from_raw_parts(std::uint32_t runtime_id, std::string name, Version version) {
  // Does not run `validate()`, so the caller takes on the name rules. `create` adds the check on
  // top of this.
  return ArtifactId{runtime_id, std::move(name), std::move(version)};
}

// Builds the value first and then checks it in place; on failure the caller receives the error
// alone.
ConvertResult<ArtifactId> ArtifactId::create(std::uint32_t runtime_id, std::string name, Version version) {
  auto artifact = from_raw_parts(runtime_id, std::move(name), std::move(version));
  if (auto valid = artifact.validate(); !valid) return std::unexpected(valid.error());
  return artifact;
}

ConvertResult<ArtifactId> ArtifactId::create(RuntimeIdentifier runtime, std::string name, Version version) {
  return create(to_u32(runtime), std::move(name), std::move(version));
}

// Parses "runtime_id:name:version". For "1:a/b:1.0.0" the colons are at 1 and 5, so the name is
// the 3 characters from index 2 and the version starts at index 6. Errors are reported in the
// order runtime id, version, name, because the name is checked last, inside `create`.
ConvertResult<ArtifactId> ArtifactId::from_str(std::string_view text) {
  const auto first = text.find(':');
  const auto second = first == std::string_view::npos ? std::string_view::npos : text.find(':', first + 1);
  // One test covers both a missing first colon and a missing second, since `second` is npos in
  // either case.
  if (second == std::string_view::npos) {
    return std::unexpected(ConvertError("Wrong `ArtifactId` format, should be in form \"runtime_id:name:version\""));
  }
  auto runtime_id = parse_u32(text.substr(0, first));
  if (!runtime_id) return std::unexpected(runtime_id.error());
  // Everything after the second colon goes to the version parser, including further colons.
  auto version = parse_version(std::string(text.substr(second + 1)));
  if (!version) return std::unexpected(version.error());
  return create(*runtime_id, std::string(text.substr(first + 1, second - first - 1)), std::move(*version));
}

// Checks the name alone; the runtime id may be any 32-bit number. The colon is not an allowed
// byte, which is what lets `from_str` split the text form at the first two colons without
// ambiguity.
std::expected<void, ConvertError> ArtifactId::validate() const {
  if (name.empty()) return std::unexpected(ConvertError("Artifact name should not be empty"));
  for (char c : name) {
    if (!is_name_byte(static_cast<unsigned char>(c))) {
      return std::unexpected(
          ConvertError("Artifact name contains an illegal character, use only: `a-zA-Z0-9` and `/_.-`"));
    }
  }
  return {};
}

// An equal version is not an upgrade: 1.1.0 upgrades 1.0.0 of the same name, but 1.0.0 does not
// upgrade itself. The runtime id takes no part in the comparison.
bool ArtifactId::is_upgrade_of(const ArtifactId& other) const { return name == other.name && version > other.version; }

// Writes the form that `from_str` reads, for example "0:a:1.0.0".
std::string ArtifactId::to_string() const { return std::to_string(runtime_id) + ":" + name + ":" + version.to_string(); }

std::string ArtifactId::debug_string() const {
  return "ArtifactId { runtime_id: " + std::to_string(runtime_id) + ", name: " + tarvel::quoted(name) +
         ", version: " + version.to_string() + " }";
}

pb::tarvel::runtime::ArtifactId ArtifactId::to_pb() const {
  pb::tarvel::runtime::ArtifactId m;
  m.runtime_id = runtime_id;
  m.name = name;
  m.version = version.to_string();
  return m;
}

// The version is the only part that can fail. The name is taken over without the check in
// `validate()`, so a successful conversion says nothing about the name.
ConvertResult<ArtifactId> ArtifactId::from_pb(pb::tarvel::runtime::ArtifactId message) {
  auto version = parse_version(std::move(message.version));
  if (!version) return std::unexpected(version.error());
  return from_raw_parts(message.runtime_id, std::move(message.name), std::move(*version));
}

// ---- Instances ------------------------------------------------------------

std::string InstanceDescriptor::to_string() const { return std::to_string(id) + ":" + name; }

InstanceSpec InstanceSpec::from_raw_parts(InstanceId id, std::string name, ArtifactId artifact) {
  return InstanceSpec{id, std::move(name), std::move(artifact)};
}

// Joins the two text forms with "@": artifact 0:a:1.0.0 and instance 5 named b give
// "0:a:1.0.0@5:b".
std::string InstanceSpec::to_string() const { return artifact.to_string() + "@" + as_descriptor().to_string(); }

std::string InstanceSpec::debug_string() const {
  return "InstanceSpec { id: " + std::to_string(id) + ", name: " + tarvel::quoted(name) +
         ", artifact: " + artifact.debug_string() + " }";
}

pb::tarvel::runtime::InstanceSpec InstanceSpec::to_pb() const {
  pb::tarvel::runtime::InstanceSpec m;
  m.id = id;
  m.name = name;
  m.artifact = tarvel_proto::to_pb(artifact);
  return m;
}

ConvertResult<InstanceSpec> InstanceSpec::from_pb(pb::tarvel::runtime::InstanceSpec message) {
  auto artifact = tarvel_proto::from_pb_field<ArtifactId>(std::move(message.artifact));
  if (!artifact) return std::unexpected(artifact.error());
  return InstanceSpec{message.id, std::move(message.name), std::move(*artifact)};
}

std::string_view to_string(ArtifactStatus status) {
  switch (status) {
    case ArtifactStatus::Unloading: return "unloading";
    case ArtifactStatus::Deploying: return "deploying";
    case ArtifactStatus::Active: return "active";
  }
  return "";
}

pb::tarvel::runtime::ArtifactState ArtifactState::to_pb() const {
  pb::tarvel::runtime::ArtifactState m;
  m.deploy_spec = deploy_spec;
  // The status crosses as its bare number, here and in `from_pb`, so both enums must give the same
  // number to the same state. Reordering or renumbering one of them alone would silently change
  // what a message means.
  m.status = static_cast<pb::tarvel::runtime::ArtifactState::Status>(status);
  return m;
}

ConvertResult<ArtifactState> ArtifactState::from_pb(pb::tarvel::runtime::ArtifactState message) {
  return ArtifactState{std::move(message.deploy_spec), static_cast<ArtifactStatus>(message.status)};
}

pb::tarvel::runtime::InstanceMigration InstanceMigration::to_pb() const {
  pb::tarvel::runtime::InstanceMigration m;
  m.target = tarvel_proto::to_pb(target);
  m.end_version = end_version.to_string();
  m.completed_hash = tarvel_proto::to_pb(completed_hash);
  return m;
}

ConvertResult<InstanceMigration> InstanceMigration::from_pb(pb::tarvel::runtime::InstanceMigration message) {
  auto target = tarvel_proto::from_pb_field<ArtifactId>(std::move(message.target));
  if (!target) return std::unexpected(target.error());
  auto end_version = parse_version(std::move(message.end_version));
  if (!end_version) return std::unexpected(end_version.error());
  // Two layers are at work: the outer result tells whether the conversion failed, the inner
  // optional whether there is a hash at all. The dereference in the return statement removes only
  // the outer layer, so an absent hash stays absent.
  auto hash = tarvel_proto::from_pb_field<std::optional<tarvel_crypto::Hash>>(std::move(message.completed_hash));
  if (!hash) return std::unexpected(hash.error());
  return InstanceMigration{std::move(*target), std::move(*end_version), *hash};
}

// These words are also the "type" value in the JSON form, so changing one changes that output too.
// The views point at string literals and remain valid after the status is gone.
std::string_view InstanceStatus::to_string() const {
  switch (kind) {
    case Kind::Active: return "active";
    case Kind::Stopped: return "stopped";
    case Kind::Frozen: return "frozen";
    case Kind::Migrating: return "migrating";
  }
  return "";
}

// Gives an absent status a word of its own, so callers can print it without testing the optional.
std::string_view status_text(const std::optional<InstanceStatus>& status) {
  return status ? status->to_string() : std::string_view("none");
}

}  // namespace tarvel

namespace tarvel_proto {

using tarvel::InstanceMigration;
using tarvel::InstanceStatus;
using tarvel::Version;
using OptionalStatus = ProtobufConvert<std::optional<InstanceStatus>>;
using OptionalVersion = ProtobufConvert<std::optional<Version>>;

// Absence is written as the explicit `NONE` variant, not as a message with no variant set, because
// `from_pb` treats the latter as an error.
OptionalStatus::Message OptionalStatus::to_pb(const std::optional<InstanceStatus>& status) {
  using Simple = pb::tarvel::runtime::InstanceStatus::Simple;
  pb::tarvel::runtime::InstanceStatus m;
  if (!status) {
    m.status = Simple::NONE;
    return m;
  }
  switch (status->kind) {
    case InstanceStatus::Kind::Active: m.status = Simple::ACTIVE; break;
    case InstanceStatus::Kind::Stopped: m.status = Simple::STOPPED; break;
    case InstanceStatus::Kind::Frozen: m.status = Simple::FROZEN; break;
    // A migrating status must carry its migration. If it does not, `value()` throws
    // `std::bad_optional_access`, where a plain dereference would be undefined behaviour.
    case InstanceStatus::Kind::Migrating: m.status = tarvel_proto::to_pb(status->migration.value()); break;
  }
  return m;
}

// Inverse of `to_pb`. `NONE` is a successful conversion to an empty optional, which callers must
// keep apart from a failed one.
ConvertResult<std::optional<InstanceStatus>> OptionalStatus::from_pb(Message message) {
  using Simple = pb::tarvel::runtime::InstanceStatus::Simple;
  if (auto* simple = std::get_if<Simple>(&message.status)) {
    // A number outside the four named cases leaves the switch without returning and ends at the
    // error at the bottom of the function.
    switch (*simple) {
      case Simple::NONE: return std::optional<InstanceStatus>{};
      case Simple::ACTIVE: return std::optional<InstanceStatus>{InstanceStatus::active()};
      case Simple::STOPPED: return std::optional<InstanceStatus>{InstanceStatus::stopped()};
      case Simple::FROZEN: return std::optional<InstanceStatus>{InstanceStatus::frozen()};
    }
  }
  if (auto* migration = std::get_if<pb::tarvel::runtime::InstanceMigration>(&message.status)) {
    auto converted = tarvel_proto::from_pb<InstanceMigration>(std::move(*migration));
    if (!converted) return std::unexpected(converted.error());
    return std::optional<InstanceStatus>{InstanceStatus::migrating(std::move(*converted))};
  }
  return std::unexpected(ConvertError("No variant specified for `InstanceStatus`"));
}

// A version has no separate flag for absence in the message: the empty string stands for it.
std::string OptionalVersion::to_pb(const std::optional<Version>& version) {
  return version ? version->to_string() : std::string();
}

ConvertResult<std::optional<Version>> OptionalVersion::from_pb(std::string text) {
  // Must come before the parser, so that an empty text means "no version" and is not judged as
  // version text.
  if (text.empty()) return std::optional<Version>{};
  auto version = tarvel_proto::from_pb<Version>(std::move(text));
  if (!version) return std::unexpected(version.error());
  return std::optional<Version>{std::move(*version)};
}

}  // namespace tarvel_proto

namespace tarvel {

// The data version, when set, takes precedence: an artifact at 1.1.0 with data version 1.0.0 gives
// 1.0.0, and without one gives 1.1.0. The reference points into this object, so it must not
// outlive the state or a change to the field it came from.
const Version& InstanceState::effective_data_version() const {
  return data_version ? *data_version : spec.artifact.version;
}

std::optional<ArtifactId> InstanceState::associated_artifact() const {
  // The presence of a data version decides, not its value: even one equal to the artifact's
  // version yields no artifact.
  if (data_version) return std::nullopt;
  return spec.artifact;
}

// Both statuses are written even when absent, as the `NONE` variant, and an absent data version
// becomes an empty string.
pb::tarvel::runtime::InstanceState InstanceState::to_pb() const {
  pb::tarvel::runtime::InstanceState m;
  m.spec = tarvel_proto::to_pb(spec);
  m.status = tarvel_proto::to_pb(status);
  m.pending_status = tarvel_proto::to_pb(pending_status);
  m.data_version = tarvel_proto::to_pb(data_version);
  return m;
}

ConvertResult<InstanceState> InstanceState::from_pb(pb::tarvel::runtime::InstanceState message) {
  auto spec = tarvel_proto::from_pb_field<InstanceSpec>(std::move(message.spec));
  if (!spec) return std::unexpected(spec.error());
  auto data_version = tarvel_proto::from_pb<std::optional<Version>>(std::move(message.data_version));
  if (!data_version) return std::unexpected(data_version.error());
  auto status = tarvel_proto::from_pb_field<std::optional<InstanceStatus>>(std::move(message.status));
  if (!status) return std::unexpected(status.error());
  auto pending = tarvel_proto::from_pb_field<std::optional<InstanceStatus>>(std::move(message.pending_status));
  if (!pending) return std::unexpected(pending.error());
  // The initializers follow the member order. The two statuses have the same type, so swapping
  // them would compile and silently exchange the current and the pending status.
  return InstanceState{std::move(*spec), std::move(*data_version), std::move(*status), std::move(*pending)};
}

// ---- MigrationStatus, Caller ----------------------------------------------

pb::tarvel::runtime::MigrationStatus MigrationStatus::to_pb() const {
  pb::tarvel::runtime::MigrationStatus m;
  // The expected value maps onto the two variants of the message: the hash on success, the error
  // text on failure.
  if (result) {
    m.result = tarvel_proto::to_pb(*result);
  } else {
    m.result = result.error();
  }
  return m;
}

ConvertResult<MigrationStatus> MigrationStatus::from_pb(pb::tarvel::runtime::MigrationStatus message) {
  if (auto* hash = std::get_if<pb::tarvel::crypto::Hash>(&message.result)) {
    auto converted = tarvel_proto::from_pb<tarvel_crypto::Hash>(std::move(*hash));
    if (!converted) return std::unexpected(converted.error());
    return MigrationStatus{*converted};
  }
  // The variant held decides the outcome, not its content, so an empty error text still means a
  // failed migration. The outer return is a successful conversion that contains that failure.
  if (auto* error = std::get_if<std::string>(&message.result)) {
    return MigrationStatus{std::unexpected(std::move(*error))};
  }
  return std::unexpected(ConvertError("Invalid Protobuf for `MigrationStatus`: neither of variants is specified"));
}

// Only a transaction has an author; the other kinds of caller give an empty optional.
std::optional<tarvel_crypto::PublicKey> Caller::author() const {
  if (auto* tx = std::get_if<TransactionAuthor>(&kind)) return tx->author;
  return std::nullopt;
}

// ---- JSON -----------------------------------------------------------------

void to_json(nlohmann::ordered_json& json, const CallInfo& value) {
  // A braced list of pairs that each start with a string becomes a JSON object, and the ordered
  // type keeps the keys in the order written.
  json = nlohmann::ordered_json{{"instance_id", value.instance_id}, {"method_id", value.method_id}};
}

void to_json(nlohmann::ordered_json& json, const ArtifactId& value) {
  json = nlohmann::ordered_json{
      {"runtime_id", value.runtime_id}, {"name", value.name}, {"version", value.version.to_string()}};
}

void to_json(nlohmann::ordered_json& json, const InstanceSpec& value) {
  json = nlohmann::ordered_json::object();
  json["id"] = value.id;
  json["name"] = value.name;
  // Goes through the `to_json` overload for artifacts, giving a nested object, not the
  // colon-separated text form.
  json["artifact"] = value.artifact;
}

void to_json(nlohmann::ordered_json& json, const InstanceMigration& value) {
  json = nlohmann::ordered_json::object();
  json["target"] = value.target;
  json["end_version"] = value.end_version.to_string();
  // Without a hash the key is left out entirely, not written as null.
  if (value.completed_hash) json["completed_hash"] = value.completed_hash->to_hex();
}

void to_json(nlohmann::ordered_json& json, const InstanceStatus& value) {
  json = nlohmann::ordered_json::object();
  json["type"] = value.to_string();
  // Merges the migration's keys next to "type" instead of nesting them, giving {"type":
  // "migrating", "target": ..., "end_version": ...}. `update` overwrites equal keys, so a
  // migration must not gain a "type" key.
  if (value.migration) json.update(nlohmann::ordered_json(*value.migration));
}

void to_json(nlohmann::ordered_json& json, const InstanceState& value) {
  json = nlohmann::ordered_json::object();
  json["spec"] = value.spec;
  if (value.data_version) json["data_version"] = value.data_version->to_string();
  // Absent statuses appear as null, while an absent data version has no key. Both branches are
  // wrapped in the JSON type because the conditional operator needs a common type.
  json["status"] = value.status ? nlohmann::ordered_json(*value.status) : nlohmann::ordered_json(nullptr);
  json["pending_status"] =
      value.pending_status ? nlohmann::ordered_json(*value.pending_status) : nlohmann::ordered_json(nullptr);
}

namespace {

// Holds the fields while they are read by name; an `ArtifactId` is built only after the read has
// succeeded.
struct RawArtifactId {
  std::uint32_t runtime_id = 0;
  std::string name;
  Version version;
};

}  // namespace

// The unused `type_identity` parameter selects the overload, since functions cannot be overloaded
// on their return type.
tarvel_records::Result<Version> read_value(const tarvel_records::Node& node, std::type_identity<Version>) {
  return tarvel_records::read_string_with<Version>(
      node, "a semantic version", [](std::string_view text) -> std::expected<Version, std::string> {
        auto version = Version::parse(text);
        // The reader's callback reports errors as plain strings, so only the text of the parse
        // error is passed on.
        if (!version) return std::unexpected(version.error().text);
        return std::move(*version);
      });
}

tarvel_records::Result<ArtifactId> read_value(const tarvel_records::Node& node, std::type_identity<ArtifactId>) {
  // The field table is built once, on the first call, and shared by later ones; C++ makes that
  // initialization thread-safe.
  static const auto fields = tarvel_records::Fields<RawArtifactId>("ArtifactId")
                                 .required("runtime_id", &RawArtifactId::runtime_id)
                                 .required("name", &RawArtifactId::name)
                                 .required("version", &RawArtifactId::version);
  auto raw = fields.read(node);
  if (!raw) return std::unexpected(std::move(raw.error()));
  // As in `from_pb`, the name is not checked at this point.
  return ArtifactId::from_raw_parts(raw->runtime_id, std::move(raw->name), std::move(raw->version));
}

}  // namespace tarvel
