#pragma once
// The small records an HTTP endpoint is declared with.
//
// `ApiAccess` is the access level of a server and of a scope, the
// `EndpointMutability` decides the method and where the input is read from,
// an `EndpointDeprecation` marks a deprecated endpoint, and `With` and
// `NamedWith` carry an endpoint's handler up to its conversion into a route.
// All are plain values: copies share only the state the handler captured.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "tarvel_api/backends/web/http.h"
#include "tarvel_api/error.h"
#include "tarvel_proto/date_time.h"

namespace tarvel_api {

enum class ApiAccess { Public, Private };

// "public" or "private".
std::string_view to_string(ApiAccess access);

enum class EndpointMutability { Mutable, Immutable };

// POST for `Mutable`, GET for `Immutable`; no other method is ever produced.
Method to_method(EndpointMutability mutability);

// The mark of a deprecated endpoint.
struct EndpointDeprecation {
  // Until when the old endpoint stays in service.
  std::optional<tarvel_proto::DateTime> maintained_until;
  std::optional<std::string> additional_info;

  bool operator==(const EndpointDeprecation&) const = default;
};

// An endpoint's function: from its query value to its result or an `Error`.
template <typename Q, typename R>
using Handler = std::function<boost::asio::awaitable<ApiResult<R>>(Q)>;

// What an endpoint is declared with.
template <typename Q, typename R>
struct With {
  using Query = Q;
  using Result = R;

  // A current endpoint (no deprecation mark).
  With(Handler<Q, R> handler) : handler(std::move(handler)) {}
  // A deprecated endpoint.
  With(Handler<Q, R> handler, EndpointDeprecation deprecation)
      : handler(std::move(handler)), deprecation(std::move(deprecation)) {}

  Handler<Q, R> handler;
  std::optional<EndpointDeprecation> deprecation;
};

namespace internal {

template <typename F>
struct HandlerTypes;

template <typename R, typename Q>
struct HandlerTypes<std::function<boost::asio::awaitable<ApiResult<R>>(Q)>> {
  using Query = std::remove_cvref_t<Q>;
  using Result = R;
};

template <typename F>
using HandlerTypesOf = HandlerTypes<decltype(std::function{std::declval<F>()})>;

}  // namespace internal

// A plain function (or lambda) becomes a `With` without a mark.
template <typename F>
With(F) -> With<typename internal::HandlerTypesOf<F>::Query,
                typename internal::HandlerTypesOf<F>::Result>;
template <typename F>
With(F, EndpointDeprecation) -> With<typename internal::HandlerTypesOf<F>::Query,
                                     typename internal::HandlerTypesOf<F>::Result>;

// An endpoint with its name (its path below the scope) and mutability.
template <typename Q, typename R>
struct NamedWith {
  std::string name;
  With<Q, R> inner;
  EndpointMutability mutability;
};

}  // namespace tarvel_api
