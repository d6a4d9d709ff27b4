// Artifact deployments and service data migrations on a running ledger, with
// the block hooks that expire, flush and report them.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ledger.h"
#include "tarvel_base/panic.h"
#include "tarvel/runtime/migrations.h"
#include "tarvel_builtin/after_commit.h"
#include "tarvel_testing/async.h"

namespace tarvel_supervisor_test {
namespace {

using tarvel_supervisor::AsyncEventState;
using tarvel_supervisor::DeployRequest;
using tarvel_supervisor::DeployResult;
using tarvel_supervisor::MigrationRequest;
using tarvel_supervisor::MigrationResult;
using Kind = AsyncEventState::Kind;

// Method ids as the transactions carry them: the second argument of Ledger::tx, and what methods()
// reads back. The tests write ids 2 and 3, for configuration proposals and votes, as plain
// numbers.
constexpr std::uint32_t REQUEST_DEPLOY = 0;
constexpr std::uint32_t REPORT_DEPLOY = 1;
constexpr std::uint32_t REQUEST_MIGRATION = 4;
constexpr std::uint32_t REPORT_MIGRATION = 5;

// The whole request, deadline and seed included, is the key of the deployment state. Two requests
// for the same artifact that differ only in seed are therefore separate entries, which the tests
// use to get a rival or a fresh request.
DeployRequest deploy_request(std::uint64_t deadline, std::uint64_t seed = 0, std::string name = "new") {
  return DeployRequest{artifact(1, std::move(name), "1.0.0"), {1, 2}, tarvel::Height{deadline}, seed};
}
DeployResult success(const DeployRequest& request) { return DeployResult{request, {}}; }
DeployResult failure(const DeployRequest& request) {
  return DeployResult{request, tarvel::ExecutionStatus{std::unexpected(tarvel::ExecutionError(
                                   tarvel::ErrorKind::service(7), "no luck"))}};
}

// An empty result means that no state was recorded for exactly this request, as happens before
// enough validators have confirmed it.
std::optional<Kind> deploy_state(const Ledger& ledger, const DeployRequest& request) {
  return ledger.supervisor([&](const auto& s) -> std::optional<Kind> {
    auto state = s.deploy_states.get(request);
    return state ? std::optional(state->kind) : std::nullopt;
  });
}
// Pending deployments are keyed by artifact, so one artifact holds at most one request. Comparing
// the stored request with the given one also gives false when a different request occupies the
// artifact.
bool deploy_pending(const Ledger& ledger, const DeployRequest& request) {
  return ledger.supervisor([&](const auto& s) { return s.pending_deployments.get(request.artifact) == request; });
}

// The supervisor calls among `txs`: (method id, signer is validator i).
std::vector<std::uint32_t> methods(const std::vector<Tx>& txs) {
  // Keeps the order of the transactions, so comparing the result with a list also checks the order
  // in which they were sent.
  std::vector<std::uint32_t> out;
  for (const auto& tx : txs) out.push_back(tx.inner().call_info.method_id);
  return out;
}

// In simple mode one validator's request approves the deployment, but the artifact becomes active
// only after both validators have reported success.
TEST(SupervisorDeploy, SimpleModeWithTwoValidators) {
  Ledger ledger(2);
  const auto request = deploy_request(20);
  EXPECT_EQ(ledger.run(Ledger::tx(1, REQUEST_DEPLOY, request)), "ok");
  // Approved at once; this node deployed it after the commit and reported.
  EXPECT_EQ(deploy_state(ledger, request), Kind::Pending);
  EXPECT_TRUE(deploy_pending(ledger, request));
  EXPECT_EQ(ledger.runtime1->journal->events().back(), "1: deploy 1:new:1.0.0");
  auto sent = ledger.sent();
  // The ledger's node acts as validator 0 by default, so its own report carries that key although
  // validator 1 made the request.
  ASSERT_EQ(methods(sent), std::vector<std::uint32_t>{REPORT_DEPLOY});
  EXPECT_EQ(sent[0].raw().author, service_keys(0).public_key());

  EXPECT_EQ(ledger.run(Ledger::tx(1, REQUEST_DEPLOY, request)),
            "service:18 Deploy of artifact `1:new:1.0.0` is already confirmed by validator " +
                service_keys(1).public_key().to_hex());
  // Another request for the pending artifact only collects confirmations.
  const auto other_seed = deploy_request(20, 1);
  // The artifact is already held by the first request. The transaction succeeds, but no state
  // appears for the second seed.
  EXPECT_EQ(ledger.run(Ledger::tx(0, REQUEST_DEPLOY, other_seed)), "ok");
  EXPECT_EQ(deploy_state(ledger, other_seed), std::nullopt);

  EXPECT_EQ(ledger.run(Ledger::tx(0, REPORT_DEPLOY, success(deploy_request(20, 0, "other")))),
            "service:19 Deploy of artifact `1:other:1.0.0` is not registered; reporting its result is impossible");
  // Here the artifact is pending, unlike in the report before, but the recorded request has seed 0
  // and the report names seed 1.
  EXPECT_EQ(ledger.run(Ledger::tx(0, REPORT_DEPLOY, success(other_seed))),
            "service:19 Mismatch between the recorded deploy request for artifact `1:new:1.0.0` and the request "
            "mentioned in the deploy report");

  // This node deployed and reported again after every block; its first
  // report, then the other validator's: registered.
  EXPECT_EQ(ledger.sent().size(), 4u);
  // The first report is one of the two needed, so the state must still be pending after it.
  EXPECT_EQ(ledger.run(sent[0]), "ok");
  EXPECT_EQ(deploy_state(ledger, request), Kind::Pending);
  EXPECT_TRUE(ledger.sent().empty()) << "a confirmed node does not deploy again";
  EXPECT_EQ(ledger.run(Ledger::tx(1, REPORT_DEPLOY, success(request))), "ok");
  EXPECT_EQ(deploy_state(ledger, request), Kind::Succeed);
  // Asserted rather than expected, because the next line dereferences the result.
  ASSERT_TRUE(ledger.artifact_state(request.artifact));
  EXPECT_EQ(ledger.artifact_state(request.artifact)->status, tarvel::ArtifactStatus::Active);
  EXPECT_TRUE(deploy_pending(ledger, request)) << "the pending entry stays until the deadline";
  EXPECT_EQ(ledger.run(Ledger::tx(0, REQUEST_DEPLOY, request)),
            "service:16 Artifact `1:new:1.0.0` is already deployed");

  // At the deadline the entry goes; the state stays `succeed`.
  ledger.advance_to(20);
  // A block's opening hook sees the height of the block before it. With block 20 committed, this
  // block's hook sees height 20, which meets the deadline of 20, and removes the entry.
  ledger.block();
  EXPECT_FALSE(deploy_pending(ledger, request));
  EXPECT_EQ(deploy_state(ledger, request), Kind::Succeed);
}

// First the requests that are refused outright, then an accepted one that times out, then one that
// fails through a report.
TEST(SupervisorDeploy, RefusalsAndExpiry) {
  Ledger ledger;
  ledger.advance_to(5);
  EXPECT_EQ(ledger.run(Ledger::tx(0, REQUEST_DEPLOY, deploy_request(4))),
            "service:1 Actual height for transaction is in the past.");
  EXPECT_EQ(ledger.run(Ledger::tx(0, REQUEST_DEPLOY, DeployRequest{artifact(1, "a b", "1.0.0"), {}, {100}, 0})),
            "service:17 Artifact identifier `1:a b:1.0.0` is invalid: Artifact name contains an illegal character, "
            "use only: `a-zA-Z0-9` and `/_.-`");
  EXPECT_EQ(ledger.run(Ledger::tx(0, REQUEST_DEPLOY, DeployRequest{mig_v1(), {}, {100}, 0})),
            "service:16 Artifact `1:mig:1.0.0` is already deployed");
  // This overload takes a key pair and arguments that are already serialized, which allows a
  // signer who is not a validator.
  EXPECT_EQ(ledger.run(Ledger::tx(outsider_keys(), REQUEST_DEPLOY, mdb::to_bytes(deploy_request(100)))),
            "common:2 This caller is not authorized to call this method.");

  // A deployment that never completes: accepted with a deadline equal to
  // the height, expired at the start of the next block.
  ledger.runtime1->deploy = [](const tarvel::ArtifactId&, const std::vector<std::uint8_t>&) {
    // The error text matters: it travels through this node's report into the stored failure, which
    // is compared with "broken" below.
    return tarvel::DeployResult(std::unexpected(tarvel::ExecutionError(tarvel::ErrorKind::runtime(3), "broken")));
  };
  // The request goes into the next block and the deadline equals that block's number. For example,
  // if the last block is 9, the deadline is 10, the request runs in block 10, and the hook of
  // block 11 sees height 10 and expires it.
  const auto request = deploy_request(ledger.height() + 1);
  EXPECT_EQ(ledger.run(Ledger::tx(0, REQUEST_DEPLOY, request)), "ok");
  EXPECT_EQ(deploy_state(ledger, request), Kind::Pending);
  // The failed deployment is reported by this validator; not sent in, it
  // stays pending until the deadline.
  auto sent = ledger.sent();
  // The report is kept here and not submitted yet, so that it can be replayed after the deadline.
  ASSERT_EQ(sent.size(), 1u);
  ledger.block();
  EXPECT_EQ(deploy_state(ledger, request), Kind::Timeout);
  EXPECT_FALSE(deploy_pending(ledger, request));
  // Late reports are ignored.
  EXPECT_EQ(ledger.run(sent[0]), "ok");
  // The late report returned ok, so only the unchanged state shows that it had no effect.
  EXPECT_EQ(deploy_state(ledger, request), Kind::Timeout);
  // The same request again is approved again at once.
  const auto again = deploy_request(ledger.height() + 10);
  EXPECT_EQ(ledger.run(Ledger::tx(0, REQUEST_DEPLOY, again)), "ok");
  EXPECT_EQ(deploy_state(ledger, again), Kind::Pending);
  // Its failure report fails it.
  sent = ledger.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(ledger.run(sent[0]), "ok");
  // deploy_state returns only the kind, so the full state is read here to reach the recorded error
  // and height.
  const auto failed = ledger.supervisor([&](const auto& s) { return s.deploy_states.get(again); });
  ASSERT_TRUE(failed && failed->failure);
  EXPECT_EQ(failed->failure->error.description, "broken");
  // A transaction sees the height of the last committed block. The report ran in the newest block,
  // so the height it recorded is one lower than the ledger's height now.
  EXPECT_EQ(failed->failure->height.value, ledger.height() - 1);
  // A failure frees the artifact at once, while a success keeps the pending entry until the
  // deadline.
  EXPECT_FALSE(deploy_pending(ledger, again));
}

// Approval and completion have different thresholds: three of the four validators approve a
// request, but all four must report success before the artifact becomes active.
TEST(SupervisorDeploy, DecentralizedWithFourValidators) {
  Ledger ledger(4, Mode::Decentralized);
  const auto request = deploy_request(100);
  EXPECT_EQ(ledger.block({Ledger::tx(0, REQUEST_DEPLOY, request), Ledger::tx(1, REQUEST_DEPLOY, request)}),
            (std::vector<std::string>{"ok", "ok"}));
  // Two confirmations of four are too few, so there is no state, no deployment on this node and no
  // report.
  EXPECT_EQ(deploy_state(ledger, request), std::nullopt);
  EXPECT_TRUE(ledger.sent().empty());
  EXPECT_EQ(ledger.run(Ledger::tx(2, REQUEST_DEPLOY, request)), "ok");
  EXPECT_EQ(deploy_state(ledger, request), Kind::Pending);
  // A confirmation that comes after the approval is still recorded, which is why the same
  // validator's next attempt is refused as a repeat.
  EXPECT_EQ(ledger.run(Ledger::tx(3, REQUEST_DEPLOY, request)), "ok");
  EXPECT_TRUE(ledger.supervisor(
      [&](const auto& s) { return s.deploy_requests.confirmed_by(request, service_keys(3).public_key()); }));
  EXPECT_TRUE(ledger.run(Ledger::tx(3, REQUEST_DEPLOY, request)).starts_with("service:18 "));

  EXPECT_EQ(ledger.block({Ledger::tx(1, REPORT_DEPLOY, success(request)), Ledger::tx(2, REPORT_DEPLOY, success(request)),
                          Ledger::tx(3, REPORT_DEPLOY, success(request))}),
            (std::vector<std::string>{"ok", "ok", "ok"}));
  // Three success reports would be enough to approve a request, but they do not complete a
  // deployment.
  EXPECT_EQ(deploy_state(ledger, request), Kind::Pending);
  // Empties the channel of this node's own reports; validator 0's report is built by hand on the
  // next line instead.
  ledger.sent();
  EXPECT_EQ(ledger.run(Ledger::tx(0, REPORT_DEPLOY, success(request))), "ok");
  EXPECT_EQ(deploy_state(ledger, request), Kind::Succeed);
  EXPECT_EQ(ledger.artifact_state(request.artifact)->status, tarvel::ArtifactStatus::Active);
}

// Completion is measured against the current validators, so removing one that never reported
// lowers the number of reports needed.
TEST(SupervisorDeploy, FormerValidatorsAndOneFailure) {
  Ledger ledger(4, Mode::Decentralized);
  const auto request = deploy_request(100);
  const auto requested_by_three = [&] {
    return ledger.block({Ledger::tx(0, REQUEST_DEPLOY, request), Ledger::tx(1, REQUEST_DEPLOY, request),
                         Ledger::tx(2, REQUEST_DEPLOY, request)});
  };
  EXPECT_EQ(requested_by_three(), (std::vector<std::string>{"ok", "ok", "ok"}));
  EXPECT_EQ(ledger.block({Ledger::tx(1, REPORT_DEPLOY, success(request)), Ledger::tx(2, REPORT_DEPLOY, success(request))}),
            (std::vector<std::string>{"ok", "ok"}));
  // Validator 3 leaves: the next success report completes with three.
  auto config = validators_config(3);
  // A start height of 0 is replaced by the next height when the proposal is stored. The votes
  // below must therefore hash a proposal with height + 1, not this object.
  const tarvel_supervisor::ConfigPropose leave{tarvel::Height{0}, {tarvel_supervisor::ConfigChange{config}}, 0};
  // The arguments are built before the block runs, so both votes compute the same height + 1 as
  // the stored proposal. The proposal of validator 0 and the votes of 1 and 2 adopt the
  // configuration within this one block.
  EXPECT_EQ(ledger.block({Ledger::tx(0, 2, leave), Ledger::tx(1, 3, tarvel_supervisor::ConfigVote{mdb::object_hash(
                                                                        tarvel_supervisor::ConfigPropose{
                                                                            tarvel::Height{ledger.height() + 1},
                                                                            leave.changes, 0})}),
                          Ledger::tx(2, 3,
                                     tarvel_supervisor::ConfigVote{mdb::object_hash(tarvel_supervisor::ConfigPropose{
                                         tarvel::Height{ledger.height() + 1}, leave.changes, 0})})}),
            (std::vector<std::string>{"ok", "ok", "ok"}));
  ASSERT_EQ(ledger.consensus_config().validator_keys.size(), 3u);
  // Validators 1 and 2 reported before the change, so the report of validator 0 is the third of
  // three.
  EXPECT_EQ(ledger.run(Ledger::tx(0, REPORT_DEPLOY, success(request))), "ok");
  EXPECT_EQ(deploy_state(ledger, request), Kind::Succeed);
  // One failure report after that still fails it.
  EXPECT_EQ(ledger.run(Ledger::tx(1, REPORT_DEPLOY, failure(request))), "ok");
  EXPECT_EQ(deploy_state(ledger, request), Kind::Failed);
}

// The empty third argument gives the ledger's node no validator identity, although validator 0
// still signs the request.
TEST(SupervisorDeploy, ANodeThatIsNoValidatorDeploysButSendsNothing) {
  Ledger ledger(1, Mode::Simple, std::nullopt);
  const auto request = deploy_request(100);
  EXPECT_EQ(ledger.run(Ledger::tx(0, REQUEST_DEPLOY, request)), "ok");
  EXPECT_EQ(ledger.runtime1->journal->events().back(), "1: deploy 1:new:1.0.0");
  ledger.block();
  const auto events = ledger.runtime1->journal->events();
  // With no report to confirm the deployment, the node starts it again after each commit: once
  // after the request's block and once after the empty one.
  EXPECT_EQ(std::count(events.begin(), events.end(), "1: deploy 1:new:1.0.0"), 2);
  EXPECT_TRUE(ledger.sent().empty());
}

TEST(SupervisorDeploy, ReportsAreHandedOverWhenTheChannelIsFull) {
  // A channel of one place, filled and not drained: the hook and the
  // callback return, and the report arrives once the channel is read.
  Ledger ledger(1, Mode::Simple, 0, 1);
  // The vote is never executed; it only occupies the single place in the channel.
  ASSERT_TRUE(ledger.tx_channel.first.try_send(Ledger::tx(0, 3, tarvel_supervisor::ConfigVote{})).has_value());
  const auto request = deploy_request(100);
  EXPECT_EQ(ledger.run(Ledger::tx(0, REQUEST_DEPLOY, request)), "ok");
  // Taking out the vote makes room for the waiting report. The second receive waits for it, so the
  // test does not depend on when the handover happens.
  const auto received = tarvel_testing::run_sync([&]() -> boost::asio::awaitable<std::vector<Tx>> {
    std::vector<Tx> out;
    for (int i = 0; i < 2; ++i) out.push_back(*co_await ledger.tx_channel.second.receive());
    co_return out;
  }());
  EXPECT_EQ(methods(received), (std::vector<std::uint32_t>{3, REPORT_DEPLOY}));
}

// ---- Migrations --------------------------------------------------------------------------

MigrationRequest migration(std::uint64_t deadline, std::string service = "svc", std::uint64_t seed = 0) {
  // The seed separates requests that otherwise agree, so one test can migrate the same service
  // twice and find a separate state for each attempt.
  return MigrationRequest{mig_v2(), std::move(service), tarvel::Height{deadline}, seed};
}
// The result is a copy from the time of the call, so callers must read it again after every block
// they run.
std::optional<tarvel_supervisor::MigrationState> migration_state(const Ledger& ledger, const MigrationRequest& r) {
  return ledger.supervisor([&](const auto& s) { return s.migration_states.get(r); });
}
// Unlike pending deployments, this index is keyed by the whole request and not by its target.
bool migration_pending(const Ledger& ledger, const MigrationRequest& r) {
  return ledger.supervisor([&](const auto& s) { return s.pending_migrations.contains(r); });
}

// Stops "svc" through a configuration change (simple mode: one block).
void stop_svc(Ledger& ledger, std::uint64_t number = 0) {
  // Number 3 is the id of "svc", as the status check below confirms.
  const tarvel_supervisor::ConfigPropose stop{
      tarvel::Height{0}, {tarvel_supervisor::ConfigChange{tarvel_supervisor::StopService{3}}}, number};
  // A failed ASSERT returns only from this helper; the calling test goes on with its next
  // statement.
  ASSERT_EQ(ledger.run(Ledger::tx(0, 2, stop)), "ok");
  ASSERT_EQ(ledger.instance("svc")->status, tarvel::InstanceStatus::stopped());
}

// Migrations of "svc" by a script that writes nothing.
void scripted(Ledger& ledger) {
  ledger.runtime1->migrate = [](const tarvel::ArtifactId&, const tarvel::Version&)
      -> std::expected<std::optional<tarvel::MigrationScript>, tarvel::InitMigrationError> {
    // Returning a script makes the migration asynchronous: the request stays pending until
    // validators report an outcome. Returning nullopt, as another test does, completes it in the
    // block of the request.
    return tarvel::MigrationScript("noop", *tarvel::Version::parse("2.0.0"),
                                   [](tarvel::MigrationContext&) -> std::expected<void, tarvel::MigrationScriptError> {
                                     return {};
                                   });
  };
}

TEST(SupervisorMigration, RefusalsFastForwardAndRepeats) {
  Ledger ledger;
  ledger.advance_to(3);
  EXPECT_EQ(ledger.run(Ledger::tx(0, REQUEST_MIGRATION, migration(100, "nope"))),
            "service:49 Instance with name `nope` is absent from blockchain");
  // Refused transactions are committed in blocks too. After advance_to(3), the refusal above made
  // block 4, so this request sees height 4.
  EXPECT_EQ(ledger.run(Ledger::tx(0, REQUEST_MIGRATION, migration(2))),
            "service:1 Deadline height (2) for the migration request is in the past (current height: 4)");
  EXPECT_EQ(ledger.run(Ledger::tx(0, REPORT_MIGRATION, MigrationResult{migration(100), {}})),
            "service:64 Migration request " + migration(100).debug_string() +
                " is not registered; impossible to process its result");

  // An active service: approved, refused by the dispatcher, stored as failed.
  ledger.runtime1->migrate = [](const tarvel::ArtifactId&, const tarvel::Version&)
      -> std::expected<std::optional<tarvel::MigrationScript>, tarvel::InitMigrationError> { return std::nullopt; };
  // Seed 1 keeps this failed attempt apart from the later request with the same service and
  // deadline, which must start without a state.
  const auto active = migration(100, "svc", 1);
  // The dispatcher's refusal does not fail the transaction. It returns ok, and only the stored
  // state tells what happened.
  EXPECT_EQ(ledger.run(Ledger::tx(0, REQUEST_MIGRATION, active)), "ok");
  auto state = migration_state(ledger, active);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->inner.kind, Kind::Failed);
  EXPECT_FALSE(migration_pending(ledger, active));

