/*
 * Holds the parts of the service interface that need no knowledge of a concrete service. The hooks
 * defined here do nothing, and those returning a result report success, so a service overrides
 * only what it uses. The rest fills protobuf descriptions, hashes artifact ids for unordered
 * containers and signs call transactions.
 */
#include "tarvel_builtin/service.h"

#include <functional>

#include "tarvel_base/panic.h"

namespace tarvel_builtin {

CallResult Service::resume(ExecutionContext&, std::vector<std::uint8_t>) { return {}; }
CallResult Service::before_transactions(ExecutionContext&) { return {}; }
CallResult Service::after_transactions(ExecutionContext&) { return {}; }
void Service::after_commit(AfterCommitContext&) {}

ArtifactProtobufSpec::ArtifactProtobufSpec(const std::vector<std::pair<std::string_view, std::string_view>>& sources,
                                           const std::vector<std::pair<std::string_view, std::string_view>>& includes) {
  // `this->` is required: the parameters have the same names as the members and hide them.
  this->sources.reserve(sources.size());
  for (const auto& [name, content] : sources) this->sources.emplace_back(name, content);
  this->includes.reserve(includes.size());
  for (const auto& [name, content] : includes) this->includes.emplace_back(name, content);
}

// Build metadata is left out on purpose: ids that differ only there name one artifact, and equal
// keys must have equal hashes. Mixing depends on order, so swapped version numbers do not cancel
// out.
std::size_t ArtifactIdHash::operator()(const tarvel::ArtifactId& id) const noexcept {
  std::size_t seed = std::hash<std::uint32_t>{}(id.runtime_id);
  const auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
  mix(std::hash<std::string>{}(id.name));
  mix(std::hash<std::uint64_t>{}(id.version.major));
  mix(std::hash<std::uint64_t>{}(id.version.minor));
  mix(std::hash<std::uint64_t>{}(id.version.patch));
  mix(std::hash<std::string>{}(id.version.pre));
  return seed;
}

// Signs with the secret key of the same pair whose public key becomes the author. A method outside
// the default interface panics before anything is signed.
tarvel::Verified<tarvel::AnyTx> generic_call(const tarvel_crypto::KeyPair& keys, tarvel::InstanceId instance_id,
                                             const MethodDescriptor& method, std::vector<std::uint8_t> arguments) {
  if (!method.interface_name.empty()) {
    tarvel::panic("Creating transactions with non-default interface is not yet supported");
  }
  tarvel::AnyTx payload{tarvel::CallInfo{instance_id, method.id}, std::move(arguments)};
  return tarvel::Verified<tarvel::AnyTx>::from_value(std::move(payload), keys.public_key(), keys.secret_key());
}

}  // namespace tarvel_builtin
