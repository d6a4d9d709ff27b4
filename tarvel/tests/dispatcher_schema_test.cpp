/*
 * Exercises the schema that records artifacts and service instances and moves them between
 * statuses, over an in-memory database. Requests write pending statuses and marks into one shared
 * fork; activation turns what is pending into the current status, and the takes hand out the marks
 * and clear them, so a block's end has to activate before it takes. Merging moves the fork into
 * the database and opens a fresh one, while a rollback drops whatever was not merged. Many tests
 * start from one common setup, and the table-driven ones compare a text dump of the indexes around
 * a refused request to show that it wrote nothing there. The later tests send data migrations
 * through commit, rollback and completion on the same fixture.
 */
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tarvel_base/panic.h"
#include "tarvel/runtime/dispatcher/schema.h"
#include "tarvel_merkledb/access/extensions.h"
#include "tarvel_merkledb/indexes/proof_map.h"
#include "tarvel_merkledb/views/system_schema.h"
#include "tarvel_merkledb_testing/memory_db.h"
#include "tarvel_testing/expect.h"

namespace {
namespace dispatcher_schema_test {  // this file's own names, apart from the test files compiled with it

namespace mdb = tarvel_merkledb;
using tarvel::ArtifactId;
using tarvel::ArtifactStatus;
using tarvel::CoreError;
using tarvel::ExecutionError;
using tarvel::InstanceMigration;
using tarvel::InstanceSpec;
using tarvel::InstanceState;
using tarvel::InstanceStatus;
using tarvel::MigrationStep;
using tarvel::Version;
using Bytes = std::vector<std::uint8_t>;
using ForkSchema = tarvel::Schema<mdb::Fork*>;

// Unwraps the parse result directly, so the text has to be a well-formed `runtime:name:version`,
// as in `0:a:1.0.0`.
ArtifactId artifact(const char* text) { return ArtifactId::from_str(text).value(); }
Version v(const char* text) { return Version::parse(text).value(); }

// The standard setup gives these four different roles: A carries running services, B is active
// with no service and so can be unloaded, C is the artifact of the service whose data version
// moved on, and D stays unrecorded for the unknown-artifact and deployment cases.
const ArtifactId kA = artifact("0:a:1.0.0");
const ArtifactId kB = artifact("0:b:1.0.0");
const ArtifactId kC = artifact("0:c:1.0.0");
const ArtifactId kD = artifact("0:d:1.0.0");

// Holds a database and one open fork over it. Requests, direct writes and reads all go through the
// fork, so they see each other's unmerged changes, while snapshots of the database see merged data
// alone.
class DispatcherSchema : public ::testing::Test {
 protected:
  // A new schema for each call is enough, because the state lives in the fork: a request made
  // through one schema is visible to the next.
  ForkSchema schema() { return ForkSchema(&fork_); }

  // The block's end: activation, the two takes, then the merge.
  void commit_block() {
    // Activation finds its work through the marks, and the takes clear those marks. With the takes
    // first, activation would have nothing left to go by and the pending statuses would stay
    // pending.
    schema().activate_pending();
    schema().take_pending_artifacts();
    schema().take_modified_instances();
    merge();
  }
  void merge() {
    // Turning the fork into a patch consumes it, so a new fork has to replace it before any
    // further call. It is opened after the merge in order to see the merged data.
    ASSERT_TRUE(db_.merge(std::move(fork_).into_patch()).has_value());
    fork_ = db_.fork();
  }
  // Reads a fresh snapshot of the database, so changes still in the fork don't count until `merge`
  // has run.
  mdb::Hash state_hash() {
    auto snapshot = db_.snapshot();
    return mdb::SystemSchema<const mdb::Snapshot*>(snapshot.get()).state_hash();
  }

  // Writes the record directly, without the schema's checks, the id index or a modified mark. This
  // lets a test build states that no short run of requests would reach, and activation gets no
  // mark from it.
  void put_state(const InstanceState& state) {
    mdb::get_proof_map<std::string, InstanceState>(&fork_, tarvel::INSTANCES).put(state.spec.name, state);
  }
  // Fills the number-to-name index alone. A lookup by number goes through this name to the
  // instance record, so without a matching `put_state` the id dangles, which `MissingRecordsStop`
  // relies on.
  void put_id(tarvel::InstanceId id, const std::string& name) {
    mdb::get_map<tarvel::InstanceId, std::string>(&fork_, tarvel::INSTANCE_IDS).put(id, name);
  }
  // The instance must be recorded, since the optional is unwrapped unchecked. The text argument
  // selects the lookup by name, not the one by id.
  InstanceState state(const char* name) { return schema().get_instance(name).value(); }

