// Data migrations through the dispatcher: the initiation tests, the worker
// threads, the commit steps and the restart.

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dispatcher_fixture.h"
#include "tarvel/panic.h"
#include "tarvel/runtime/dispatcher/migrations.h"
#include "tarvel_merkledb/backends/rocksdb.h"
#include "tarvel_merkledb/migration.h"
#include "tarvel_merkledb/views/system_schema.h"
#include "tarvel_testing/expect.h"
#include "tarvel_testing/temp_dir.h"

namespace tarvel_test {
namespace {

using tarvel::ArtifactId;
using tarvel::CoreError;
using tarvel::InstanceState;
using tarvel::InstanceStatus;
using tarvel::MigrationKind;
using tarvel::MigrationResolution;
using tarvel::MigrationScript;
using tarvel::MigrationScriptError;
using tarvel::MigrationStatus;
using tarvel::Version;
using ForkSchema = tarvel::Schema<mdb::Fork*>;

ArtifactId id(const char* text) { return ArtifactId::from_str(text).value(); }
Version v(const char* text) { return Version::parse(text).value(); }

const ArtifactId kA1 = id("0:a:1.0.0");
const ArtifactId kA2 = id("0:a:2.0.0");
const std::vector<std::uint64_t> kValues = {1, 2, 3};

// How a test script ends.
enum class Ending { Ok, Fails, Throws };

struct Plan {
  std::string name = "a-to-2";
  Ending ending = Ending::Ok;
  // When valid, the script waits for it before writing.
  std::shared_future<void> gate{};
};

// Appends kValues to the migrated proof list "<service>.list" (so a run over
// an earlier run's output gives another hash), then ends as planned.
MigrationScript make_script(Plan plan) {
  return MigrationScript(plan.name, v("2.0.0"), [plan](tarvel::MigrationContext& context)
                                                   -> std::expected<void, MigrationScriptError> {
    if (plan.gate.valid()) plan.gate.wait();
    auto list = mdb::get_proof_list<std::uint64_t>(
        &context.helper.fork(), mdb::IndexAddress(context.instance_spec.name + ".list", std::nullopt, true));
    for (auto value : kValues) list.push(value);
    if (plan.ending == Ending::Fails) return std::unexpected(MigrationScriptError::custom("boom"));
    if (plan.ending == Ending::Throws) tarvel::panic("boom");
    return {};
  });
}

// The hash a clean run of the script gives for `service`.
tarvel_crypto::Hash clean_run_hash(const std::string& service) {
  auto db = std::make_shared<tarvel_merkledb_testing::MemoryDatabase>();
  auto [helper, handle] = mdb::MigrationHelper::with_handle(db, service);
  tarvel::MigrationContext context{std::move(helper), spec(5, service, kA1), v("1.0.0")};
  EXPECT_TRUE(make_script(Plan{}).execute(context).has_value());
  return std::move(context.helper).finish().value();
}

std::string success_line(const std::string& script, const std::string& service_spec, const tarvel_crypto::Hash& hash) {
  return "Successfully finished migration script \"" + script + "\" for service " + service_spec + " with hash " +
         tarvel_crypto::debug_string(hash);
}

// A node with runtimes 0 and 1 and services 5 "s" and 6 "t" on 0:a:1.0.0,
// both Stopped. Runtime 0 offers the planned script for 0:a:2.0.0 and
// refuses other targets; runtime 1 offers no script (fast-forward).
class MigrationNode {
 public:
  explicit MigrationNode(std::shared_ptr<mdb::Database> db) : node({0, 1}, std::move(db)) { shape(); }

  void shape() {
    node.runtime(0).migrate = [this](const ArtifactId& target, const Version&)
        -> std::expected<std::optional<MigrationScript>, tarvel::InitMigrationError> {
      if (target.version == v("2.0.0")) return make_script(plan);
      return std::unexpected(tarvel::InitMigrationError{tarvel::InitMigrationError::Unsupported{}});
    };
    node.runtime(1).migrate = [](const ArtifactId&, const Version&)
        -> std::expected<std::optional<MigrationScript>, tarvel::InitMigrationError> { return std::nullopt; };
  }

