// The supervisor's privileged operations, called from within its service
// calls.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dispatcher_fixture.h"
#include "tarvel_base/panic.h"
#include "tarvel/runtime/dispatcher/supervisor_extensions.h"
#include "tarvel_merkledb/migration.h"
#include "tarvel_testing/expect.h"

namespace tarvel_test {
namespace {
namespace supervisor_extensions_test {  // this file's own names, apart from the test files compiled with it

using tarvel::ArtifactId;
using tarvel::CallResult;
using tarvel::CallSite;
using tarvel::CallType;
using tarvel::CoreError;
using tarvel::ExecutionContext;
using tarvel::InstanceState;
using tarvel::InstanceStatus;
using tarvel::SupervisorExtensions;
using ForkSchema = tarvel::Schema<mdb::Fork*>;

// Parses "runtime:name:version", so "0:a:1.0.0" is version 1.0.0 of artifact a on runtime 0.
// value() throws on text that does not parse, which suits the fixed strings used here.
ArtifactId id(const char* text) { return ArtifactId::from_str(text).value(); }

const ArtifactId kA = id("0:a:1.0.0");

// What the supervisor's call saw: its result and whether the call tree's
// failure flag was set afterwards.
struct Outcome {
  // A default CallResult counts as success, the same `{}` that the service methods return.
  CallResult result;
  bool flag_set = false;
};

// Genesis: the supervisor (0) and services 5 "s" (Active) and 6 "st"
// (Stopped) on 0:a:1.0.0.
class Supervisor : public ::testing::Test {
 protected:
  // Builds the state every test starts from. Service 6 is stopped in a block of its own after
  // genesis, and the journal is cleared last so that tests do not see the events of this setup.
  void SetUp() override {
    node.genesis({kA}, {spec(0, "supervisor", kA), spec(5, "s", kA), spec(6, "st", kA)});
    node.block([](mdb::Fork& fork) {
      // ASSERT returns only from the lambda, which must therefore return void. A failure here is
      // recorded but does not by itself leave SetUp.
      ASSERT_TRUE(ForkSchema(&fork).initiate_simple_service_transition(6, InstanceStatus::stopped()));
    });
    node.journal->clear();
  }

  // Runs `action` with the extensions in a supervisor transaction on
  // `fork`; the transaction itself always succeeds.
  Outcome supervise(mdb::Fork& fork, const std::function<CallResult(SupervisorExtensions&)>& action) {
    Outcome outcome;
    // The method captures locals of supervise by reference, so it may run only during this call.
    // It stays installed as method 1 afterwards until the next supervise or test code replaces it.
    node.service(0).methods[1] = [&](ExecutionContext& context, tarvel_crypto::ByteSpan) -> CallResult {
      auto extensions = context.supervisor_extensions();
      outcome.result = action(extensions);
      // Reading the data serves as a probe: it panics once a nested call has failed, and catching
      // the panic turns that into a plain bool. It has to come after the action, whose effect it
      // measures.
      try {
        (void)context.data();
      } catch (const tarvel::Panic&) {
        outcome.flag_set = true;
      }
      return {};
    };
    (void)node.execute(fork, 0, 1);
    return outcome;
  }

