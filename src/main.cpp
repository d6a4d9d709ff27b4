// The program's entry: builds the task runtime, runs the asynchronous main
// on the main thread and turns its result into the exit status (0, or 1
// with "Error: " and the error's text on standard error).
//
// The asynchronous main installs the logger, parses the command line and
// executes the command; `run` then assembles the node (`create_node`) with
// the supervisor, the explorer and the registry's artifact, and runs it
// until it stops.

// g++ 12 reports a false mismatched delete on the coroutine frames in this
// file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "tarvel/blockchain/config.h"
#include "tarvel_base/guard.h"
#include "tarvel_base/log.h"
#include "tarvel_builtin/runtime.h"
#include "tarvel_builtin/spec.h"
#include "tarvel_cli/config.h"
#include "tarvel_cli/config_manager.h"
#include "tarvel_crypto/init.h"
#include "tarvel_explorer_service/service.h"
#include "tarvel_merkledb/backends/rocksdb.h"
#include "tarvel_node/node/builder.h"
#include "tarvel_node/node/reactor.h"
#include "tarvel_node/node/task_runtime.h"
#include "tarvel_records/utf8.h"
#include "tarvel_supervisor/supervisor.h"
#include "tarvel_system_api/system_api.h"
#include "vask/cmd.h"
#include "vask/service.h"

namespace {

namespace asio = boost::asio;
using tarvel_cli::Error;
using Outcome = std::expected<void, Error>;

// Assembles the node of `params`: the genesis configuration with the
// supervisor's and the explorer's instances and the registry's artifact,
// the database, the configuration manager and the system API.
std::expected<tarvel_node::Node, Error> create_node(tarvel_cli::RunParams params,
                                                     std::shared_ptr<tarvel_node::TaskSpawner> runtime) {
  auto& config = params.node_config;
  const auto mode = config.public_config.general.supervisor_mode;

  auto services = std::make_shared<tarvel_builtin::ServiceRuntimeBuilder>();
  tarvel::GenesisConfigBuilder genesis{tarvel::ConsensusConfig{}};
  tarvel_supervisor::Supervisor::builtin_instance(tarvel_supervisor::SupervisorConfig{mode}).deploy(genesis, *services);
  tarvel_builtin::Spec(tarvel_explorer_service::ExplorerFactory{}).with_default_instance().deploy(genesis, *services);
  tarvel_builtin::Spec(vask::VaskFactory{}).deploy(genesis, *services);
  tarvel::GenesisConfig genesis_config = std::move(genesis).build();
  // Validator keys, time-outs and limits come from the file.
  genesis_config.consensus_config = config.public_config.consensus;

  auto database = tarvel_merkledb::RocksDB::open(params.db_path, config.private_config.database);
  if (!database) return std::unexpected(Error(database.error().message()));

  auto manager = std::make_shared<tarvel_cli::DefaultConfigManager>(
      std::filesystem::path(tarvel_records::utf8::decode_lossy(params.node_config_path.native())));
  auto node_config = tarvel_cli::config::into_node_config(std::move(params.node_config));
  return tarvel_node::NodeBuilder(tarvel_merkledb::RocksDB::into_shared(std::move(*database)),
                                  std::move(node_config), std::move(params.keys), std::move(runtime))
      .with_genesis_config(std::move(genesis_config))
      .with_config_manager(std::move(manager))
      .with_plugin(std::make_unique<tarvel_system_api::SystemApiPlugin>())
      .with_runtime_fn([services](const tarvel_node::NodeChannel& channel) {
        return tarvel::RuntimeInstance(tarvel::RuntimeIdentifier::Tarvel,
                                       std::move(*services).build(channel.endpoints_sender()));
      })
      .build();
}

// Executes `command`; for `run`, creates the node and runs it until it stops.
asio::awaitable<Outcome> run_node(vask::Command command, std::shared_ptr<tarvel_node::TaskSpawner> runtime) {
  auto outcome = std::move(command).execute();
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  auto* ready = std::get_if<tarvel_cli::ReadyToRun>(&*outcome);
  // A preparing command has done its work: one line on standard error says
  // what it wrote, standard output stays clean for scripts.
  if (ready == nullptr) {
    if (auto summary = tarvel_cli::outcome_summary(*outcome)) std::fprintf(stderr, "%s\n", summary->c_str());
    co_return Outcome{};
  }
  auto node = create_node(std::move(*ready->params), std::move(runtime));
  if (!node) co_return std::unexpected(std::move(node.error()));
  auto ended = co_await tarvel_node::Node::run(std::move(*node));
  if (!ended) co_return std::unexpected(Error(ended.error().message));
  co_return Outcome{};
}

asio::awaitable<Outcome> async_main(int argc, char** argv, std::shared_ptr<tarvel_node::TaskSpawner> runtime) {
  if (auto installed = tarvel::init_logger(); !installed) co_return std::unexpected(Error(installed.error().text));
  co_return co_await run_node(vask::Command::from_args(argc, argv), std::move(runtime));
}

}  // namespace

int main(int argc, char** argv) {
  tarvel::install_terminate_handler();
  return tarvel::run_guarded([&]() -> int {
    tarvel_crypto::init();
    auto runtime = std::make_shared<tarvel_node::TaskRuntime>();
    auto result = runtime->block_on<Outcome>([&]() { return async_main(argc, argv, runtime); });
    int status = 0;
    if (!result) {
      std::fprintf(stderr, "Error: %s\n", result.error().debug_string().c_str());
      status = 1;
    }
    // Threads nobody joins (the HTTP servers', the configuration manager's)
    // may still use what static destructors would tear down.
    tarvel_node::exit_process(status);
  });
}
