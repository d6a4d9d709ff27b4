// Configuration proposals, votes and their application on a running ledger.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ledger.h"
#include "tarvel_testing/hex.h"

namespace tarvel_supervisor_test {
namespace {

using tarvel_supervisor::ConfigChange;
using tarvel_supervisor::ConfigPropose;
using tarvel_supervisor::ConfigVote;
using tarvel_supervisor::ServiceConfig;
using tarvel_supervisor::StartService;
using tarvel_supervisor::StopService;
using tarvel_supervisor::UnloadArtifact;

// Method numbers given to Ledger::tx, which must match the payload: PROPOSE goes with a
// ConfigPropose and VOTE with a ConfigVote.
constexpr std::uint32_t PROPOSE = 2;
constexpr std::uint32_t VOTE = 3;

// The configuration is left empty. Callers that care about the artifact pass their own, and the
// others get mig_v2.
ConfigChange start(std::string name, tarvel::ArtifactId from = mig_v2()) {
  return ConfigChange{StartService{std::move(from), std::move(name), {}}};
}
// Differs from the ledger's own configuration in the timeout alone, so reading the timeout back
// tells whether the change was applied: 3000 means it was not. The validator count should match
// that of the ledger under test.
ConfigChange consensus_with_timeout(std::size_t validators, std::uint64_t timeout) {
  auto config = validators_config(validators);
  config.first_round_timeout = timeout;
  return ConfigChange{config};
}
// The number counts the proposals accepted so far, so a ledger's first proposal carries 0.
ConfigPropose propose(std::uint64_t actual_from, std::vector<ConfigChange> changes, std::uint64_t number) {
  return ConfigPropose{tarvel::Height{actual_from}, std::move(changes), number};
}

TEST(SupervisorConfig, AnOutsiderIsRefused) {
  Ledger ledger;
  const auto tx = Ledger::tx(outsider_keys(), PROPOSE, {});
  // Pinning the hash shows that the fixed keys, method number and empty payload give the same
  // signed bytes on each run.
  EXPECT_EQ(tx.object_hash().to_hex(), "bdf54e82f3a265b796e17941f4f76f638a55c15ab46bfa1f31281a0dea815726");
  EXPECT_EQ(ledger.run(tx), "common:2 This caller is not authorized to call this method.");
}

TEST(SupervisorConfig, SimpleModeProposals) {
  // Each case runs on a fresh one-validator ledger at height 10: `before`
  // proposals first, one block each, then `proposal`, whose outcome and
  // effects are checked.
  struct Case {
    const char* name;
    std::vector<ConfigPropose> before;
    ConfigPropose proposal;
    // Either the exact result or the marker "__prefix__", which makes the loop compare just the
    // beginning.
    std::string outcome;
    std::function<void(Ledger&)> check = nullptr;
  };
  // Both `before` proposals raise the expected number to 1, but the one with actual_from 0 is
  // applied in its own block and gone, while the one for height 1000 is still pending when the
  // tested proposal arrives.
  const Case cases[] = {
      {"actual_from 0 is applied in the next block",
       {},
       propose(0, {consensus_with_timeout(1, 4321)}, 0),
       "ok",
       [](Ledger& ledger) {
         EXPECT_EQ(ledger.consensus_config().first_round_timeout, 4321u);
         EXPECT_FALSE(ledger.supervisor([](const auto& s) { return s.pending_proposal.exists(); }));
         EXPECT_EQ(ledger.supervisor([](const auto& s) { return s.configuration_number.get(); }), 1u);
         // The case starts at height 10, so the proposal's own block is 11, and the hook of that
         // block applies it.
         EXPECT_EQ(ledger.hook_error(11, false), "ok");
       }},
      {"actual_from at the height",
       {},
       propose(10, {}, 0),
       "service:1 Actual height for config proposal (10) is in the past (current height: 10)."},
      {"wrong number", {propose(0, {}, 0)}, propose(0, {}, 5),
       "service:52 Number for config proposal (5) differs from the expected one (1)"},
      {"a refused change wins over the number",
       {},
       propose(0, {ConfigChange{StopService{99}}}, 5),
       "service:49 Instance with ID 99 is absent from the blockchain"},
      {"another proposal pending", {propose(1000, {}, 0)}, propose(0, {}, 1),
       "service:48 Active configuration change proposal already exists."},
      {"two changes of one instance",
       {},
       propose(0, {ConfigChange{StopService{3}}, ConfigChange{ServiceConfig{3, {}}}}, 0),
       "service:49 Discarded several actions concerning service with ID 3"},
      {"start and unload of one artifact",
       {},
       propose(0, {start("x"), ConfigChange{UnloadArtifact{mig_v2()}}}, 0),
       "service:49 Discarded proposal which both starts a service from artifact `1:mig:2.0.0` and unloads it"},
      {"two consensus changes",
       {},
       propose(0, {consensus_with_timeout(1, 1000), consensus_with_timeout(1, 2000)}, 0),
       "service:49 Discarded multiple consensus change proposals in one request"},
      {"empty name", {}, propose(0, {start("")}, 0), "service:33 Service name `` is invalid: Service name is empty"},
      {"illegal name",
       {},
       propose(0, {start("a.b")}, 0),
       "service:33 Service name `a.b` is invalid: Service name contains illegal character, use only: a-zA-Z0-9 and _-"},
      {"unknown artifact",
       {},
       propose(0, {start("x", artifact(1, "nope", "1.0.0"))}, 0),
       "service:20 Discarded start of service `x` from the unknown artifact `1:nope:1.0.0`."},
      {"name taken", {}, propose(0, {start("toy")}, 0),
       "service:32 Discarded an attempt to start of the already started instance toy."},
      {"two starts of one name", {}, propose(0, {start("x"), start("x")}, 0),
       "service:49 Discarded multiple starts of service `x`"},
      {"a configuration its service refuses",
       {},
       propose(0, {ConfigChange{ServiceConfig{0, {0xff}}}}, 0),
       "__prefix__"},
      {"\"core\" passes the checks; its start fails when applied, undoing the consensus change",
       {},
       propose(0, {consensus_with_timeout(1, 4321), start("core")}, 0),
       "ok",
       [](Ledger& ledger) {
         // The proposal transaction itself succeeded; the failure shows up in the hook of block
         // 11. The consensus change comes first in the list and is still rolled back, since the
         // changes are applied together or not at all.
         EXPECT_EQ(ledger.hook_error(11, false), "core:4 Service with name `core` already exists");
         EXPECT_EQ(ledger.consensus_config().first_round_timeout, 3000u);
         // The whole hook is discarded: the proposal is still pending until
         // the next block drops it.
         EXPECT_TRUE(ledger.supervisor([](const auto& s) { return s.pending_proposal.exists(); }));
         ledger.block();
         EXPECT_FALSE(ledger.supervisor([](const auto& s) { return s.pending_proposal.exists(); }));
       }},
      {"started services get ids above the largest",
       {},
       propose(0, {start("s1"), start("s2")}, 0),
       "ok",
       [](Ledger& ledger) {
         // The largest id in use beforehand is 7. The new services take 8 and 9 in the order of
         // the proposal, and 10 is stored as the next vacant id.
         EXPECT_EQ(ledger.instance("s1")->spec.id, 8u);
         EXPECT_EQ(ledger.instance("s2")->spec.id, 9u);
         EXPECT_EQ(ledger.supervisor([](const auto& s) { return s.vacant_instance_id.get(); }), 10u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ledger ledger;
    // Leaves room for the earlier proposals, which take one block each: with one of them the
    // ledger advances to 9, and running it brings the height to 10.
    ledger.advance_to(10 - c.before.size());
    std::uint64_t number = 0;
    for (const auto& earlier : c.before) {
      EXPECT_EQ(ledger.run(Ledger::tx(0, PROPOSE, earlier)), "ok");
      // Tracks what the stored number should be, as each accepted proposal adds one.
      ++number;
    }
    // The expected messages and hook checks name heights 10 and 11, so a different start would
    // make them meaningless.
    ASSERT_EQ(ledger.height(), 10u);
    const auto result = ledger.run(Ledger::tx(0, PROPOSE, c.proposal));
    if (c.outcome == "__prefix__") {
      // The callee's own refusal, unchanged.
      EXPECT_TRUE(result.starts_with("common:3 Malformed arguments")) << result;
    } else {
      EXPECT_EQ(result, c.outcome);
    }
    if (c.check) c.check(ledger);
    if (c.outcome != "ok") {
      // A refused proposal must leave the number as it was. Nothing is stored before the first
      // accepted proposal, and that counts as 0.
      EXPECT_EQ(ledger.supervisor([](const auto& s) { return s.configuration_number.get().value_or(0); }), number);
    }
  }
}

// The proposal is set for height 100, so it stays pending while votes are tried against it.
TEST(SupervisorConfig, Votes) {
  Ledger ledger(2);
  EXPECT_EQ(ledger.run(Ledger::tx(1, VOTE, ConfigVote{tarvel_crypto::Hash::zero()})),
            "service:50 This configuration change proposal is not registered.");
  const auto proposal = propose(100, {}, 0);
  EXPECT_EQ(ledger.run(Ledger::tx(0, PROPOSE, proposal)), "ok");
  // Votes refer to the hash of the proposal, not to that of the transaction that carried it.
  const auto hash = mdb::object_hash(proposal);
  EXPECT_EQ(ledger.supervisor([](const auto& s) { return s.pending_proposal.get()->propose_hash; }), hash);
  EXPECT_EQ(ledger.run(Ledger::tx(1, VOTE, ConfigVote{tarvel_crypto::Hash::zero()})),
            "service:50 Mismatch between the hash of the saved proposal (" + hash.to_hex() +
                ") and the hash referenced in the vote (" + std::string(64, '0') + ")");
  // Proposing already counts as the proposer's vote.
  EXPECT_EQ(ledger.run(Ledger::tx(0, VOTE, ConfigVote{hash})), "service:51 Transaction author attempts to vote twice.");
  EXPECT_EQ(ledger.run(Ledger::tx(1, VOTE, ConfigVote{hash})), "ok");
  EXPECT_EQ(ledger.run(Ledger::tx(1, VOTE, ConfigVote{hash})), "service:51 Transaction author attempts to vote twice.");
  // The proposer and validator 1 make two. The refused votes have added nothing.
  EXPECT_EQ(ledger.supervisor([&](const auto& s) { return s.config_confirms.confirmations(hash); }), 2u);
}

TEST(SupervisorConfig, DecentralizedQuorum) {
  Ledger ledger(4, Mode::Decentralized);
  // Proposer and two votes: three of four, applied at `actual_from`.
  const auto accepted = propose(4, {consensus_with_timeout(4, 5555)}, 0);
  const auto hash = mdb::object_hash(accepted);
  EXPECT_EQ(ledger.run(Ledger::tx(0, PROPOSE, accepted)), "ok");
  // The signer is validator 1, but with its consensus key. A vote counts only under the key that
  // Ledger::tx uses when given a validator's index.
  EXPECT_EQ(ledger.run(Ledger::tx(consensus_keys(1), VOTE, mdb::to_bytes(ConfigVote{hash}))),
            "common:2 This caller is not authorized to call this method.");
  // Both votes share one block, which keeps the height at 3, one short of actual_from.
  EXPECT_EQ(ledger.block({Ledger::tx(1, VOTE, ConfigVote{hash}), Ledger::tx(2, VOTE, ConfigVote{hash})}),
            (std::vector<std::string>{"ok", "ok"}));
  EXPECT_EQ(ledger.height(), 3u);
  // The quorum is complete here, yet the change waits for its height.
  EXPECT_EQ(ledger.consensus_config().first_round_timeout, 3000u);
  // This empty block brings the height to 4, and the change is applied with it.
  ledger.block();
  EXPECT_EQ(ledger.consensus_config().first_round_timeout, 5555u);

  // Proposer and one vote: not applied, dropped at the next block.
  const auto short_of_quorum = propose(7, {consensus_with_timeout(4, 6666)}, 1);
  EXPECT_EQ(ledger.run(Ledger::tx(0, PROPOSE, short_of_quorum)), "ok");
  // Two confirmations of four are below the quorum of three.
  EXPECT_EQ(ledger.run(Ledger::tx(1, VOTE, ConfigVote{mdb::object_hash(short_of_quorum)})), "ok");
  ledger.advance_to(7);
  // Reaching actual_from without a quorum leaves the proposal stored, and the block after it
  // removes it.
  EXPECT_TRUE(ledger.supervisor([](const auto& s) { return s.pending_proposal.exists(); }));
  ledger.block();
  EXPECT_FALSE(ledger.supervisor([](const auto& s) { return s.pending_proposal.exists(); }));
  EXPECT_EQ(ledger.consensus_config().first_round_timeout, 5555u);
  // A late vote finds nothing.
  EXPECT_EQ(ledger.run(Ledger::tx(2, VOTE, ConfigVote{mdb::object_hash(short_of_quorum)})),
            "service:50 This configuration change proposal is not registered.");
}

TEST(SupervisorConfig, ASecondExplorerIsRefusedWhenApplied) {
  Ledger ledger;
  const auto explorer = artifact(0, "tarvel-explorer-service", "1.0.0");
  // The proposal passes its checks because the artifact is known and the name "explorer2" is free.
  // The clash with the running explorer is found when the new service is started.
  EXPECT_EQ(ledger.run(Ledger::tx(0, PROPOSE, propose(0, {start("explorer2", explorer)}, 0))), "ok");
  // The height is read after the run, so it names the block whose hook tried to apply the
  // proposal.
  EXPECT_EQ(ledger.hook_error(ledger.height(), false),
            "service:0 An explorer service is already instantiated on the blockchain as "
            "0:tarvel-explorer-service:1.0.0@2:explorer");
  // The failed start leaves no instance behind, and the explorer that was already running is
  // untouched.
  EXPECT_FALSE(ledger.instance("explorer2"));
  EXPECT_TRUE(ledger.instance("explorer"));
}

}  // namespace
}  // namespace tarvel_supervisor_test