  // GoogleTest creates a new fixture object for each test, so changes to services or the database
  // do not carry over between tests.
  Node node;
};

// Covers the misuses that stop the call instead of returning an error to it. They surface as the
// description of the failed transaction's error.
TEST_F(Supervisor, AccessorAndRegistrationStops) {
  auto fork = node.db->fork();
  // Another service may not have the extensions.
  node.service(5).methods[1] = [](ExecutionContext& context, tarvel_crypto::ByteSpan) -> CallResult {
    (void)context.supervisor_extensions();
    return {};
  };
  EXPECT_EQ(node.execute(fork, 5, 1).error().description,
            "`supervisor_extensions` called within a non-supervisor service");
  // Nor the supervisor after a failed nested call.
  node.service(5).methods[2] = [](ExecutionContext&, tarvel_crypto::ByteSpan) -> CallResult {
    return std::unexpected(service_error(1, "no"));
  };
  // The nested call's error is dropped on purpose. The supervisor still cannot go on as if nothing
  // had happened: the next access is refused, and the transaction reports that refusal instead of
  // the nested error "no".
  node.service(0).methods[1] = [](ExecutionContext& context, tarvel_crypto::ByteSpan) -> CallResult {
    (void)context.generic_call_mut(5, tarvel::MethodDescriptor{"", 2}, {});
    (void)context.supervisor_extensions();
    return {};
  };
  EXPECT_EQ(node.execute(fork, 0, 1).error().description, tarvel::ACCESS_AFTER_ERROR);
  // kA was already deployed at genesis, so registering it again must fail. The method itself
  // returns success, and the error still reaches the caller of the transaction.
  node.service(0).methods[1] = [](ExecutionContext& context, tarvel_crypto::ByteSpan) -> CallResult {
    context.supervisor_extensions().start_artifact_registration(kA, {});
    return {};
  };
  EXPECT_EQ(node.execute(fork, 0, 1).error().description,
            "BUG: Can't commit the artifact, error: Execution error with code `core:2` occurred: Cannot deploy "
            "artifact `0:a:1.0.0` twice");
  // Only an unknown runtime stops the call here. With runtime 0 the same question gets an ordinary
  // answer, as a later test checks.
  node.service(0).methods[1] = [](ExecutionContext& context, tarvel_crypto::ByteSpan) -> CallResult {
    (void)context.supervisor_extensions().check_feature(9, tarvel::RuntimeCapability::FreezingServices);
    return {};
  };
  EXPECT_EQ(node.execute(fork, 0, 1).error().description, "Runtime with ID 9 does not exist");
}

// One attempt to add a service, with the expected error and the expected state of the failure
// flag.
struct AddingCase {
  const char* name;
  tarvel::InstanceSpec spec;
  bool constructor_fails;
  tarvel::ExecutionError error;
  // True only where the constructor ran and failed. A refusal before that returns its error
  // without marking the call tree as failed.
  bool flag_set;
};

TEST_F(Supervisor, AddingTestsComeBeforeTheConstructor) {
  auto constructor_error = service_error(3, "bad constructor");
  // The service returns the bare error, while the caller should receive it with the runtime and
  // the call site filled in. The copy keeps the bare one for the constructor to return.
  auto failed_constructor = constructor_error;
  failed_constructor.set_runtime_id(0);
  failed_constructor.set_call_site(CallSite::create(7, CallType::constructor()));
  // Each of the taken cases collides in one respect only: ID 7 is free where the name is taken,
  // and the name "x" is free where ID 5 is taken. That ties the expected message to one check.
  const std::vector<AddingCase> cases = {
      {"unknown runtime", spec(7, "x", id("9:a:1.0.0")), false, tarvel::to_execution_error(CoreError::IncorrectRuntime),
       false},
      {"taken name", spec(7, "s", kA), false,
       core_error(CoreError::ServiceNameExists, "Service with name `s` already exists"), false},
      {"taken id", spec(5, "x", kA), false,
       core_error(CoreError::ServiceIdExists, "Service with numeric ID 5 already exists"), false},
      {"the core's name", spec(7, "core", kA), false,
       core_error(CoreError::ServiceNameExists, "Service with name `core` already exists"), false},
      {"failing constructor", spec(7, "x", kA), true, failed_constructor, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node.journal->clear();
    // The constructor writes to the log before it may fail, so in the refused cases a constructor
    // that ran by mistake would change the fork's digest.
    node.service(c.spec.id).constructor = [&](ExecutionContext& context, tarvel_crypto::ByteSpan) -> CallResult {
      push(context, "log", 1);
      if (c.constructor_fails) return std::unexpected(constructor_error);
      return {};
    };
    // A new fork for each case, so what the constructor wrote in one case cannot affect the next.
    auto fork = node.db->fork();
    const auto before = fork_digest(fork);
    auto outcome = supervise(fork, [&](SupervisorExtensions& e) { return e.initiate_adding_service(c.spec, {}); });
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.result.error(), c.error);
    EXPECT_EQ(outcome.flag_set, c.flag_set);
    // A refusal must leave no trace in the fork or the journal. The failing constructor is left
    // out because it did run.
    if (!c.constructor_fails) {
      EXPECT_EQ(fork_digest(fork), before);
      EXPECT_TRUE(node.journal->events().empty());
    }
    // The installed constructor refers to this iteration's case, so it is removed before the loop
    // moves on.
    node.service(c.spec.id).constructor = nullptr;
  }
  // Genesis refuses the core's name too.
  auto fork = node.db->fork();
  EXPECT_EQ(node.dispatcher->add_builtin_service(fork, spec(7, "core", kA), {}).error().description,
            "Service with name `core` already exists");
}

TEST_F(Supervisor, AddedServiceSeesTheSupervisorAsCaller) {
  std::optional<tarvel::Caller> caller;
  // 99 is a value the constructor would not report, so the 1 expected below must have come from
  // it.
  std::uint64_t depth = 99;
  node.service(7).constructor = [&](ExecutionContext& context, tarvel_crypto::ByteSpan) -> CallResult {
    caller = context.caller();
    depth = context.nesting_depth();
    EXPECT_EQ(context.instance(), (tarvel::InstanceDescriptor{7, "x"}));
    return {};
  };
  // Both calls share one block. The service added by the first has no current status until the
  // block is done, so stopping it is refused with status "none".
  node.block([&](mdb::Fork& fork) {
    auto outcome = supervise(fork, [](SupervisorExtensions& e) { return e.initiate_adding_service(spec(7, "x", kA), {}); });
    ASSERT_TRUE(outcome.result.has_value());
    // The new service cannot be stopped before its own status exists.
    outcome = supervise(fork, [](SupervisorExtensions& e) { return e.initiate_stopping_service(7); });
    EXPECT_EQ(outcome.result.error(),
              core_error(CoreError::InvalidServiceTransition,
                         "Cannot stop service `7:x` because the transition is precluded by the current service "
                         "status (none)"));
    EXPECT_FALSE(outcome.flag_set);
  });
  // The caller is the supervisor as service 0, not the author of the transaction. The optional
  // would still be empty if the constructor had not run.
  EXPECT_EQ(caller, (tarvel::Caller{tarvel::Caller::ServiceInstance{0}}));
  // The constructor runs one call below the supervisor's method, hence 1.
  EXPECT_EQ(depth, 1u);
  EXPECT_TRUE(node.dispatcher->get_service(7).has_value());
}

TEST_F(Supervisor, Resuming) {
  {
    // The altered state lives only in this scope's fork, which is never merged, so the second half
    // of the test starts again from the plain stopped service.
    auto fork = node.db->fork();
    auto state = ForkSchema(&fork).get_instance(6).value();
    state.data_version = kA.version;  // equal to the artifact's still counts
    // Writes the instance record directly, past the dispatcher. The map is keyed by the service
    // name, "st", not by ID 6.
    mdb::get_proof_map<std::string, InstanceState>(&fork, tarvel::INSTANCES).put("st", state);
    auto outcome = supervise(fork, [](SupervisorExtensions& e) { return e.initiate_resuming_service(6, {}); });
    EXPECT_EQ(outcome.result.error(),
              core_error(CoreError::CannotResumeService,
                         "Cannot resume service `6:st` because its data version (1.0.0) does not match the "
                         "associated artifact `0:a:1.0.0`. To solve, associate the service with the newer artifact "
                         "revision, for example, via fast-forward migration."));
    outcome = supervise(fork, [](SupervisorExtensions& e) { return e.initiate_resuming_service(77, {}); });
    EXPECT_EQ(outcome.result.error(), tarvel::to_execution_error(CoreError::IncorrectInstanceId));
  }
  std::optional<InstanceStatus> seen;
  // Records the pending status as seen from inside the hook, then fails, so one run shows both the
  // order of the steps and the handling of the error.
  node.service(6).resume = [&](ExecutionContext& context, tarvel_crypto::ByteSpan) -> CallResult {
    seen = ForkSchema(&context.data().fork()).get_instance(6)->pending_status;
    return std::unexpected(service_error(2, "cannot resume"));
  };
  auto fork = node.db->fork();
  auto outcome = supervise(fork, [](SupervisorExtensions& e) { return e.initiate_resuming_service(6, {}); });
  auto expected = service_error(2, "cannot resume");
  expected.set_runtime_id(0);
  expected.set_call_site(CallSite::create(6, CallType::resume()));
  EXPECT_EQ(outcome.result.error(), expected);
  // The hook ran as a nested call, so its failure marks the call tree, just as a failing
  // constructor does.
  EXPECT_TRUE(outcome.flag_set);
  // The new status is already recorded as pending when the hook runs.
  EXPECT_EQ(seen, InstanceStatus::active());
}

TEST_F(Supervisor, FeaturesCoreSchemaAndMigrationRequests) {
  auto fork = node.db->fork();
  bool supported = false;
  (void)supervise(fork, [&](SupervisorExtensions& e) -> CallResult {
    supported = e.check_feature(0, tarvel::RuntimeCapability::FreezingServices);
    // The write goes through the supervisor's schema but is checked from outside on the same fork,
    // which shows that it lands in the fork of the transaction.
    e.writeable_core_schema().block_hashes_by_height().push(tarvel_crypto::hash(std::vector<std::uint8_t>{1}));
    return {};
  });
  EXPECT_TRUE(supported);
  EXPECT_EQ(tarvel::CoreSchema<mdb::Fork*>(&fork).block_hashes_by_height().len(), 1u);

  // Refused requests log first; a refused flush leaves the migrated data.
  {
    auto [helper, handle] = mdb::MigrationHelper::with_handle(node.db, "s");
    // The final `true` in the address selects the migrated data of "s", kept apart from the
    // current data. The check at the end must use the same address.
    mdb::get_proof_list<std::uint64_t>(&helper.fork(), mdb::IndexAddress("s.list", std::nullopt, true)).push(4);
    // finish() is called on an rvalue, so the helper is used up here and must not be touched
    // afterwards.
    ASSERT_TRUE(std::move(helper).finish().has_value());
  }
  // Has to exist before the block runs, since the messages are logged during the two requests.
  LogCapture capture;
  const auto hash = tarvel_crypto::hash(std::vector<std::uint8_t>{2});
  node.block([&](mdb::Fork& block) {
    // Data was migrated above, but no migration was started for the service, so both requests are
    // refused with NoMigration.
    auto outcome = supervise(block, [&](SupervisorExtensions& e) { return e.commit_migration("s", hash); });
    EXPECT_EQ(outcome.result.error().kind, tarvel::ErrorKind::core(static_cast<std::uint8_t>(CoreError::NoMigration)));
    outcome = supervise(block, [&](SupervisorExtensions& e) { return e.flush_migration("s"); });
    EXPECT_EQ(outcome.result.error(),
              core_error(CoreError::NoMigration,
                         "Cannot complete migration for service `s` because it has no migration with committed "
                         "outcome"));
  });
  const auto infos = capture.texts("info");
  const std::vector<std::string> expected_logs = {
      "Committing migration for service `s` (migration hash = " + tarvel_crypto::debug_string(hash) +
          "). NB: This operation may be rolled back if the fork with it is discarded, but this probability is "
          "reasonably low in most cases.",
      "Flushing migration for service `s`. NB: This operation may be rolled back if the fork with it is "
      "discarded, but this probability is reasonably low in most cases."};
  // Looks for each line anywhere among the info messages, so other output in between does not
  // matter.
  for (const auto& line : expected_logs) EXPECT_NE(std::find(infos.begin(), infos.end(), line), infos.end()) << line;
  // Taken after the block, so it shows the stored state rather than that of a fork. It must
  // outlive the list, which reads through the raw pointer.
  auto snapshot = node.db->snapshot();
  const auto list = mdb::get_proof_list<std::uint64_t>(static_cast<const mdb::Snapshot*>(snapshot.get()),
                                                       mdb::IndexAddress("s.list", std::nullopt, true));
  // The single entry is the 4 pushed above, still at its migrated address.
  EXPECT_EQ(list.len(), 1u);
}

}  // namespace supervisor_extensions_test
}  // namespace
}  // namespace tarvel_test
