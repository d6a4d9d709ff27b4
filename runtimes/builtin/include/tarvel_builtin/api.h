#pragma once
// The HTTP endpoints of a service instance. Whenever the runtime rebuilds the
// endpoints of a started instance it makes a `ServiceApiBuilder` for it and
// hands it to the service's `wire_api`; the service registers its routes on
// the public and private scopes and may move its mount path. The runtime
// then reads the path and converts the builder into the framework's
// `ApiBuilder`. Builders live on the block thread for that one rebuild.

#include <optional>
#include <string>
#include <utility>

#include "tarvel/blockchain/blockchain.h"
#include "tarvel/runtime/types.h"
#include "tarvel_api/api.h"

namespace tarvel_builtin {

// What every route of a scope needs to build its request state: the node's
// blockchain handle, the instance and the artifact whose code the handlers
// are.
struct ScopeData {
  tarvel::Blockchain blockchain;
  tarvel::InstanceDescriptor instance;
  tarvel::ArtifactId artifact;
};

// The routes of one access level of a service instance.
class ServiceApiScope {
 public:
  explicit ServiceApiScope(ScopeData data) : data_(std::move(data)) {}

  // The framework's route list, for raw handlers.
  tarvel_api::BackendApiBuilder& web_backend() { return inner_.web_backend(); }
  const ScopeData& data() const noexcept { return data_; }

  // The framework's scope that every route ends up in.
  tarvel_api::ApiScope into_inner() && { return std::move(inner_); }

 private:
  tarvel_api::ApiScope inner_;
  ScopeData data_;
};

class ServiceApiBuilder {
 public:
  // Both scopes empty, each with the three values; no root path. Made by the
  // runtime only.
  ServiceApiBuilder(tarvel::Blockchain blockchain, tarvel::InstanceDescriptor instance, tarvel::ArtifactId artifact)
      : blockchain_(blockchain),
        public_scope_(ScopeData{blockchain, instance, artifact}),
        private_scope_(ScopeData{blockchain, std::move(instance), std::move(artifact)}) {}

  ServiceApiScope& public_scope() noexcept { return public_scope_; }
  ServiceApiScope& private_scope() noexcept { return private_scope_; }
  const tarvel::Blockchain& blockchain() const noexcept { return blockchain_; }

  // Mounts the endpoints under `path` instead of "services/" + the instance
  // name; a later call replaces the path.
  ServiceApiBuilder& with_root_path(std::string path) {
    root_path_ = std::move(path);
    return *this;
  }
  const std::optional<std::string>& root_path() const noexcept { return root_path_; }

  // The framework's builder of the two scopes' routes; the rest is dropped.
  tarvel_api::ApiBuilder into_api_builder() &&;

 private:
  tarvel::Blockchain blockchain_;
  ServiceApiScope public_scope_;
  ServiceApiScope private_scope_;
  std::optional<std::string> root_path_;
};

}  // namespace tarvel_builtin
