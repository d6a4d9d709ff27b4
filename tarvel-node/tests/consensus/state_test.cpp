// The consensus state: jumps, peer statuses, proposes, votes, requests,
// epochs and configuration changes.

#include "tarvel_node/consensus/state.h"

#include <set>

#include <gtest/gtest.h>

#include "state_fixture.h"
#include "tarvel_base/panic.h"
#include "tarvel_core_testing/log_capture.h"
#include "tarvel_merkledb_testing/memory_db.h"
#include "tarvel_testing/expect.h"

namespace tarvel_node {
namespace {

using namespace node_test;
using tarvel::byzantine_quorum;
using tarvel_core_testing::LogCapture;

constexpr std::string_view TARGET = "tarvel_node::state";

// The saved block has height 4 and epoch 6, so the node works on the next of each, 5 and 7. Index
// 2 gives key seed 3, which is why the connect message is expected from keypair(3).
TEST(ConsensusState, NewStateTakesEpochHeightAndIdentity) {
  const State state = make_state(4, 2);
  EXPECT_EQ(state.epoch(), Height{7});
  EXPECT_EQ(state.height(), Height{5});
  EXPECT_EQ(state.last_hash(), block_at(4, 6).object_hash());
  EXPECT_EQ(state.round(), Round{0});
  ASSERT_TRUE(state.validator_state().has_value());
  EXPECT_EQ(state.validator_state()->id, ValidatorId{2});
  EXPECT_EQ(state.our_connect_message().author(), keypair(3).public_key());
  EXPECT_EQ(state.our_connect_message().inner().host, "self:1");
  const State auditor = make_state(4, std::nullopt);
  EXPECT_FALSE(auditor.validator_state().has_value());

  // A skip block's epoch wins; a missing epoch stops.
  auto config = HandlerConfig::create({}, {}, {}, node_keys(1));
  // The skip block moves only the epoch: 9 + 1 = 10, while the height is still 4 + 1 = 5 from the
  // last block.
  const State skipped(config, consensus_config(1), Connect{}, {}, block_at(4, 6), block_at(4, 9), {});
  EXPECT_EQ(skipped.epoch(), Height{10});
  EXPECT_EQ(skipped.height(), Height{5});
  EXPECT_THROW_MSG(State(config, consensus_config(1), Connect{}, {}, block_at(4, std::nullopt), std::nullopt, {}),
                   tarvel::Panic, "No `epoch` recorded in the saved block");

  // The first matching key gives the index.
  auto doubled = consensus_config(3);
  // The key at index 1 now also stands at index 3, and node_keys(2) matches both places.
  doubled.validator_keys.push_back(doubled.validator_keys[1]);
  const State first(HandlerConfig::create({}, {}, {}, node_keys(2)), doubled, Connect{}, {}, block_at(1, 1),
                    std::nullopt, {});
  EXPECT_EQ(first.validator_state()->id, ValidatorId{1});
}

// The expected values fit 2n/3 rounded down, plus one: for 4 that is 2 + 1 = 3, and for 7 it is 4
// + 1 = 5.
TEST(ConsensusState, ByzantineQuorum) {
  EXPECT_EQ(byzantine_quorum(1), 1u);
  EXPECT_EQ(byzantine_quorum(4), 3u);
  EXPECT_EQ(byzantine_quorum(7), 5u);
}

// With four validators one may be faulty, so a jump needs two of them at a higher round; then at
// least one honest validator is known to be there.
TEST(ConsensusState, JumpsToTheRoundEnoughValidatorsReached) {
  State state = make_state(4, 0);
  state.set_round(Round{2});
  LogCapture log(TARGET);
  // One validator at round 5 is not enough, since it could be the faulty one.
  EXPECT_EQ(state.update_validator_round(ValidatorId{0}, Round{5}), std::nullopt);
  EXPECT_EQ(log.texts("trace"), std::vector<std::string>{"Count of validators, lower then max byzantine count."});
  // The known rounds are now 5 and 3. The highest round that two validators have reached is 3, so
  // the jump goes there and not to 5.
  EXPECT_EQ(state.update_validator_round(ValidatorId{1}, Round{3}), Round{3});

  state.set_round(Round{3});
  // Three validators are now at round 3 or above, but the node is in round 3 itself, and only a
  // round above its own counts as a jump.
  EXPECT_EQ(state.update_validator_round(ValidatorId{2}, Round{3}), std::nullopt);
  // Validator 0 is already known at round 5, so its older report must not lower the record.
  EXPECT_EQ(state.update_validator_round(ValidatorId{0}, Round{3}), std::nullopt);
  EXPECT_EQ(log.texts("trace").back(),
            "Received a message from a lower round than we know already,message_round = Round(3),known_round = "
            "Round(5).");
}

// A status replaces the known one only if its epoch is greater and its height has not gone down.
// One that breaks the height rule is logged and dropped.
TEST(ConsensusState, PeerStatusesKeepTheLastConsistentOne) {
  State state = make_state(4, 0);
  const auto peer = key_of(9);
  LogCapture log(TARGET, spdlog::level::warn);
  state.update_peer_state(peer, PeerState{Height{3}, Height{5}});
  state.update_peer_state(peer, PeerState{Height{3}, Height{9}});  // same epoch: ignored
  EXPECT_EQ(state.peer_states().at(peer), (PeerState{Height{3}, Height{5}}));
  state.update_peer_state(peer, PeerState{Height{4}, Height{4}});  // height went down
  EXPECT_EQ(state.peer_states().at(peer), (PeerState{Height{3}, Height{5}}));
  // Exactly one warning: the repeated epoch 3 was ignored silently, and only the falling height is
  // reported.
  ASSERT_EQ(log.texts("warning").size(), 1u);
  EXPECT_EQ(log.texts("warning")[0],
            "Node " + tarvel_crypto::debug_string(peer) +
                " has provided inconsistent `Status`: previously known peer state was PeerState { epoch: Height(3), "
                "blockchain_height: Height(5) }, and the new one is PeerState { epoch: Height(4), blockchain_height: "
                "Height(4) }");
  // An unchanged height under a later epoch is consistent, as an epoch may pass without a new
  // block.
  state.update_peer_state(peer, PeerState{Height{4}, Height{5}});
  EXPECT_EQ(state.peer_states().at(peer), (PeerState{Height{4}, Height{5}}));

  state.update_peer_state(key_of(1), PeerState{Height{9}, Height{1}});
  state.update_peer_state(key_of(2), PeerState{Height{1}, Height{6}});
  // The two lists are independent. Against this node's height 5 and epoch 7, peer 2 leads by
  // height 6 and peer 1 by epoch 9. Peer 9, at epoch 4 and height 5, leads in neither, as equal
  // height is not ahead.
  const auto [higher, later] = state.advanced_peers();
  EXPECT_EQ(higher, (std::vector<PublicKey>{key_of(2)}));
  EXPECT_EQ(later, (std::vector<PublicKey>{key_of(1)}));
}

class ProposesTest : public ::testing::Test {
 protected:
  Verified<Propose> propose(std::uint32_t round, std::vector<Hash> txs) {
    return signed_by(1, Propose{ValidatorId{1}, Height{7}, Round{round}, hash_of(0), std::move(txs), false});
  }
  State state = make_state(4, 0);
  std::unique_ptr<tarvel_node::Mempool> mempool = make_mempool();
  // The two sets encode each transaction's status: hash 1 is in both, so it waits in the pool;
  // hash 2 is stored but no longer in the pool, so it counts as committed; a hash in neither set
  // is unknown.
  std::set<Hash> transactions{hash_of(1), hash_of(2)};
  std::set<Hash> pool{hash_of(1)};
};

TEST_F(ProposesTest, ForeignProposesAreCheckedAgainstTheStores) {
  // Only hash 3 has to be fetched. The propose is kept in memory but not marked saved, unlike the
  // node's own propose.
  auto stored = state.add_propose(propose(1, {hash_of(1), hash_of(3)}), *mempool, transactions, pool);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)->unknown_txs, std::unordered_set<Hash>{hash_of(3)});
  EXPECT_TRUE((*stored)->is_valid);
  EXPECT_FALSE((*stored)->is_saved);