  // Every row of the five indexes that lifecycle requests touch.
  std::string dump() {
    // Two dumps are compared as plain strings, so a row added, removed or altered in its printed
    // part shows as a difference. Local migration results are not among these indexes and have to
    // be checked separately.
    std::string out;
    {
      // Artifact rows print the status but not the deployment payload.
      const auto index = mdb::get_proof_map<ArtifactId, tarvel::ArtifactState>(&fork_, tarvel::ARTIFACTS);
      auto it = index.iter();
      while (auto e = it.next()) out += e->first.to_string() + "=" + std::string(to_string(e->second.status)) + ";";
    }
    {
      const auto index = mdb::get_proof_map<std::string, InstanceState>(&fork_, tarvel::INSTANCES);
      // The hash covers the whole serialized state, so a change of the pending status or data
      // version shows up even when the current status stays the same.
      auto it = index.iter();
      while (auto e = it.next()) out += e->first + "=" + tarvel_crypto::hash(mdb::to_bytes(e->second)).to_hex() + ";";
    }
    {
      const auto index = mdb::get_map<tarvel::InstanceId, std::string>(&fork_, tarvel::INSTANCE_IDS);
      auto it = index.iter();
      while (auto e = it.next()) out += std::to_string(e->first) + "->" + e->second + ";";
    }
    {
      const auto index = mdb::get_key_set<ArtifactId>(&fork_, tarvel::PENDING_ARTIFACTS);
      auto it = index.iter();
      while (auto k = it.next()) out += "pending " + k->to_string() + ";";
    }
    {
      // Opened with raw bytes as values to print the stored size: a plain change gives `modified
      // s1:0`, while a mark with a migration step, such as 08 01, gives size 2.
      const auto index = mdb::get_map<std::string, Bytes>(&fork_, tarvel::PENDING_INSTANCES);
      auto it = index.iter();
      while (auto e = it.next()) out += "modified " + e->first + ":" + std::to_string(e->second.size()) + ";";
    }
    return out;
  }

  // Artifacts A and B active; services 1:s1 (active), 2:s2 (stopped) and
  // 3:s3 (frozen) on A; 4:s4 on C with data version 2.0.0.
  void standard_setup() {
    // These artifacts are recorded as active at once, without a pending deployment, so services
    // can be added from them in the same block.
    for (const auto& a : {kA, kB, kC}) ASSERT_TRUE(schema().add_active_artifact(a, {1}).has_value());
    // Only the first element names `std::pair`; the element type deduced from it also applies to
    // the bare braces that follow.
    for (auto [id, name] : {std::pair{1u, "s1"}, {2u, "s2"}, {3u, "s3"}}) {
      ASSERT_TRUE(schema().initiate_adding_service(InstanceSpec{id, name, kA}).has_value());
    }
    ASSERT_TRUE(schema().initiate_adding_service(InstanceSpec{4, "s4", kC}).has_value());
    // A service added in this block has no current status yet, and a stop or freeze request would
    // be refused with status none. The commit makes the services active, so the transitions below
    // are accepted.
    commit_block();
    ASSERT_TRUE(schema().initiate_simple_service_transition(2, InstanceStatus::stopped()).has_value());
    ASSERT_TRUE(schema().initiate_simple_service_transition(3, InstanceStatus::frozen()).has_value());
    commit_block();
    // Version 2.0.0 differs from the 1.0.0 of artifact C. That makes resuming `s4` fail, and it
    // also means that the service no longer holds C back from being unloaded.
    auto s4 = state("s4");
    s4.data_version = v("2.0.0");
    put_state(s4);
    // Merged so that a later `rollback` or a new fork returns to exactly this state.
    merge();
  }

