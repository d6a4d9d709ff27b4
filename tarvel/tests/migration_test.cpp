// Data migrations through the dispatcher: the initiation tests, the worker
// threads, the commit steps and the restart.

#include <algorithm>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pthread.h>

#include "dispatcher_fixture.h"
#include "tarvel_base/panic.h"
#include "tarvel/runtime/dispatcher/migrations.h"
#include "tarvel/runtime/dispatcher/supervisor_extensions.h"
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

// Bad text makes `value()` throw, so a mistyped literal stops the test instead of giving an empty
// identifier.
ArtifactId id(const char* text) { return ArtifactId::from_str(text).value(); }
Version v(const char* text) { return Version::parse(text).value(); }

// The two artifacts share runtime and name and differ in version, which makes kA2 a valid upgrade
// of kA1.
const ArtifactId kA1 = id("0:a:1.0.0");
const ArtifactId kA2 = id("0:a:2.0.0");
const std::vector<std::uint64_t> kValues = {1, 2, 3};

// The operating system's names of the threads that ran scripts.
struct ThreadNames {
  // Scripts of different services run on separate threads and may add their names at the same
  // moment. Tests read `names` without the lock, once the scripts have logged their end.
  std::mutex mutex;
  std::set<std::string> names;

  void add_current() {
    // Linux limits a thread name to 15 bytes and a terminator, so 16 bytes hold any name in full.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    std::lock_guard lock(mutex);
    names.insert(name);
  }
};

// How a test script ends.
enum class Ending { Ok, Fails, Throws };

// The script takes a copy of the plan when it is made. Later changes to the plan affect the next
// script, not one that is already running, while the shared pointers and the gate still refer to
// the same state as the test's.
struct Plan {
  std::string name = "a-to-2";
  Ending ending = Ending::Ok;
  // When valid, the script waits for it before writing.
  std::shared_future<void> gate{};
  // When set, fulfilled once the worker that ran the script is done with it
  // (the script is destroyed after the helper and the outcome).
  std::shared_ptr<std::promise<void>> ended{};
  // When set, collects the names of the threads the script ran on.
  std::shared_ptr<ThreadNames> thread_names{};
};

// Fulfils a plan's `ended` when the script that ran is destroyed.
struct EndSignal {
  std::shared_ptr<std::promise<void>> promise;
  // Stays false for a script that was made but not executed, so destroying such a script does not
  // wake a waiting test.
  bool ran = false;

  explicit EndSignal(std::shared_ptr<std::promise<void>> p) : promise(std::move(p)) {}
  // Moving the script about must leave a single holder of the promise. If a moved-from object
  // could signal too, the waiter would wake early and the second `set_value` would throw.
  EndSignal(EndSignal&& other) noexcept : promise(std::move(other.promise)), ran(other.ran) { other.promise.reset(); }
  EndSignal(const EndSignal& other) = delete;
  ~EndSignal() {
    if (ran && promise) promise->set_value();
  }
};

