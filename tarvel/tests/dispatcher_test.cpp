/*
 * Drives a `tarvel::Dispatcher` through deployment, genesis, restart, transaction execution, block
 * hooks, commit and freezing, using runtimes and services whose behaviour each test scripts. A
 * test usually sets the scripts on a `Node`, starts it or runs genesis, then changes a fork
 * through the dispatcher or directly through `ForkSchema`. Outcomes are read from the returned
 * errors or panics, the journal of runtime calls, the captured log lines and the stored rows. A
 * script has to be in place before the step that calls it, and a fork's changes reach the database
 * when its patch is merged. Several tests write through the schema alone, so that storage and the
 * dispatcher's in-memory table of services disagree.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dispatcher_fixture.h"
#include "tarvel/blockchain/schema.h"
#include "tarvel_base/panic.h"
#include "tarvel_merkledb/backends/rocksdb.h"
#include "tarvel_merkledb/views/system_schema.h"
#include "tarvel_testing/expect.h"

namespace {
namespace dispatcher_test {  // this file's own names, apart from the test files compiled with it

using namespace tarvel_test;
using tarvel::CallInBlock;
using tarvel::CallSite;
using tarvel::CallType;
using tarvel::CoreError;
using tarvel::ExecutionContext;
using tarvel::ExecutionError;
using tarvel::InstanceDescriptor;
using tarvel::InstanceStatus;
using tarvel::Panic;
using Bytes = std::vector<std::uint8_t>;
using ForkSchema = tarvel::Schema<mdb::Fork*>;

// Both artifacts belong to runtime 0 and print as `0:a:1.0.0` and `0:b:1.0.0`, the form that
// journal entries and error messages contain.
const tarvel::ArtifactId kA = artifact(0, "a");
const tarvel::ArtifactId kB = artifact(0, "b");

// Returning through this function gives a lambda without a declared return type the deduced type
// `CallResult`. A bare `std::unexpected` would be deduced as its own type instead.
tarvel::CallResult fails(ExecutionError error) { return std::unexpected(std::move(error)); }

// ---- Construction and deployment ----------------------------------------

TEST(DispatcherConstruction, LaterRuntimeWithTheSameIdReplacesTheEarlierUninitialised) {
  // The three runtimes share one journal, so their calls land in a single list whose order can be
  // compared.
  auto journal = std::make_shared<Journal>();
  auto [first, first_state] = TestRuntime::create(0, journal);
  auto [seven, seven_state] = TestRuntime::create(7, journal);
  auto [second, second_state] = TestRuntime::create(0, journal);
  // Two runtimes have id 0, so labels are needed to tell their journal entries apart. Runtime 7
  // has no label and is logged under its id.
  first_state->label = "first";
  second_state->label = "second";
  std::vector<tarvel::RuntimeInstance> runtimes;
  // The order of insertion decides the outcome: "second" comes after "first" with the same id and
  // therefore takes its place.
  runtimes.push_back(std::move(first));
  runtimes.push_back(std::move(seven));
  runtimes.push_back(std::move(second));

  Node node;
  tarvel::Dispatcher dispatcher(node.blockchain, std::move(runtimes));
  // No entry from "first" appears, which shows that the replacement happens before any runtime is
  // initialized.
  EXPECT_EQ(journal->events(), (std::vector<std::string>{"second: initialize", "7: initialize"}));
  // The state is shared between the runtime and this test, so a count of one means that the
  // runtime object itself is gone.
  EXPECT_EQ(first_state.use_count(), 1) << "the replaced runtime is released";
  EXPECT_EQ(dispatcher.runtime_by_id(1), nullptr);
  EXPECT_NE(dispatcher.runtime_by_id(7), nullptr);
}

TEST(DispatcherConstruction, DeployArtifactLogsAndCompletesTheRuntimeId) {
  struct Case {
    std::string name;
    tarvel::ArtifactId artifact;
    std::optional<ExecutionError> runtime_answer;  // none: success
    tarvel::DeployResult expected;
  };
  // One error in three forms: without a runtime id, with id 3, and with id 7. The runtime that
  // answers is 7, so a missing id is expected to become 7, while an id 3 that is already set has
  // to survive.
  ExecutionError bare = service_error(3, "nope");
  ExecutionError with_id = bare;
  with_id.runtime_id = 3;
  ExecutionError completed = bare;
  completed.runtime_id = 7;
  const std::vector<Case> cases = {
      {"success", artifact(7, "a"), std::nullopt, {}},
      {"unknown runtime", artifact(9, "a"), std::nullopt,
       std::unexpected(core_error(CoreError::IncorrectRuntime,
                                  "Cannot deploy an artifact `9:a:1.0.0` depending on the unknown runtime with ID 9"))},
      {"error without runtime id", artifact(7, "a"), bare, std::unexpected(completed)},
      {"error with runtime id", artifact(7, "a"), with_id, std::unexpected(with_id)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node node({7});
    // Capturing `c` by reference is fine here because the node holding this script is destroyed at
    // the end of the same loop pass.
    node.runtime(7).deploy = [&](const tarvel::ArtifactId&, const Bytes&) -> tarvel::DeployResult {
      if (c.runtime_answer) return std::unexpected(*c.runtime_answer);
      return {};
    };
    auto& dispatcher = node.start();
    LogCapture capture;
    EXPECT_EQ(dispatcher.deploy_artifact(c.artifact, {1, 2}), c.expected);
    // The line is expected in all the cases, the unknown runtime 9 included, so logging does not
    // depend on whether a runtime is found or succeeds.
    EXPECT_EQ(capture.texts("info"),
              std::vector<std::string>{"Deploying artifact `" + c.artifact.to_string() + "` with payload [1, 2]"});
  }
  // An empty payload still prints its brackets, as `[]`.
  Node node({7});
  LogCapture capture;
  EXPECT_TRUE(node.start().deploy_artifact(artifact(7, "a"), {}).has_value());
  EXPECT_EQ(capture.texts("info"), std::vector<std::string>{"Deploying artifact `7:a:1.0.0` with payload []"});
}

// ---- Genesis --------------------------------------------------------------

TEST(DispatcherGenesis, ServicesBecomeActiveOnlyWhenStarted) {
  Node node;
  // The service added first has the larger id, 5 before 3, so an order by id would show up as a
  // difference in the journal below.
  node.service(5).constructor = appends(50);
  node.service(3).constructor = appends(30);
  auto& dispatcher = node.start();
  auto fork = node.db->fork();
  dispatcher.add_builtin_artifact(fork, kA, {1});
  dispatcher.add_builtin_artifact(fork, kB, {});
  ASSERT_TRUE(dispatcher.add_builtin_service(fork, spec(5, "alpha", kA), {}).has_value());
  ASSERT_TRUE(dispatcher.add_builtin_service(fork, spec(3, "beta", kB), {}).has_value());
  // Adding has already run the constructors, but lookups by id, by name and by runtime stay empty
  // until the instances are started.
  EXPECT_FALSE(dispatcher.get_service(5));
  EXPECT_FALSE(dispatcher.get_service("beta"));
  EXPECT_FALSE(dispatcher.runtime_for_service(3));

  // The fork is moved in and comes back as a patch, so nothing may use `fork` after this call. The
  // patch still has to be merged before the rows can be read from the database.
  node.merge(dispatcher.start_builtin_instances(std::move(fork)));
  EXPECT_EQ(dispatcher.get_service(5), (InstanceDescriptor{5, "alpha"}));
  EXPECT_EQ(dispatcher.get_service("beta"), (InstanceDescriptor{3, "beta"}));
  // Both "add" calls precede both "status" calls. Status goes to 5:alpha before 3:beta, which
  // rules out order by id but fits both order by name and order of adding.
  EXPECT_EQ(node.journal->events(),
            (std::vector<std::string>{"0: initialize", "0: deploy 0:a:1.0.0", "0: deploy 0:b:1.0.0", "0: add 5:alpha",
                                      "0: add 3:beta", "0: status 5:alpha active", "0: status 3:beta active"}));
  EXPECT_EQ(node.stored("alpha"), std::vector<std::uint64_t>{50});
  EXPECT_EQ(node.stored("beta"), std::vector<std::uint64_t>{30});
}

TEST(DispatcherGenesis, AddingAServiceFails) {
  // The constructor returns a bare error. The dispatcher is expected to fill in the runtime id 0
  // and a call site naming service 5 and its constructor.
  ExecutionError constructor_failed = service_error(1, "bad constructor");
  constructor_failed.runtime_id = 0;
  constructor_failed.call_site = CallSite::create(5, CallType::constructor());
  struct Case {
    std::string name;
    tarvel::InstanceSpec spec;
    ExecutionError expected;
  };
  // Each case stops at a different check. Runtime 9 is not registered, so the failing constructor
  // of service 5 is not what gets reported; `kA` is recorded, so there the constructor does run;
  // service 6 has no failing constructor, so its error must come from the artifact lookup.
  const std::vector<Case> cases = {
      {"missing runtime", spec(5, "s", artifact(9, "a")), tarvel::to_execution_error(CoreError::IncorrectRuntime)},
      {"failing constructor", spec(5, "s", kA), constructor_failed},
      {"unrecorded artifact", spec(6, "t", artifact(0, "x")),
       core_error(CoreError::ArtifactNotDeployed, "Cannot instantiate service `6:t` from unknown artifact `0:x:1.0.0`")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node node;
    node.service(5).constructor = [](ExecutionContext& context, tarvel_crypto::ByteSpan) {
      // A constructor runs on behalf of the blockchain rather than a transaction author, and at
      // nesting depth 0, because no other service called it.
      EXPECT_EQ(context.caller(), tarvel::Caller{tarvel::Caller::BlockchainEvent{}});
      EXPECT_EQ(context.nesting_depth(), 0u);
      push(context, "log", 1);
      return fails(service_error(1, "bad constructor"));
    };
    auto& dispatcher = node.start();
    auto fork = node.db->fork();
    dispatcher.add_builtin_artifact(fork, kA, {});
    EXPECT_EQ(dispatcher.add_builtin_service(fork, c.spec, {}), std::unexpected(c.expected));
    // Whatever the reason for the failure, no record of the instance may remain in the fork.
    EXPECT_FALSE(ForkSchema(&fork).get_instance(c.spec.id));
  }
}

TEST(DispatcherGenesis, BuiltinArtifactFailuresStop) {
  {
    Node node;
    // A refusal by the runtime turns into a panic here, unlike `add_builtin_service`, which hands
    // its error back to the caller. The runtime id has been filled in by then, hence "in Tarvel
    // runtime" in the message.
    node.runtime().deploy = [](const tarvel::ArtifactId&, const Bytes&) -> tarvel::DeployResult {
      return std::unexpected(service_error(2, "no"));
    };
    auto& dispatcher = node.start();
    auto fork = node.db->fork();
    EXPECT_THROW_MSG(dispatcher.add_builtin_artifact(fork, kA, {}), Panic,
                     "Cannot deploy a built-in artifact: Execution error with code `service:2` occurred in "
                     "Tarvel runtime: no");
  }
  {
    Node node;
    auto& dispatcher = node.start();
    auto fork = node.db->fork();
    dispatcher.add_builtin_artifact(fork, kA, {});
    // The first call succeeded and recorded the artifact, so the second one fails on the
    // duplicate. This error carries no runtime id, so its text names no runtime.
    EXPECT_THROW_MSG(dispatcher.add_builtin_artifact(fork, kA, {}), Panic,
                     "Cannot deploy a built-in artifact: Execution error with code `core:2` occurred: Cannot deploy "
                     "artifact `0:a:1.0.0` twice");
  }
}

// The genesis steps on forks chained through unmerged patches, merged once,
// leave the same rows and state hash as merging after every step.
TEST(DispatcherGenesis, ChainedStepsMatchStepwiseMerges) {
  auto run = [](bool chained) {
    // The database is created outside the node so that its tables can be read directly at the end
    // of the run.
    auto database = std::make_shared<tarvel_merkledb_testing::MemoryDatabase>();
    Node node({0}, database);
    node.service(5).constructor = appends(5);
    node.service(3).constructor = appends(3);
    node.service(3).after_transactions = [](ExecutionContext& context) -> tarvel::CallResult {
      push(context, "hooks", 1);
      return {};
    };
    auto& dispatcher = node.start();
    auto fork = node.db->fork();
    dispatcher.add_builtin_artifact(fork, kA, {1, 2});
    dispatcher.add_builtin_artifact(fork, kB, {});
    EXPECT_TRUE(dispatcher.add_builtin_service(fork, spec(5, "s", kA), {}).has_value());
    EXPECT_TRUE(dispatcher.add_builtin_service(fork, spec(3, "t", kB), {}).has_value());
    auto started = dispatcher.start_builtin_instances(std::move(fork));
    // Exactly one branch is evaluated. The chained run builds the next fork on top of the unmerged
    // patch; the stepwise run merges first and then forks the database, an order that the comma
    // operator guarantees.
    mdb::Fork next = chained ? mdb::Fork(std::move(started)) : (node.merge(std::move(started)), node.db->fork());
    // `after_transactions` runs before `commit_block` in each of the two blocks, so the hook of
    // service 3 pushes twice and "hooks" ends as {1, 1}.
    EXPECT_TRUE(dispatcher.after_transactions(next).empty());
    auto committed = dispatcher.commit_block(std::move(next));
    mdb::Fork last = chained ? mdb::Fork(std::move(committed)) : (node.merge(std::move(committed)), node.db->fork());
    EXPECT_TRUE(dispatcher.after_transactions(last).empty());
    // In the chained run this single merge has to carry the rows of genesis and of both blocks.
    node.merge(dispatcher.commit_block(std::move(last)));

    auto snapshot = database->snapshot();
    std::map<std::string, tarvel_merkledb_testing::MemoryDatabase::Table> tables;
    // Raw rows are collected from every table, so a difference that the state hash does not cover
    // would still be found.
    for (const auto& name : database->table_names()) tables[name] = database->rows(name);
    EXPECT_EQ(node.stored("t", "hooks"), (std::vector<std::uint64_t>{1, 1}));
    return std::pair{tables, mdb::SystemSchema<const mdb::Snapshot*>(snapshot.get()).state_hash()};
  };
  const auto stepwise = run(false);
  const auto chained = run(true);
  EXPECT_EQ(chained.first, stepwise.first);
  EXPECT_EQ(chained.second, stepwise.second);
}

// ---- Restart --------------------------------------------------------------

class DispatcherRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time from sharing a
    // directory. It is also removed before use, since an earlier process with the same id may have
    // left one behind.
    dir_ = std::filesystem::temp_directory_path() /
           ("tarvel_dispatcher_restart_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::shared_ptr<mdb::Database> open() {
    // A failed open makes `value()` throw, which ends the test at this point. RocksDB locks its
    // directory, so an earlier handle must be closed before the next call.
    return mdb::RocksDB::into_shared(mdb::RocksDB::open(dir_, mdb::DbOptions{}).value());
  }

  // Genesis with services 5 "s" (Active) and 3 "t" (Stopped in a later
  // block); then artifacts left Deploying and Unloading by writing the
  // schema directly.
  std::map<tarvel::InstanceId, tarvel::ServiceEntry> fill(bool status_less_service) {
    // This node is local, so its hold on the database ends when the function returns and the test
    // can open the same directory again.
    Node node({0}, open());
    node.genesis({kA, kB}, {spec(5, "s", kA), spec(3, "t", kB)});
    node.block([&](mdb::Fork& fork) {
      // The transition is only pending when it is written; the rest of the block step activates it
      // and commits it, which is how service 3 becomes Stopped.
      EXPECT_TRUE(ForkSchema(&fork).initiate_simple_service_transition(3, InstanceStatus::stopped()));
    });
    auto fork = node.db->fork();
    ForkSchema schema(&fork);
    EXPECT_TRUE(schema.add_pending_artifact(artifact(0, "deploying"), {4}));
    EXPECT_TRUE(schema.add_active_artifact(artifact(0, "unloading"), {}));
    EXPECT_TRUE(schema.unload_artifact(artifact(0, "unloading")));
    if (status_less_service) {
      // The addition is merged without being activated, so service 7 is stored with a pending
      // status and no current one.
      EXPECT_TRUE(schema.initiate_adding_service(spec(7, "x", kA)));
    }
    // Merging directly bypasses `commit_block`, so this node's runtime and dispatcher are not told
    // about these last changes.
    node.merge(std::move(fork).into_patch());
    return node.dispatcher->services();
  }

  std::filesystem::path dir_;
};

TEST_F(DispatcherRestart, RebuildsTheServicesTable) {
  const auto before = fill(false);
  Node node({0}, open());
  auto& dispatcher = node.start();
  // Drops the entry that `start` caused, leaving just the calls made by the restore.
  node.journal->clear();
  LogCapture capture;
  dispatcher.restore_state(*node.db->snapshot());
  EXPECT_EQ(dispatcher.services(), before);
  EXPECT_EQ(dispatcher.get_service("s"), (InstanceDescriptor{5, "s"}));
  // A stopped service keeps its entry in `services()`, but `get_service` does not return it.
  EXPECT_FALSE(dispatcher.get_service(3));
  // Artifacts in the order of their key bytes, then services by name.
  EXPECT_EQ(node.journal->events(),
            (std::vector<std::string>{"0: deploy 0:a:1.0.0", "0: deploy 0:b:1.0.0", "0: deploy 0:deploying:1.0.0",
                                      "0: deploy 0:unloading:1.0.0", "0: status 5:s active", "0: status 3:t stopped",
                                      "0: on_resume"}));
  EXPECT_EQ(capture.texts("info").back(), "Assigning status \"stopped\" to service 0:b:1.0.0@3:t");
}

TEST_F(DispatcherRestart, StatusLessServiceReachesTheRuntimeThenStops) {
  fill(true);
  Node node({0}, open());
  auto& dispatcher = node.start();
  // The name "x" sorts after "s" and "t", so the two healthy services are handled before this one
  // stops the restore.
  EXPECT_THROW_MSG(dispatcher.restore_state(*node.db->snapshot()), Panic,
                   "BUG: instance status cannot change to `None`");
  const auto events = node.journal->events();
  ASSERT_FALSE(events.empty());
  // The runtime hears of the missing status first, and the dispatcher panics afterwards.
  EXPECT_EQ(events.back(), "0: status 7:x none");
}

TEST_F(DispatcherRestart, FailedDeploymentStops) {
  fill(false);
  Node node({0}, open());
  // The node inside `fill` deployed "b" without trouble, so the refusal is new at restart. The
  // dispatcher treats this as a broken state and panics instead of returning the error.
  node.runtime().deploy = [](const tarvel::ArtifactId& a, const Bytes&) -> tarvel::DeployResult {
    if (a.name == "b") return std::unexpected(service_error(4, "gone"));
    return {};
  };
  auto& dispatcher = node.start();
  EXPECT_THROW_MSG(dispatcher.restore_state(*node.db->snapshot()), Panic,
                   "BUG: Cannot restore blockchain state; artifact `0:b:1.0.0` failed to deploy after successful "
                   "previous deployment. Reported error: Execution error with code `service:4` occurred in Tarvel "
                   "runtime: gone");
}

// ---- Transactions ----------------------------------------------------------

class DispatcherExecute : public ::testing::Test {
 protected:
  void SetUp() override {
    node_.service(5).methods[1] = appends(1);
    // Method 2 writes before it fails, so a test can see whether the write is undone.
    node_.service(5).methods[2] = [](ExecutionContext& context, tarvel_crypto::ByteSpan) {
      push(context, "log", 2);
      return fails(service_error(3, "method failed"));
    };
    node_.genesis({kA}, {spec(5, "s", kA)});
  }

  Node node_;
};

TEST_F(DispatcherExecute, UnknownServiceIsRefusedWithoutTrace) {
  auto fork = node_.db->fork();
  // Runs a successful transaction first so that the fork already holds changes, and comparing
  // digests can show that the refused one leaves them untouched.
  ASSERT_TRUE(node_.execute(fork, 5, 1).has_value());
  const auto before = fork_digest(fork);
  LogCapture capture;
  EXPECT_EQ(node_.execute(fork, 9, 1),
            std::unexpected(core_error(CoreError::IncorrectInstanceId,
                                       "Cannot dispatch transaction to unknown service with ID 9")));
  EXPECT_EQ(fork_digest(fork), before);
  // A refusal is returned without any log line, whereas a service method that fails is logged.
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(DispatcherExecute, FailedTransactionLosesOnlyItsOwnChanges) {
  auto fork = node_.db->fork();
  LogCapture capture;
  ASSERT_TRUE(node_.execute(fork, 5, 1, 0).has_value());
  // Index 1 appears as "transaction #2" in the log, because the printed number starts from one.
  auto result = node_.execute(fork, 5, 2, 1);
  ExecutionError expected = service_error(3, "method failed");
  expected.runtime_id = 0;
  expected.call_site = CallSite::create(5, CallType::method("", 2));
  ASSERT_EQ(result, std::unexpected(expected));
  // The 1 from the first transaction survives and the 2 from the failed one does not. The first
  // transaction's changes were flushed when it succeeded, so the rollback of the second cannot
  // reach them.
  EXPECT_EQ(list_values<mdb::Fork*>(&fork, "s", "log"), std::vector<std::uint64_t>{1});
  EXPECT_EQ(capture.texts("info"),
            std::vector<std::string>{"transaction #2 at Height(0) failed: " + expected.debug_string()});
  EXPECT_TRUE(capture.texts("error").empty());
}

TEST_F(DispatcherExecute, ContextOfATransaction) {
  // The script compares hashes with this very object, so the same transaction has to be executed
  // below rather than a newly built one.
  const auto transaction = node_.tx(5, 3);
  node_.service(5).methods[3] = [&](ExecutionContext& context, tarvel_crypto::ByteSpan arguments) {
    EXPECT_EQ(context.caller(), (tarvel::Caller{tarvel::Caller::TransactionAuthor{test_keypair().public_key()}}));
    EXPECT_EQ(context.transaction_hash(), transaction.object_hash());
    EXPECT_EQ(context.instance(), (InstanceDescriptor{5, "s"}));
    EXPECT_EQ(context.interface_name(), "");
    EXPECT_EQ(context.nesting_depth(), 0u);
    EXPECT_EQ(Bytes(arguments.begin(), arguments.end()), Bytes{});
    EXPECT_EQ(context.data().instance_name(), "s");
    return tarvel::CallResult{};
  };
  auto fork = node_.db->fork();
  EXPECT_TRUE(node_.dispatcher->execute(fork, transaction.object_hash(), 0, transaction).has_value());
}

TEST_F(DispatcherExecute, PanicsBecomeUnexpectedErrorsAndStorageErrorsPass) {
  node_.service(5).methods[4] = [](ExecutionContext& context, tarvel_crypto::ByteSpan) -> tarvel::CallResult {
    push(context, "log", 4);
    // A panic in a service is caught and returned as an `unexpected` error with the panic text as
    // its description. It is logged as "error", while an ordinary service error is logged as
    // "info".
    tarvel::panic("service broke");
  };
  node_.service(5).methods[5] = [](ExecutionContext& context, tarvel_crypto::ByteSpan) -> tarvel::CallResult {
    push(context, "log", 5);
    throw mdb::StorageError("disk gone");
  };
  auto fork = node_.db->fork();
  LogCapture capture;
  auto result = node_.execute(fork, 5, 4, 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, tarvel::ErrorKind::unexpected());
  EXPECT_EQ(result.error().description, "service broke");
  EXPECT_EQ(capture.texts("error"), std::vector<std::string>{"transaction #1 at Height(0) resulted in unexpected "
                                                             "error: " +
                                                             result.error().debug_string()});
  EXPECT_TRUE(list_values<mdb::Fork*>(&fork, "s", "log").empty());

  // A storage error is not turned into a result: it leaves `execute` as an exception, and the
  // caller has to deal with the fork.
  EXPECT_THROW_MSG(node_.execute(fork, 5, 5, 1), mdb::StorageError, "disk gone");
  // Neither flushed nor rolled back: the write is pending until a rollback.
  EXPECT_EQ(list_values<mdb::Fork*>(&fork, "s", "log"), std::vector<std::uint64_t>{5});
  // The 5 was not flushed, so a rollback by the caller is enough to remove it.
  fork.rollback();
  EXPECT_TRUE(list_values<mdb::Fork*>(&fork, "s", "log").empty());
}

TEST_F(DispatcherExecute, FrozenServiceIsRefused) {
  node_.block([&](mdb::Fork& fork) { EXPECT_TRUE(node_.dispatcher->initiate_freezing_service(fork, 5)); });
  auto fork = node_.db->fork();
  // For a frozen service `execute` gives the same answer as for one that does not exist.
  // `check_tx` reads the stored record instead, so it can report the status.
  EXPECT_EQ(node_.execute(fork, 5, 1),
            std::unexpected(core_error(CoreError::IncorrectInstanceId,
                                       "Cannot dispatch transaction to unknown service with ID 5")));
  EXPECT_EQ(tarvel::Dispatcher::check_tx(*node_.db->snapshot(), node_.tx(5, 1)),
            std::unexpected(core_error(CoreError::ServiceNotActive,
                                       "Cannot dispatch transaction to non-active service `5` (status: frozen)")));
}

// ---- check_tx ---------------------------------------------------------------

TEST(DispatcherCheckTx, AnswersFromStorageAndTheCache) {
  Node node;
  node.genesis({kA}, {spec(5, "s", kA)});
  // Service 7 is added but never activated: stored without a status.
  auto fork = node.db->fork();
  ASSERT_TRUE(ForkSchema(&fork).initiate_adding_service(spec(7, "x", kA)));
  node.merge(std::move(fork).into_patch());

  const auto unknown = [](tarvel::InstanceId id) {
    return std::unexpected(core_error(CoreError::IncorrectInstanceId,
                                      "Cannot dispatch transaction to unknown service with ID " + std::to_string(id)));
  };
  const auto stopped = std::unexpected(core_error(
      CoreError::ServiceNotActive, "Cannot dispatch transaction to non-active service `5` (status: stopped)"));
  using tarvel::Dispatcher;
  // The cache is filled in the first block and used again after storage has changed, so it has to
  // outlive both snapshots.
  tarvel::TxCheckCache cache;
  {
    auto snapshot = node.db->snapshot();
    EXPECT_TRUE(Dispatcher::check_tx(*snapshot, node.tx(5, 0)).has_value());
    EXPECT_TRUE(Dispatcher::check_tx(*snapshot, node.tx(5, 0), &cache).has_value());
    // A service stored without a status is reported as unknown, not as non-active.
    EXPECT_EQ(Dispatcher::check_tx(*snapshot, node.tx(7, 0)), unknown(7));
    // This stores a "not found" for 8 in the cache, which the later check depends on.
    EXPECT_EQ(Dispatcher::check_tx(*snapshot, node.tx(8, 0), &cache), unknown(8));
  }
  // Stop 5 and add 8 in storage only: the dispatcher's memory does not
  // change without a commit.
  {
    auto f = node.db->fork();
    ForkSchema schema(&f);
    ASSERT_TRUE(schema.initiate_simple_service_transition(5, InstanceStatus::stopped()));
    ASSERT_TRUE(schema.initiate_adding_service(spec(8, "y", kA)));
    // Applies both pending changes at once: 5 becomes stopped and 8 becomes active.
    schema.activate_pending();
    node.merge(std::move(f).into_patch());
  }
  auto snapshot = node.db->snapshot();
  // The cache keeps answering what it read, a "not found" included.
  EXPECT_TRUE(Dispatcher::check_tx(*snapshot, node.tx(5, 0), &cache).has_value());
  EXPECT_EQ(Dispatcher::check_tx(*snapshot, node.tx(8, 0), &cache), unknown(8));
  // Without it, storage answers, whatever the dispatcher holds.
  tarvel::TxCheckCache fresh;
  EXPECT_EQ(Dispatcher::check_tx(*snapshot, node.tx(5, 0), &fresh), stopped);
  EXPECT_TRUE(Dispatcher::check_tx(*snapshot, node.tx(8, 0), &fresh).has_value());
  // With no cache passed, the answer comes from the snapshot and agrees with that of a fresh
  // cache.
  EXPECT_EQ(Dispatcher::check_tx(*snapshot, node.tx(5, 0)), stopped);
  // The dispatcher still lists 5 as active, so the "stopped" answers above cannot have come from
  // its memory.
  EXPECT_TRUE(node.dispatcher->get_service(5));
}

// ---- Block hooks ------------------------------------------------------------

TEST(DispatcherHooks, EachHookStandsAlone) {
  Node node;
  std::vector<std::string> calls;
  for (tarvel::InstanceId id : {3u, 5u, 8u}) {
    // The id is captured by value because the loop variable is gone by the time the hook runs,
    // while `calls` is shared by all the hooks.
    node.service(id).before_transactions = [&calls, id](ExecutionContext& context) -> tarvel::CallResult {
      EXPECT_EQ(context.caller(), tarvel::Caller{tarvel::Caller::BlockchainEvent{}});
      EXPECT_FALSE(context.transaction_hash());
      push(context, "log", id);
      calls.push_back("before " + std::to_string(id));
      // Service 3 fails after its push, and it runs before service 5, so any damage to the next
      // hook would be visible.
      if (id == 3) return fails(service_error(9, "hook failed"));
      return {};
    };
    node.service(id).after_transactions = [&calls, id](ExecutionContext&) -> tarvel::CallResult {
      calls.push_back("after " + std::to_string(id));
      return {};
    };
  }
  node.genesis({kA}, {spec(5, "s", kA), spec(3, "t", kA)});

  auto fork = node.db->fork();
  {
    // Both changes stay pending during this block. Service 5 is therefore still active and its
    // hooks run, while service 8 is not yet active and its hooks do not.
    ForkSchema schema(&fork);
    ASSERT_TRUE(schema.initiate_simple_service_transition(5, InstanceStatus::stopped()));
    ASSERT_TRUE(schema.initiate_adding_service(spec(8, "u", kA)));
  }
  // The hook of service 3 fails and is rolled back; without this flush the rollback would also
  // drop the pending changes written just above.
  fork.flush();  // as a transaction would
  LogCapture capture;
  auto errors = node.dispatcher->before_transactions(fork);
  ExecutionError expected = service_error(9, "hook failed");
  expected.runtime_id = 0;
  expected.call_site = CallSite::create(3, CallType::before_transactions());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, CallInBlock::before_transactions(3));
  EXPECT_EQ(errors[0].second, expected);
  EXPECT_EQ(capture.texts("info"),
            std::vector<std::string>{"`before_transactions` for service with ID 3 at Height(0) failed: " +
                                     expected.debug_string()});
  // The rollback removes the push of the failed hook, and the push of the following hook is kept.
  EXPECT_TRUE(list_values<mdb::Fork*>(&fork, "t", "log").empty());
  EXPECT_EQ(list_values<mdb::Fork*>(&fork, "s", "log"), std::vector<std::uint64_t>{5});

  EXPECT_TRUE(node.dispatcher->after_transactions(fork).empty());
  // Hooks run in order of id: by name or by order of adding, 5 "s" would come before 3 "t". A
  // failed hook before the transactions does not cancel the same service's hook after them.
  EXPECT_EQ(calls, (std::vector<std::string>{"before 3", "before 5", "after 3", "after 5"}));
  // The after-transactions step activated the block's changes.
  EXPECT_EQ(ForkSchema(&fork).get_instance(5)->status, InstanceStatus::stopped());
  EXPECT_EQ(ForkSchema(&fork).get_instance(8)->status, InstanceStatus::active());
}

TEST(DispatcherHooks, PendingChangesActivateEvenAfterFailedHooks) {
  Node node;
  node.service(5).after_transactions = [](ExecutionContext&) { return fails(service_error(1, "late")); };
  node.genesis({kA}, {spec(5, "s", kA)});
  auto fork = node.db->fork();
  ASSERT_TRUE(ForkSchema(&fork).initiate_adding_service(spec(8, "u", kA)));
  // Saves the pending service from the rollback that follows the failing hook.
  fork.flush();
  const auto errors = node.dispatcher->after_transactions(fork);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, CallInBlock::after_transactions(5));
  EXPECT_EQ(errors[0].second.call_site, CallSite::create(5, CallType::after_transactions()));
  // Activation takes place even though a hook failed, so service 8 becomes active in the same
  // block.
  EXPECT_EQ(ForkSchema(&fork).get_instance(8)->status, InstanceStatus::active());
}

// ---- Commit -----------------------------------------------------------------

TEST(DispatcherCommit, ArtifactsDeployOnlyWhenNeededAndUnloadsReachTheRuntime) {
  Node node;
  node.genesis({kA, kB}, {});
  // Artifact "c" counts as deployed in the runtime, so the commit has nothing left to do for it.
  node.runtime().deployed.insert("0:c:1.0.0");  // the runtime has it already
  node.journal->clear();
  LogCapture capture;
  node.block([&](mdb::Fork& fork) {
    ForkSchema schema(&fork);
    EXPECT_TRUE(schema.add_pending_artifact(artifact(0, "c"), {}));
    EXPECT_TRUE(schema.add_pending_artifact(artifact(0, "d"), {3}));
    EXPECT_TRUE(schema.unload_artifact(kB));
  });
  // Artifact "c" causes no call at all. The unload of "b" precedes the deployment of "d", although
  // the block asked for it last, and `after_commit` closes the list.
  EXPECT_EQ(node.journal->events(),
            (std::vector<std::string>{"0: unload 0:b:1.0.0", "0: deploy 0:d:1.0.0", "0: after_commit"}));
  EXPECT_EQ(capture.texts("info"),
            (std::vector<std::string>{"Unloading artifact `0:b:1.0.0`", "Blocking until artifact `0:d:1.0.0` is deployed",
                                      "Deploying artifact `0:d:1.0.0` with payload [3]"}));
}

TEST(DispatcherCommit, StopOnlyBlockUpdatesTheStatusOnce) {
  Node node;
  // Method 0 would succeed on an active service, so the error at the end can be put down to the
  // stop.
  node.service(5).methods[0] = appends(0);
  node.genesis({kA}, {spec(5, "s", kA)});
  std::vector<std::string> seen;
  node.runtime().on_status = [&](const mdb::Snapshot& snapshot, const tarvel::InstanceState& state) {
    // Told before the dispatcher's table changes, with the new status
    // readable in the snapshot.
    seen.push_back(std::string(node.dispatcher->services().at(5).status.to_string()) + " -> " +
                   std::string(tarvel::status_text(tarvel::for_dispatcher(snapshot).get_instance(5)->status)) + "/" +
                   std::string(tarvel::status_text(state.status)));
  };
  node.journal->clear();
  node.block([&](mdb::Fork& fork) {
    EXPECT_TRUE(ForkSchema(&fork).initiate_simple_service_transition(5, InstanceStatus::stopped()));
  });
  // A single entry shows that the runtime is notified once. It combines three views at that
  // moment: the dispatcher's table still says active, while the snapshot and the state passed in
  // both say stopped.
  EXPECT_EQ(seen, std::vector<std::string>{"active -> stopped/stopped"});
  EXPECT_EQ(node.journal->events(), (std::vector<std::string>{"0: status 5:s stopped", "0: after_commit"}));
  EXPECT_EQ(node.dispatcher->services().at(5).status, InstanceStatus::stopped());
  auto fork = node.db->fork();
  EXPECT_EQ(node.execute(fork, 5, 0).error().kind, tarvel::ErrorKind::core(7));
}

TEST(DispatcherCommit, BrokenCommitsStop) {
  struct Case {
    std::string name;
    std::function<void(ForkSchema&)> block;
    // Says whether pending changes are activated before the commit. The status-less case needs
    // false, because activation would give the new service a status.
    bool activate;
    std::string stop;
  };
  const std::vector<Case> cases = {
      {"failed deployment",
       [](ForkSchema& schema) { EXPECT_TRUE(schema.add_pending_artifact(artifact(0, "bad"), {})); }, true,
       "Unable to deploy registered artifact. Execution error with code `service:6` occurred in Tarvel runtime: "
       "refused"},
      {"status-less service",
       [](ForkSchema& schema) { EXPECT_TRUE(schema.initiate_adding_service(spec(8, "u", kA))); }, false,
       "BUG: Service status cannot be changed to `None`"},
      {"unload without runtime",
       [](ForkSchema& schema) { EXPECT_TRUE(schema.unload_artifact(artifact(9, "z"))); }, true,
       "BUG: Cannot obtain runtime for an unloaded artifact"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node node;
    node.runtime().deploy = [](const tarvel::ArtifactId& a, const Bytes&) -> tarvel::DeployResult {
      // Refuses just the artifact named "bad", so the deployment of `kA` during genesis still
      // works.
      if (a.name == "bad") return std::unexpected(service_error(6, "refused"));
      return {};
    };
    node.genesis({kA}, {});
    {
      // An artifact of a runtime that is not registered, recorded directly.
      auto fork = node.db->fork();
      // The last case needs a recorded artifact to unload, and runtime 9 could not have deployed
      // one.
      EXPECT_TRUE(ForkSchema(&fork).add_active_artifact(artifact(9, "z"), {}));
      node.merge(std::move(fork).into_patch());
    }
    auto fork = node.db->fork();
    ForkSchema schema(&fork);
    c.block(schema);
    if (c.activate) schema.activate_pending();
    // These cases skip the hooks and call `commit_block` directly, which is why activation is done
    // by hand above.
    EXPECT_THROW_MSG(node.dispatcher->commit_block(std::move(fork)), Panic, c.stop);
  }
}

TEST(DispatcherCommit, MailboxActionsRunAfterEveryNotification) {
  Node node({0, 7});
  // Scripts are set for 7 first, yet the notifications below come in order of runtime id, 0 before
  // 7.
  for (std::uint32_t id : {7u, 0u}) {
    node.runtime(id).on_after_commit = [id](const mdb::Snapshot&, tarvel::Mailbox& mailbox) {
      mailbox.push(tarvel::CommitAction{tarvel::CommitAction::DeployArtifact{
          artifact(id, "m"), {1}, [id](tarvel::DeployResult result) -> tarvel::DeployResult {
            EXPECT_TRUE(result.has_value());
            if (id == 7) return std::unexpected(service_error(2, "then failed"));
            return result;
          }}});
    };
  }
  node.genesis({}, {});
  node.journal->clear();
  LogCapture capture;
  // An empty block is enough, since `after_commit` is sent even when nothing has changed.
  node.block([](mdb::Fork&) {});
  // Neither deployment starts until both runtimes have been notified, although runtime 0 queued
  // its action before runtime 7 was told.
  EXPECT_EQ(node.journal->events(), (std::vector<std::string>{"0: after_commit", "7: after_commit",
                                                              "0: deploy 0:m:1.0.0", "7: deploy 7:m:1.0.0"}));
  // A failed mailbox action is logged and the commit goes on, unlike the failed deployment of a
  // registered artifact, which panics. The callback's error gets no runtime id, so the message
  // names no runtime after the code.
  EXPECT_EQ(capture.texts("error"),
            std::vector<std::string>{"Deploying artifact ArtifactId { runtime_id: 7, name: \"m\", version: 1.0.0 } "
                                     "failed: Execution error with code `service:2` occurred: then failed"});
}

// ---- Freezing ---------------------------------------------------------------

TEST(DispatcherFreezing, RequestsAreCheckedBeforeTheSchema) {
  struct Case {
    std::string name;
    tarvel::InstanceId id;
    tarvel::CallResult expected;
  };
  const std::vector<Case> cases = {
      {"unknown service", 9,
       std::unexpected(core_error(CoreError::IncorrectInstanceId, "Cannot freeze unknown service 9"))},
      {"runtime without the capability", 6,
       std::unexpected(tarvel::with_description(tarvel::CommonError::TransitionNotSupported,
                                                "Runtime with ID 7 does not support freezing services"))},
      {"supported", 5, {}},
  };
  Node node({0, 7});
  node.runtime(7).supports_freezing = false;
  node.genesis({kA, artifact(7, "a")}, {spec(5, "s", kA), spec(6, "t", artifact(7, "a"))});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own fork that is dropped unmerged, so freezing in one case cannot affect
    // another.
    auto fork = node.db->fork();
    const auto before = fork_digest(fork);
    EXPECT_EQ(node.dispatcher->initiate_freezing_service(fork, c.id), c.expected);
    if (c.expected) {
      // A successful request sets just the pending status; the service is frozen once a later step
      // activates it.
      EXPECT_EQ(ForkSchema(&fork).get_instance(c.id)->pending_status, InstanceStatus::frozen());
    } else {
      // A refused request must leave no change in the fork, so the checks have to come before any
      // write.
      EXPECT_EQ(fork_digest(fork), before);
    }
  }
}

TEST(DispatcherFreezing, NamesTheWellKnownRuntimes) {
  Node node({0});
  node.runtime().supports_freezing = false;
  node.genesis({kA}, {spec(5, "s", kA)});
  auto fork = node.db->fork();
  // Runtime 0 is described by its name, while runtime 7 in the previous test is described as
  // "Runtime with ID 7".
  EXPECT_EQ(node.dispatcher->initiate_freezing_service(fork, 5).error().description,
            "Tarvel runtime does not support freezing services");
}

// ---- Core schema pieces the dispatcher uses -------------------------------------

TEST(DispatcherCoreSchema, HeightOfAnEmptyDatabase) {
  tarvel_merkledb_testing::MemoryDatabase db;
  auto fork = db.fork();
  // With no blocks stored, the next height is 0 rather than an error.
  EXPECT_EQ(tarvel::CoreSchema<mdb::ReadonlyFork>(fork.readonly()).next_height(), tarvel::Height{0});
  // The transaction index is printed from one, so 0 becomes "#1", while the service id below is
  // printed unchanged.
  EXPECT_EQ(CallInBlock::transaction(0).to_string(), "transaction #1");
  EXPECT_EQ(CallInBlock::after_transactions(7).to_string(), "`after_transactions` for service with ID 7");
  EXPECT_TRUE(fork_digest(fork).empty()) << "reading the height registers nothing";
}

}  // namespace dispatcher_test
}  // namespace