  // Has to be declared before `fork_`, whose initializer calls `db_.fork()`; members are
  // initialized in declaration order and destroyed in reverse, so the fork also goes first.
  tarvel_merkledb_testing::MemoryDatabase db_;
  mdb::Fork fork_ = db_.fork();
};

// One refused request: `setup` brings the fork into the needed state, `refused` makes the request,
// and its error must match both the code and the exact description.
struct RefusalRow {
  const char* name;
  std::function<void(ForkSchema)> setup;
  std::function<ForkSchema::Result(ForkSchema)> refused;
  CoreError code;
  std::string description;
};

// Runs the rows on one fork, undoing each before the next. A refusal has to leave the dumped
// indexes as they were, since the caller gets an error back and not a rollback.
TEST_F(DispatcherSchema, RefusalsWriteNothing) {
  standard_setup();
  // The helpers below build closures and run nothing yet; the request happens when the loop passes
  // in a schema. The arguments are captured by value because the helper's own parameters are gone
  // by then.
  const auto stop = [](tarvel::InstanceId id) {
    return [id](ForkSchema s) { return s.initiate_simple_service_transition(id, InstanceStatus::stopped()); };
  };
  const auto freeze = [](tarvel::InstanceId id) {
    return [id](ForkSchema s) { return s.initiate_simple_service_transition(id, InstanceStatus::frozen()); };
  };
  const auto resume = [](tarvel::InstanceId id) { return [id](ForkSchema s) { return s.initiate_resuming_service(id); }; };
  const auto add = [](tarvel::InstanceId id, const char* name, ArtifactId a) {
    return [=](ForkSchema s) { return s.initiate_adding_service(InstanceSpec{id, name, a}); };
  };
  const auto deploy = [](ArtifactId a) { return [=](ForkSchema s) { return s.add_pending_artifact(a, {9}); }; };
  const auto unload = [](ArtifactId a) { return [=](ForkSchema s) { return s.unload_artifact(a); }; };
  const auto none = [](ForkSchema) {};
  // Turns a request into a setup step that must succeed. The inner lambda returns void, as
  // `ASSERT_TRUE` needs, so a failure there leaves the lambda but not the loop.
  const auto setup = [](auto op) { return [op](ForkSchema s) { ASSERT_TRUE(op(s).has_value()); }; };

  // Several rows fix the order of the checks. Adding `2:s1` clashes on both id and name, and the
  // name is reported. Service 4 is active, yet resuming it reports the data version, so that check
  // comes before the status check that refuses service 1. A second request in one block meets the
  // pending status left by the first and gets `ServicePending`, except for a service just added,
  // which is refused for its status none.
  const std::vector<RefusalRow> rows = {
      {"unload unknown", none, unload(kD), CoreError::ArtifactNotDeployed,
       "Requested to unload artifact `0:d:1.0.0`, which is not deployed"},
      {"deploy then unload", setup(deploy(kD)), unload(kD), CoreError::ArtifactNotDeployed,
       "Requested to unload artifact `0:d:1.0.0`, which has non-active status: deploying"},
      {"unload in use", none, unload(kA), CoreError::CannotUnloadArtifact,
       "Cannot unload artifact `0:a:1.0.0`: service `1:s1` references it as the current artifact"},
      {"deploy recorded", none, deploy(kA), CoreError::ArtifactAlreadyDeployed, "Cannot deploy artifact `0:a:1.0.0` twice"},
      {"deploy twice", setup(deploy(kD)), deploy(kD), CoreError::ArtifactAlreadyDeployed,
       "Cannot deploy artifact `0:d:1.0.0` twice"},
      {"unload then deploy", setup(unload(kB)), deploy(kB), CoreError::ArtifactAlreadyDeployed,
       "Cannot deploy artifact `0:b:1.0.0` twice"},
      {"active artifact twice", none, [](ForkSchema s) { return s.add_active_artifact(kB, {}); },
       CoreError::ArtifactAlreadyDeployed, "Cannot deploy artifact `0:b:1.0.0` twice"},
      {"add from unknown", none, add(9, "n", kD), CoreError::ArtifactNotDeployed,
       "Cannot instantiate service `9:n` from unknown artifact `0:d:1.0.0`"},
      {"add from deploying", setup(deploy(kD)), add(9, "n", kD), CoreError::ArtifactNotDeployed,
       "Cannot instantiate service `9:n` from non-active artifact `0:d:1.0.0` (artifact status: deploying)"},
      {"name taken", none, add(9, "s1", kA), CoreError::ServiceNameExists, "Service with name `s1` already exists"},
      {"id taken", none, add(1, "n", kA), CoreError::ServiceIdExists, "Service with numeric ID 1 already exists"},
      {"name before id", none, add(2, "s1", kA), CoreError::ServiceNameExists, "Service with name `s1` already exists"},
      {"stop unknown", none, stop(99), CoreError::IncorrectInstanceId, "Cannot stop unknown service with ID 99"},
      {"freeze unknown", none, freeze(99), CoreError::IncorrectInstanceId, "Cannot freeze unknown service with ID 99"},
      {"freeze stopped", none, freeze(2), CoreError::InvalidServiceTransition,
       "Cannot freeze service `2:s2` because the transition is precluded by the current service status (stopped)"},
      {"freeze frozen", none, freeze(3), CoreError::InvalidServiceTransition,
       "Cannot freeze service `3:s3` because the transition is precluded by the current service status (frozen)"},
      {"stop stopped", none, stop(2), CoreError::InvalidServiceTransition,
       "Cannot stop service `2:s2` because the transition is precluded by the current service status (stopped)"},
      {"add then stop", setup(add(7, "x", kA)), stop(7), CoreError::InvalidServiceTransition,
       "Cannot stop service `7:x` because the transition is precluded by the current service status (none)"},
      {"stop then freeze", setup(stop(1)), freeze(1), CoreError::ServicePending,
       "Service instance is already transitioning to a new status."},
      {"stop then stop frozen", setup(stop(3)), stop(3), CoreError::ServicePending,
       "Service instance is already transitioning to a new status."},
      {"resume unknown", none, resume(99), CoreError::IncorrectInstanceId, "Cannot resume service with unknown ID 99"},
      {"resume active", none, resume(1), CoreError::InvalidServiceTransition,
       "Cannot resume service `1:s1` because the transition is precluded by the current service status (active)"},
      {"resume differing data version", none, resume(4), CoreError::CannotResumeService,
       "Service `s4` has data version (2.0.0) differing from its artifact version (`0:c:1.0.0`) and thus cannot be "
       "resumed"},
      {"resume twice", setup(resume(2)), resume(2), CoreError::ServicePending,
       "Service instance is already transitioning to a new status."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.setup(schema());
    // Taken after the setup step, so that the setup's own writes belong to the baseline and only
    // the refused request is measured.
    const auto before = dump();
    const auto result = row.refused(schema());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), tarvel::with_description(row.code, row.description));
    EXPECT_EQ(dump(), before);
    // Drops the row's unmerged writes, including the setup's, and brings back the merged standard
    // state. Without it, a deployment of D in one row would turn the unknown-artifact rows after
    // it into other errors.
    fork_.rollback();
  }
}

// An accepted request fills the pending status and leaves the current one alone until the block
// ends. Service 3 thus reads frozen with stopped pending, then stopped after the commit. Freezing
// a stopped service is refused, but stopping a frozen one is allowed.
TEST_F(DispatcherSchema, AcceptedTransitions) {
  standard_setup();
  ASSERT_TRUE(schema().initiate_simple_service_transition(3, InstanceStatus::stopped()).has_value());
  ASSERT_TRUE(schema().initiate_resuming_service(2).has_value());
  EXPECT_EQ(state("s3").pending_status, InstanceStatus::stopped());
  EXPECT_EQ(state("s3").status, InstanceStatus::frozen());
  commit_block();
  EXPECT_EQ(state("s3").status, InstanceStatus::stopped());
  EXPECT_EQ(state("s2").status, InstanceStatus::active());
  EXPECT_EQ(state("s2").pending_status, std::nullopt);
}

// The artifact is at 1.0.0, so 1.0.0+other counts as the same version and the resume is accepted.
// The data version is then cleared within the request itself, without waiting for the block's end.
TEST_F(DispatcherSchema, ResumeClearsAnEqualDataVersion) {
  standard_setup();
  auto s2 = state("s2");
  s2.data_version = v("1.0.0+other");  // build metadata is not compared
  put_state(s2);
  ASSERT_TRUE(schema().initiate_resuming_service(2).has_value());
  EXPECT_EQ(state("s2").data_version, std::nullopt);
}

// Follows one service across a commit: stopping is refused while its status is none and accepted
// once it is active, and then the pending stop refuses a freeze. The refusal table pairs the same
// texts with `InvalidServiceTransition` and `ServicePending`, so the literals 10 and 9 here pin
// the numeric values of those codes.
TEST_F(DispatcherSchema, AddThenStopAfterCommitThenFreezeIsPending) {
  ASSERT_TRUE(schema().add_active_artifact(kA, {}).has_value());
  ASSERT_TRUE(schema().initiate_adding_service(InstanceSpec{7, "x", kA}).has_value());
  auto stop = schema().initiate_simple_service_transition(7, InstanceStatus::stopped());
  ASSERT_FALSE(stop.has_value());
  EXPECT_EQ(stop.error().kind, tarvel::ErrorKind::core(10));
  EXPECT_EQ(stop.error().description,
            "Cannot stop service `7:x` because the transition is precluded by the current service status (none)");
  commit_block();
  ASSERT_TRUE(schema().initiate_simple_service_transition(7, InstanceStatus::stopped()).has_value());
  auto freeze = schema().initiate_simple_service_transition(7, InstanceStatus::frozen());
  ASSERT_FALSE(freeze.has_value());
  EXPECT_EQ(freeze.error().kind, tarvel::ErrorKind::core(9));
  EXPECT_EQ(freeze.error().description, "Service instance is already transitioning to a new status.");
}

// An artifact can't be unloaded while a service uses it as its current artifact or has a pending
// migration to it. The steps remove these references one at a time and then follow an unloaded
// artifact until its record is gone.
TEST_F(DispatcherSchema, UnloadingAndMigrationTargets) {
  standard_setup();
  const auto target = artifact("0:a:2.0.0");
  ASSERT_TRUE(schema().add_active_artifact(target, {}).has_value());
  const InstanceMigration migration{target, v("2.0.0"), std::nullopt};

  // A pending migration to the target blocks its unloading.
  ASSERT_TRUE(schema().add_pending_status(state("s2"), InstanceStatus::migrating(migration), MigrationStep::Start));
  auto refused = schema().unload_artifact(target);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), tarvel::with_description(CoreError::CannotUnloadArtifact,
                                                      "Cannot unload artifact `0:a:2.0.0`: service `2:s2` "
                                                      "references it as the data migration target"));
  // A current migration with another pending status does not.
  auto s2 = state("s2");
  s2.status = InstanceStatus::migrating(migration);
  s2.pending_status = InstanceStatus::stopped();
  put_state(s2);
  // Asks whether unloading would be allowed without changing the artifact, unlike
  // `unload_artifact`, which sets the status to `Unloading`.
  EXPECT_TRUE(schema().check_unloading_artifact(target).has_value());
  // A recorded data version frees the former artifact.
  EXPECT_TRUE(schema().check_unloading_artifact(kC).has_value());
  ASSERT_TRUE(schema().unload_artifact(kC).has_value());
  EXPECT_EQ(schema().get_artifact(kC)->status, ArtifactStatus::Unloading);
  // Until the block ends the record remains, marked as unloading, and a new deployment would be
  // refused as a duplicate, as the `unload then deploy` row shows. After this commit the record no
  // longer exists.
  commit_block();
  EXPECT_EQ(schema().get_artifact(kC), std::nullopt);
  // Once removed, the artifact can be deployed again.
  EXPECT_TRUE(schema().add_pending_artifact(kC, {}).has_value());
}