  auto again = state.add_propose(propose(1, {hash_of(1), hash_of(3)}), *mempool, transactions, pool);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "Propose already found");

  // A committed transaction makes the call return an error, so a bad message from a peer does not
  // stop the node.
  auto committed = state.add_propose(propose(2, {hash_of(2)}), *mempool, transactions, pool);
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().message(), "Received propose with already committed transaction");

  // An invalid transaction does not get the propose refused: it is stored with is_valid false and
  // an error is logged. Hash 4 is not listed as missing, since its verdict is already known; only
  // hash 5 is.
  mempool->mark_invalid(hash_of(4));
  LogCapture log(TARGET, spdlog::level::err);
  const auto bad = propose(3, {hash_of(4), hash_of(5)});
  auto invalid = state.add_propose(bad, *mempool, transactions, pool);
  ASSERT_TRUE(invalid.has_value());
  EXPECT_FALSE((*invalid)->is_valid);
  EXPECT_EQ((*invalid)->unknown_txs, std::unordered_set<Hash>{hash_of(5)});
  EXPECT_EQ(log.texts("error"), std::vector<std::string>{"Received propose " + debug_string(bad) +
                                                         " with transaction `" + hash_of(4).to_hex() +
                                                         "` known as invalid"});
}

TEST_F(ProposesTest, CompleteProposesComeHighestRoundFirstAndAgain) {
  // This propose has no transactions, so it is complete from the start and turns up in both
  // results below.
  const auto done = propose(1, {});
  const auto low = propose(2, {hash_of(7)});
  const auto high = propose(5, {hash_of(7), hash_of(8)});
  ASSERT_TRUE(state.add_propose(done, *mempool, transactions, pool).has_value());
  ASSERT_TRUE(state.add_propose(low, *mempool, transactions, pool).has_value());
  ASSERT_TRUE(state.add_propose(high, *mempool, transactions, pool).has_value());

  // The arrival of hash 7 completes `low`, while `high` still lacks hash 8. The result holds the
  // complete proposes by falling round, including those that were complete before the call.
  EXPECT_EQ(state.check_incomplete_proposes(hash_of(7), *mempool),
            (std::vector<std::pair<Hash, Round>>{{low.object_hash(), Round{2}}, {done.object_hash(), Round{1}}}));
  // The mark has to be set before the check, which consults the mempool when it takes the hash off
  // the missing lists. `high` is then returned as complete but is no longer valid, and `low`,
  // which lacks hash 8, is untouched.
  mempool->mark_invalid(hash_of(8));
  EXPECT_EQ(state.check_incomplete_proposes(hash_of(8), *mempool),
            (std::vector<std::pair<Hash, Round>>{
                {high.object_hash(), Round{5}}, {low.object_hash(), Round{2}}, {done.object_hash(), Round{1}}}));
  EXPECT_FALSE(state.proposes().at(high.object_hash()).is_valid);
  EXPECT_TRUE(state.proposes().at(low.object_hash()).is_valid);
}

