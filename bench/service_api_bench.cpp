// What a service route adds to a request, in process (no sockets): the same
// GET handler served through a service scope, whose every request builds a
// `ServiceApiState` (a snapshot of a RocksDB database, the instance's lookup
// in the dispatcher's records, the artifact check and the broadcaster), and
// as a plain framework endpoint. Both go through a worker's whole request
// path: routing, the CORS check, the query and the JSON answer.
//
// The difference of `ServiceRoute` and `PlainRoute` is the cost of the
// request state.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tarvel/blockchain/schema.h"
#include "tarvel/runtime/dispatcher/schema.h"
#include "tarvel_api/backends/web/app.h"
#include "tarvel_api/manager.h"
#include "tarvel_builtin/api.h"
#include "tarvel_merkledb/access/extensions.h"
#include "tarvel_merkledb/backends/rocksdb.h"

namespace {

namespace mdb = tarvel_merkledb;
using tarvel_api::Error;

struct Ping {};
tarvel_records::Result<Ping> read_value(const tarvel_records::Node& node, std::type_identity<Ping>) {
  static const auto fields = tarvel_records::Fields<Ping>("Ping");
  return fields.read(node);
}

tarvel_crypto::KeyPair keys() {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 1;
  return tarvel_crypto::KeyPair::from_seed(tarvel_crypto::Seed(seed));
}

const tarvel::ArtifactId kArtifact = tarvel::ArtifactId::from_raw_parts(0, "svc", tarvel::Version{1, 0, 0, {}, {}});

// A RocksDB database holding an active service 5 "svc" and the consensus
// configuration with this node as the one validator.
struct Database {
  Database()
      : dir(std::filesystem::temp_directory_path() / ("tarvel_service_api_bench_" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(dir);
    db = mdb::RocksDB::into_shared(mdb::RocksDB::open(dir, mdb::DbOptions{}).value());
    auto fork = db->fork();
    const tarvel::InstanceState state{tarvel::InstanceSpec::from_raw_parts(5, "svc", kArtifact), std::nullopt,
                                      tarvel::InstanceStatus::active(), std::nullopt};
    mdb::get_proof_map<std::string, tarvel::InstanceState>(&fork, mdb::IndexAddress(tarvel::INSTANCES)).put("svc", state);
    mdb::get_map<tarvel::InstanceId, std::string>(&fork, mdb::IndexAddress(tarvel::INSTANCE_IDS)).put(5, "svc");
    tarvel::CoreSchema<mdb::Fork*>(&fork).consensus_config_entry().set(tarvel::ConsensusConfig{}.with_validator_keys(
        {tarvel::ValidatorKeys{keys().public_key(), keys().public_key()}}));
    (void)db->merge(std::move(fork).into_patch());
  }
  ~Database() {
    db.reset();
    std::filesystem::remove_all(dir);
  }

  std::filesystem::path dir;
  std::shared_ptr<mdb::Database> db;
};

Database& database() {
  static Database instance;
  return instance;
}

tarvel_api::WebApp make_app(tarvel_api::ApiBuilder builder) {
  tarvel_api::ApiAggregator aggregator;
  aggregator.extend({{"services/svc", std::move(builder)}});
  return (*tarvel_api::make_app_factory(aggregator, tarvel_api::ApiAccess::Public,
                                        tarvel_api::WebServerConfig(tarvel_async::SocketAddress{"127.0.0.1", 0})))();
}

void run_requests(benchmark::State& state, const tarvel_api::WebApp& app) {
  const tarvel_api::Request prototype{tarvel_api::Method::get(), "/api/services/svc/ping", {}, app.settings()};
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (auto _ : state) {
          auto response = co_await app.handle(prototype, tarvel_api::make_memory_body({}));
          if (response.status != 200) state.SkipWithError("the request failed");
          benchmark::DoNotOptimize(response);
        }
      },
      boost::asio::detached);
  io.run();
  state.SetItemsProcessed(state.iterations());
}

void ServiceRoute(benchmark::State& state) {
  const tarvel::Blockchain blockchain(database().db, keys(),
                                      tarvel::api_channel<tarvel::Verified<tarvel::AnyTx>>(1).first);
  tarvel_builtin::ServiceApiBuilder builder(blockchain, tarvel::InstanceDescriptor{5, "svc"}, kArtifact);
  builder.public_scope().endpoint(
      "ping", [](tarvel_builtin::ServiceApiState service, Ping) -> boost::asio::awaitable<std::expected<bool, Error>> {
        co_return service.status().is_active();
      });
  run_requests(state, make_app(std::move(builder).into_api_builder()));
}
BENCHMARK(ServiceRoute);

void PlainRoute(benchmark::State& state) {
  tarvel_api::ApiBuilder builder;
  builder.public_scope().endpoint(
      "ping", [](Ping) -> boost::asio::awaitable<std::expected<bool, Error>> { co_return true; });
  run_requests(state, make_app(std::move(builder)));
}
BENCHMARK(PlainRoute);

}  // namespace