// Indexes that contradict each other are treated as a broken database: requests and block-end
// steps panic and return no error for it. A plain `get_instance` by a dangling id is milder and
// yields nothing.
TEST_F(DispatcherSchema, MissingRecordsStop) {
  put_id(50, "ghost");
  EXPECT_EQ(schema().get_instance(50u), std::nullopt);
  const std::string missing = "BUG: Instance identifier exists but the corresponding instance is missing.";
  EXPECT_THROW_MSG(schema().initiate_simple_service_transition(50, InstanceStatus::stopped()), tarvel::Panic, missing);
  EXPECT_THROW_MSG(schema().initiate_simple_service_transition(50, InstanceStatus::frozen()), tarvel::Panic, missing);
  EXPECT_THROW_MSG(schema().initiate_resuming_service(50), tarvel::Panic, missing);
  // Id 50 still dangles here, so just the type of the exception is checked and not which message
  // it carries.
  EXPECT_THROW(schema().initiate_simple_service_transition(50, InstanceStatus::active()), tarvel::Panic);

  // Marks an instance that has no record. Both activation and the take follow the mark to the
  // record, so both have to stop.
  mdb::get_map<std::string, tarvel::ModifiedInstanceInfo>(&fork_, tarvel::PENDING_INSTANCES).put("ghost", {});
  const std::string modified = "BUG: Instance marked as modified is not saved in `instances`";
  EXPECT_THROW_MSG(schema().activate_pending(), tarvel::Panic, modified);
  EXPECT_THROW_MSG(schema().take_modified_instances(), tarvel::Panic, modified);

  // Removes the ghost rows first; otherwise the instance mark left over could stop activation with
  // the other message before the artifact mark is looked at.
  fork_.rollback();
  mdb::get_key_set<ArtifactId>(&fork_, tarvel::PENDING_ARTIFACTS).insert(kD);
  EXPECT_THROW_MSG(schema().activate_pending(), tarvel::Panic, "Artifact marked as pending is not saved in `artifacts`");

  // An index of another type under a dispatcher name stops every operation
  // that opens it.
  fork_.rollback();
  // Nothing was merged in this test, so after the rollback the name is free to be created as a
  // plain map of strings, where the schema expects a proof map of instance states.
  mdb::get_map<std::string, std::string>(&fork_, tarvel::INSTANCES).put("s", "x");
  // Written out by hand because only the start of the message is fixed. The failure line is
  // reached when `get_instance` returns instead of throwing.
  try {
    schema().get_instance("s");
    ADD_FAILURE() << "no stop";
  } catch (const tarvel::Panic& stop) {
    EXPECT_TRUE(std::string_view(stop.what()).starts_with("MerkleDB error: ")) << stop.what();
  }
}

