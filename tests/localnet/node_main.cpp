// One validator of the localnet: a node assembled in code (no command line
// of the real program, no configuration files) from the network description
// of "localnet/network.h", with the supervisor, the toy service and
// optionally the explorer, the
// system API on its private server, and an optional load of pre-signed
// transactions handed to the ledger's sender at a fixed rate from the start.
//
//   localnet_node --validators N --index I --peer-port P --api-port A
//                 --database DIR [--public-api-port Q] [--supervisor MODE]
//                 [--not-connected J]... [--load COUNT --load-rate PER_SECOND]
//                 [--default-timings] [--explorer]
//
// Exits 0 when the node stops with success, 1 when it stops with an error,
// 2 on a bad command line.

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "localnet/network.h"
#include "tarvel/blockchain/config.h"
#include "tarvel_base/log.h"
#include "tarvel_builtin/runtime.h"
#include "tarvel_builtin/spec.h"
#include "tarvel_builtin_testing/toy_service.h"
#include "tarvel_crypto/init.h"
#include "tarvel_explorer_service/service.h"
#include "tarvel_merkledb/backends/rocksdb.h"
#include "tarvel_node/node/builder.h"
#include "tarvel_node/node/task_runtime.h"
#include "tarvel_supervisor/supervisor.h"
#include "tarvel_system_api/system_api.h"

namespace {

using Tx = tarvel::Verified<tarvel::AnyTx>;

// Hands `load` to the ledger's sender, one transaction every 1/rate
// seconds (back to back for a rate of 0), waiting while the channel is
// full; ends early once the node no longer listens.
boost::asio::awaitable<void> feed(tarvel::ApiSender<Tx> sender, std::vector<Tx> load, double rate) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor);
  const auto interval = rate > 0 ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::duration<double>(1.0 / rate))
                                  : std::chrono::steady_clock::duration::zero();
  auto next = std::chrono::steady_clock::now();
  for (auto& tx : load) {
    if (rate > 0) {
      timer.expires_at(next);
      co_await timer.async_wait(boost::asio::use_awaitable);
      next += interval;
    }
    auto sent = co_await sender.broadcast_transaction(std::move(tx));
    if (!sent) co_return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  (void)tarvel::init_logger();
  std::string error;
  const auto options = localnet::from_arguments(std::vector<std::string>(argv + 1, argv + argc), error);
  if (!options) {
    std::fprintf(stderr, "localnet_node: %s\n", error.c_str());
    return 2;
  }
  tarvel_crypto::init();

  auto opened = tarvel_merkledb::RocksDB::open(options->database, tarvel_merkledb::DbOptions{});
  if (!opened) {
    std::fprintf(stderr, "localnet_node: cannot open the database: %s\n", opened.error().message().c_str());
    return 1;
  }
  auto db = tarvel_merkledb::RocksDB::into_shared(std::move(*opened));

  // The genesis: every validator's keys, the supervisor and the toy service.
  tarvel::GenesisConfigBuilder genesis(localnet::consensus_config(options->network));
  tarvel_builtin::ServiceRuntimeBuilder runtime;
  const auto mode = options->network.supervisor_mode == "decentralized" ? tarvel_supervisor::Mode::Decentralized
                                                                         : tarvel_supervisor::Mode::Simple;
  tarvel_supervisor::Supervisor::builtin_instance(tarvel_supervisor::SupervisorConfig{mode}).deploy(genesis, runtime);
  tarvel_builtin::Spec<tarvel_builtin_testing::ToyFactory>(tarvel_builtin_testing::ToyFactory())
      .with_default_instance()
      .deploy(genesis, runtime);
  if (options->network.explorer) {
    tarvel_builtin::Spec(tarvel_explorer_service::ExplorerFactory{}).with_default_instance().deploy(genesis, runtime);
  }

  auto tasks = std::make_shared<tarvel_node::TaskRuntime>();
  std::optional<tarvel::ApiSender<Tx>> transactions;
  auto node =
      tarvel_node::NodeBuilder(db, localnet::node_config(*options), localnet::validator_keys(options->index), tasks)
          .with_genesis_config(std::move(genesis).build())
          .with_plugin(std::make_unique<tarvel_system_api::SystemApiPlugin>())
          .with_runtime_fn([&](const tarvel_node::NodeChannel& channel) {
            transactions.emplace(channel.api_sender());
            return tarvel::RuntimeInstance(std::uint32_t{0}, std::move(runtime).build(channel.endpoints_sender()));
          })
          .build();

  // The load is signed and sent on a thread of its own, from the start.
  std::optional<std::thread> feeder;
  if (options->load > 0) {
    feeder.emplace([sender = *transactions, index = options->index, count = options->load,
                    rate = options->load_rate]() mutable {
      auto load = localnet::signed_load(index, count);
      boost::asio::io_context io;
      boost::asio::co_spawn(io, feed(std::move(sender), std::move(load), rate), boost::asio::detached);
      io.run();
    });
    feeder->detach();
  }
  transactions.reset();

  using Outcome = std::expected<void, tarvel_async::IoError>;
  const Outcome outcome = tasks->block_on<Outcome>([&] { return tarvel_node::Node::run(std::move(node)); });
  tarvel_node::exit_process(outcome ? 0 : 1);
}
