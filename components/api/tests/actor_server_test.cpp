/*
 * Checks that an actor started inside a request handler shares the handler's thread. The handler
 * compares the two thread ids itself and answers with the outcome, which the test reads through an
 * HTTP request to a running server.
 */
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "http_client.h"
#include "query_types.h"
#include "support.h"
#include "tarvel_api/backends/web.h"
#include "tarvel_api/backends/web/server.h"
#include "tarvel_api/manager.h"
#include "tarvel_async/actor.h"

namespace tarvel_api {
namespace {

using Empty = testing::NoMembers;

// An actor started by a handler runs on that server worker's loop.
TEST(Actor, RunsOnAServerWorkersLoop) {
  ApiBuilder builder;
  builder.public_scope().endpoint(
      "actor", [](Empty) -> boost::asio::awaitable<ApiResult<std::string>> {
        auto handler_thread = std::this_thread::get_id();
        auto loop = co_await tarvel_async::current_loop();
        // The actor replies with the id of the thread it runs on and stops after that one message.
        auto actor = tarvel_async::start_actor<tarvel_async::Reply<std::thread::id>>(
            loop, 1,
            [](tarvel_async::Context<tarvel_async::Reply<std::thread::id>>& context,
               tarvel_async::Reply<std::thread::id> reply) -> boost::asio::awaitable<void> {
              reply.send(std::this_thread::get_id());
              context.stop();
              co_return;
            });
        auto actor_thread = co_await actor.request<std::thread::id>(
            [](tarvel_async::Reply<std::thread::id> reply) { return reply; });
        // An empty result counts as "different", so a request to the actor that fails can't pass
        // the test.
        co_return actor_thread && *actor_thread == handler_thread ? "same" : "different";
      });
  ApiAggregator aggregator;
  aggregator.extend({{"t", builder}});
  auto factory = make_app_factory(aggregator, ApiAccess::Public,
                                  WebServerConfig(tarvel_async::SocketAddress{"127.0.0.1", 0}));
  ASSERT_TRUE(factory.has_value());
  ServerSettings settings;
  // Port 0 lets the system pick a free port, which the request below takes from local_address().
  settings.listen_address = tarvel_async::SocketAddress{"127.0.0.1", 0};
  // With a second worker there is another thread the actor could wrongly land on.
  settings.workers = 2;
  settings.handle_signals = false;
  auto server = ServerHandle::start(settings, std::move(*factory));
  ASSERT_TRUE(server.has_value());
  auto response = testing::http_request(server->local_address().port, "GET", "/api/t/actor");
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->body, "\"same\"");
  testing::run_sync(server->stop());
}

}  // namespace
}  // namespace tarvel_api