// Activation leaves the marks in place, because the takes that follow still need them to report
// what changed. Running it twice must therefore change nothing more, even though the second run
// meets the same marks with their work already done.
TEST_F(DispatcherSchema, ActivationKeepsTheMarks) {
  standard_setup();
  ASSERT_TRUE(schema().add_pending_artifact(kD, {4, 5}).has_value());
  ASSERT_TRUE(schema().initiate_simple_service_transition(1, InstanceStatus::stopped()).has_value());
  schema().activate_pending();
  const auto once = dump();
  EXPECT_NE(once.find("pending 0:d:1.0.0"), std::string::npos);
  EXPECT_NE(once.find("modified s1:0"), std::string::npos);  // a plain change stores an empty value
  schema().activate_pending();
  EXPECT_EQ(dump(), once);
  EXPECT_EQ(schema().get_artifact(kD)->status, ArtifactStatus::Active);
  EXPECT_EQ(state("s1").status, InstanceStatus::stopped());
}

// Requests are made out of order on purpose, so that the results show the order of the index keys
// and not of the calls. A second take in a row has to come back empty.
TEST_F(DispatcherSchema, TakesComeInKeyOrderAndClear) {
  EXPECT_TRUE(schema().take_pending_artifacts().empty());
  EXPECT_TRUE(schema().take_modified_instances().empty());

  standard_setup();
  const auto runtime_one = artifact("1:z:1.0.0");  // 08 01 sorts before 12 ..
  ASSERT_TRUE(schema().add_pending_artifact(kD, {4}).has_value());
  ASSERT_TRUE(schema().add_pending_artifact(runtime_one, {5}).has_value());
  // Unloading marks the artifact just as a deployment does, but without a payload; the take hands
  // this out as an absent value, which tells the two apart.
  ASSERT_TRUE(schema().unload_artifact(kB).has_value());
  ASSERT_TRUE(schema().initiate_resuming_service(3).has_value());
  ASSERT_TRUE(schema().initiate_simple_service_transition(1, InstanceStatus::frozen()).has_value());
  ASSERT_TRUE(schema().add_pending_status(state("s2"), InstanceStatus::migrating({kA, v("2.0.0"), std::nullopt}),
                                          MigrationStep::Start));
  {
    // Reads the mark as raw bytes to fix its stored form, since activation and the takes would
    // show no more than the decoded step.
    const auto raw = mdb::get_map<std::string, Bytes>(&fork_, tarvel::PENDING_INSTANCES);
    EXPECT_EQ(raw.get("s2"), (Bytes{0x08, 0x01}));
  }
  // The takes return instances as they are recorded at that moment. With activation first, `s1`
  // comes out already frozen; without it, it would still be active with frozen pending.
  schema().activate_pending();

  // Keys are compared by their serialized bytes, so `1:z` comes before `0:b` and `0:d` although
  // its runtime id is larger, and `b` then precedes `d`.
  const auto artifacts = schema().take_pending_artifacts();
  ASSERT_EQ(artifacts.size(), 3u);
  EXPECT_EQ(artifacts[0].first, runtime_one);
  EXPECT_EQ(artifacts[0].second, Bytes{5});
  EXPECT_EQ(artifacts[1].first, kB);
  EXPECT_EQ(artifacts[1].second, std::nullopt);
  EXPECT_EQ(artifacts[2].first, kD);
  EXPECT_EQ(artifacts[2].second, Bytes{4});

  // The changes were requested for services 3, 1 and 2, but names order the result as s1, s2, s3.
  // The migration of `s2` carries its step, while the plain freeze of `s1` carries none.
  const auto modified = schema().take_modified_instances();
  ASSERT_EQ(modified.size(), 3u);
  EXPECT_EQ(modified[0].first.spec.name, "s1");
  EXPECT_EQ(modified[0].first.status, InstanceStatus::frozen());
  EXPECT_EQ(modified[0].second, std::nullopt);
  EXPECT_EQ(modified[1].first.spec.name, "s2");
  EXPECT_EQ(modified[1].second, MigrationStep::Start);
  EXPECT_EQ(modified[2].first.spec.name, "s3");

  EXPECT_TRUE(schema().take_pending_artifacts().empty());
  EXPECT_TRUE(schema().take_modified_instances().empty());
}