  // A stopped service moves to the new artifact at once.
  stop_svc(ledger);
  const auto request = migration(100);
  EXPECT_EQ(ledger.run(Ledger::tx(0, REQUEST_MIGRATION, request)), "ok");
  state = migration_state(ledger, request);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->inner.kind, Kind::Succeed);
  EXPECT_EQ(state->version.to_string(), "2.0.0");
  EXPECT_FALSE(migration_pending(ledger, request));
  EXPECT_EQ(ledger.instance("svc")->spec.artifact, mig_v2());

  // The same request again keeps its success.
  EXPECT_EQ(ledger.run(Ledger::tx(0, REQUEST_MIGRATION, request)), "ok");
  EXPECT_EQ(migration_state(ledger, request)->inner.kind, Kind::Succeed);
}

// One failure report, or two reports with different hashes, is enough to end a migration and
// return the service to its stopped status.
TEST(SupervisorMigration, FailedReportsRollBack) {
  Ledger ledger(2);
  stop_svc(ledger);
  scripted(ledger);
  const auto request = migration(100);
  EXPECT_EQ(ledger.run(Ledger::tx(0, REQUEST_MIGRATION, request)), "ok");
  ASSERT_EQ(migration_state(ledger, request)->inner.kind, Kind::Pending);
  EXPECT_EQ(ledger.instance("svc")->status->kind, tarvel::InstanceStatus::Kind::Migrating);
  // Validator 0 has reported nothing yet, so this one report decides. Its text becomes the error
  // description, under service code 65.
  EXPECT_EQ(ledger.run(Ledger::tx(1, REPORT_MIGRATION,
                                  MigrationResult{request, tarvel::MigrationStatus{std::unexpected("disk on fire")}})),
            "ok");
  auto state = migration_state(ledger, request);
  EXPECT_EQ(state->inner.kind, Kind::Failed);
  EXPECT_EQ(state->inner.failure->error.kind, tarvel::ErrorKind::service(65));
  EXPECT_EQ(state->inner.failure->error.description, "disk on fire");
  EXPECT_FALSE(migration_pending(ledger, request));
  // The rollback to stopped is also what lets the second migration below start, since an active
  // service is refused.
  EXPECT_EQ(ledger.instance("svc")->status, tarvel::InstanceStatus::stopped());
  // Later reports are ignored.
  EXPECT_EQ(ledger.run(Ledger::tx(1, REPORT_MIGRATION, MigrationResult{request, {}})), "ok");

  // Diverging hashes: the second fails it with 66.
  const auto second = migration(100, "svc", 1);
  EXPECT_EQ(ledger.run(Ledger::tx(0, REQUEST_MIGRATION, second)), "ok");
  // Builds a successful outcome whose state hash is 32 copies of b, so different arguments give
  // different hashes.
  auto hash = [](std::uint8_t b) {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(b);
    return tarvel::MigrationStatus{tarvel_crypto::Hash(bytes)};
  };
  EXPECT_EQ(ledger.run(Ledger::tx(0, REPORT_MIGRATION, MigrationResult{second, hash(1)})), "ok");
  // The first reported hash becomes the reference that later reports are compared with. One report
  // of two leaves the migration pending.
  EXPECT_EQ(migration_state(ledger, second)->reference_state_hash, *hash(1).result);
  EXPECT_EQ(ledger.run(Ledger::tx(1, REPORT_MIGRATION, MigrationResult{second, hash(2)})), "ok");
  state = migration_state(ledger, second);
  EXPECT_EQ(state->inner.kind, Kind::Failed);
  EXPECT_EQ(state->inner.failure->error.kind, tarvel::ErrorKind::service(66));
  EXPECT_EQ(state->inner.failure->error.description, "Several nodes reported different state hashes.");
  EXPECT_EQ(ledger.instance("svc")->status, tarvel::InstanceStatus::stopped());
}

