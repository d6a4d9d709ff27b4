/*
 * Runs the service runtime inside a real blockchain over a memory database and follows its effects
 * from genesis through one committed block. The fixture deploys the toy artifact in genesis, and
 * its hooks write each step they see to a shared journal. The test compares that journal, the
 * endpoint updates and the stored state, so it covers the order of calls between core and runtime
 * as well as their results. Deployments requested from a commit hook report back through the same
 * journal.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support.h"
#include "tarvel/blockchain/builder.h"
#include "tarvel/blockchain/tx_pool.h"
#include "tarvel_builtin/runtime.h"
#include "tarvel_builtin/spec.h"
#include "tarvel_builtin_testing/toy_service.h"

namespace {

using namespace tarvel_builtin_test;
using tarvel_builtin_testing::Increment;
using tarvel_builtin_testing::ToyFactory;
using tarvel_builtin_testing::ToyHooks;

// A single-process ledger: the blockchain with the service runtime hosting
// the toy artifact (instances 7 "toy" by default and 0 "zero") and the bare
// artifact, available but not deployed.
struct Ledger {
  // Members with default initialisers, such as `hooks`, `db` and `tx_channel`, are ready before
  // this body runs, so the factory and the blockchain can use them here.
  Ledger() {
    auto [sender, receiver] = tarvel_api::endpoint_channel(8);
    endpoints.emplace(std::move(receiver));
    tarvel::GenesisConfigBuilder genesis(one_validator(keypair().public_key()));
    tarvel_builtin::ServiceRuntimeBuilder runtime;
    // `deploy` fills both the genesis config and the runtime builder. The bare factory is added to
    // the runtime alone, which leaves it available without a deployment.
    tarvel_builtin::Spec<ToyFactory>(ToyFactory(hooks))
        .with_default_instance()
        .with_instance(0, "zero", std::uint64_t{3})
        .deploy(genesis, runtime);
    auto service_runtime = std::move(runtime).with_factory(tarvel_builtin_testing::BareFactory()).build(std::move(sender));
    chain.emplace(tarvel::BlockchainBuilder(tarvel::Blockchain(db, keypair(), tx_channel.first))
                      .with_runtime(tarvel::RuntimeInstance(std::uint32_t{0}, std::move(service_runtime)))
                      .with_genesis_config(std::move(genesis).build())
                      .build());
  }

  Tx transaction(std::uint32_t method, std::vector<std::uint8_t> arguments) const {
    return tarvel_builtin::generic_call(keypair(1), ToyService::DEFAULT_INSTANCE_ID, tarvel::MethodDescriptor{"", method},
                                        std::move(arguments));
  }
  // Executes and commits one block of `txs`.
  void block(const std::vector<Tx>& txs) { ASSERT_TRUE(tarvel_builtin_testing::commit_block(*chain, txs)); }
  // Reads the committed state under the prefix "toy", the instance's name. The result is empty if
  // no counter was stored.
  std::optional<std::uint64_t> counter() const {
    const auto snapshot = db->snapshot();
    return mdb::get_proof_entry<std::uint64_t>(mdb::Prefixed<const mdb::Snapshot*>("toy", snapshot.get()),
                                               mdb::IndexAddress("counter"))
        .get();
  }
  // `position` counts from 0 within the block at `height`. A location without a stored result
  // gives "none".
  std::string result(std::uint64_t height, std::uint32_t position) const {
    const auto snapshot = db->snapshot();
    const auto found = tarvel::SnapshotSchema(snapshot.get())
                           .transaction_result(tarvel::TxLocation{tarvel::Height{height}, position});
    return found ? outcome(*found) : "none";
  }

  using ToyService = tarvel_builtin_testing::ToyService;
  std::shared_ptr<ToyHooks> hooks = std::make_shared<ToyHooks>();
  std::shared_ptr<mdb::Database> db = std::make_shared<tarvel_merkledb_testing::MemoryDatabase>();
  std::pair<tarvel_builtin::TxSender, tarvel::ApiReceiver<Tx>> tx_channel = tarvel::api_channel<Tx>(16);
  std::optional<tarvel_api::EndpointReceiver> endpoints;
  // Declared last and so destroyed first, while the database and the transaction channel still
  // exist.
  std::optional<tarvel::BlockchainMut> chain;
};

std::vector<std::string> prefixes(const tarvel_api::UpdateEndpoints& message) {
  std::vector<std::string> out;
  for (const auto& [prefix, builder] : message.endpoints) out.push_back(prefix);
  return out;
}

TEST(Ledger, ExecutesTheToyServicesTransactions) {
  Ledger ledger;
  // Initialisation follows the order in the spec, 7 before 0, while the later calls go by
  // ascending id. The constructor argument 3 appears as eight little-endian bytes.
  EXPECT_EQ(ledger.hooks->journal->events(),
            (std::vector<std::string>{"initialize 7:toy ", "initialize 0:zero 0300000000000000",
                                      "after_transactions 0", "after_transactions 7", "wire_api 0:zero",
                                      "wire_api 7:toy"}))
      << "genesis starts both and pushes once, without hooks";
  const auto pushed = run_sync(ledger.endpoints->receive());
  ASSERT_TRUE(pushed.has_value());
  EXPECT_EQ(prefixes(*pushed), (std::vector<std::string>{"services/zero", "services/toy", "runtimes/builtin"}));
  // Drops the genesis events so that the journal read later holds only those of the next block.
  ledger.hooks->journal->clear();

  ledger.hooks->after_commit = [&ledger](tarvel_builtin::AfterCommitContext& context) {
    auto extensions = context.supervisor_extensions();
    // The hook runs for both instances, but only instance 0 gets supervisor extensions, so each
    // deployment is requested once.
    if (!extensions) return;
    for (const auto& target : {artifact("bare"), artifact("missing")}) {
      // `target` is captured by value because the callback runs after the hook has returned, when
      // the loop's list is gone.
      extensions->start_deploy(target, tarvel_merkledb::Unit{}, [&ledger, target](tarvel::DeployResult result) {
        ledger.hooks->journal->record("deployed " + target.to_string() + " " + outcome(result));
        return tarvel::DeployResult{};
      });
    }
  };
  // The counter ends at 5 + 2 = 7: the failing call in between neither changes it nor stops the
  // third transaction.
  ledger.block({ledger.transaction(0, tarvel_merkledb::to_bytes(Increment{5})),
                ledger.transaction(1, bytes("runtime_error:boom")),
                ledger.transaction(0, tarvel_merkledb::to_bytes(Increment{2}))});
  EXPECT_EQ(ledger.counter(), 7u);
  EXPECT_EQ(ledger.result(1, 0), "ok");
  EXPECT_EQ(ledger.result(1, 1), "unexpected boom") << "a throwing transaction is a failed call";
  EXPECT_EQ(ledger.result(1, 2), "ok") << "and the next one goes on";
  const auto events = ledger.hooks->journal->events();
  ASSERT_GE(events.size(), 4u);
  // Only the last four events are compared; whatever the block recorded before the commit hooks is
  // left open.
  const std::vector<std::string> tail(events.end() - 4, events.end());
  EXPECT_EQ(std::vector<std::string>(tail.begin(), tail.begin() + 3),
            (std::vector<std::string>{"after_commit 0:zero validator=0 broadcaster=yes supervisor=yes",
                                      "after_commit 7:toy validator=0 broadcaster=yes supervisor=no",
                                      "deployed 0:bare:1.0.0 ok"}))
      << "hooks at height 1 in ascending id, then the deployments in call order";
  // Compares just the beginning, since the message goes on to list the available artifacts.
  EXPECT_TRUE(tail[3].starts_with("deployed 0:missing:1.0.0 runtime:1 Runtime failed to deploy artifact with id "
                                  "0:missing:1.0.0, it is not listed among available artifacts."))
      << tail[3];
}

}  // namespace
