// A load-check server: the API manager with one public server on loopback
// and a trivial GET endpoint at /api/bench/ping. Run by api_load.sh; it
// serves until SIGINT or SIGTERM.
//
//   api_load_server <port>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <spdlog/spdlog.h>

#include "tarvel_base/log.h"
#include "tarvel_api/backends/web.h"
#include "tarvel_api/manager.h"
#include "tarvel_async/loop.h"
#include "tarvel_crypto/init.h"

namespace {

// Serves one GET endpoint on a loopback socket. main prepares the manager and a channel, then
// starts a system whose coroutine spawns a task to send the endpoint set and itself awaits
// ApiManager::run, which takes the receiving end. A failed run is logged and passed back to main
// through a captured exit code.
struct Ping {};
tarvel_records::Result<Ping> read_value(const tarvel_records::Node& node, std::type_identity<Ping>) {
  static const auto fields = tarvel_records::Fields<Ping>("Ping");
  return fields.read(node);
}

}  // namespace

int main(int argc, char** argv) {
  tarvel_crypto::init();
  tarvel::init_default_logger();
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <port>\n", argv[0]);
    // Exit code 2 marks a usage error, apart from 1 for a failed run.
    return 2;
  }
  auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  using namespace tarvel_api;

  std::map<ApiAccess, WebServerConfig> servers;
  servers.emplace(ApiAccess::Public, WebServerConfig(tarvel_async::SocketAddress{"127.0.0.1", port}));
  ApiManager manager(ApiManagerConfig(std::move(servers), ApiAggregator()));
  auto [sender, receiver] = endpoint_channel(1);
  auto shared_receiver = std::make_shared<EndpointReceiver>(std::move(receiver));
  auto shared_sender = std::make_shared<std::optional<EndpointSender>>(std::move(sender));
  int exit_code = 0;

  auto system = tarvel_async::run_system("tarvel-node", [&]() -> boost::asio::awaitable<void> {
    ApiBuilder bench;
    bench.public_scope().endpoint(
        "ping", [](Ping) -> boost::asio::awaitable<std::expected<std::uint64_t, Error>> {
          co_return 42;
        });
    auto loop = co_await tarvel_async::current_loop();
    // Sent from a task of its own because the coroutine goes on to wait in run(), which takes the
    // receiver. The name "bench" and the endpoint "ping" make up /api/bench/ping.
    tarvel_async::spawn_on(loop, [shared_sender, bench]() -> boost::asio::awaitable<void> {
      UpdateEndpoints update;
      update.endpoints.emplace_back("bench", bench);
      co_await (*shared_sender)->send(std::move(update));
    });
    auto result = co_await ApiManager::run(std::move(manager), std::move(*shared_receiver));
    if (!result) {
      spdlog::error("{}", result.error().message);
      exit_code = 1;
    }
  });
  // The coroutine holds main's locals by reference, so they must outlive it, and exit_code is
  // final only after the join.
  system.join();
  return exit_code;
}