// Completion takes two steps: the agreed report commits the outcome and queues the request, then
// the opening hook of the next block flushes the data and marks success.
TEST(SupervisorMigration, AgreedReportsCommitAndTheNextBlockFlushes) {
  Ledger ledger;
  stop_svc(ledger);
  scripted(ledger);
  // The polling below commits a block on every try, so the deadline must be far enough away not to
  // expire the request first.
  const auto request = migration(1000);
  EXPECT_EQ(ledger.run(Ledger::tx(0, REQUEST_MIGRATION, request)), "ok");
  // The script runs on its own thread; its result is stored at a later
  // commit, after which this validator reports it.
  std::vector<Tx> sent;
  ASSERT_TRUE(tarvel_testing::eventually([&] {
    ledger.block();
    // sent() empties the channel, so the transactions must be stored here; a second call after the
    // loop would find nothing.
    sent = ledger.sent();
    return !sent.empty();
  }));
  ASSERT_EQ(methods(sent), std::vector<std::uint32_t>{REPORT_MIGRATION});
  EXPECT_EQ(ledger.run(sent[0]), "ok");
  EXPECT_TRUE(ledger.supervisor([&](const auto& s) { return s.migrations_to_flush.contains(request); }));
  // The request has left the pending set but its state is still pending. Between these two blocks
  // only the flush queue shows that the outcome was agreed.
  EXPECT_FALSE(migration_pending(ledger, request));
  EXPECT_EQ(migration_state(ledger, request)->inner.kind, Kind::Pending);
  ledger.block();
  EXPECT_TRUE(ledger.sent().empty());
  const auto state = migration_state(ledger, request);
  EXPECT_EQ(state->inner.kind, Kind::Succeed);
  EXPECT_EQ(state->version.to_string(), "2.0.0");
  EXPECT_FALSE(ledger.supervisor([&](const auto& s) { return s.migrations_to_flush.contains(request); }));
  EXPECT_EQ(ledger.instance("svc")->data_version->to_string(), "2.0.0");
}

