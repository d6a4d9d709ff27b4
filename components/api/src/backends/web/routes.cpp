/*
 * Builds a tree of scopes and finds a request's route by stripping each covering scope's path and
 * comparing what remains exactly. A scope's own routes come before its nested scopes, each in the
 * order added. A match points into the tree, so later additions can invalidate it.
 */
#include "tarvel_api/backends/web/routes.h"

namespace tarvel_api {

std::string with_leading_slash(std::string_view text) {
  // Empty text stays empty: a scope with that path strips nothing.
  if (text.empty() || text.front() == '/') return std::string(text);
  // Built by appending: g++ 12 at -O3 reports a false -Wrestrict overlap for
  // `"/" + std::string(text)`.
  std::string path;
  path.reserve(text.size() + 1);
  path.push_back('/');
  path.append(text);
  return path;
}

WebScope::WebScope(std::string_view path) : path_(with_leading_slash(path)) {}

void WebScope::add_route(std::string_view name, Method method,
                         std::shared_ptr<const RouteFn> handler) {
  routes_.push_back(Route{with_leading_slash(name), std::move(method), std::move(handler)});
}

void WebScope::add_scope(WebScope scope) { scopes_.push_back(std::move(scope)); }

namespace {

// Whether `prefix` covers the leading whole segments of `path`.
bool covers(std::string_view prefix, std::string_view path) {
  if (!path.starts_with(prefix)) return false;
  return path.size() == prefix.size() || prefix.empty() || prefix.ends_with('/') ||
         path[prefix.size()] == '/';
}

}  // namespace

const Route* WebScope::match(std::string_view path, const Method& method) const {
  if (!covers(path_, path)) return nullptr;
  std::string_view rest = path.substr(path_.size());
  for (const auto& route : routes_) {
    if (route.path == rest && route.method == method) return &route;
  }
  for (const auto& scope : scopes_) {
    // The first covering scope decides; when it finds nothing, later siblings are not tried.
    if (covers(scope.path_, rest)) return scope.match(rest, method);
  }
  return nullptr;
}

}  // namespace tarvel_api
