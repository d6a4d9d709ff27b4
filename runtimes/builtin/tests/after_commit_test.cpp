/*
 * Checks what a service may see and do right after a block is committed, first on a context built
 * directly, then through the runtime's own step. Both halves start from Committed, which writes
 * instances, chain length and consensus configuration into a memory database and takes a snapshot
 * once they are merged. Contexts made from it read that snapshot and queue their requests in its
 * mailbox, so it has to outlive them. In the second half the runtime keeps its instances between
 * commits while each commit gets a fresh database, and the toy hooks' journal tells what ran.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support.h"
#include "tarvel_builtin/after_commit.h"
#include "tarvel_builtin/runtime.h"
#include "tarvel_builtin_testing/toy_service.h"

namespace {

using namespace tarvel_builtin_test;
using tarvel::InstanceStatus;
using tarvel_builtin::AfterCommitContext;
using tarvel_builtin_testing::ToyFactory;
using tarvel_builtin_testing::ToyHooks;

const tarvel::ArtifactId kCommittedToy = artifact("toy-service");

// The target version differs from that of the running artifact. Dereferencing the parse result
// relies on the literal being a valid version.
InstanceStatus migrating() {
  return InstanceStatus::migrating(
      tarvel::InstanceMigration{artifact("toy-service", "2.0.0"), *tarvel::Version::parse("2.0.0"), std::nullopt});
}

// A committed state written by hand: instances with their statuses, the
// chain's length and its consensus configuration.
struct Committed {
  // Two blocks mean genesis and one more, so the default height is 1. The default configuration
  // makes this node's key the service key of the single validator.
  explicit Committed(std::vector<tarvel::InstanceState> states, std::uint64_t blocks = 2,
                     const tarvel::ConsensusConfig& config = one_validator(keypair().public_key())) {
    // Everything goes into one fork, and the snapshot is taken after the merge, since it shows the
    // database as it was at that moment.
    auto fork = db->fork();
    for (const auto& state : states) store_instance(fork, state);
    store_chain(fork, blocks, config);
    EXPECT_TRUE(db->merge(std::move(fork).into_patch()).has_value());
    snapshot = db->snapshot();
  }

  // The validator id is taken from the caller and not looked up in the stored configuration, so a
  // test can claim any role.
  AfterCommitContext context(tarvel::InstanceDescriptor instance, std::optional<tarvel::ValidatorId> validator) {
    return AfterCommitContext(mailbox, *snapshot, std::move(instance), keys, sender, validator);
  }

  // Declared before the snapshot so that it is destroyed after it.
  std::shared_ptr<mdb::Database> db = std::make_shared<tarvel_merkledb_testing::MemoryDatabase>();
  std::unique_ptr<mdb::Snapshot> snapshot;
  tarvel::Mailbox mailbox;
  std::shared_ptr<const tarvel_crypto::KeyPair> keys = std::make_shared<const tarvel_crypto::KeyPair>(keypair());
  // The receiving half is dropped at once: these tests look at the broadcaster but send nothing
  // through it.
  tarvel_builtin::TxSender sender = tarvel::api_channel<Tx>(4).first;
};

// A broadcaster needs both an active status and a validator id. An active service on an auditor
// gets none, and neither does a frozen, migrating or stopped one on a validator.
TEST(AfterCommitContext, BroadcasterOnlyForActiveServicesOfValidators) {
  struct Case {
    InstanceStatus status;
    bool validator;
    bool broadcaster;
  };
  const std::vector<Case> cases = {
      {InstanceStatus::active(), true, true},    {InstanceStatus::active(), false, false},
      {InstanceStatus::frozen(), true, false},   {migrating(), true, false},
      {InstanceStatus::stopped(), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status.to_string()) + (c.validator ? " validator" : " auditor"));
    Committed committed({instance_state(5, "svc", kCommittedToy, c.status)});
    // Id 3 lies outside the one-validator configuration, which shows that the context goes by the
    // id it is given.
    auto context = committed.context({5, "svc"}, c.validator ? std::optional(tarvel::ValidatorId{3}) : std::nullopt);
    EXPECT_EQ(context.status(), c.status);
    const auto broadcaster = context.broadcaster();
    ASSERT_EQ(broadcaster.has_value(), c.broadcaster);
    if (broadcaster) {
      EXPECT_EQ(broadcaster->instance(), (tarvel::InstanceDescriptor{5, "svc"}));
      EXPECT_EQ(&broadcaster->service_keypair(), committed.keys.get()) << "the key pair is shared, not copied";
    }
    // Instance 5 is not the supervisor, so even when active on a validator it gets no extensions.
    EXPECT_FALSE(context.supervisor_extensions().has_value());
    EXPECT_EQ(context.service_key(), keypair().public_key());
  }
}

TEST(AfterCommitContext, ReadsAndSupervisorExtensions) {
  Committed committed({instance_state(0, "supervisor", kCommittedToy, InstanceStatus::active()),
                       instance_state(4, "other", kCommittedToy, InstanceStatus::active())});
  {
    // The values are written after the fixture took its snapshot, so the snapshot has to be
    // replaced before a context is built on it.
    auto fork = committed.db->fork();
    // Both services use the same index address under their own prefix; 11 and 22 tell which one a
    // read reached.
    mdb::get_entry<std::uint64_t>(mdb::Prefixed<mdb::Fork*>("other", &fork), mdb::IndexAddress("value")).set(11);
    mdb::get_entry<std::uint64_t>(mdb::Prefixed<mdb::Fork*>("supervisor", &fork), mdb::IndexAddress("value")).set(22);
    ASSERT_TRUE(committed.db->merge(std::move(fork).into_patch()).has_value());
    committed.snapshot = committed.db->snapshot();
  }
  auto context = committed.context({0, "supervisor"}, tarvel::ValidatorId{0});
  EXPECT_EQ(mdb::get_entry<std::uint64_t>(context.service_data(), mdb::IndexAddress("value")).get(), 22u);
  const auto data = context.data();
  EXPECT_EQ(data.instance_name(), "supervisor");
  EXPECT_EQ(data.for_core().height(), tarvel::Height{1});
  EXPECT_EQ(data.for_dispatcher().get_instance(4)->spec.name, "other");
  const auto other = data.for_service("other");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(mdb::get_entry<std::uint64_t>(*other, mdb::IndexAddress("value")).get(), 11u);
  // Looking a service up by id 4 reaches the same data as looking it up by name.
  EXPECT_EQ(mdb::get_entry<std::uint64_t>(*data.for_service(4u), mdb::IndexAddress("value")).get(), 11u);
  EXPECT_FALSE(data.for_service("no such service!").has_value());

  auto extensions = context.supervisor_extensions();
  ASSERT_TRUE(extensions.has_value());
  // The callbacks hold this by reference, so it must live until they have run in the loop over the
  // actions.
  std::vector<std::string> seen;
  for (const char* name : {"first", "second"}) {
    extensions->start_deploy(artifact(name), std::string("spec"), [&seen, name](tarvel::DeployResult result) {
      seen.push_back(std::string(name) + (result ? " ok" : " failed"));
      return result;
    });
  }
  // Taking the actions empties the fixture's mailbox, so all requests have to be made before this.
  auto actions = std::move(committed.mailbox).into_actions();
  ASSERT_EQ(actions.size(), 2u);
  for (auto& action : actions) {
    auto& deploy = std::get<tarvel::CommitAction::DeployArtifact>(action.kind);
    EXPECT_EQ(deploy.spec, bytes("spec"));
    (void)deploy.then(tarvel::DeployResult{});
  }
  EXPECT_EQ(std::get<tarvel::CommitAction::DeployArtifact>(actions[1].kind).artifact, artifact("second"));
  EXPECT_EQ(seen, (std::vector<std::string>{"first ok", "second ok"})) << "nothing runs before the dispatcher";
}

// Both stops happen while the context is being built: id 6 has no stored state at all, while id 5
// has a state whose status is empty.
TEST(AfterCommitContext, StopsWithoutStateOrStatus) {
  Committed committed({instance_state(5, "svc", kCommittedToy, std::nullopt)});
  EXPECT_EQ(stop_text([&] { committed.context({6, "ghost"}, std::nullopt); }),
            "BUG: Cannot find instance state for service `6:ghost`");
  EXPECT_EQ(stop_text([&] { committed.context({5, "svc"}, std::nullopt); }),
            "BUG: status for a service receiving `after_commit` hook cannot be `None`");
}

// The runtime's step after a commit, over hand-written states.
struct RuntimeAfterCommit {
  RuntimeAfterCommit() {
    auto [sender, receiver] = tarvel_api::endpoint_channel(8);
    endpoints.emplace(std::move(receiver));
    runtime = tarvel_builtin::ServiceRuntime::builder().with_factory(ToyFactory(hooks)).build(std::move(sender));
    runtime->initialize(contexts.blockchain());
  }
  // The state goes to two places: the runtime, which starts the instance, and the list that every
  // later commit writes to its database.
  void start(const tarvel::InstanceState& state) {
    states.push_back(state);
    runtime->update_service_status(*contexts.snapshot(), state);
  }
  std::vector<std::string> commit(std::uint64_t blocks, const tarvel::ConsensusConfig& config) {
    // Cleared first, so the returned events belong to this commit alone.
    hooks->journal->clear();
    Committed committed(states, blocks, config);
    runtime->after_commit(*committed.snapshot, committed.mailbox);
    return hooks->journal->events();
  }
  std::size_t pushes() {
    // Dropping the runtime drops its sender. The loop then drains what is queued and ends, where
    // it would otherwise wait for more. No commit can follow.
    runtime.reset();
    std::size_t count = 0;
    while (run_sync(endpoints->receive())) ++count;
    return count;
  }

  std::shared_ptr<ToyHooks> hooks = std::make_shared<ToyHooks>();
  Contexts contexts;
  std::optional<tarvel_api::EndpointReceiver> endpoints;
  std::unique_ptr<tarvel_builtin::ServiceRuntime> runtime;
  std::vector<tarvel::InstanceState> states;
};

// The instances are started as 9, 2, 4, 0, yet the events come in order of id. With one block
// there is only genesis, so routes are wired and no hook runs.
TEST(RuntimeAfterCommit, HooksAfterEveryBlockButGenesis) {
  RuntimeAfterCommit f;
  f.start(instance_state(9, "nine", kCommittedToy, InstanceStatus::active()));
  f.start(instance_state(2, "two", kCommittedToy, InstanceStatus::frozen()));
  f.start(instance_state(4, "four", kCommittedToy, migrating()));
  f.start(instance_state(0, "zero", kCommittedToy, InstanceStatus::active()));
  const auto validator = one_validator(keypair().public_key());
  EXPECT_EQ(f.commit(1, validator),
            (std::vector<std::string>{"wire_api 0:zero", "wire_api 2:two", "wire_api 4:four", "wire_api 9:nine"}))
      << "the push, and no hook after genesis";
  EXPECT_EQ(f.commit(2, validator),
            (std::vector<std::string>{"after_commit 0:zero validator=0 broadcaster=yes supervisor=yes",
                                      "after_commit 2:two validator=0 broadcaster=no supervisor=no",
                                      "after_commit 4:four validator=0 broadcaster=no supervisor=no",
                                      "after_commit 9:nine validator=0 broadcaster=yes supervisor=no"}));
  // This node's service key is now second in the list, after that of key pair 50, so its validator
  // id becomes 1.
  auto second_validator = one_validator(keypair(50).public_key());
  second_validator.validator_keys.push_back(tarvel::ValidatorKeys{keypair(51).public_key(), keypair().public_key()});
  EXPECT_EQ(f.commit(3, second_validator)[0], "after_commit 0:zero validator=1 broadcaster=yes supervisor=yes");
  // No listed key is this node's, so it is an auditor: broadcasters disappear, but the supervisor
  // keeps its extensions.
  EXPECT_EQ(f.commit(4, one_validator(keypair(50).public_key())),
            (std::vector<std::string>{"after_commit 0:zero validator=none broadcaster=no supervisor=yes",
                                      "after_commit 2:two validator=none broadcaster=no supervisor=no",
                                      "after_commit 4:four validator=none broadcaster=no supervisor=no",
                                      "after_commit 9:nine validator=none broadcaster=no supervisor=no"}));
  EXPECT_EQ(f.pushes(), 1u) << "one push, at the first commit";
}

TEST(RuntimeAfterCommit, ThrowingHookIsNotGuarded) {
  RuntimeAfterCommit f;
  // The exception has to pass through the runtime's step to its caller. Two blocks are needed, as
  // no hook runs after genesis.
  f.hooks->after_commit = [](AfterCommitContext&) { throw std::runtime_error("hook failed"); };
  f.start(instance_state(1, "one", kCommittedToy, InstanceStatus::active()));
  EXPECT_THROW(f.commit(2, one_validator(keypair().public_key())), std::runtime_error);
}

}  // namespace