TEST(SupervisorMigration, OutdatedRequestsTimeOutAndRollBack) {
  Ledger ledger(2);
  stop_svc(ledger);
  scripted(ledger);
  // The deadline is the number of the block that carries the request, so it is accepted there and
  // expires in the hook of the following block.
  const auto request = migration(ledger.height() + 1);
  EXPECT_EQ(ledger.run(Ledger::tx(0, REQUEST_MIGRATION, request)), "ok");
  EXPECT_TRUE(migration_pending(ledger, request));
  ledger.block();
  EXPECT_EQ(migration_state(ledger, request)->inner.kind, Kind::Timeout);
  EXPECT_FALSE(migration_pending(ledger, request));
  EXPECT_EQ(ledger.instance("svc")->status, tarvel::InstanceStatus::stopped());
  // The hook itself must have succeeded, because an error in it would discard the timeout and the
  // rollback.
  EXPECT_EQ(ledger.hook_error(ledger.height(), true), "ok");
}

// ---- Before-transactions edge cases -----------------------------------------------------

// Writes into the supervisor's indexes outside any block, as a stand-in for
// states that earlier blocks would leave.
template <typename F>
void write_supervisor(Ledger& ledger, F&& write) {
  auto fork = ledger.db->fork();
  {
    // The schema points into the fork, so it lives in an inner scope that ends before the fork is
    // moved into a patch.
    auto schema = tarvel_supervisor::open_schema(mdb::Prefixed<mdb::Fork*>("supervisor", &fork));
    write(schema);
  }
  ASSERT_TRUE(ledger.db->merge(std::move(fork).into_patch()));
}

