#pragma once
// The web backend's routing table: nested scopes with a path prefix and
// routes matched on path and method in registration order.
//
// Each server worker builds its own table when it starts and only reads it
// afterwards; the callables it holds are shared and immutable.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarvel_api/backends/web/http.h"
#include "tarvel_api/error.h"

namespace tarvel_api {

// What answers a routed request: the response, or the API error that the
// framework answers with `error_response`.
using RouteFn = std::function<boost::asio::awaitable<ApiResult<Response>>(
    Request, std::unique_ptr<BodyStream>)>;

struct Route {
  // The path below the scope, with a leading "/".
  std::string path;
  Method method;
  std::shared_ptr<const RouteFn> handler;
};

// A scope of routes under a path prefix. Routes are tried before nested
// scopes, each in the order they were added.
class WebScope {
 public:
  // A scope at `path`; a missing leading "/" is added.
  explicit WebScope(std::string_view path = "");

  const std::string& path() const { return path_; }
  void add_route(std::string_view name, Method method, std::shared_ptr<const RouteFn> handler);
  void add_scope(WebScope scope);

  const std::vector<Route>& routes() const { return routes_; }
  const std::vector<WebScope>& scopes() const { return scopes_; }

  // The route that takes `path` (relative to this scope's parent) with
  // `method`, or nothing. The first nested scope whose prefix matches the
  // leading segments takes the request: nothing falls through to later ones.
  const Route* match(std::string_view path, const Method& method) const;

 private:
  std::string path_;
  std::vector<Route> routes_;
  std::vector<WebScope> scopes_;
};

// `text` with a leading "/" added when it has none (the empty text stays).
std::string with_leading_slash(std::string_view text);

}  // namespace tarvel_api
