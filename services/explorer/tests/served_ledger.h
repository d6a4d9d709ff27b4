/*
 * Starts an API manager on its own thread for each test, then builds a ledger whose runtime sends
 * endpoints to that manager over a channel. Requests made through the helpers cross a loopback
 * socket, while commits and state reads go straight to the ledger in the same process. The reader
 * of the channel is set up before the ledger, and the ledger goes before the thread is joined.
 */
#pragma once
// A ledger on the service runtime with the explorer (2) and a toy service
// (7), whose endpoints the runtime pushes to the API manager, served on
// loopback; the ledger's commits run the after-commit hooks.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "http_client.h"
#include "tarvel_api/manager.h"
#include "tarvel_async/loop.h"
#include "tarvel_builtin/runtime.h"
#include "tarvel_builtin_testing/toy_service.h"
#include "tarvel_explorer_service/service.h"
#include "tarvel_explorer_testing/ledger.h"
#include "tarvel_testing/async.h"

namespace tarvel_explorer_service_test {

using tarvel_api::testing::ClientResponse;
using tarvel_api::testing::http_request;
using tarvel_explorer_service::ExplorerFactory;
using tarvel_explorer_test::Ledger;
using tarvel_explorer_test::LedgerGenesis;
namespace mdb = tarvel_merkledb;

class ServedLedger : public ::testing::Test {
 protected:
  void SetUp() override {
    public_port = tarvel_api::testing::free_port();
    private_port = tarvel_api::testing::free_port();
    std::map<tarvel_api::ApiAccess, tarvel_api::WebServerConfig> servers;
    servers.emplace(tarvel_api::ApiAccess::Public,
                    tarvel_api::WebServerConfig(tarvel_async::SocketAddress{"127.0.0.1", public_port}));
    servers.emplace(tarvel_api::ApiAccess::Private,
                    tarvel_api::WebServerConfig(tarvel_async::SocketAddress{"127.0.0.1", private_port}));
    auto manager = std::make_shared<tarvel_api::ApiManager>(
        tarvel_api::ApiManagerConfig(std::move(servers), tarvel_api::ApiAggregator()));
    auto [sender, receiver] = tarvel_api::endpoint_channel(8);
    auto shared_receiver = std::make_shared<tarvel_api::EndpointReceiver>(std::move(receiver));
    // The captures of a non-mutable lambda are const, yet what the shared pointers point to can
    // still be moved from. Both objects are used up by that, so the lambda serves for one call
    // only.
    manager_thread = tarvel_async::run_system("tarvel-node", [manager, shared_receiver]() -> boost::asio::awaitable<void> {
      (void)co_await tarvel_api::ApiManager::run(std::move(*manager), std::move(*shared_receiver));
    });

    const auto explorer = ExplorerFactory().artifact_id();
    const auto toy = tarvel_builtin_testing::ToyFactory().artifact_id();
    LedgerGenesis genesis{{explorer, toy},
                          {tarvel::InstanceSpec::from_raw_parts(2, "explorer", explorer),
                           tarvel::InstanceSpec::from_raw_parts(7, "toy", toy)}};
    // The sender moves into this closure and the closure into the ledger, so the fixture keeps no
    // sender that would outlive the ledger.
    genesis.runtime = [sender = std::move(sender)]() -> std::unique_ptr<tarvel::Runtime> {
      return tarvel_builtin::ServiceRuntime::builder()
          .with_factory(ExplorerFactory{})
          .with_factory(tarvel_builtin_testing::ToyFactory{})
          .build(sender);
    };
    ledger.emplace(std::move(genesis));
    // The servers come up on the manager's thread, so a request sent at once could be refused.
    // Only the public port is polled.
    ASSERT_TRUE(tarvel_testing::eventually([&] { return tarvel_api::testing::port_accepts(public_port); }));
  }

  void TearDown() override {
    // The runtime holds the last sender of the endpoint channel: the manager
    // ends once the ledger is gone.
    ledger.reset();
    // Joining a thread that was never started throws.
    if (manager_thread.joinable()) manager_thread.join();
  }

  // Port 0 stands for the public port, as a default argument cannot name a non-static member. A
  // request without an answer records a failure and yields a default response, so the test goes
  // on.
  ClientResponse get(const std::string& target, std::uint16_t port = 0) {
    auto response = http_request(port ? port : public_port, "GET", "/api/explorer/" + target);
    EXPECT_TRUE(response.has_value()) << target;
    return response.value_or(ClientResponse{});
  }
  ClientResponse post(const std::string& body, const std::string& content_type = "application/json") {
    auto response = http_request(public_port, "POST", "/api/explorer/v1/transactions",
                                 {{"Content-Type", content_type}}, body);
    EXPECT_TRUE(response.has_value());
    return response.value_or(ClientResponse{});
  }
  // The height must be that of a committed block: the lookup's result is dereferenced unchecked.
  std::string state_hash(std::uint64_t height) {
    const auto snapshot = ledger->snapshot();
    const tarvel::SnapshotSchema schema(snapshot.get());
    return schema.block_and_precommits(tarvel::Height{height})->block.state_hash.to_hex();
  }

  std::uint16_t public_port = 0;
  std::uint16_t private_port = 0;
  std::thread manager_thread;
  std::optional<Ledger> ledger;
};

}  // namespace tarvel_explorer_service_test