// Appends kValues to the migrated proof list "<service>.list" (so a run over
// an earlier run's output gives another hash), then ends as planned.
MigrationScript make_script(Plan plan) {
  auto name = plan.name;
  // The signal cannot be copied, which makes the whole closure move-only. The closure owns it, so
  // the signal fires when the script itself is destroyed and not when its body returns. `mutable`
  // is needed because the body sets `ran`.
  return MigrationScript(name, v("2.0.0"), [plan, signal = EndSignal(plan.ended)](tarvel::MigrationContext& context) mutable
                                              -> std::expected<void, MigrationScriptError> {
    // Set before anything can fail, so the planned error and the panic still signal the end.
    signal.ran = true;
    if (plan.thread_names) plan.thread_names->add_current();
    // Waits before the first write, so a script that is held back has put nothing into its list.
    if (plan.gate.valid()) plan.gate.wait();
    // The last argument selects the migrated copy of the list, which lives beside the live one
    // until the flush. The list is not cleared first: a second run over old output would hold 1,
    // 2, 3, 1, 2, 3.
    auto list = mdb::get_proof_list<std::uint64_t>(
        &context.helper.fork(), mdb::IndexAddress(context.instance_spec.name + ".list", std::nullopt, true));
    for (auto value : kValues) list.push(value);
    // The planned endings come after the pushes, so a failing script has already changed its fork
    // by the time it fails.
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

// Waiting tests compare whole log lines, so this text must match the dispatcher's wording exactly,
// including the debug form of the hash.
std::string success_line(const std::string& script, const std::string& service_spec, const tarvel_crypto::Hash& hash) {
  return "Successfully finished migration script \"" + script + "\" for service " + service_spec + " with hash " +
         tarvel_crypto::debug_string(hash);
}

// A node with runtimes 0 and 1 and services 5 "s" and 6 "t" on 0:a:1.0.0,
// both Stopped. Runtime 0 offers the planned script for 0:a:2.0.0 and
// refuses other targets; runtime 1 offers no script (fast-forward).
class MigrationNode {
 public:
  // The runtime handlers installed by `shape` capture `this`, so the node has to stay at one
  // address while it is in use.
  explicit MigrationNode(std::shared_ptr<mdb::Database> db) : node({0, 1}, std::move(db)) { shape(); }

  void shape() {
    // The plan is read when the runtime is asked for a script, so a test sets up `plan` before it
    // initiates a migration or restores a node.
    node.runtime(0).migrate = [this](const ArtifactId& target, const Version& data_version)
        -> std::expected<std::optional<MigrationScript>, tarvel::InitMigrationError> {
      // Data already at the target's version needs no script, and the dispatcher treats the empty
      // answer as a fast-forward. This is how a second request for 0:a:2.0.0 succeeds after the
      // scripted migration has been flushed.
      if (data_version == target.version) return std::nullopt;
      if (target.version == v("2.0.0")) return make_script(plan);
      return std::unexpected(tarvel::InitMigrationError{tarvel::InitMigrationError::Unsupported{}});
    };
    node.runtime(1).migrate = [](const ArtifactId&, const Version&)
        -> std::expected<std::optional<MigrationScript>, tarvel::InitMigrationError> { return std::nullopt; };
  }

  void genesis() {
    node.genesis({kA1, kA2, id("1:a:2.0.0"), id("0:b:2.0.0"), id("0:a:3.0.0")},
                 {spec(0, "supervisor", kA1), spec(5, "s", kA1), spec(6, "t", kA1), spec(7, "fr", kA1),
                  spec(8, "act", kA1)});
    // The status changes are made in a block of their own after genesis. Service 8 is left active
    // to serve the refusal case, and service 7 is frozen to show that a frozen service may migrate
    // too.
    node.block([](mdb::Fork& fork) {
      ForkSchema schema(&fork);
      ASSERT_TRUE(schema.initiate_simple_service_transition(5, InstanceStatus::stopped()));
      ASSERT_TRUE(schema.initiate_simple_service_transition(6, InstanceStatus::stopped()));
      ASSERT_TRUE(schema.initiate_simple_service_transition(7, InstanceStatus::frozen()));
    });
  }

  InstanceState state(const std::string& name) {
    // A new snapshot is taken on each call, so the answer reflects the blocks merged so far.
    auto snapshot = node.db->snapshot();
    return tarvel::for_dispatcher(*snapshot).get_instance(name).value();
  }
  // An empty optional means no result is stored. A stored result holds either the hash of a
  // finished script or the error text of a failed one.
  std::optional<MigrationStatus> local_result(const std::string& name) {
    auto snapshot = node.db->snapshot();
    return tarvel::for_dispatcher(*snapshot).local_migration_result(name);
  }

  // One block whose transactions make the request; fails the test on a
  // refusal.
  void initiate(const std::string& service) {
    // A fatal assertion inside the lambda leaves the lambda alone, so the block is still completed
    // and the test goes on after it.
    node.block([&](mdb::Fork& fork) {
      auto kind = node.dispatcher->initiate_migration(fork, kA2, service);
      ASSERT_TRUE(kind.has_value()) << kind.error().message();
      EXPECT_EQ(*kind, MigrationKind::Scripted);
    });
  }
  void resolve(const std::string& service, MigrationResolution resolution) {
    node.block([&](mdb::Fork& fork) {
      // The presence of a commit hash chooses the path: with one, the migration is resolved as
      // committed; without one, a rollback is recorded for the service.
      auto done = resolution.commit_hash ? ForkSchema(&fork).resolve_ongoing_migration(service, resolution)
                                         : ForkSchema(&fork).add_migration_rollback(service);
      ASSERT_TRUE(done.has_value()) << done.error().message();
    });
  }
  // One block in which the supervisor asks to resume `id`.
  tarvel::CallResult resume(tarvel::InstanceId id) {
    tarvel::CallResult result;
    // The request is made from inside a supervisor call, since the extensions are reached through
    // its execution context. The method returns success even when the request is refused, so the
    // refusal reaches the caller through `result`.
    node.service(0).methods[1] = [&](tarvel::ExecutionContext& context, tarvel_crypto::ByteSpan) -> tarvel::CallResult {
      result = context.supervisor_extensions().initiate_resuming_service(id, {});
      return {};
    };
    node.block([&](mdb::Fork& fork) { (void)node.execute(fork, 0, 1); });
    return result;
  }
  // Gives the dispatcher a commit with no changes of its own. Results of scripts that have ended
  // are stored at a commit, so tests call this after waiting for a script.
  void empty_block() {
    node.block([](mdb::Fork&) {});
  }

  // Declared before the node and so destroyed after it, which keeps the plan valid for handlers
  // the node still holds.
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

// Runs each refusal on its own fork and compares a digest of the fork before and after. Several
// cases break more than one rule, so the error they get also fixes the order of the checks.
TEST(MigrationInitiation, RefusalsInOrderLeaveTheForkUnchanged) {
  MigrationNode m(std::make_shared<tarvel_merkledb_testing::MemoryDatabase>());
  m.genesis();
  {
    auto fork = m.node.db->fork();
    // The node has no runtime 9, so the artifact is entered straight into the schema as active.
    // That lets the request pass the artifact checks and fail at the lookup of the runtime.
    ASSERT_TRUE(ForkSchema(&fork).add_active_artifact(id("9:a:2.0.0"), {}));
    m.node.merge(std::move(fork).into_patch());
  }
  // The pending case also names a target that is not deployed, yet reports the pending transition,
  // so the service is checked before the target. Likewise `new` is refused for its status although
  // 0:b:2.0.0 has another name. Asking the runtime comes last, once the target is known to be an
  // active upgrade.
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
    // Taken after the case's own changes, so the comparison covers what the refused request did
    // and nothing else.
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
  // Drops the events of genesis, leaving the single question to the target's runtime to be
  // compared below.
  m.node.journal->clear();
  LogCapture capture;
  auto fork = m.node.db->fork();
  // Same name, higher version, another runtime: that runtime is asked.
  auto kind = m.node.dispatcher->initiate_migration(fork, id("1:a:2.0.0"), "fr");
  ASSERT_TRUE(kind.has_value()) << kind.error().message();
  EXPECT_EQ(*kind, MigrationKind::FastForward);
  EXPECT_EQ(m.node.journal->events(), std::vector<std::string>{"1: migrate 1:a:2.0.0 1.0.0"});
  EXPECT_EQ(capture.texts("info"),
            std::vector<std::string>{"Reassigning artifact for service 0:a:1.0.0@7:fr to `1:a:2.0.0`. NB: This "
                                     "operation may be rolled back if the fork with it is discarded, but this "
                                     "probability is reasonably low in most cases."});
  ForkSchema schema(&fork);
  const auto state = schema.get_instance("fr").value();
  // The fast-forward takes effect at once in the fork: the service goes from frozen to stopped
  // with no pending status, and its artifact is replaced.
  EXPECT_EQ(state.status, InstanceStatus::stopped());
  EXPECT_EQ(state.pending_status, std::nullopt);
  // The data version is kept apart from the artifact only while the two differ. Here both are
  // 2.0.0 after the reassignment, so none is stored.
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
    // Within one block the first request shows as a pending transition. Once the block is
    // committed the service has the migrating status, so the same request then fails the status
    // check with another error.
    ASSERT_EQ(m.node.dispatcher->initiate_migration(fork, kA2, "s"), MigrationKind::Scripted);
    EXPECT_EQ(m.node.dispatcher->initiate_migration(fork, kA2, "s").error(),
              core_error(CoreError::ServicePending, "Cannot initiate migration for service `s` because it has "
                                                    "another state transition in progress (migrating)"));
  });
  const auto state = m.state("s");
  EXPECT_EQ(state.status, InstanceStatus::migrating({kA2, v("2.0.0"), std::nullopt}));
  // The script has no gate and may have ended by now. Its thread stays registered until a later
  // commit collects it, so the check does not depend on timing.
  EXPECT_TRUE(m.node.dispatcher->has_migration_thread("s"));
  auto fork = m.node.db->fork();
  EXPECT_EQ(m.node.dispatcher->initiate_migration(fork, kA2, "s").error(),
            core_error(CoreError::InvalidServiceTransition,
                       "Data migration cannot be initiated for service `5:s` because is not stopped or frozen"));
  // Waits for the worker's last line while the capture and the database are still in place.
  capture.wait_text("info", success_line("a-to-2", "0:a:1.0.0@5:s", clean_run_hash("s")));
}


// ---- Lifecycle on RocksDB -------------------------------------------------

class MigrationLifecycle : public ::testing::Test {
 protected:
  // Opens the same directory each time, which lets a test reopen the data of an earlier node.
  // RocksDB locks an open directory, so that node must be gone first.
  std::shared_ptr<mdb::Database> open() {
    return mdb::RocksDB::into_shared(mdb::RocksDB::open(dir_.path(), mdb::DbOptions{}).value());
  }
  // A fresh database for each case of a table.
  void reset() {
    // Destroys the directory object and builds another in the same storage, so the member's own
    // destructor later cleans up the new one. Call it before opening the database, when no node is
    // using the old directory.
    dir_.~TempDir();
    new (&dir_) tarvel_testing::TempDir("migration");
  }

  tarvel_testing::TempDir dir_{"migration"};
};

const std::string kSpecText = "0:a:1.0.0@5:s";

// The migrated (or, after the flush, live) list of `service` and its
// namespace's aggregated hash, read from the database.
std::vector<std::uint64_t> migrated_list(mdb::Database& db, const std::string& service, bool in_migration = true) {
  auto snapshot = db.snapshot();
  const auto list = mdb::get_proof_list<std::uint64_t>(static_cast<const mdb::Snapshot*>(snapshot.get()),
                                                       mdb::IndexAddress(service + ".list", std::nullopt, in_migration));
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = 0; i < list.len(); ++i) out.push_back(*list.get(i));
  return out;
}

// The aggregated hash covers the whole migration namespace, so it also reveals leftovers outside
// the one list that the script writes.
mdb::Hash namespace_hash(mdb::Database& db, const std::string& service) {
  auto snapshot = db.snapshot();
  return mdb::get_state_aggregator(static_cast<const mdb::Snapshot*>(snapshot.get()), service).object_hash();
}

mdb::Hash state_hash(mdb::Database& db) {
  auto snapshot = db.snapshot();
  return mdb::SystemSchema<const mdb::Snapshot*>(snapshot.get()).state_hash();
}

// Follows one migration through its full course: initiation, a commit that must wait, the flush, a
// refused resume, the fast-forward and the final resume. Each stage relies on the state left by
// the one before.
TEST_F(MigrationLifecycle, CommitWaitsForTheScriptThenFlushMakesTheDataLive) {
  MigrationNode m(open());
  m.genesis();
  LogCapture capture;
  const auto hash = clean_run_hash("s");
  std::promise<void> release;
  // Holds the script before its first write, so the empty block below is certain to find it still
  // running.
  m.plan.gate = release.get_future().share();
  m.initiate("s");
  capture.wait_text("info", "Starting migration script \"a-to-2\" for service " + kSpecText);
  EXPECT_TRUE(m.node.dispatcher->has_migration_thread("s"));
  m.empty_block();  // still running: nothing stored
  EXPECT_EQ(m.local_result("s"), std::nullopt);

  // The commit blocks on the running script, which ends once the commit
  // has said so.
  std::thread releaser([&] {
    capture.wait_text("info", "Blocking on migration script for service `s`");
    release.set_value();
  });
  m.resolve("s", MigrationResolution::commit(hash));
  releaser.join();
  EXPECT_EQ(m.local_result("s"), MigrationStatus{hash});
  EXPECT_FALSE(m.node.dispatcher->has_migration_thread("s"));
  // Committing records the agreed hash but leaves the service migrating. It takes
  // `complete_migration` to stop the service.
  EXPECT_EQ(m.state("s").status, InstanceStatus::migrating({kA2, v("2.0.0"), hash}));

  const auto before = state_hash(*m.node.db);
  // The status change and the flush go into one block, so no merged state shows a completed
  // migration whose data is not yet live. The flush also empties the migrated copy and removes the
  // local result.
  m.node.block([&](mdb::Fork& fork) {
    ASSERT_TRUE(ForkSchema(&fork).complete_migration("s"));
    mdb::flush_migration(fork, "s");
  });
  EXPECT_EQ(migrated_list(*m.node.db, "s", false), kValues);
  EXPECT_EQ(migrated_list(*m.node.db, "s"), std::vector<std::uint64_t>{});
  EXPECT_NE(state_hash(*m.node.db), before);
  EXPECT_EQ(m.local_result("s"), std::nullopt);
  const auto state = m.state("s");
  EXPECT_EQ(state.status, InstanceStatus::stopped());
  // The data is now at 2.0.0 while the artifact is still 1.0.0, so this time the data version is
  // stored separately.
  EXPECT_EQ(state.data_version, v("2.0.0"));
  EXPECT_EQ(state.spec.artifact, kA1);

  // The data no longer matches the artifact until a fast-forward.
  EXPECT_EQ(m.resume(5).error(),
            core_error(CoreError::CannotResumeService,
                       "Cannot resume service `5:s` because its data version (2.0.0) does not match the associated "
                       "artifact `0:a:1.0.0`. To solve, associate the service with the newer artifact revision, for "
                       "example, via fast-forward migration."));
  m.node.block([&](mdb::Fork& fork) {
    // The same request that was scripted before is now a fast-forward, because the runtime sees
    // that the data is at the target's version.
    EXPECT_EQ(m.node.dispatcher->initiate_migration(fork, kA2, "s"), MigrationKind::FastForward);
  });
  ASSERT_TRUE(m.resume(5).has_value());
  EXPECT_EQ(m.state("s").status, InstanceStatus::active());
  EXPECT_EQ(migrated_list(*m.node.db, "s", false), kValues);
}

TEST_F(MigrationLifecycle, TwoServicesAtOnceWithALongScriptName) {
  MigrationNode m(open());
  m.genesis();
  LogCapture capture;
  // The name is longer than a thread name may be, yet log lines must carry it in full.
  m.plan.name = "a-script-named-well-past-fifteen-bytes";
  m.plan.thread_names = std::make_shared<ThreadNames>();
  // Both requests share a block, so the two workers start from the same commit and may write to
  // the database at the same time.
  m.node.block([&](mdb::Fork& fork) {
    ASSERT_EQ(m.node.dispatcher->initiate_migration(fork, kA2, "s"), MigrationKind::Scripted);
    ASSERT_EQ(m.node.dispatcher->initiate_migration(fork, kA2, "t"), MigrationKind::Scripted);
  });
  capture.wait_text("info", success_line(m.plan.name, kSpecText, clean_run_hash("s")));
  capture.wait_text("info", success_line(m.plan.name, "0:a:1.0.0@6:t", clean_run_hash("t")));
  m.empty_block();  // the first commit after they ended stores both
  EXPECT_EQ(m.local_result("s"), MigrationStatus{clean_run_hash("s")});
  EXPECT_EQ(m.local_result("t"), MigrationStatus{clean_run_hash("t")});
  EXPECT_NE(clean_run_hash("s"), clean_run_hash("t"));
  // Both threads get the same shortened name, so the set holds a single entry of 15 bytes.
  EXPECT_EQ(m.plan.thread_names->names, std::set<std::string>{"a-script-named-"});
  EXPECT_EQ(tarvel::thread_name_for(m.plan.name), "a-script-named-");
  EXPECT_EQ(tarvel::thread_name_for("short"), "short");
  // The last character takes two bytes, making 16 in all. A cut at 15 would split it, so the name
  // ends at the 14 whole characters before it.
  EXPECT_EQ(tarvel::thread_name_for("abcdefghijklmn\xc3\xa9"), "abcdefghijklmn");
}

struct FailureCase {
  const char* name;
  Ending ending;
  // Chooses the hash that the network commits: the hash of an unrelated byte when true, the clean
  // run's hash otherwise.
  bool wrong_hash;
  bool remove_result;
  std::string stop;
};

// When the local outcome does not agree with the committed one, the node panics at the commit.
// Each case first lets the result be stored, then commits and compares the whole panic text.
TEST_F(MigrationLifecycle, CommittedMigrationsThatDisagreeStop) {
  const auto clean = clean_run_hash("s");
  const auto wrong = tarvel_crypto::hash(std::vector<std::uint8_t>{7});
  const std::string remedy = ". You can remove local migration result with CLI maintenance command `restart-migration`.";
  const std::string committed_clean =
      "Migration for service `s` is committed with migration hash " + tarvel_crypto::debug_string(clean);
  const std::string committed_wrong =
      "Migration for service `s` is committed with migration hash " + tarvel_crypto::debug_string(wrong);
  const std::vector<FailureCase> cases = {
      {"script fails", Ending::Fails, false, false, committed_clean + ", but locally it has finished with an error: boom" + remedy},
      {"script throws", Ending::Throws, false, false, committed_clean + ", but locally it has finished with an error: boom" + remedy},
      {"another hash", Ending::Ok, true, false,
       committed_wrong + ", but locally it has finished with another hash " + tarvel_crypto::debug_string(clean) + remedy},
      {"result removed", Ending::Ok, false, true,
       "BUG: migration is marked as completed for service `s`, but its result is missing from the database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    MigrationNode m(open());
    m.genesis();
    m.plan.ending = c.ending;
    auto ended = std::make_shared<std::promise<void>>();
    m.plan.ended = ended;
    m.initiate("s");
    // Waits until the worker has destroyed the script, which happens after its outcome is set. The
    // next commit therefore finds a finished script and stores the result.
    ended->get_future().wait();
    m.empty_block();
    // A returned error and a panic inside the script are stored alike, as the text `boom`. Neither
    // stops the node until a commit resolution disagrees with it.
    const MigrationStatus expected =
        c.ending == Ending::Ok ? MigrationStatus{clean} : MigrationStatus{std::unexpected(std::string("boom"))};
    EXPECT_EQ(m.local_result("s"), expected);
    // Removing the result in its own block leaves the migration marked as completed with nothing
    // stored, which is reported differently from a mismatch.
    if (c.remove_result) m.node.block([](mdb::Fork& fork) { tarvel::remove_local_migration_result(fork, "s"); });
    EXPECT_THROW_MSG(m.resolve("s", MigrationResolution::commit(c.wrong_hash ? wrong : clean)), tarvel::Panic, c.stop);
  }
}

// Covers both moments at which a rollback can arrive: while the script waits at its gate, and
// after its output has been merged but before a commit has stored the result. Both must end in the
// same clean state.
TEST_F(MigrationLifecycle, RollbackDiscardsARunningOrMergedScript) {
  for (const bool merged : {false, true}) {
    SCOPED_TRACE(merged ? "merged before the drop" : "still running");
    reset();
    MigrationNode m(open());
    m.genesis();
    LogCapture capture;
    std::promise<void> release;
    if (!merged) m.plan.gate = release.get_future().share();
    m.initiate("s");
    if (merged) capture.wait_text("info", success_line("a-to-2", kSpecText, clean_run_hash("s")));
    m.resolve("s", MigrationResolution::rollback());
    const auto infos = capture.texts("info");
    EXPECT_NE(std::find(infos.begin(), infos.end(), "Rolling back migration for service " + kSpecText), infos.end());
    // The dispatcher lets go of the thread without waiting for it; in the first case the script is
    // still held at the gate here.
    EXPECT_FALSE(m.node.dispatcher->has_migration_thread("s"));
    if (!merged) {
      // Released after the rollback, the script goes on but must find itself aborted instead of
      // merging its output. Waiting for the message ensures that the checks below look at the
      // final state.
      release.set_value();
      capture.wait_text("info", "Migration script \"a-to-2\" for " + spec(5, "s", kA1).debug_string() + " was aborted");
    }
    // One more commit shows that a script which was rolled back does not get its result stored
    // later.
    m.empty_block();
    EXPECT_EQ(m.local_result("s"), std::nullopt);
    EXPECT_EQ(migrated_list(*m.node.db, "s"), std::vector<std::uint64_t>{});
    EXPECT_EQ(namespace_hash(*m.node.db, "s"), mdb::empty_map_hash());
    EXPECT_EQ(m.state("s").status, InstanceStatus::stopped());

    // A new run starts from a clean namespace.
    m.plan.gate = {};
    auto ended = std::make_shared<std::promise<void>>();
    m.plan.ended = ended;
    m.initiate("s");
    ended->get_future().wait();
    m.empty_block();
    // Any values left from the first run would come before the new ones and change the hash, so
    // equality with a clean run proves that the namespace was emptied.
    EXPECT_EQ(m.local_result("s"), MigrationStatus{clean_run_hash("s")});
  }
}

// Opens one database three times. The inner scopes destroy each node before the next opens the
// directory, as at a restart of the process.
TEST_F(MigrationLifecycle, RestartRerunsAnUnstoredRunFromACleanNamespace) {
  {
    MigrationNode m(open());
    m.genesis();
    auto ended = std::make_shared<std::promise<void>>();
    m.plan.ended = ended;
    m.initiate("s");
    ended->get_future().wait();
    // Merged, but the node goes before a commit stores the result.
    EXPECT_EQ(migrated_list(*m.node.db, "s"), kValues);
  }
  {
    MigrationNode m(open());
    auto ended = std::make_shared<std::promise<void>>();
    // Set before the state is restored, because restoring asks the runtime for the script again
    // and the script copies the plan at that moment.
    m.plan.ended = ended;
    m.node.start().restore_state(*m.node.db->snapshot());
    ended->get_future().wait();
    m.empty_block();
    EXPECT_EQ(m.local_result("s"), MigrationStatus{clean_run_hash("s")});
    // Three values, not six: the merged output of the first run was cleared before the script ran
    // again.
    EXPECT_EQ(migrated_list(*m.node.db, "s"), kValues);
  }
  MigrationNode m(open());
  m.node.start().restore_state(*m.node.db->snapshot());
  // The result is stored by now, so the third node starts no thread. The journal shows that the
  // runtime was not even asked for a script.
  EXPECT_FALSE(m.node.dispatcher->has_migration_thread("s"));
  for (const auto& event : m.node.journal->events()) EXPECT_EQ(event.find("migrate"), std::string::npos) << event;
}

}  // namespace
}  // namespace tarvel_test
