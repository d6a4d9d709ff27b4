/*
 * Turns collected handlers and prefixed builders into a tree of web scopes: `wire` adds a
 * builder's handlers as routes, and the aggregator picks the public or private side of its
 * builders and mounts each under its prefix.
 */
#include "tarvel_api/api.h"

namespace tarvel_api {

BackendApiBuilder& BackendApiBuilder::raw_handler(RequestHandler handler) {
  handlers_.push_back(std::move(handler));
  return *this;
}

WebScope BackendApiBuilder::wire(WebScope scope) const {
  for (const auto& handler : handlers_) scope.add_route(handler.name, handler.method, handler.inner);
  return scope;
}

WebScope extend(WebScope outer, const std::vector<std::pair<std::string, ApiScope>>& scopes) {
  for (const auto& [prefix, scope] : scopes) {
    outer.add_scope(scope.web_backend().wire(WebScope(prefix)));
  }
  return outer;
}

void ApiAggregator::extend(std::vector<std::pair<std::string, ApiBuilder>> builders) {
  // A prefix given again replaces the earlier builder.
  for (auto& [prefix, builder] : builders) builders_.insert_or_assign(prefix, std::move(builder));
}

WebScope ApiAggregator::extend_backend(ApiAccess access, WebScope outer) const {
  std::vector<std::pair<std::string, ApiScope>> scopes;
  for (const auto& [prefix, builder] : builders_) {
    scopes.emplace_back(prefix, access == ApiAccess::Public ? builder.public_scope()
                                                            : builder.private_scope());
  }
  // The qualified name is needed, since the member `extend` hides the free function here.
  return tarvel_api::extend(std::move(outer), scopes);
}

}  // namespace tarvel_api
