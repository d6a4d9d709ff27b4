#pragma once
// How the application describes the services compiled into the node before
// the node exists: for each artifact a `Spec` (its factory and the instances
// the genesis block starts), deployed into the genesis configuration and
// into the `ServiceRuntimeBuilder`, which collects the artifact factories
// until the node's channels exist and the runtime can be built. Used on the
// thread that assembles the node.

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarvel/blockchain/config.h"
#include "tarvel/runtime/types.h"
#include "tarvel_builtin/service.h"
#include "tarvel_merkledb/values.h"

namespace tarvel_api {
class EndpointSender;
}

namespace tarvel_builtin {

class ServiceRuntime;

// The artifact factories of the runtime to be built, by artifact id (build
// metadata ignored).
class ServiceRuntimeBuilder {
 public:
  using Factories = std::unordered_map<tarvel::ArtifactId, std::unique_ptr<ArtifactFactory>, ArtifactIdHash>;

  // No factories.
  ServiceRuntimeBuilder() = default;
  ServiceRuntimeBuilder(ServiceRuntimeBuilder&&) noexcept = default;
  ServiceRuntimeBuilder& operator=(ServiceRuntimeBuilder&&) noexcept = default;
  ServiceRuntimeBuilder(const ServiceRuntimeBuilder&) = delete;
  ServiceRuntimeBuilder& operator=(const ServiceRuntimeBuilder&) = delete;

  // Registers `factory` as an artifact without data migrations, under its
  // artifact id, replacing a factory registered under that id before; logs
  // "Added available artifact {} without migration support" at trace level.
  template <std::derived_from<ServiceFactory> T>
  ServiceRuntimeBuilder with_factory(T factory) && {
    add(std::make_unique<WithoutMigrations<T>>(std::move(factory)));
    return std::move(*this);
  }

  const Factories& factories() const noexcept { return factories_; }

  // The runtime over the collected factories; `api_notifier` is the sending
  // end of the channel to the HTTP API manager (none: endpoint updates are
  // dropped). Defined with the runtime.
  std::unique_ptr<ServiceRuntime> build(std::optional<tarvel_api::EndpointSender> api_notifier) &&;

 private:
  void add(std::unique_ptr<ArtifactFactory> factory);

  Factories factories_;
};

// What deploys an artifact description into the two builders.
class Deploy {
 public:
  virtual ~Deploy() = default;
  // Adds the artifact and its instances to `genesis` and its factory to
  // `runtime`; consumes the description.
  virtual void deploy(tarvel::GenesisConfigBuilder& genesis, ServiceRuntimeBuilder& runtime) && = 0;
};

// The kind of `Spec` for an artifact whose factory has no data migrations.
struct Simple {};

// The default instance of a service type S: the constants
// `S::DEFAULT_INSTANCE_ID` and `S::DEFAULT_INSTANCE_NAME`.
template <typename S>
concept HasDefaultInstance = requires {
  { S::DEFAULT_INSTANCE_ID } -> std::convertible_to<tarvel::InstanceId>;
  { S::DEFAULT_INSTANCE_NAME } -> std::convertible_to<std::string_view>;
};

// The genesis description of one artifact: its factory T, an optional
// default instance and further instances in the order they were added.
template <std::derived_from<ServiceFactory> T, typename Kind = Simple>
class Spec final : public Deploy {
 public:
  // The factory, no instance.
  explicit Spec(T factory) : factory_(std::move(factory)) {}

  // Sets the default instance: the default id and name of the factory's
  // service type (`T::ServiceType`), the factory's artifact and no
  // constructor argument. A default instance set before is replaced.
  Spec with_default_instance() &&
    requires HasDefaultInstance<typename T::ServiceType>
  {
    using S = typename T::ServiceType;
    default_instance_ = tarvel::InstanceInitParams::create(
        S::DEFAULT_INSTANCE_ID, std::string(S::DEFAULT_INSTANCE_NAME), factory_.artifact_id());
    return std::move(*this);
  }

  // Appends an instance of the factory's artifact whose constructor
  // argument is `constructor` in its stored byte form.
  template <tarvel_merkledb::BinaryValue V>
  Spec with_instance(tarvel::InstanceId id, std::string name, const V& constructor) && {
    instances_.push_back(tarvel::InstanceInitParams::create(id, std::move(name), factory_.artifact_id(), constructor));
    return std::move(*this);
  }

  const std::optional<tarvel::InstanceInitParams>& default_instance() const noexcept { return default_instance_; }
  const std::vector<tarvel::InstanceInitParams>& instances() const noexcept { return instances_; }

  // The artifact to `genesis`, then the instances (the default one first),
  // then the factory to `runtime`.
  void deploy(tarvel::GenesisConfigBuilder& genesis, ServiceRuntimeBuilder& runtime) && override {
    genesis = std::move(genesis).with_artifact(factory_.artifact_id());
    if (default_instance_) genesis = std::move(genesis).with_instance(std::move(*default_instance_));
    for (auto& instance : instances_) genesis = std::move(genesis).with_instance(std::move(instance));
    runtime = std::move(runtime).with_factory(std::move(factory_));
  }

 private:
  T factory_;
  std::optional<tarvel::InstanceInitParams> default_instance_;
  std::vector<tarvel::InstanceInitParams> instances_;
};

}  // namespace tarvel_builtin