// Fixes the stored bytes of a mark in both directions. No step gives an empty value, and otherwise
// the second byte tells the steps apart: 1 for start, 2 for commit and 3 for rollback.
TEST_F(DispatcherSchema, ModifiedInstanceInfoBytes) {
  for (auto [step, bytes] : std::vector<std::pair<std::optional<MigrationStep>, Bytes>>{
           {std::nullopt, {}},
           {MigrationStep::Start, {0x08, 0x01}},
           {MigrationStep::Commit, {0x08, 0x02}},
           {MigrationStep::Rollback, {0x08, 0x03}}}) {
    EXPECT_EQ(mdb::to_bytes(tarvel::ModifiedInstanceInfo{step}), bytes);
    EXPECT_EQ(mdb::from_bytes<tarvel::ModifiedInstanceInfo>(bytes).value().migration_step, step);
  }
  // A step number outside the known three is read as no step and does not fail the decoding.
  EXPECT_EQ(mdb::from_bytes<tarvel::ModifiedInstanceInfo>(Bytes{0x08, 0x04}).value().migration_step, std::nullopt);
}

// The state hash depends on the artifact and instance records, which are proof maps. The id index
// and the marks are plain indexes and can change without moving it.
TEST_F(DispatcherSchema, OnlyTheProofMapsEnterTheStateHash) {
  merge();
  const auto empty = state_hash();
  ASSERT_TRUE(schema().add_active_artifact(kA, {}).has_value());
  merge();
  const auto with_artifact = state_hash();
  EXPECT_NE(with_artifact, empty);

  // These two writes go straight to a plain map and a key set, so that no proof map changes along
  // with them and an equal hash proves the point.
  put_id(9, "plain");
  mdb::get_key_set<ArtifactId>(&fork_, tarvel::PENDING_ARTIFACTS).insert(kA);
  merge();
  EXPECT_EQ(state_hash(), with_artifact);

  ASSERT_TRUE(schema().initiate_adding_service(InstanceSpec{1, "s1", kA}).has_value());
  merge();
  EXPECT_NE(state_hash(), with_artifact);
}

// Checks that a schema over a snapshot can be read away from the thread that owns the fork. The
// setup has merged its work, so the snapshot holds all four services.
TEST_F(DispatcherSchema, SnapshotReadsFromAnotherThread) {
  standard_setup();
  const auto snapshot = db_.snapshot();
  std::optional<InstanceState> by_id, by_name;
  std::optional<tarvel::ArtifactState> artifact_state;
  bool unload_refused = false;
  std::thread reader([&] {
    const auto schema = tarvel::for_dispatcher(*snapshot);
    // The unsigned literal selects the lookup by id, and the string in the next call the one by
    // name.
    by_id = schema.get_instance(1u);
    by_name = schema.get_instance("s2");
    artifact_state = schema.get_artifact(kA);
    unload_refused = !schema.check_unloading_artifact(kA).has_value();
  });
  // The reader writes its results into locals captured by reference, so they may be read only
  // after the join, which also orders those writes before the expectations.
  reader.join();
  EXPECT_EQ(by_id->spec.name, "s1");
  EXPECT_EQ(by_name->status, InstanceStatus::stopped());
  EXPECT_EQ(artifact_state->status, ArtifactStatus::Active);
  EXPECT_TRUE(unload_refused);

  // Reading indexes that were never written works over a snapshot too.
  tarvel_merkledb_testing::MemoryDatabase empty;
  const auto fresh = empty.snapshot();
  EXPECT_EQ(tarvel::for_dispatcher(*fresh).get_instance(1u), std::nullopt);
  EXPECT_EQ(tarvel::for_dispatcher(*fresh).get_artifact(kA), std::nullopt);
}

}  // namespace dispatcher_schema_test
}  // namespace