  void genesis() {
    node.genesis({kA1, kA2, id("1:a:2.0.0"), id("0:b:2.0.0"), id("0:a:3.0.0")},
                 {spec(5, "s", kA1), spec(6, "t", kA1), spec(7, "fr", kA1), spec(8, "act", kA1)});
    node.block([](mdb::Fork& fork) {
      ForkSchema schema(&fork);
      ASSERT_TRUE(schema.initiate_simple_service_transition(5, InstanceStatus::stopped()));
      ASSERT_TRUE(schema.initiate_simple_service_transition(6, InstanceStatus::stopped()));
      ASSERT_TRUE(schema.initiate_simple_service_transition(7, InstanceStatus::frozen()));
    });
  }

  InstanceState state(const std::string& name) {
    auto snapshot = node.db->snapshot();
    return tarvel::for_dispatcher(*snapshot).get_instance(name).value();
  }
  std::optional<MigrationStatus> local_result(const std::string& name) {
    auto snapshot = node.db->snapshot();
    return tarvel::for_dispatcher(*snapshot).local_migration_result(name);
  }

  // One block whose transactions make the request; fails the test on a
  // refusal.
  void initiate(const std::string& service) {
    node.block([&](mdb::Fork& fork) {
      auto kind = node.dispatcher->initiate_migration(fork, kA2, service);
      ASSERT_TRUE(kind.has_value()) << kind.error().to_string();
      EXPECT_EQ(*kind, MigrationKind::Scripted);
    });
  }
  void resolve(const std::string& service, MigrationResolution resolution) {
    node.block([&](mdb::Fork& fork) {
      auto done = resolution.commit_hash ? ForkSchema(&fork).resolve_ongoing_migration(service, resolution)
                                         : ForkSchema(&fork).add_migration_rollback(service);
      ASSERT_TRUE(done.has_value()) << done.error().to_string();
    });
  }
  void empty_block() {
    node.block([](mdb::Fork&) {});
  }

