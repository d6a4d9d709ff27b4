#pragma once
// The HTTP endpoints of a service instance. Whenever the runtime rebuilds the
// endpoints of a started instance it makes a `ServiceApiBuilder` for it and
// hands it to the service's `wire_api`; the service registers its routes on
// the public and private scopes and may move its mount path. The runtime
// then reads the path and converts the builder into the framework's
// `ApiBuilder`. Builders live on the block thread for that one rebuild.
//
// A service handler takes a `ServiceApiState` and the decoded input and
// yields a value with a JSON form or an API `Error`. Every request first has
// its input decoded, then gets a fresh state over a new snapshot: a service
// that no longer exists (or has no status) answers 500, one whose artifact
// changed since the routes were built 503, and the handler is not called.
// Errors a handler yields name the instance ("id:name") as their `source`.
// Handlers run on the HTTP workers, several at once; each request owns its
// copies of the route's data (which share the database, the channel and the
// node's key pair) and its state.
//
// Include this header where endpoints are declared: it carries the web
// backend's generic code.

#include <concepts>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "tarvel/blockchain/blockchain.h"
#include "tarvel/runtime/types.h"
#include "tarvel_api/api.h"
#include "tarvel_api/backends/web.h"
#include "tarvel_builtin/after_commit.h"
#include "tarvel_builtin/broadcast.h"
#include "tarvel_proto/convert.h"

namespace tarvel_builtin {

// What `ServiceApiState::broadcaster` panics with on a public route's state.
inline constexpr std::string_view PUBLIC_BROADCASTER = "Public service routes have no broadcaster";

// The request state of a service route: the snapshot taken for the request,
// the instance's status in it and, for private routes only, the means to
// send the service's own transactions. Public routes answer anonymous
// callers, so their states hold no broadcaster: the node never signs with
// its service key on an outside caller's behalf.
class ServiceApiState {
 public:
  // Takes a snapshot, finds the instance by id (none: 500 "Service is
  // gone"), checks that its associated artifact is `artifact` (else 503), then
  // that it has a status (none: 500). A broadcaster over the node's service
  // key is made only for the private scope.
  static tarvel_api::ApiResult<ServiceApiState> create(const tarvel::Blockchain& blockchain,
                                                                 const tarvel::InstanceDescriptor& instance,
                                                                 const tarvel::ArtifactId& artifact,
                                                                 tarvel_api::ApiAccess access);

  ServiceApiState(ServiceApiState&&) noexcept = default;
  ServiceApiState& operator=(ServiceApiState&&) noexcept = default;
  ServiceApiState(const ServiceApiState&) = delete;
  ServiceApiState& operator=(const ServiceApiState&) = delete;

  const tarvel::InstanceDescriptor& instance() const noexcept { return instance_; }
  const tarvel::InstanceStatus& status() const noexcept { return status_; }
  // The snapshot the request reads, held by this state.
  const tarvel_merkledb::Snapshot& held_snapshot() const noexcept { return *snapshot_; }
  // All blockchain data in the snapshot, seen from this instance.
  BlockchainDataView data() const { return BlockchainDataView(*snapshot_, instance().name); }
  // The instance's own indexes in the snapshot.
  tarvel_merkledb::Prefixed<const tarvel_merkledb::Snapshot*> service_data() const {
    return tarvel_merkledb::Prefixed<const tarvel_merkledb::Snapshot*>(instance().name, snapshot_.get());
  }
  // A broadcaster of this instance while it is active and the node's service
  // key is a validator's (read from the snapshot on every call); else none.
  // Only private routes may ask: on a public route's state this is a
  // programming error and panics.
  std::optional<Broadcaster> broadcaster() const;

 private:
  ServiceApiState(tarvel::InstanceDescriptor instance, std::optional<Broadcaster> broadcaster,
                  std::unique_ptr<tarvel_merkledb::Snapshot> snapshot, tarvel::InstanceStatus status)
      : instance_(std::move(instance)),
        broadcaster_(std::move(broadcaster)),
        snapshot_(std::move(snapshot)),
        status_(std::move(status)) {}

