// A load-check server for the explorer's REST endpoints: a ledger on RocksDB
// (in a temporary folder) of 1,000 blocks of 10 toy transactions with 4
// precommits each, served by the API manager on loopback under
// /api/explorer/ with the node's transaction channel drained. Run by
// explorer_load.sh, which reads the first line ("ready <committed hash>
// <transaction hex>") and then loads the server; it serves until SIGINT or
// SIGTERM.
//
//   explorer_load_server <port>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <spdlog/spdlog.h>

#include "tarvel/log.h"
#include "tarvel_api/backends/web.h"
#include "tarvel_api/loop.h"
#include "tarvel_api/manager.h"
#include "tarvel_crypto/init.h"
#include "tarvel_explorer_service/api.h"
#include "tarvel_explorer_testing/ledger.h"
#include "tarvel_merkledb/backends/rocksdb.h"
#include "tarvel_testing/temp_dir.h"

namespace {

namespace mdb = tarvel_merkledb;
namespace api = tarvel_explorer::api;
using tarvel_explorer_service::ExplorerApi;
using tarvel_explorer_service::Schema;
using tarvel_explorer_test::Tx;

constexpr int BLOCKS = 1000;
constexpr int TXS_PER_BLOCK = 10;

Tx toy_tx(std::uint64_t n) {
  static const auto keys = tarvel_explorer_test::keypair(1);
  std::vector<std::uint8_t> argument(8);
  for (int i = 0; i < 8; ++i) argument[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return Tx::from_value(tarvel::AnyTx{{tarvel_explorer_test::kService, 0}, std::move(argument)}, keys.public_key(),
                        keys.secret_key());
}

template <typename Q, typename R>
using Read = std::function<tarvel_explorer_service::ApiResult<R>(const Schema&, const Q&)>;

// A GET endpoint answering from a fresh snapshot per request.
template <typename Q, typename R>
void get(tarvel_api::ApiScope& scope, std::string name, std::shared_ptr<mdb::Database> db, Read<Q, R> read) {
  scope.endpoint(std::move(name), [db, read](Q query) -> boost::asio::awaitable<std::expected<R, tarvel_api::Error>> {
    const auto snapshot = db->snapshot();
    co_return read(Schema(snapshot.get()), query);
  });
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

  tarvel_testing::TempDir dir("explorer-load");
  std::shared_ptr<mdb::Database> db = mdb::RocksDB::into_shared(mdb::RocksDB::open(dir.path(), mdb::DbOptions{}).value());
  std::string committed_hash;
  {
    tarvel_explorer_test::Ledger ledger(tarvel_explorer_test::default_genesis(), db);
    std::uint64_t n = 0;
    for (int block = 0; block < BLOCKS; ++block) {
      std::vector<Tx> txs;
      for (int i = 0; i < TXS_PER_BLOCK; ++i) txs.push_back(toy_tx(n++));
      if (block == BLOCKS / 2) committed_hash = txs[3].object_hash().to_hex();
      std::vector<tarvel_proto::DateTime> times;
      for (std::uint32_t v = 0; v < 4; ++v) times.push_back(tarvel_explorer_test::at(1000 * (block % 7 + v * 3)));
      ledger.commit(std::move(txs), std::move(times));
    }
  }
  const std::string posted = toy_tx(1'000'000'000).raw().to_hex();

  auto [tx_sender, tx_receiver] = tarvel::api_channel<Tx>(1024);
  auto shared_tx_receiver = std::make_shared<tarvel::ApiReceiver<Tx>>(std::move(tx_receiver));

  std::map<ApiAccess, WebServerConfig> servers;
  servers.emplace(ApiAccess::Public, WebServerConfig(SocketAddress{"127.0.0.1", port}));
  ApiManager manager(ApiManagerConfig(std::move(servers), ApiAggregator()));
  auto [sender, receiver] = endpoint_channel(1);
  auto shared_receiver = std::make_shared<EndpointReceiver>(std::move(receiver));
  auto shared_sender = std::make_shared<std::optional<EndpointSender>>(std::move(sender));
  int exit_code = 0;

  ApiBuilder explorer;
  auto& scope = explorer.public_scope();
  get<api::BlocksQuery, api::BlocksRange>(scope, "v1/blocks", db, &ExplorerApi::blocks);
  get<api::BlockQuery, api::BlockInfo>(scope, "v1/block", db, &ExplorerApi::block);
  get<api::TransactionStatusQuery, tarvel_explorer_service::CallStatusResponse>(
      scope, "v1/call_status/transaction", db, &ExplorerApi::transaction_status);
  get<api::TransactionQuery, tarvel_explorer::TransactionInfo>(scope, "v1/transactions", db,
                                                                &ExplorerApi::transaction_info);
  scope.web_backend().endpoint_mut(
      "v1/transactions",
      [db, tx_sender](api::TransactionHex body)
          -> boost::asio::awaitable<std::expected<api::TransactionResponse, tarvel_api::Error>> {
        const auto snapshot = db->snapshot();
        co_return co_await ExplorerApi::add_transaction(*snapshot, tx_sender, body);
      });

  std::cout << "ready " << committed_hash << " " << posted << std::endl;
  auto system = run_system("tarvel-node", [&]() -> boost::asio::awaitable<void> {
    auto loop = co_await current_loop();
    spawn_on(loop, [shared_tx_receiver]() -> boost::asio::awaitable<void> {
      while (co_await shared_tx_receiver->receive()) {
      }
    });
    spawn_on(loop, [shared_sender, explorer]() -> boost::asio::awaitable<void> {
      UpdateEndpoints update;
      update.endpoints.emplace_back("explorer", explorer);
      co_await (*shared_sender)->send(std::move(update));
    });
    auto result = co_await ApiManager::run(std::move(manager), std::move(*shared_receiver));
    if (!result) {
      spdlog::error("{}", result.error().message);
      exit_code = 1;
    }
  });
  system.join();
  return exit_code;
}