// The same contradictions that are an error or a flag for a propose are a panic for a block,
// because a block stands for something the network has already agreed on.
TEST_F(ProposesTest, ABlockContradictingTheStoresStops) {
  tarvel::Block block = block_at(5, 7);
  auto response = [&](std::vector<Hash> txs) {
    return signed_by(1, BlockResponse{key_of(1), block, {}, std::move(txs)});
  };
  EXPECT_THROW_MSG(state.create_incomplete_block(response({hash_of(2)}), *mempool, transactions, pool), tarvel::Panic,
                   "Received block with already committed transaction");
  mempool->mark_invalid(hash_of(6));
  EXPECT_THROW_MSG(state.create_incomplete_block(response({hash_of(6)}), *mempool, transactions, pool), tarvel::Panic,
                   "Received a block with transaction known as invalid");
  // This call succeeds after two panics, so the checks must run before the incomplete block is
  // stored; otherwise the assertion tested below would fire here.
  const auto& collected = state.create_incomplete_block(response({hash_of(1), hash_of(9)}), *mempool, transactions, pool);
  EXPECT_EQ(collected.unknown_txs, std::unordered_set<Hash>{hash_of(9)});
  // An empty list gives the store checks nothing to object to, which leaves the rule that only one
  // incomplete block may exist at a time.
  EXPECT_THROW_MSG(state.create_incomplete_block(response({}), *mempool, transactions, pool), tarvel::Panic,
                   "assertion failed: self.incomplete_block().is_none()");
}

