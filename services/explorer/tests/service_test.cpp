/*
 * Checks how the explorer factory and service identify themselves, and that a ledger accepts one
 * explorer instance only, whatever its id, name or version. The ledger tests drive everything
 * through transactions: run commits one in a block of its own and reads back its result, and
 * closures installed at genesis turn calls to instance 0 into starting, stopping or resuming
 * services. The spec of a service to add travels beside the transaction, in an object shared by
 * the test and those closures.
 */
#include "tarvel_explorer_service/service.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "tarvel/runtime/dispatcher/supervisor_extensions.h"
#include "tarvel_explorer_testing/ledger.h"

namespace {

namespace mdb = tarvel_merkledb;
using tarvel::ExecutionContext;
using tarvel::Height;
using tarvel::InstanceSpec;
using tarvel_explorer_service::ExplorerFactory;
using tarvel_explorer_service::ExplorerService;
using tarvel_explorer_test::Ledger;
using tarvel_explorer_test::LedgerGenesis;
using tarvel_explorer_test::make_tx;
using tarvel_explorer_test::test_artifact;

TEST(ExplorerFactoryTest, Identity) {
  const ExplorerFactory factory;
  EXPECT_EQ(factory.artifact_id().to_string(), "0:tarvel-explorer-service:1.0.0");
  EXPECT_EQ(factory.artifact_protobuf_spec(), tarvel_builtin::ArtifactProtobufSpec{});
  EXPECT_EQ(factory.debug_string(), "ExplorerFactory");
  const tarvel_builtin::WithoutMigrations<ExplorerFactory> wrapped{ExplorerFactory{}};
  EXPECT_EQ(wrapped.debug_string(), "WithoutMigrations(ExplorerFactory)");
  // An upgrade from 0.1.0 finds no script, as the wrapper's name says.
  EXPECT_FALSE(wrapped.migration_scripts(tarvel::Version{0, 1, 0, {}, {}}).has_value());
  const auto service = factory.create_instance();
  EXPECT_EQ(service->debug_string(),
            "ExplorerService { shared_state: SharedState { inner: SharedStateInner { server_addr: None } } }");
  EXPECT_EQ(ExplorerService::DEFAULT_INSTANCE_ID, 2u);
  EXPECT_EQ(ExplorerService::DEFAULT_INSTANCE_NAME, "explorer");
  // Without a hub, announcing a block does nothing.
  static_cast<const ExplorerService&>(*service).shared_state().broadcast_block(tarvel_crypto::Hash::zero());
}

// A ledger on the test runtime whose instance 0 adds, stops and resumes
// services on request (as the supervisor would), and whose explorer
// instances run the explorer service's constructor and calls.
class ServiceTest : public ::testing::Test {
 protected:
  // A transaction made by run carries a single byte of argument, too little for a whole spec. The
  // test therefore puts the spec here, and must do so before calling method 0 of instance 0, which
  // dereferences it.
  struct Requests {
    std::optional<InstanceSpec> add;
  };

  // Puts the supervisor in front of the given instances, so callers must not use id 0 themselves.
  // Both explorer versions are among the artifacts, which lets a test try to start either one
  // later.
  static LedgerGenesis genesis(std::vector<InstanceSpec> instances, std::shared_ptr<Requests> requests) {
    const auto explorer = ExplorerFactory().artifact_id();
    auto newer = explorer;
    newer.version = tarvel::Version{1, 1, 0, {}, {}};
    instances.insert(instances.begin(), InstanceSpec::from_raw_parts(0, "supervisor", test_artifact("sup")));
    return LedgerGenesis{
        {test_artifact("sup"), test_artifact("s"), explorer, newer}, std::move(instances),
        [requests](tarvel_core_testing::TestRuntime::State& state) {
          auto& supervisor = state.services[0];
          // The spec is read when the transaction runs, not when the closure is made, so a test
          // can change it between blocks.
          supervisor.methods[0] = [requests](ExecutionContext& context, tarvel_crypto::ByteSpan) {
            return context.supervisor_extensions().initiate_adding_service(*requests->add, {});
          };
          supervisor.methods[1] = [](ExecutionContext& context, tarvel_crypto::ByteSpan arguments) {
            return context.supervisor_extensions().initiate_stopping_service(arguments[0]);
          };
          supervisor.methods[2] = [](ExecutionContext& context, tarvel_crypto::ByteSpan) {
            return ExplorerService().resume(context, {1, 2, 3});
          };
          // Handlers are installed for ids 9 and 10 as well, though no such instance exists at
          // genesis: the tests add them later, and their constructors must be in place by then.
          for (const tarvel::InstanceId id : {2u, 9u, 10u}) {
            // The constructor and the calls of one id share this object, which the closures keep
            // alive.
            auto service = std::make_shared<ExplorerService>();
            state.services[id].constructor = [service](ExecutionContext& context, tarvel_crypto::ByteSpan bytes) {
              return service->initialize(context, {bytes.begin(), bytes.end()});
            };
            for (const std::uint32_t method : {0u, 1u, 7u}) {
              state.services[id].methods[method] = [service, method](ExecutionContext& context,
                                                                     tarvel_crypto::ByteSpan arguments) {
                return service->call(context, method, arguments);
              };
            }
          }
        }};
  }