  tarvel::InstanceDescriptor instance_;
  std::optional<Broadcaster> broadcaster_;
  std::unique_ptr<tarvel_merkledb::Snapshot> snapshot_;
  tarvel::InstanceStatus status_;
};

// A service route's function: the state and the decoded input to the answer.
template <typename Q, typename R>
using ServiceHandler =
    std::function<boost::asio::awaitable<tarvel_api::ApiResult<R>>(ServiceApiState, Q)>;

namespace detail {
template <typename F>
struct ServiceHandlerTypes;
template <typename R, typename Q>
struct ServiceHandlerTypes<
    std::function<boost::asio::awaitable<tarvel_api::ApiResult<R>>(ServiceApiState, Q)>> {
  using Query = std::remove_cvref_t<Q>;
  using Result = R;
};
template <typename F>
using ServiceHandlerTypesOf = ServiceHandlerTypes<decltype(std::function{std::declval<F>()})>;
}  // namespace detail

// What every route of a scope needs to build its request state: the node's
// blockchain handle, the instance, the artifact whose code the handlers are
// and the server the routes are served on (public unless said otherwise).
// Copies share the database, the channel and the key pair.
struct ScopeData {
  tarvel::Blockchain blockchain;
  tarvel::InstanceDescriptor instance;
  tarvel::ArtifactId artifact;
  tarvel_api::ApiAccess access = tarvel_api::ApiAccess::Public;

  // The framework's handler of a route: for each decoded input, the state
  // from a copy of this data (its error is the answer, the handler is not
  // called), then the handler, whose error gets the instance's text form as
  // `source`.
  template <typename Q, typename R>
  tarvel_api::Handler<Q, R> wrap(ServiceHandler<Q, R> handler) const {
    return [data = *this, handler = std::make_shared<const ServiceHandler<Q, R>>(std::move(handler))](Q query) {
      return call(data, handler, std::move(query));
    };
  }

  // The state of one request to the routes of this data.
  tarvel_api::ApiResult<ServiceApiState> state() const {
    return ServiceApiState::create(blockchain, instance, artifact, access);
  }

  // One request after its input was read: the state from `data` (its error
  // is the answer), then the handler, whose error names the instance as its
  // `source`.
  template <typename Q, typename R>
  static boost::asio::awaitable<tarvel_api::ApiResult<R>> call(
      ScopeData data, std::shared_ptr<const ServiceHandler<Q, R>> handler, Q query) {
    auto state = data.state();
    if (!state) co_return std::unexpected(std::move(state.error()));
    auto outcome = co_await (*handler)(std::move(*state), std::move(query));
    if (!outcome) co_return std::unexpected(std::move(outcome.error()).source(data.instance.to_string()));
    co_return outcome;
  }
};

namespace detail {

// The media type of a Content-Type value: up to the first ";", without the
// white space around it; empty when there is no value or it is not visible
// ASCII text.
std::string media_type(std::optional<std::string_view> content_type);

enum class BodyFormat { Protobuf, Json };

// The format `media_type` selects, or the 400 "Invalid content type".
tarvel_api::ApiResult<BodyFormat> body_format(const tarvel_api::Request& request);

// The raw body (at most `DEFAULT_PAYLOAD_SIZE` bytes), or the 400 "Cannot
// read Protobuf from request body".
boost::asio::awaitable<tarvel_api::ApiResult<tarvel_crypto::Bytes>> read_protobuf_body(
    std::unique_ptr<tarvel_api::BodyStream> body);
// The JSON body (within the server's JSON limit), or the 400 "Cannot read
// JSON from request body".
boost::asio::awaitable<tarvel_api::ApiResult<tarvel_crypto::Bytes>> read_json_body(
    tarvel_api::Request request, std::unique_ptr<tarvel_api::BodyStream> body);

tarvel_api::Error protobuf_error(std::string_view title, std::string_view detail);

// Reads a `pb_endpoint_mut` input from either body format.
template <typename Q>
boost::asio::awaitable<tarvel_api::ApiResult<Q>> read_pb_input(
    tarvel_api::Request request, std::unique_ptr<tarvel_api::BodyStream> body) {
  auto format = body_format(request);
  if (!format) co_return std::unexpected(std::move(format.error()));
  if (*format == BodyFormat::Protobuf) {
    auto bytes = co_await read_protobuf_body(std::move(body));
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    auto message = tarvel_proto::decode<tarvel_proto::PbMessage<Q>>(*bytes);
    if (!message) co_return std::unexpected(protobuf_error("Cannot parse Protobuf message", message.error().message()));
    auto input = tarvel_proto::from_pb<Q>(std::move(*message));
    if (!input) co_return std::unexpected(protobuf_error("Cannot convert Protobuf message", input.error().message()));
    co_return std::move(*input);
  }
  auto bytes = co_await read_json_body(std::move(request), std::move(body));
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto input = tarvel_records::from_json<Q>(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!input) co_return std::unexpected(protobuf_error("Cannot read JSON from request body", input.error().full_message()));
  co_return std::move(*input);
}

template <typename Q, typename R>
boost::asio::awaitable<tarvel_api::ApiResult<tarvel_api::Response>> serve_pb_request(
    tarvel_api::Request request, std::unique_ptr<tarvel_api::BodyStream> body, ScopeData data,
    std::shared_ptr<const ServiceHandler<Q, R>> handler) {
  auto input = co_await read_pb_input<Q>(std::move(request), std::move(body));
  if (!input) co_return std::unexpected(std::move(input.error()));
  auto outcome = co_await ScopeData::call<Q, R>(std::move(data), std::move(handler), std::move(*input));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return tarvel_api::json_response(std::nullopt, std::move(*outcome));
}

}  // namespace detail

// The routes of one access level of a service instance.
class ServiceApiScope {
 public:
  explicit ServiceApiScope(ScopeData data) : data_(std::move(data)) {}