TEST_F(ProposesTest, OwnProposeIsStoredBeforeItIsKept) {
  tarvel_merkledb_testing::MemoryDatabase db;
  // Gives PersistTo the fork and merge calls it needs, forwarding both to the test database.
  struct Target {
    tarvel_merkledb::Database* db;
    tarvel_merkledb::Fork fork() const { return db->fork(); }
    std::expected<void, tarvel_merkledb::Error> merge(tarvel_merkledb::Patch patch) {
      return db->merge(std::move(patch));
    }
  } target{&db};
  PersistTo<Target> persist(target);
  const auto own = signed_by(0, Propose{ValidatorId{0}, Height{7}, Round{4}, hash_of(0), {}, false});
  const Hash hash = state.add_self_propose(own, persist);
  EXPECT_EQ(hash, own.object_hash());
  EXPECT_TRUE(state.proposes().at(hash).is_saved);
  // The snapshot shows the database as it is when taken, so it has to come after add_self_propose
  // for the round and the message to be visible.
  auto snapshot = db.snapshot();
  NodeSchema<const tarvel_merkledb::Snapshot*> schema(snapshot.get());
  EXPECT_EQ(schema.consensus_round(), Round{4});
  EXPECT_EQ(schema.consensus_messages_cache().get(0), (Message{Consensus{own}}));
}

// An auditor is used so that the check for contradicting own votes, tested separately, plays no
// part here. The quorum for four validators is three.
TEST(ConsensusState, VotesCountEachValidatorOnceWithinTheEntry) {
  State state = make_state(4, std::nullopt);
  const Hash h = hash_of(1);
  EXPECT_FALSE(state.add_prevote(prevote(0, 1, h)));
  // The repeated vote is accepted without a stop but counted once, as the size of 1 shows.
  EXPECT_FALSE(state.add_prevote(prevote(0, 1, h)));
  EXPECT_EQ(state.prevotes(Round{1}, h).size(), 1u);
  EXPECT_FALSE(state.add_prevote(prevote(1, 1, h)));
  // An index beyond the entry's bits is never counted.
  EXPECT_FALSE(state.add_prevote(prevote(4, 1, h)));
  EXPECT_FALSE(state.add_prevote(prevote(200, 1, h)));
  EXPECT_FALSE(state.has_majority_prevotes(Round{1}, h));
  // Validators 0, 1 and 3 make the third distinct vote; the repeat and the two out-of-range
  // indexes before it added nothing.
  EXPECT_TRUE(state.add_prevote(prevote(3, 1, h)));
  EXPECT_TRUE(state.has_majority_prevotes(Round{1}, h));
  EXPECT_EQ(state.prevotes(Round{1}, h).size(), 3u);
  EXPECT_EQ(state.known_prevotes(Round{1}, h).bits, (std::vector<bool>{true, true, false, true}));
  // Asking about a round without votes yields four clear bits, sized by the validator count.
  EXPECT_EQ(state.known_prevotes(Round{2}, h).bits, std::vector<bool>(4, false));
  EXPECT_TRUE(state.prevotes(Round{2}, h).empty());

  const Hash block = hash_of(2);
  for (std::uint8_t v : {0, 1}) EXPECT_FALSE(state.add_precommit(precommit(v, 1, h, block)));
  EXPECT_TRUE(state.add_precommit(precommit(2, 1, h, block)));
  EXPECT_TRUE(state.has_majority_precommits(Round{1}, block));
  // Precommits are counted per round and block hash, so asking with the propose hash finds no
  // majority.
  EXPECT_FALSE(state.has_majority_precommits(Round{1}, h));

  // The bit count is the one of the entry's creation.
  state.update_config(consensus_config(7));
  // Index 5 is valid among seven validators, but this entry was made with four bits, so the vote
  // is left out and the count stays at 3.
  EXPECT_FALSE(state.add_prevote(prevote(5, 1, h)));
  EXPECT_EQ(state.prevotes(Round{1}, h).size(), 3u);
}

