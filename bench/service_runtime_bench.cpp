// What the service runtime adds to a method call of a compiled-in service.
//
// The toy service's `increment` (a counter in its own data) is called with a
// small protocol-buffer argument (`Increment { by: 1 }`, two bytes), over one
// fork of a memory database; the call's context is made once, outside the
// timed loop.
//
// (a) `Execute`: `ServiceRuntime::execute`: the lookup of the started
//     instance, the guard, the routing by interface name, the method lookup
//     by id, the argument decoding and the call.
// (b) `Direct`: the same member function called with the decoded argument.
//
// The difference of the two is the cost of the runtime's dispatch.

#include <benchmark/benchmark.h>

#include <array>
#include <memory>

#include "tarvel/blockchain/blockchain.h"
#include "tarvel/runtime/dispatcher/dispatcher.h"
#include "tarvel_builtin/runtime.h"
#include "tarvel_builtin_testing/toy_service.h"
#include "tarvel_merkledb_testing/memory_db.h"

namespace {

using tarvel_builtin_testing::Increment;
using tarvel_builtin_testing::ToyFactory;
using tarvel_builtin_testing::ToyService;

tarvel_crypto::KeyPair keys() {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 1;
  return tarvel_crypto::KeyPair::from_seed(tarvel_crypto::Seed(seed));
}

struct Bench {
  Bench() : blockchain(db, keys(), tarvel::api_channel<tarvel::Verified<tarvel::AnyTx>>(1).first), dispatcher(blockchain, {}) {
    runtime->initialize(blockchain);
    runtime->update_service_status(
        *db->snapshot(),
        tarvel::InstanceState{tarvel::InstanceSpec::from_raw_parts(ToyService::DEFAULT_INSTANCE_ID, "toy",
                                                                    ToyFactory().artifact_id()),
                              std::nullopt, tarvel::InstanceStatus::active(), std::nullopt});
  }

  // Runs `body` with a top-level context of the toy instance.
  template <typename Body>
  void with_context(Body&& body) {
    tarvel::TopLevelContext top(fork, dispatcher, tarvel::InstanceDescriptor{ToyService::DEFAULT_INSTANCE_ID, "toy"},
                                tarvel::Caller{tarvel::Caller::BlockchainEvent{}}, std::nullopt);
    (void)std::move(top).call([&](tarvel::ExecutionContext& context) -> tarvel::CallResult {
      body(context);
      return {};
    });
  }

  std::shared_ptr<tarvel_merkledb::Database> db = std::make_shared<tarvel_merkledb_testing::MemoryDatabase>();
  tarvel::Blockchain blockchain;
  tarvel::Dispatcher dispatcher;
  tarvel_merkledb::Fork fork = db->fork();
  std::unique_ptr<tarvel_builtin::ServiceRuntime> runtime =
      tarvel_builtin::ServiceRuntime::builder().with_factory(ToyFactory()).build(std::nullopt);
};

void Execute(benchmark::State& state) {
  Bench bench;
  const auto arguments = tarvel_merkledb::to_bytes(Increment{1});
  bench.with_context([&](tarvel::ExecutionContext& context) {
    for (auto _ : state) {
      auto result = bench.runtime->execute(context, 0, arguments);
      if (!result) state.SkipWithError("the call failed");
      benchmark::DoNotOptimize(result);
    }
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Execute);

void Direct(benchmark::State& state) {
  Bench bench;
  ToyService service(std::make_shared<tarvel_builtin_testing::ToyHooks>());
  bench.with_context([&](tarvel::ExecutionContext& context) {
    for (auto _ : state) {
      auto result = service.increment(context, Increment{1});
      if (!result) state.SkipWithError("the call failed");
      benchmark::DoNotOptimize(result);
    }
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Direct);

}  // namespace
