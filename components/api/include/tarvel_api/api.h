#pragma once
// Declaring HTTP endpoints and mounting them.
//
// A component collects its endpoints in an `ApiBuilder`: a public and a
// private `ApiScope`, each a list of `RequestHandler`s. The node keeps every
// component's builder in an `ApiAggregator` under a path prefix, and each web
// server worker turns the scopes of its access level into routes, so that an
// endpoint answers at "/api/" + prefix + "/" + name. Declaration happens on
// one thread before the builder is handed over; afterwards builders are only
// copied. Copies share the handlers' callables, which are immutable and safe
// to call from several workers at once.
//
// `endpoint` and `endpoint_mut` are defined in "tarvel_api/backends/web.h";
// include that header in the file that declares endpoints.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tarvel_api/backends/web/http.h"
#include "tarvel_api/backends/web/routes.h"
#include "tarvel_api/with.h"

namespace tarvel_api {

// One route of the web backend: a name (the path below its scope), a method,
// and the shared callable that answers a request with that method there.
struct RequestHandler {
  std::string name;
  Method method;
  std::shared_ptr<const RouteFn> inner;
};

// The web backend's list of handlers, in the order they were added.
class BackendApiBuilder {
 public:
  // Declares a GET endpoint: the query is read from the query string, the
  // result written as JSON. `endpoint` is a `With` or a plain function.
  template <typename E>
  BackendApiBuilder& endpoint(std::string name, E endpoint);
  // Declares a POST endpoint whose query is read from a JSON body.
  template <typename E>
  BackendApiBuilder& endpoint_mut(std::string name, E endpoint);
  // Appends a prepared handler.
  BackendApiBuilder& raw_handler(RequestHandler handler);

  // Adds one route per handler, in list order, to `scope` and returns it.
  WebScope wire(WebScope scope) const;

  const std::vector<RequestHandler>& handlers() const { return handlers_; }

 private:
  std::vector<RequestHandler> handlers_;
};

// The endpoints of one access level of one component.
class ApiScope {
 public:
  BackendApiBuilder& web_backend() { return backend_; }
  const BackendApiBuilder& web_backend() const { return backend_; }

  // Declares a GET endpoint, as `BackendApiBuilder::endpoint`.
  template <typename E>
  ApiScope& endpoint(std::string name, E endpoint) {
    backend_.endpoint(std::move(name), std::move(endpoint));
    return *this;
  }

 private:
  BackendApiBuilder backend_;
};

// The HTTP endpoints of one component: a public and a private scope.
class ApiBuilder {
 public:
  ApiScope& public_scope() { return public_; }
  ApiScope& private_scope() { return private_; }
  const ApiScope& public_scope() const { return public_; }
  const ApiScope& private_scope() const { return private_; }

 private:
  ApiScope public_;
  ApiScope private_;
};

// Mounts one nested scope per (prefix, scope) pair on `outer`, in order.
WebScope extend(WebScope outer, const std::vector<std::pair<std::string, ApiScope>>& scopes);

// All endpoint sets of the node, by prefix in byte order; one per prefix.
class ApiAggregator {
 public:
  // Takes the pairs over in order; a present prefix is replaced whole.
  void extend(std::vector<std::pair<std::string, ApiBuilder>> builders);
  // `outer` with the `access` scope of every builder, in prefix order; an
  // empty scope is still mounted.
  WebScope extend_backend(ApiAccess access, WebScope outer) const;

  const std::map<std::string, ApiBuilder>& builders() const { return builders_; }

 private:
  std::map<std::string, ApiBuilder> builders_;
};

}  // namespace tarvel_api
