// A node in a process of its own, for the tests of signals, of the exit
// through the shutdown handle, and of the stop on a refused configuration.
//
//   node_child bad-config
//   node_child run <database dir> <public port or -> <private port or -> <signal|handle>
//
// `run` builds a single validator on RocksDB with the toy service, prints
// "READY" on standard output once it has committed a block and its HTTP
// servers accept connections, and with "handle" then asks itself to stop
// through its shutdown handle. It exits with 0 on success, 2 on an error
// outcome.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tarvel_base/guard.h"
#include "tarvel_base/log.h"
#include "tarvel_crypto/init.h"
#include "tarvel_merkledb/backends/rocksdb.h"
#include "tarvel_node/node/reactor.h"

#include "node_support.h"

namespace {

bool accepts(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, error);
  return !error;
}

std::optional<tarvel_async::SocketAddress> address(const std::string& port) {
  if (port == "-") return std::nullopt;
  return tarvel_async::SocketAddress::parse("127.0.0.1:" + port).value();
}

int run(const std::string& dir, const std::string& public_port, const std::string& private_port, bool by_handle) {
  auto config = node_run_test::single_validator_config();
  config.api.public_api_address = address(public_port);
  config.api.private_api_address = address(private_port);
  auto db = tarvel_merkledb::RocksDB::open(dir, tarvel_merkledb::DbOptions{});
  if (!db) return 3;
  auto runtime = std::make_shared<tarvel_node::TaskRuntime>(2, 2);
  auto node = node_run_test::builder(tarvel_merkledb::RocksDB::into_shared(std::move(*db)), config, runtime).build();
  auto blockchain = node.blockchain();
  auto handle = std::make_shared<tarvel_node::ShutdownHandle>(node.shutdown_handle());
  std::vector<std::uint16_t> ports;
  for (const auto& server : config.api.public_api_address ? std::vector{*config.api.public_api_address}
                                                          : std::vector<tarvel_async::SocketAddress>{}) {
    ports.push_back(server.port);
  }
  if (config.api.private_api_address) ports.push_back(config.api.private_api_address->port);

  std::thread([blockchain, handle, ports, by_handle, runtime] {
    for (;;) {
      bool ready = blockchain.last_block().height.value >= 1;
      for (auto port : ports) ready = ready && accepts(port);
      if (ready) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::printf("READY\n");
    std::fflush(stdout);
    if (by_handle) {
      runtime->spawn([handle]() -> boost::asio::awaitable<void> {
        auto request = std::move(*handle).shutdown();
        (void)co_await std::move(request);
      });
    }
  }).detach();

  auto outcome = tarvel_node::run_node(*runtime, std::move(node));
  tarvel_node::exit_process(outcome ? 0 : 2);
}

}  // namespace

int main(int argc, char** argv) {
  tarvel::install_terminate_handler();
  return tarvel::run_guarded([&]() -> int {
    tarvel_crypto::init();
    (void)tarvel::init_logger();
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "bad-config") {
      auto config = node_run_test::single_validator_config();
      config.mempool.events_pool_capacity.internal_events_capacity = 2;
      auto runtime = std::make_shared<tarvel_node::TaskRuntime>(1, 1);
      (void)tarvel_node::NodeBuilder(std::make_shared<tarvel_merkledb_testing::MemoryDatabase>(), config,
                                     tarvel_node_testing::validator_keys(0), runtime);
      return 0;
    }
    if (mode == "run" && argc == 6) return run(argv[2], argv[3], argv[4], std::strcmp(argv[5], "handle") == 0);
    std::fprintf(stderr, "usage: node_child bad-config | run <dir> <public port|-> <private port|-> <signal|handle>\n");
    return 64;
  });
}
