#pragma once
// The registry instance of a test ledger served on loopback by an API
// manager on a thread of its own, as the node serves it.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "http_client.h"
#include "ledger.h"
#include "tarvel_api/manager.h"
#include "tarvel_async/loop.h"
#include "tarvel_builtin/api.h"
#include "tarvel_testing/async.h"
#include "vask/api.h"

namespace vask_test {

struct RegistryServer {
  std::uint16_t port = 0;
  // Whether the endpoints reached the manager; nothing listens before.
  bool announced = false;
  // The manager ends once this sender goes.
  std::optional<tarvel_api::EndpointSender> endpoints;
  std::thread manager_thread;
};

// Starts serving `ledger`'s registry on a free loopback port; the port may
// accept connections only a little later.
inline RegistryServer serve_registry(Ledger& ledger) {
  RegistryServer server;
  server.port = tarvel_api::testing::free_port();
  std::map<tarvel_api::ApiAccess, tarvel_api::WebServerConfig> servers;
  servers.emplace(tarvel_api::ApiAccess::Public,
                  tarvel_api::WebServerConfig(tarvel_async::SocketAddress{"127.0.0.1", server.port}));
  tarvel_builtin::ServiceApiBuilder builder(ledger.chain->as_ref(),
                                           tarvel::InstanceDescriptor{VASK_ID, std::string(VASK_NAME)},
                                           vask::VaskFactory().artifact_id());
  vask::VaskApi::wire(builder);
  auto manager = std::make_shared<tarvel_api::ApiManager>(
      tarvel_api::ApiManagerConfig(std::move(servers), tarvel_api::ApiAggregator()));
  auto [sender, receiver] = tarvel_api::endpoint_channel(8);
  tarvel_api::UpdateEndpoints update;
  update.endpoints.emplace_back("services/vask", std::move(builder).into_api_builder());
  server.announced = tarvel_testing::run_sync(sender.send(std::move(update)));
  server.endpoints.emplace(std::move(sender));
  auto shared_receiver = std::make_shared<tarvel_api::EndpointReceiver>(std::move(receiver));
  server.manager_thread =
      tarvel_async::run_system("tarvel-node", [manager, shared_receiver]() -> boost::asio::awaitable<void> {
        (void)co_await tarvel_api::ApiManager::run(std::move(*manager), std::move(*shared_receiver));
      });
  return server;
}

}  // namespace vask_test
