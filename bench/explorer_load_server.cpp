// A load-check server for the explorer's REST endpoints: a ledger on RocksDB
// (in a temporary folder) over the service runtime with the explorer and the
// toy service, 1,000 blocks of 10 toy transactions with 4 precommits each;
// the runtime pushes the endpoints to the API manager, which serves them on
// loopback under /api/explorer/; the node's transaction channel is drained. Run by
// explorer_load.sh, which reads the first line ("ready <committed hash>
// <transaction hex>") and then loads the server; it serves until SIGINT or
// SIGTERM.
//
//   explorer_load_server <port>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <spdlog/spdlog.h>

#include "tarvel_base/log.h"
#include "tarvel_api/backends/web.h"
#include "tarvel_api/manager.h"
#include "tarvel_async/loop.h"
#include "tarvel_builtin/runtime.h"
#include "tarvel_builtin_testing/toy_service.h"
#include "tarvel_crypto/init.h"
#include "tarvel_explorer_service/service.h"
#include "tarvel_explorer_testing/ledger.h"
#include "tarvel_merkledb/backends/rocksdb.h"
#include "tarvel_testing/temp_dir.h"

namespace {

namespace mdb = tarvel_merkledb;
using tarvel_explorer_test::Tx;

constexpr int BLOCKS = 1000;
constexpr int TXS_PER_BLOCK = 10;
constexpr tarvel::InstanceId TOY = 7;

// The toy service's `increment` by n + 1: each one a distinct transaction.
Tx toy_tx(std::uint64_t n) {
  static const auto keys = tarvel_explorer_test::keypair(1);
  return Tx::from_value(
      tarvel::AnyTx{{TOY, 0}, tarvel_merkledb::to_bytes(tarvel_builtin_testing::Increment{n + 1})},
      keys.public_key(), keys.secret_key());
}

}  // namespace

int main(int argc, char** argv) {
  tarvel_crypto::init();
  tarvel::init_default_logger();
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <port>\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  using namespace tarvel_api;

  std::map<ApiAccess, WebServerConfig> servers;
  servers.emplace(ApiAccess::Public, WebServerConfig(tarvel_async::SocketAddress{"127.0.0.1", port}));
  ApiManager manager(ApiManagerConfig(std::move(servers), ApiAggregator()));
  auto [sender, receiver] = endpoint_channel(8);
  auto shared_receiver = std::make_shared<EndpointReceiver>(std::move(receiver));
  int exit_code = 0;
  // The manager runs first: the runtime's pushes wait for it.
  auto system = tarvel_async::run_system("tarvel-node", [&]() -> boost::asio::awaitable<void> {
    auto result = co_await ApiManager::run(std::move(manager), std::move(*shared_receiver));
    if (!result) {
      spdlog::error("{}", result.error().message);
      exit_code = 1;
    }
  });

  tarvel_testing::TempDir dir("explorer-load");
  std::shared_ptr<mdb::Database> db = mdb::RocksDB::into_shared(mdb::RocksDB::open(dir.path(), mdb::DbOptions{}).value());
  const auto explorer = tarvel_explorer_service::ExplorerFactory().artifact_id();
  const auto toy = tarvel_builtin_testing::ToyFactory().artifact_id();
  tarvel_explorer_test::LedgerGenesis genesis{
      {explorer, toy},
      {tarvel::InstanceSpec::from_raw_parts(2, "explorer", explorer), tarvel::InstanceSpec::from_raw_parts(TOY, "toy", toy)}};
  genesis.runtime = [sender]() -> std::unique_ptr<tarvel::Runtime> {
    return tarvel_builtin::ServiceRuntime::builder()
        .with_factory(tarvel_explorer_service::ExplorerFactory{})
        .with_factory(tarvel_builtin_testing::ToyFactory{})
        .build(sender);
  };
  tarvel_explorer_test::Ledger ledger(std::move(genesis), db);
  std::string committed_hash;
  std::uint64_t n = 0;
  for (int block = 0; block < BLOCKS; ++block) {
    std::vector<Tx> txs;
    for (int i = 0; i < TXS_PER_BLOCK; ++i) txs.push_back(toy_tx(n++));
    if (block == BLOCKS / 2) committed_hash = txs[3].object_hash().to_hex();
    std::vector<tarvel_proto::DateTime> times;
    for (std::uint32_t v = 0; v < 4; ++v) times.push_back(tarvel_explorer_test::at(1000 * (block % 7 + v * 3)));
    ledger.commit(std::move(txs), std::move(times));
  }
  const std::string posted = toy_tx(1'000'000'000).raw().to_hex();

  // The node's channel, drained as the node would take its transactions.
  boost::asio::io_context drain_loop;
  boost::asio::co_spawn(
      drain_loop,
      [&ledger]() -> boost::asio::awaitable<void> {
        while (co_await ledger.node_channel()->receive()) {
        }
      },
      boost::asio::detached);
  std::thread drain([&drain_loop] { drain_loop.run(); });
  std::cout << "ready " << committed_hash << " " << posted << std::endl;
  // Until SIGINT or SIGTERM ends the manager.
  system.join();
  drain_loop.stop();
  drain.join();
  return exit_code;
}