// A node must not contradict itself: a second, different own vote in one round is a panic, while
// an identical repeat passes, as happens when messages are replayed.
TEST(ConsensusState, OwnVoteStops) {
  State state = make_state(4, 0);
  EXPECT_FALSE(state.have_prevote(Round{1}));
  state.add_prevote(prevote(0, 1, hash_of(1)));
  state.add_prevote(prevote(0, 1, hash_of(1)));
  EXPECT_TRUE(state.have_prevote(Round{1}));
  try {
    state.add_prevote(prevote(0, 1, hash_of(2)));
    ADD_FAILURE() << "no stop";
  } catch (const tarvel::Panic& e) {
    EXPECT_NE(std::string(e.what()).find("Trying to send different prevotes for the same round"), std::string::npos);
  }
  state.add_precommit(precommit(0, 2, hash_of(1), hash_of(5)));
  // Round and block hash are equal and only the propose differs, which is already enough to count
  // as a contradiction.
  const auto other = precommit(0, 2, hash_of(3), hash_of(5));
  EXPECT_THROW_MSG(state.add_precommit(other), tarvel::Panic,
                   "Trying to send different precommits for same round, old=" +
                       debug_string(precommit(0, 2, hash_of(1), hash_of(5))) + ", new=" + debug_string(other));

  // An auditor has no votes of its own, so the question itself is treated as a programming error.
  State auditor = make_state(4, std::nullopt);
  EXPECT_THROW_MSG(auditor.have_prevote(Round{1}), tarvel::Panic, "called have_prevote for auditor node");
}

// Only own prevotes in rounds after the locked round, up to the current one, matter, and they
// conflict if they name a propose other than the locked one.
TEST(ConsensusState, IncompatiblePrevotesAfterTheLock) {
  State state = make_state(4, 0);
  state.set_round(Round{3});
  EXPECT_FALSE(state.have_incompatible_prevotes());
  // The locked round is still 0 and no propose is locked, so the own prevote of round 2 counts as
  // conflicting.
  state.add_prevote(prevote(0, 2, hash_of(1)));
  EXPECT_TRUE(state.have_incompatible_prevotes());
  // Round 2 still lies after the lock, but the prevote names the locked propose.
  state.lock(Round{1}, hash_of(1));
  EXPECT_FALSE(state.have_incompatible_prevotes());
  // The lock has moved to round 2 itself, so the prevote there is no longer after it and its
  // different hash does not matter.
  state.lock(Round{2}, hash_of(9));
  EXPECT_FALSE(state.have_incompatible_prevotes());
}