  // The result of the only transaction of the block at the tip.
  static std::expected<void, tarvel::ExecutionError> run(Ledger& ledger, tarvel::InstanceId id, std::uint32_t method,
                                                         std::uint8_t argument = 0) {
    ledger.commit({make_tx(id, method, argument)});
    const auto snapshot = ledger.snapshot();
    const tarvel::SnapshotSchema schema(snapshot.get());
    // The snapshot is taken after the commit, so its height is that of the new block, and index 0
    // is the block's single transaction.
    return *schema.transaction_result(tarvel::TxLocation{schema.height(), 0});
  }

  // The newer version must stay equal to the one genesis lists, or the spec would name an artifact
  // the ledger does not have.
  static InstanceSpec explorer_spec(tarvel::InstanceId id, std::string name, bool newer = false) {
    auto artifact = ExplorerFactory().artifact_id();
    if (newer) artifact.version = tarvel::Version{1, 1, 0, {}, {}};
    return InstanceSpec::from_raw_parts(id, std::move(name), artifact);
  }

  std::shared_ptr<Requests> requests = std::make_shared<Requests>();
};

// The cases share one ledger and depend on their order: the same version, then 1.1.0, then a try
// after the first explorer was stopped. Stopping does not make room for another, and the refusal
// names instance 2 each time. Id 9 can be used twice because its first start failed.
TEST_F(ServiceTest, SecondExplorerIsRefused) {
  const auto first = explorer_spec(2, "explorer");
  Ledger ledger(genesis({first, InstanceSpec::from_raw_parts(3, "s", test_artifact("s"))}, requests));
  const std::string refusal = "An explorer service is already instantiated on the blockchain as "
                              "0:tarvel-explorer-service:1.0.0@2:explorer";
  struct Case {
    InstanceSpec spec;
    bool stop_first;
  };
  const Case cases[] = {
      {explorer_spec(9, "second"), false},
      {explorer_spec(9, "second", true), false},
      {explorer_spec(10, "third"), true},
  };
  for (const auto& c : cases) {
    if (c.stop_first) {
      // Method 1 of instance 0 with argument 2 stops instance 2.
      ASSERT_TRUE(run(ledger, 0, 1, 2).has_value());
    }
    requests->add = c.spec;
    const auto result = run(ledger, 0, 0);
    ASSERT_FALSE(result.has_value()) << c.spec.to_string();
    // The transaction calls the supervisor, yet its result carries the error raised by the new
    // explorer's constructor.
    EXPECT_EQ(result.error().kind, tarvel::ErrorKind::service(0));
    EXPECT_EQ(result.error().description, refusal);
  }
}

// The default id and name are not required: instance 9 starts as "elsewhere". The next try, with
// id 10, is then refused with a message naming 9, so the text follows the instance found on the
// ledger.
TEST_F(ServiceTest, FirstExplorerStartsAnywhere) {
  Ledger ledger(genesis({InstanceSpec::from_raw_parts(3, "s", test_artifact("s"))}, requests));
  requests->add = explorer_spec(9, "elsewhere");
  ASSERT_TRUE(run(ledger, 0, 0).has_value());
  requests->add = explorer_spec(10, "again");
  EXPECT_EQ(run(ledger, 0, 0).error().description,
            "An explorer service is already instantiated on the blockchain as "
            "0:tarvel-explorer-service:1.0.0@9:elsewhere");
}

TEST_F(ServiceTest, EveryCallIsInterfaceAbsentAndResumeSucceeds) {
  Ledger ledger(genesis({explorer_spec(2, "explorer")}, requests));
  for (const std::uint32_t method : {0u, 1u, 7u}) {
    // The argument varies with the method, giving 0, 31 and 217, which all fit in a byte; the
    // answer must be the same for each.
    const auto result = run(ledger, 2, method, static_cast<std::uint8_t>(method * 31));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, tarvel::ErrorKind::common(0));
    EXPECT_EQ(result.error().description, "The interface is absent in the service.");
  }
  EXPECT_TRUE(run(ledger, 0, 2).has_value());
}

}  // namespace