namespace {
namespace dispatcher_schema_test {

using tarvel::MigrationResolution;
using tarvel::MigrationStatus;

// A fixed outcome for migrations; the tests compare it for equality and need nothing else from it.
const tarvel_crypto::Hash kHash = tarvel_crypto::hash(std::vector<std::uint8_t>{1});

// A request of the supervisor, run on the fixture's fork; "|" between
// requests commits the block in between.
enum class Op { Commit, Rollback, Complete, Block };

// With the defaults, `{Op::Commit}` alone means a commit for service `s` that must succeed. For
// `Op::Block` the service and the refusal are ignored.
struct Step {
  Op op;
  std::string service = "s";
  // The refusal's code and description; none for success.
  std::optional<std::pair<CoreError, std::string>> refused{};
};

// The steps run in order on one fork, so the earlier ones build the state that the last one is
// tested against.
struct ResolutionCase {
  const char* name;
  std::vector<Step> steps;
};

// The code's default description, expected where a migration request meets a pending status and
// adds no text of its own.
const std::string kBare9 = tarvel::to_execution_error(CoreError::ServicePending).description;

// Shows that each migration request depends on what the block's end has already made current. The
// service starts with an ongoing migration, and each case opens a new fork from that merged state.
TEST_F(DispatcherSchema, MigrationResolutions) {
  const std::string no_ongoing_commit = "Cannot commit migration for service `5:s` because it has no ongoing migration";
  const std::string no_ongoing_rollback =
      "Cannot rollback migration for service `5:s` because it has no ongoing migration";
  // Completion names the service without its id, as `s`, while the commit and rollback texts above
  // use `5:s`.
  const std::string no_outcome =
      "Cannot complete migration for service `s` because it has no migration with committed outcome";
  // After a commit the outcome is merely pending: a second commit or a rollback gets
  // `ServicePending`, and completion finds no committed outcome. Once the block ends, the
  // migration has its outcome and is no longer ongoing, so commit and rollback get `NoMigration`
  // while completion succeeds. Completion in turn leaves a pending status, which refuses a second
  // one in the same block.
  const std::vector<ResolutionCase> cases = {
      {"unknown service, commit", {{Op::Commit, "x", {{CoreError::IncorrectInstanceId,
                                                       "Cannot commit migration for unknown service `x`"}}}}},
      {"unknown service, rollback", {{Op::Rollback, "x", {{CoreError::IncorrectInstanceId,
                                                           "Cannot rollback migration for unknown service `x`"}}}}},
      {"unknown service, complete", {{Op::Complete, "x", {{CoreError::IncorrectInstanceId,
                                                           "Cannot complete migration for unknown service `x`"}}}}},
      {"not migrating", {{Op::Commit, "s2", {{CoreError::NoMigration,
                                              "Cannot commit migration for service `2:s2` because it has no ongoing "
                                              "migration"}}}}},
      {"commit twice, same block", {{Op::Commit}, {Op::Commit, "s", {{CoreError::ServicePending, kBare9}}}}},
      {"commit twice, next block",
       {{Op::Commit}, {Op::Block}, {Op::Commit, "s", {{CoreError::NoMigration, no_ongoing_commit}}}}},
      {"rollback after commit, same block", {{Op::Commit}, {Op::Rollback, "s", {{CoreError::ServicePending, kBare9}}}}},
      {"rollback after commit, next block",
       {{Op::Commit}, {Op::Block}, {Op::Rollback, "s", {{CoreError::NoMigration, no_ongoing_rollback}}}}},
      {"rollback twice, same block", {{Op::Rollback}, {Op::Rollback, "s", {{CoreError::ServicePending, kBare9}}}}},
      {"complete before commit", {{Op::Complete, "s", {{CoreError::NoMigration, no_outcome}}}}},
      {"complete in the commit's block", {{Op::Commit}, {Op::Complete, "s", {{CoreError::NoMigration, no_outcome}}}}},
      {"complete twice, same block",
       {{Op::Commit}, {Op::Block}, {Op::Complete}, {Op::Complete, "s", {{CoreError::ServicePending, kBare9}}}}},
      {"complete, then commit", {{Op::Commit}, {Op::Block}, {Op::Complete}, {Op::Block},
                                 {Op::Commit, "s", {{CoreError::NoMigration, no_ongoing_commit}}}}},
  };
  standard_setup();
  const InstanceMigration migration{artifact("0:a:2.0.0"), v("2.0.0"), std::nullopt};
  // Places the service directly in a current migration with nothing pending, so the cases need not
  // start one through requests and a block.
  put_state(InstanceState{InstanceSpec{5, "s", kA}, std::nullopt, InstanceStatus::migrating(migration), std::nullopt});
  put_id(5, "s");
  merge();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fork_ = db_.fork();  // each case starts from the setup's state
    for (const auto& step : c.steps) {
      if (step.op == Op::Block) {
        // The block's end without the merge, so the next case starts clean.
        schema().activate_pending();
        // Clears the marks of the finished block. No step here touches an artifact, so the take of
        // pending artifacts is left out.
        schema().take_modified_instances();
        continue;
      }
      const std::string before = dump();
      ForkSchema::Result result;
      switch (step.op) {
        case Op::Commit: result = schema().resolve_ongoing_migration(step.service, MigrationResolution::commit(kHash)); break;
        case Op::Rollback: result = schema().add_migration_rollback(step.service); break;
        default: result = schema().complete_migration(step.service); break;
      }
      if (!step.refused) {
        ASSERT_TRUE(result.has_value()) << result.error().message();
        continue;
      }
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), tarvel::with_description(step.refused->first, step.refused->second));
      // The comparison covers the five dumped indexes. A refused completion may still remove a
      // local migration result, which `MigrationRecordsAndLocalResults` checks.
      EXPECT_EQ(dump(), before);
    }
  }
}