  Plan plan;
  Node node;
};

// ---- Initiation -----------------------------------------------------------

struct InitiationCase {
  const char* name;
  std::string service;
  ArtifactId target;
  std::function<void(mdb::Fork&)> before;  // the block's earlier changes
  CoreError code;
  std::string description;
};

TEST(MigrationInitiation, RefusalsInOrderLeaveTheForkUnchanged) {
  MigrationNode m(std::make_shared<tarvel_merkledb_testing::MemoryDatabase>());
  m.genesis();
  {
    auto fork = m.node.db->fork();
    ASSERT_TRUE(ForkSchema(&fork).add_active_artifact(id("9:a:2.0.0"), {}));
    m.node.merge(std::move(fork).into_patch());
  }
  const std::vector<InitiationCase> cases = {
      {"unknown service", "x", kA2, nullptr, CoreError::IncorrectInstanceId,
       "Cannot initiate migration for non-existing service `x`"},
      {"active service", "act", kA2, nullptr, CoreError::InvalidServiceTransition,
       "Data migration cannot be initiated for service `8:act` because is not stopped or frozen"},
      {"service without status", "new", id("0:b:2.0.0"),
       [](mdb::Fork& fork) { ASSERT_TRUE(ForkSchema(&fork).initiate_adding_service(spec(9, "new", kA1))); },
       CoreError::InvalidServiceTransition,
       "Data migration cannot be initiated for service `9:new` because is not stopped or frozen"},
      {"pending status", "s", id("0:a:4.0.0"),
       [](mdb::Fork& fork) { ASSERT_TRUE(ForkSchema(&fork).initiate_resuming_service(5)); }, CoreError::ServicePending,
       "Cannot initiate migration for service `s` because it has another state transition in progress (active)"},
      {"unknown target", "s", id("0:a:4.0.0"), nullptr, CoreError::UnknownArtifactId,
       "The target artifact `0:a:4.0.0` for data migration of service `5:s` is not deployed"},
      {"target not active", "s", id("0:a:5.0.0"),
       [](mdb::Fork& fork) { ASSERT_TRUE(ForkSchema(&fork).add_pending_artifact(id("0:a:5.0.0"), {})); },
       CoreError::ArtifactNotDeployed,
       "The target artifact `0:a:5.0.0` for data migration of service `5:s` is not active"},
      {"same version", "s", kA1, nullptr, CoreError::CannotUpgradeService,
       "The target artifact `0:a:1.0.0` for data migration of service `5:s` is not an upgrade of its current "
       "artifact `0:a:1.0.0`"},
      {"another name", "s", id("0:b:2.0.0"), nullptr, CoreError::CannotUpgradeService,
       "The target artifact `0:b:2.0.0` for data migration of service `5:s` is not an upgrade of its current "
       "artifact `0:a:1.0.0`"},
      {"unknown target runtime", "s", id("9:a:2.0.0"), nullptr, CoreError::IncorrectRuntime,
       "Cannot extract a migration script from artifact `9:a:2.0.0` which corresponds to unknown runtime with ID 9"},
      {"runtime refuses", "fr", id("0:a:3.0.0"), nullptr, CoreError::NoMigration,
       "Data migrations are not supported by the artifact"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fork = m.node.db->fork();
    if (c.before) c.before(fork);
    const std::string before = fork_digest(fork);
    auto kind = m.node.dispatcher->initiate_migration(fork, c.target, c.service);
    ASSERT_FALSE(kind.has_value());
    EXPECT_EQ(kind.error(), core_error(c.code, c.description));
    EXPECT_EQ(fork_digest(fork), before);
  }
}

TEST(MigrationInitiation, FastForwardOfAFrozenServiceOnAnotherRuntime) {
  MigrationNode m(std::make_shared<tarvel_merkledb_testing::MemoryDatabase>());
  m.genesis();
  m.node.journal->clear();
  LogCapture capture;
  auto fork = m.node.db->fork();
  // Same name, higher version, another runtime: that runtime is asked.
  auto kind = m.node.dispatcher->initiate_migration(fork, id("1:a:2.0.0"), "fr");
  ASSERT_TRUE(kind.has_value()) << kind.error().to_string();
  EXPECT_EQ(*kind, MigrationKind::FastForward);
  EXPECT_EQ(m.node.journal->events(), std::vector<std::string>{"1: migrate 1:a:2.0.0 1.0.0"});
  EXPECT_EQ(capture.texts("info"),
            std::vector<std::string>{"Reassigning artifact for service 0:a:1.0.0@7:fr to `1:a:2.0.0`. NB: This "
                                     "operation may be rolled back if the fork with it is discarded, but this "
                                     "probability is reasonably low in most cases."});
  ForkSchema schema(&fork);
  const auto state = schema.get_instance("fr").value();
  EXPECT_EQ(state.status, InstanceStatus::stopped());
  EXPECT_EQ(state.pending_status, std::nullopt);
  EXPECT_EQ(state.data_version, std::nullopt);
  EXPECT_EQ(state.spec.artifact, id("1:a:2.0.0"));
  const auto marks = schema.take_modified_instances();
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].first, state);
  EXPECT_EQ(marks[0].second, std::nullopt);
}

TEST(MigrationInitiation, SecondScriptedRequestIsPendingThenInvalid) {
  MigrationNode m(std::make_shared<tarvel_merkledb_testing::MemoryDatabase>());
  m.genesis();
  LogCapture capture;
  m.node.block([&](mdb::Fork& fork) {
    ASSERT_EQ(m.node.dispatcher->initiate_migration(fork, kA2, "s"), MigrationKind::Scripted);
    EXPECT_EQ(m.node.dispatcher->initiate_migration(fork, kA2, "s").error(),
              core_error(CoreError::ServicePending, "Cannot initiate migration for service `s` because it has "
                                                    "another state transition in progress (migrating)"));
  });
  const auto state = m.state("s");
  EXPECT_EQ(state.status, InstanceStatus::migrating({kA2, v("2.0.0"), std::nullopt}));
  EXPECT_TRUE(m.node.dispatcher->has_migration_thread("s"));
  auto fork = m.node.db->fork();
  EXPECT_EQ(m.node.dispatcher->initiate_migration(fork, kA2, "s").error(),
            core_error(CoreError::InvalidServiceTransition,
                       "Data migration cannot be initiated for service `5:s` because is not stopped or frozen"));
  capture.wait_text("info", success_line("a-to-2", "0:a:1.0.0@5:s", clean_run_hash("s")));
}

}  // namespace
}  // namespace tarvel_test
