/*
 * Registers the explorer's websocket routes and turns a connection request into a session attached
 * to the hub. The route works out the first subscription list from the request, `connect` finds or
 * starts the hub, and the upgrade response carries a callback that runs the session on the opened
 * socket. Routes reach the hub through a weak reference to the service's slot, so they don't keep
 * it alive once the service is gone.
 */
#include "tarvel_explorer_service/api/websocket/glue.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "tarvel_async/loop.h"
#include "tarvel_builtin/api.h"
#include "tarvel_explorer_service/api/websocket/session.h"

namespace tarvel_explorer_service {

namespace {

using tarvel_explorer::api::SubscriptionType;
using InitialList = std::vector<SubscriptionType> (*)(const tarvel_api::Request&);

// One connection request: the running hub (404 "Server shut down" once the
// service is gone), then the takeover by a session.
boost::asio::awaitable<tarvel_api::ApiResult<tarvel_api::Response>> connect(
    tarvel::Blockchain blockchain, SharedStateRef shared_state, std::vector<SubscriptionType> subscriptions) {
  const auto loop = co_await tarvel_async::current_loop();
  // If no hub is running, one is started on this request's loop; later requests then reuse it,
  // even from other loops.
  auto hub = shared_state.ensure_server(loop, blockchain);
  if (!hub) co_return std::unexpected(tarvel_api::Error::not_found().title("Server shut down"));
  co_return tarvel_api::Response::websocket_upgrade(
      [hub = std::move(*hub), subscriptions = std::move(subscriptions)](std::shared_ptr<tarvel_api::WebSocket> socket) {
        return run_session(hub, subscriptions, std::move(socket));
      });
}

void add_route(tarvel_builtin::ServiceApiScope& scope, std::string name, const tarvel::Blockchain& blockchain,
               const SharedStateRef& shared_state, InitialList initial) {
  auto route = std::make_shared<const tarvel_api::RouteFn>(
      [blockchain, shared_state, initial](tarvel_api::Request request, std::unique_ptr<tarvel_api::BodyStream>) {
        // The list is computed here, while `request` is alive; `connect` receives only values it
        // owns.
        return connect(blockchain, shared_state, initial(request));
      });
  scope.web_backend().raw_handler(
      tarvel_api::RequestHandler{std::move(name), tarvel_api::Method::get(), std::move(route)});
}

}  // namespace

// An empty query subscribes to all transactions, a valid filter to the matching ones. A query that
// can't be parsed doesn't refuse the connection: it opens with the `none` subscription.
std::vector<SubscriptionType> transactions_subscription(std::string_view query) {
  if (query.empty()) return {SubscriptionType::transactions()};
  auto filter = tarvel_records::from_query<tarvel_explorer::api::TransactionFilter>(query);
  if (!filter) return {SubscriptionType::none()};
  return {SubscriptionType::transactions(*filter)};
}

ExplorerApi& ExplorerApi::wire_ws(const SharedStateRef& shared_state, tarvel_builtin::ServiceApiScope& scope) {
  add_route(scope, "v1/blocks/subscribe", blockchain_, shared_state,
            [](const tarvel_api::Request&) { return std::vector{SubscriptionType::blocks()}; });
  add_route(scope, "v1/transactions/subscribe", blockchain_, shared_state,
            [](const tarvel_api::Request& request) { return transactions_subscription(request.query_string()); });
  // Starts with the `none` subscription; the client chooses its own by sending a list.
  add_route(scope, "v1/ws", blockchain_, shared_state,
            [](const tarvel_api::Request&) { return std::vector{SubscriptionType::none()}; });
  return *this;
}

}  // namespace tarvel_explorer_service