TEST(SupervisorHooks, BeforeTransactions) {
  using tarvel_supervisor::ConfigProposalWithHash;
  using tarvel_supervisor::ConfigPropose;
  // One row per case: the state planted before block 11, and what must be left after its opening
  // hook.
  struct Case {
    const char* name;
    std::uint64_t deadline;     // of a pending deployment, and of the proposal's actual_from
    bool flush_fails;           // a bogus committed migration is queued
    bool deployment_kept;
    bool proposal_kept;
    std::string hook;
  };
  // The hook of block 11 sees height 10. Deadline 11 is still ahead, while 10 is reached and
  // expires. The third row also uses 10, but the failing flush undoes the expiry, so both entries
  // are kept.
  const Case cases[] = {
      {"one above the height: kept", 11, false, true, true, "ok"},
      {"at the height: expired", 10, false, false, false, "ok"},
      {"a failing flush discards the whole hook", 10, true, true, true,
       "core:12 Cannot complete migration for service `svc` because it has no migration with committed outcome"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ledger ledger(2);
    ledger.advance_to(10);
    const auto request = deploy_request(c.deadline);
    const ConfigPropose proposal{tarvel::Height{c.deadline}, {}, 0};
    const auto queued = migration(100);
    write_supervisor(ledger, [&](auto& schema) {
      schema.deploy_states.put(request, AsyncEventState::pending());
      schema.pending_deployments.put(request.artifact, request);
      schema.pending_proposal.set(ConfigProposalWithHash{mdb::object_hash(proposal), proposal});
      if (c.flush_fails) {
        // The state alone is not enough to flush: no migration of "svc" was ever started or
        // committed, so the dispatcher refuses and the hook returns an error.
        schema.migration_states.put(queued, tarvel_supervisor::MigrationState{AsyncEventState::pending(), {}, {}});
        schema.migrations_to_flush.insert(queued);
      }
    });
    ledger.block();
    const auto hook = ledger.hook_error(11, true);
    EXPECT_EQ(hook, c.hook);
    EXPECT_EQ(deploy_pending(ledger, request), c.deployment_kept);
    EXPECT_EQ(deploy_state(ledger, request), c.deployment_kept ? Kind::Pending : Kind::Timeout);
    EXPECT_EQ(ledger.supervisor([](const auto& s) { return s.pending_proposal.exists(); }), c.proposal_kept);
    // Only the third row queues this request, and the discarded hook must leave it queued.
    EXPECT_EQ(ledger.supervisor([&](const auto& s) { return s.migrations_to_flush.contains(queued); }),
              c.flush_fails);
  }
}

TEST(SupervisorHooks, AfterCommitUnderAnotherIdStopsOnlyWhenDeploying) {
  // The supervisor's code as instance 5 "sup5": without deployments its
  // hook does nothing; with one to start, it stops the node.
  Ledger ledger;
  const tarvel::InstanceState state{
      tarvel::InstanceSpec::from_raw_parts(5, "sup5", tarvel_supervisor::Supervisor::artifact_id()), std::nullopt,
      tarvel::InstanceStatus::active(), std::nullopt};
  {
    auto fork = ledger.db->fork();
    // An instance is found through two indexes, the state by name and the name by id, so both are
    // written to make the hand-made instance complete.
    mdb::get_proof_map<std::string, tarvel::InstanceState>(&fork, mdb::IndexAddress(tarvel::INSTANCES))
        .put("sup5", state);
    mdb::get_map<tarvel::InstanceId, std::string>(&fork, mdb::IndexAddress(tarvel::INSTANCE_IDS)).put(5, "sup5");
    ASSERT_TRUE(ledger.db->merge(std::move(fork).into_patch()));
  }
  const auto run_hook = [&]() -> std::string {
    // Taken anew on each call, so the second run sees the deployment that is merged between the
    // two.
    const auto snapshot = ledger.db->snapshot();
    tarvel::Mailbox mailbox;
    tarvel_builtin::AfterCommitContext context(mailbox, *snapshot, tarvel::InstanceDescriptor{5, "sup5"},
                                               std::make_shared<const tarvel_crypto::KeyPair>(service_keys(0)),
                                               ledger.tx_channel.first, tarvel::ValidatorId{0});
    // The panic that would stop a node is turned into its message here, so both outcomes can be
    // compared as strings.
    try {
      tarvel_supervisor::Supervisor().after_commit(context);
    } catch (const tarvel::Panic& stop) {
      return stop.message();
    }
    return "returned, " + std::to_string(std::move(mailbox).into_actions().size()) + " actions";
  };
  EXPECT_EQ(run_hook(), "returned, 0 actions");
  const auto request = deploy_request(100);
  {
    auto fork = ledger.db->fork();
    {
      // The data of a service lies under its instance name, so the prefix must be "sup5"; entries
      // under "supervisor" would not be seen by this instance.
      auto schema = tarvel_supervisor::open_schema(mdb::Prefixed<mdb::Fork*>("sup5", &fork));
      schema.deploy_states.put(request, AsyncEventState::pending());
      schema.pending_deployments.put(request.artifact, request);
    }
    ASSERT_TRUE(ledger.db->merge(std::move(fork).into_patch()));
  }
  EXPECT_EQ(run_hook(),
            "`Supervisor` is installed as a non-privileged service. For correct operation, `Supervisor` needs to have "
            "numeric ID 0.");
}

}  // namespace
}  // namespace tarvel_supervisor_test