// Follows a node's local migration result, kept by service name apart from the instance record,
// through rollback and completion. The two differ on refusal: a refused rollback leaves the
// result, a refused completion has removed it already.
TEST_F(DispatcherSchema, MigrationRecordsAndLocalResults) {
  standard_setup();
  const InstanceMigration migration{artifact("0:a:2.0.0"), v("2.0.0"), std::nullopt};
  put_state(InstanceState{InstanceSpec{5, "s", kA}, std::nullopt, InstanceStatus::migrating(migration), std::nullopt});
  put_id(5, "s");
  merge();
  const MigrationStatus ok{kHash};
  const MigrationStatus failed{std::unexpected(std::string("boom"))};

  // Absent names are fine to remove; results replace each other.
  tarvel::remove_local_migration_result(fork_, "nobody");
  // Adding a result does not need a matching migration: `s2` below is a stopped service and still
  // gets one. For `s`, the later success replaces this failure.
  schema().add_local_migration_result("s", failed);
  schema().add_local_migration_result("s", ok);
  EXPECT_EQ(schema().local_migration_result("s"), ok);
  EXPECT_EQ(schema().local_migration_result("nobody"), std::nullopt);

  // A refused rollback keeps the result; a granted one removes it at once.
  ASSERT_FALSE(schema().add_migration_rollback("s2").has_value());
  schema().add_local_migration_result("s2", ok);
  ASSERT_FALSE(schema().add_migration_rollback("s2").has_value());
  EXPECT_EQ(schema().local_migration_result("s2"), ok);
  // Granting the rollback removes the result in the request itself, while the service only becomes
  // stopped at the block's end.
  ASSERT_TRUE(schema().add_migration_rollback("s").has_value());
  EXPECT_EQ(schema().local_migration_result("s"), std::nullopt);
  EXPECT_EQ(state("s").pending_status, InstanceStatus::stopped());
  tarvel::remove_local_migration_result(fork_, "s2");
  EXPECT_EQ(schema().local_migration_result("s2"), std::nullopt);
  fork_ = db_.fork();  // drops the rollback

  // Commit, then completion: data version, pending Stopped, result gone;
  // a refused second completion keeps the removal.
  ASSERT_TRUE(schema().resolve_ongoing_migration("s", MigrationResolution::commit(kHash)).has_value());
  // The outcome hash sits in the migration of the pending status, so it takes effect when the
  // commit below activates that status; completion before then would be refused.
  auto committed = state("s").pending_status.value();
  EXPECT_EQ(committed.migration->completed_hash, kHash);
  commit_block();
  schema().add_local_migration_result("s", ok);
  // Completion records the migration's end version 2.0.0 as the data version at once, but the stop
  // is still pending. This is the state in which `resume` later compares the data version with the
  // artifact's.
  ASSERT_TRUE(schema().complete_migration("s").has_value());
  auto completed = state("s");
  EXPECT_EQ(completed.data_version, v("2.0.0"));
  EXPECT_EQ(completed.pending_status, InstanceStatus::stopped());
  EXPECT_EQ(schema().local_migration_result("s"), std::nullopt);
  // Stored again so that the refused call has something to remove. The refusal comes from the stop
  // left pending by the first completion, and the removal stays in the fork all the same.
  schema().add_local_migration_result("s", ok);
  ASSERT_FALSE(schema().complete_migration("s").has_value());
  EXPECT_EQ(schema().local_migration_result("s"), std::nullopt);
}

}  // namespace dispatcher_schema_test
}  // namespace