  // A GET route: the input from the query string, then the state, then
  // `handler` (a function of `ServiceApiState` and the input).
  template <typename F>
  ServiceApiScope& endpoint(std::string name, F handler) {
    using T = detail::ServiceHandlerTypesOf<F>;
    inner_.web_backend().endpoint(
        std::move(name), data_.wrap<typename T::Query, typename T::Result>(std::move(handler)));
    return *this;
  }
  // A POST route whose input is the JSON body, otherwise as `endpoint`.
  template <typename F>
  ServiceApiScope& endpoint_mut(std::string name, F handler) {
    using T = detail::ServiceHandlerTypesOf<F>;
    inner_.web_backend().endpoint_mut(
        std::move(name), data_.wrap<typename T::Query, typename T::Result>(std::move(handler)));
    return *this;
  }
  // A POST route whose input is read as protocol-buffer bytes
  // ("application/octet-stream", at most 262,144 bytes) or as JSON
  // ("application/json", within the server's JSON limit), chosen by the
  // media type; any other type is 400 "Invalid content type". The input is
  // read before the state is built.
  template <typename F>
  ServiceApiScope& pb_endpoint_mut(std::string name, F handler) {
    using T = detail::ServiceHandlerTypesOf<F>;
    using Q = typename T::Query;
    using R = typename T::Result;
    auto route = std::make_shared<const tarvel_api::RouteFn>(
        [data = data_, shared = std::make_shared<const ServiceHandler<Q, R>>(std::move(handler))](
            tarvel_api::Request request, std::unique_ptr<tarvel_api::BodyStream> body) {
          return detail::serve_pb_request<Q, R>(std::move(request), std::move(body), data, shared);
        });
    inner_.web_backend().raw_handler(
        tarvel_api::RequestHandler{std::move(name), tarvel_api::Method::post(), std::move(route)});
    return *this;
  }

  // The framework's route list, for routes the service serves entirely by
  // itself (no state, none of the checks above).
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
        public_scope_(ScopeData{blockchain, instance, artifact, tarvel_api::ApiAccess::Public}),
        private_scope_(
            ScopeData{blockchain, std::move(instance), std::move(artifact), tarvel_api::ApiAccess::Private}) {}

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