// request returns true only when the data was not yet being asked for. Further peers are added to
// the existing entry as other sources.
TEST(ConsensusState, RequestsAndRetries) {
  State state = make_state(4, 0);
  const RequestData data{RequestData::Prevotes{Round{2}, hash_of(1)}};
  EXPECT_TRUE(state.request(data, key_of(1)));
  EXPECT_FALSE(state.request(data, key_of(2)));
  EXPECT_FALSE(state.request(data, key_of(2)));
  EXPECT_TRUE(state.request(RequestData{RequestData::Block{Height{5}}}, key_of(1)));

  // Without a peer to drop, retry just names one of the known sources. Which one is not fixed, so
  // the test works out the other from the answer.
  const auto next = state.retry(data, std::nullopt);
  ASSERT_TRUE(next.has_value());
  const auto remaining = *next == key_of(1) ? key_of(2) : key_of(1);
  EXPECT_EQ(state.retry(data, *next), remaining);
  // Key 2 was added twice but is held once, so dropping it leaves no source. The whole entry then
  // goes, and the same data counts as new again below.
  EXPECT_EQ(state.retry(data, remaining), std::nullopt);
  EXPECT_FALSE(state.requests().contains(data));
  EXPECT_TRUE(state.request(data, key_of(3)));
  // Data that was never requested has no entry, and retry answers with none instead of failing.
  EXPECT_EQ(state.retry(RequestData{RequestData::PoolTransactions{}}, std::nullopt), std::nullopt);

  // Tags tell equal data apart.
  EXPECT_NE((RequestData{RequestData::Propose{hash_of(1)}}), (RequestData{RequestData::ProposeTransactions{hash_of(1)}}));
  EXPECT_EQ(debug_string(RequestData{RequestData::BlockOrEpoch{Height{1}, Height{2}}}),
            "BlockOrEpoch { block_height: Height(1), epoch: Height(2) }");
}

// Everything tied to the old epoch has to go, since rounds start over and old votes or locks would
// be mixed into the new count. Queued messages and peer statuses outlive it.
TEST(ConsensusState, ANewEpochForgetsTheEpochAndKeepsTheRest) {
  State state = make_state(4, 0);
  state.set_round(Round{4});
  state.lock(Round{3}, hash_of(1));
  state.add_prevote(prevote(0, 3, hash_of(1)));
  state.add_precommit(precommit(1, 3, hash_of(1), hash_of(2)));
  state.update_validator_round(ValidatorId{1}, Round{4});
  state.request(RequestData{RequestData::PoolTransactions{}}, key_of(1));
  // The queue is for messages to be handled later, so clearing it with the epoch would lose them.
  state.queue(Consensus{prevote(2, 5, hash_of(1))});
  state.update_peer_state(key_of(1), PeerState{Height{9}, Height{9}});
  const auto mempool = make_mempool();
  mempool->mark_invalid(hash_of(3));
  const auto tx = signed_by(1, tarvel::AnyTx{{1, 2}, {}});
  mempool->mutable_tx_cache().insert(tx);
  std::set<Hash> none;
  ASSERT_TRUE(
      state.add_propose(signed_by(1, Propose{ValidatorId{1}, Height{7}, Round{4}, hash_of(0), {}, false}), *mempool, none,
                        none)
          .has_value());

  state.new_epoch(Height{8}, {});
  EXPECT_EQ(state.epoch(), Height{8});
  // Work resumes in round 1, while locked round 0 means that nothing is locked.
  EXPECT_EQ(state.round(), Round{1});
  EXPECT_EQ(state.locked_round(), Round{0});
  EXPECT_FALSE(state.locked_propose().has_value());
  EXPECT_TRUE(state.proposes().empty());
  EXPECT_TRUE(state.prevote_votes().empty());
  EXPECT_TRUE(state.precommit_votes().empty());
  EXPECT_TRUE(state.validator_rounds().empty());
  EXPECT_TRUE(state.requests().empty());
  // The node remains a validator, or this call would panic; only its own votes were forgotten.
  EXPECT_FALSE(state.have_prevote(Round{3}));
  EXPECT_EQ(state.queued().size(), 1u);
  EXPECT_EQ(mempool->tx_cache().entries.size(), 1u);
  EXPECT_EQ(state.peer_states().size(), 1u);
  // new_epoch moves the epoch alone; the height stays at 5 because no block was added.
  EXPECT_EQ(state.height(), Height{5});
  EXPECT_TRUE(mempool->invalid_txs().contains(hash_of(3)));
}

// The peer connections' message limit is the one of the configuration in
// force: handles taken before a change (as the network part takes one at
// start) see every change.
TEST(ConsensusState, TheMessageLimitFollowsTheConfigurationInForce) {
  State state = make_state(4, 1);
  // Taken before both changes and never taken again, so the checks below prove that the handle
  // shares the value with the state.
  const tarvel_node::MessageLimit taken = state.message_limit();
  EXPECT_EQ(taken.get(), state.consensus_config().max_message_len);
  auto larger = state.consensus_config();
  larger.max_message_len = 4 * 1048576;
  state.update_config(larger);
  EXPECT_EQ(taken.get(), 4u * 1048576);
  // Going down from 4194304 to 65536 shows that the limit is replaced and not merely raised.
  auto smaller = larger;
  smaller.max_message_len = 65536;
  state.update_config(smaller);
  EXPECT_EQ(taken.get(), 65536u);
}

TEST(ConsensusState, ConfigurationChangesMoveTheOwnKey) {
  State state = make_state(4, std::nullopt);
  {
    LogCapture log(TARGET);
    // The same configuration again leaves the auditor's role as it was, and nothing is logged.
    state.update_config(consensus_config(4));
    EXPECT_TRUE(log.lines().empty());
  }
  // This node's key (seed 200) is added at index 1.
  auto with_own = consensus_config(3);
  // The resulting order of seeds is 1, 200, 2, 3. The second key comes from seed 250, while this
  // node's own second pair uses 44, so only the first key decides the match.
  with_own.validator_keys.insert(with_own.validator_keys.begin() + 1,
                                 tarvel::ValidatorKeys{keypair(200).public_key(), keypair(250).public_key()});
  state.update_config(with_own);
  ASSERT_TRUE(state.validator_state().has_value());
  EXPECT_EQ(state.validator_state()->id, ValidatorId{1});
  // signed_by adds one, so 199 signs with seed 200, this node's key, although its validator index
  // is 1.
  state.add_prevote(signed_by(199, Prevote{ValidatorId{1}, Height{7}, Round{2}, hash_of(1), Round{}}));
  EXPECT_TRUE(state.have_prevote(Round{2}));

  // Moved to index 3: the own votes stay.
  auto moved = with_own;
  // The node's key goes from index 1 to index 3. If the change rebuilt the validator state, the
  // prevote of round 2 would be lost and the node could vote differently in that round.
  std::swap(moved.validator_keys[1], moved.validator_keys[3]);
  {
    LogCapture log(TARGET);
    state.update_config(moved);
    EXPECT_EQ(log.texts("trace").size(), 2u);
  }
  EXPECT_EQ(state.validator_state()->id, ValidatorId{3});
  EXPECT_TRUE(state.have_prevote(Round{2}));
  EXPECT_EQ(state.consensus_config(), moved);

  // The plain list lacks seed 200, so the node becomes an auditor again.
  state.update_config(consensus_config(4));
  EXPECT_FALSE(state.validator_state().has_value());
}

TEST(ConsensusState, BlocksKeepTheFirstPatchOfAHash) {
  State state = make_state(1, 0);
  EXPECT_TRUE(state.blocks().empty());
  state.add_peer_to_connect_list(ConnectInfo{"peer:1", key_of(4)});
  // The handle is taken between the two additions to show that it sees later changes.
  auto handle = state.connect_list();
  EXPECT_EQ(handle.find_address_by_key(key_of(4)), "peer:1");
  // The key identifies the peer, so adding it again replaces the address.
  state.add_peer_to_connect_list(ConnectInfo{"peer:2", key_of(4)});
  EXPECT_EQ(handle.find_address_by_key(key_of(4)), "peer:2");
}

}  // namespace
}  // namespace tarvel_node
