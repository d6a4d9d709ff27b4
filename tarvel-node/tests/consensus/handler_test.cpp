// The node handler fed events directly, with a fixed virtual clock and its
// outputs captured.

#include <algorithm>
#include <regex>

#include <gtest/gtest.h>

#include "handler_fixture.h"
#include "tarvel_core_testing/log_capture.h"
#include "tarvel/runtime/dispatcher/schema.h"
#include "tarvel_node_testing/failing_db.h"

namespace {

using namespace handler_test;
using tarvel_core_testing::LogCapture;

// ---- Deadlines and leaders ---------------------------------------------------------

TEST(HandlerTimers, RoundsGrowByATenthOfTheFirst) {
  const std::pair<std::uint32_t, std::int64_t> ends[] = {{1, 3000}, {2, 6300}, {3, 9900}, {4, 13800}};
  for (const auto& [round, ms] : ends) {
    EXPECT_EQ(tarvel_node::round_start_time(T0, 3000, Round{round + 1}), T0 + std::chrono::milliseconds(ms)) << round;
  }
  EXPECT_EQ(tarvel_node::round_start_time(T0, 3000, Round{1}), T0);
  EXPECT_EQ(tarvel_node::add_millis(T0, 1234), T0 + 1s + 234ms);
}

TEST(HandlerTimers, LeaderIsEpochPlusRoundModuloN) {
  const std::pair<std::uint32_t, std::uint16_t> rows[] = {{1, 0}, {2, 1}, {4, 3}};
  for (const auto& [round, leader] : rows) {
    EXPECT_EQ(tarvel_node::leader_of(Height{7}, Round{round}, 4), ValidatorId{leader}) << round;
  }
  EXPECT_EQ(tarvel_node::leader_of(Height{UINT64_MAX}, Round{1}, 4), ValidatorId{0});  // wraps
}

TEST(HandlerTimers, ProposeDeadlineDependsOnThePoolAgainstTheThreshold) {
  tarvel::ConsensusConfig config;
  config.propose_timeout_threshold = 3;
  config.max_propose_timeout = 200;
  config.min_propose_timeout = 10;
  struct Row {
    std::size_t cached;
    std::int64_t delay;
  };
  for (const auto& row : {Row{0, 200}, Row{2, 200}, Row{3, 10}}) {
    Node node(4, 2, config);
    node.steps().state().set_height_start_time(T0);
    node.steps().state().set_round(Round{3});
    for (std::size_t i = 0; i < row.cached; ++i) node.steps().mempool().mutable_tx_cache().insert(service_tx(0, i));
    node.steps().add_propose_timeout();
    ASSERT_EQ(node.timeouts().size(), 1u);
    EXPECT_EQ(node.timeouts()[0].time, T0 + 6300ms + std::chrono::milliseconds(row.delay)) << row.cached;
    EXPECT_EQ(node.timeouts()[0].timeout, (TimeoutKind{TimeoutKind::Propose{Height{1}, Round{3}}}));
  }
}

TEST(HandlerTimers, InitializeArmsTimersInOrderAndNeverConnectsToItself) {
  Node node(4, 2, {}, tarvel_node::FlushPoolStrategy::timeout(20));
  node.handler->initialize();
  const auto timeouts = node.timeouts();
  ASSERT_EQ(timeouts.size(), 6u);
  EXPECT_EQ(timeouts[0].timeout, (TimeoutKind{TimeoutKind::Round{Height{1}, Round{1}}}));
  EXPECT_EQ(timeouts[0].time, T0 + 3000ms);
  EXPECT_EQ(timeouts[1].timeout, (TimeoutKind{TimeoutKind::Status{Height{1}}}));
  EXPECT_EQ(timeouts[2].timeout, (TimeoutKind{TimeoutKind::PeerExchange{}}));
  EXPECT_EQ(timeouts[3].timeout, (TimeoutKind{TimeoutKind::UpdateApiState{}}));
  EXPECT_EQ(timeouts[4].timeout, (TimeoutKind{TimeoutKind::FlushPool{}}));
  EXPECT_EQ(timeouts[4].time, T0 + 20ms);
  EXPECT_EQ(timeouts[5].timeout, (TimeoutKind{TimeoutKind::Propose{Height{1}, Round{1}}}));
  std::set<tarvel_crypto::PublicKey> dialled;
  for (const auto& request : node.out->requests) dialled.insert(std::get<0>(request.kind).key);
  EXPECT_EQ(dialled.size(), 3u);
  EXPECT_FALSE(dialled.contains(validator_keys(2).consensus_pk()));

  // Not the leader of round 1, no flush timer under `Never`.
  Node other(4, 1);
  other.handler->initialize();
  EXPECT_EQ(other.timeouts().size(), 4u);
}

// ---- Control -----------------------------------------------------------------------

TEST(HandlerControl, StaleTimeoutsAndJumpsChangeNothing) {
  Node node;
  node.handler->initialize();
  node.out->clear();
  LogCapture log("tarvel_node::handler");
  node.timeout(TimeoutKind{TimeoutKind::Round{Height{0}, Round{1}}});
  node.timeout(TimeoutKind{TimeoutKind::Round{Height{1}, Round{0}}});
  node.timeout(TimeoutKind{TimeoutKind::Status{Height{0}}});
  node.timeout(TimeoutKind{TimeoutKind::Propose{Height{1}, Round{2}}});
  EXPECT_TRUE(log.lines().empty());
  node.handle(Event{InternalEvent::jump_to_round(Height{1}, Round{1})});
  EXPECT_EQ(log.lines(), std::vector<std::string>{"trace|Handle new round"});
  EXPECT_TRUE(node.out->commands.empty());
  EXPECT_EQ(node.handler->state().round(), Round{1});
}

TEST(HandlerControl, ProposeTimeoutSendsNothingWhenLockedPrevotedOrAuditor) {
  {
    Node node;  // validator 2 leads round 1 of epoch 1
    node.handler->initialize();
    node.steps().state().lock(node.handler->state().locked_round(), tarvel_crypto::Hash{});
    node.out->clear();
    node.timeout(TimeoutKind{TimeoutKind::Propose{Height{1}, Round{1}}});
    EXPECT_TRUE(node.out->requests.empty());
  }
  {
    Node node;
    node.handler->initialize();
    node.steps().state().add_prevote(std::get<Verified<tarvel_node::Prevote>>(prevote(2, 1, 1).kind));
    node.out->clear();
    node.timeout(TimeoutKind{TimeoutKind::Propose{Height{1}, Round{1}}});
    EXPECT_TRUE(node.out->requests.empty());
  }
  {
    Node node(4, 9);  // keys outside the validator set: an auditor
    node.handler->initialize();
    node.out->clear();
    node.timeout(TimeoutKind{TimeoutKind::Propose{Height{1}, Round{1}}});
    EXPECT_TRUE(node.out->requests.empty());
  }
}

TEST(HandlerControl, EnableTwiceAndShutdownFlushes) {
  Node node;
  node.handler->initialize();
  LogCapture log("tarvel_node::handler", spdlog::level::info);
  EXPECT_FALSE(node.handle(Event{tarvel_node::ApiRequest{tarvel_node::ApiRequest::SetConsensusEnabled{true}}}));
  EXPECT_FALSE(node.handle(Event{tarvel_node::ApiRequest{tarvel_node::ApiRequest::SetConsensusEnabled{false}}}));
  EXPECT_EQ(log.texts("info"), (std::vector<std::string>{"Node is already enabled", "The node is disabled now"}));
  ASSERT_TRUE(node.steps().handle_tx(service_tx(0, 1)));
  EXPECT_TRUE(node.handle(Event{tarvel_node::ApiRequest{tarvel_node::ApiRequest::Shutdown{}}}));
  EXPECT_TRUE(node.handler->mempool().tx_cache().entries.empty());
  auto snapshot = node.db->snapshot();
  EXPECT_EQ(tarvel::SnapshotSchema(snapshot.get()).transactions_pool_len(), 1u);
}

// The system API reads the shared state: it shows a peer as soon as the
// handler hears of the connection, with no periodic refresh in between.
TEST(HandlerControl, SharedStateFollowsConnectionsAtOnce) {
  using tarvel_node::ConnectedPeerAddr;
  using tarvel_node::PeerEvent;
  using Listed = std::vector<std::pair<std::string, tarvel_crypto::PublicKey>>;
  Node node;  // validator 2 of 4: with itself, two more validators make the majority of three
  node.handler->initialize();
  EXPECT_TRUE(node.api_state.incoming_connections().empty());
  EXPECT_FALSE(node.api_state.consensus_status());

  const ConnectedPeerAddr from_0{ConnectedPeerAddr::In{tarvel_async::SocketAddress{"127.0.0.1", 5000}}};
  const ConnectedPeerAddr to_1{
      ConnectedPeerAddr::Out{"node1", tarvel_async::SocketAddress{"127.0.0.1", 5001}}};
  node.handle(Event{PeerEvent{PeerEvent::PeerConnected{from_0, connect_of(0)}}});
  EXPECT_EQ(node.api_state.incoming_connections(), (Listed{{"127.0.0.1:5000", key_of(0)}}));
  EXPECT_FALSE(node.api_state.consensus_status());

  node.handle(Event{PeerEvent{PeerEvent::PeerConnected{to_1, connect_of(1)}}});
  EXPECT_EQ(node.api_state.outgoing_connections(), (Listed{{"127.0.0.1:5001", key_of(1)}}));
  EXPECT_TRUE(node.api_state.consensus_status());

  node.handle(Event{PeerEvent{PeerEvent::PeerDisconnected{key_of(0)}}});
  EXPECT_TRUE(node.api_state.incoming_connections().empty());
  EXPECT_EQ(node.api_state.outgoing_connections().size(), 1u);
  EXPECT_FALSE(node.api_state.consensus_status());
}

// ---- Filter ------------------------------------------------------------------------

TEST(HandlerFilter, EpochsAndAuthorsAreSortedOut) {
  struct Row {
    std::string name;
    Consensus message;
    bool logged_other_height;
    std::size_t queued;
  };
  // The node is in epoch 3, round 1.
  const Row rows[] = {
      {"previous epoch, silent", prevote(1, 2, 1), false, 0},
      {"two epochs back", prevote(1, 1, 1), true, 0},
      {"two epochs ahead", prevote(1, 5, 1), true, 0},
      {"next epoch, lower round, queued", prevote(1, 4, 1), false, 1},
      {"later round, queued", prevote(1, 3, 2), false, 1},
      {"index out of range", Consensus{signed_by(1, tarvel_node::Prevote{ValidatorId{4}, Height{3}, Round{1}, {}, Round{}})}, false, 0},
      {"author is not the index's key", Consensus{signed_by(1, tarvel_node::Prevote{ValidatorId{0}, Height{3}, Round{1}, {}, Round{}})}, false, 0},
  };
  for (const auto& row : rows) {
    Node node;
    node.steps().state().new_epoch(Height{3}, T0);
    LogCapture log("tarvel_node::handler");
    node.consensus(row.message);
    bool other_height = false;
    for (const auto& line : log.lines()) other_height |= line.find("other height") != std::string::npos;
    EXPECT_EQ(other_height, row.logged_other_height) << row.name;
    EXPECT_EQ(node.handler->state().queued().size(), row.queued) << row.name;
    EXPECT_TRUE(node.handler->state().prevote_votes().empty()) << row.name;
  }
}

TEST(HandlerFilter, AFloodOfFarRoundsKeepsTheQueueBounded) {
  Node node;
  node.handler->initialize();
  for (std::uint32_t r = 2; r < 2000; ++r) node.consensus(prevote(1, 1, r));
  node.consensus(prevote(1, 1, UINT32_MAX));
  for (std::uint32_t r = 1; r < 300; ++r) node.consensus(prevote(1, 2, r));
  const auto& queued = node.handler->state().queued();
  EXPECT_LE(queued.size(), 3 * 2 * (tarvel_node::QUEUED_ROUNDS_WINDOW + 1));
  for (const auto& m : queued) {
    const auto& p = std::get<Verified<tarvel_node::Prevote>>(m.kind).inner();
    if (p.epoch == Height{1}) {
      EXPECT_LE(p.round.value, 1 + tarvel_node::QUEUED_ROUNDS_WINDOW);
    } else {
      EXPECT_LE(p.round.value, tarvel_node::QUEUED_ROUNDS_WINDOW);
    }
  }
}

TEST(HandlerFilter, ProposeRefusalsAreLoggedInOrder) {
  struct Row {
    std::string name;
    tarvel_node::Propose propose;
    std::size_t signer;
    std::string error;
  };
  Node node;
  node.handler->initialize();
  const auto last = node.handler->state().last_hash();
  const Row rows[] = {
      {"no-op with transactions", {ValidatorId{2}, Height{1}, Round{1}, last, {tarvel_crypto::Hash{}}, true}, 2,
       "Received no-op propose with non-empty transaction list: "},
      {"wrong head", {ValidatorId{2}, Height{1}, Round{1}, tarvel_crypto::Hash{}, {}, false}, 2,
       "Received propose with wrong last_block_hash msg="},
      {"wrong leader", {ValidatorId{1}, Height{1}, Round{1}, last, {}, false}, 1,
       "Wrong propose leader detected: actual=1, expected=2"},
  };
  for (const auto& row : rows) {
    LogCapture log("tarvel_node::handler", spdlog::level::err);
    node.consensus(Consensus{signed_by(row.signer, row.propose)});
    const auto errors = log.texts("error");
    ASSERT_EQ(errors.size(), 1u) << row.name;
    EXPECT_EQ(errors[0].rfind(row.error, 0), 0u) << row.name << ": " << errors[0];
    EXPECT_TRUE(node.handler->state().proposes().empty()) << row.name;
  }
}

// ---- Intake ------------------------------------------------------------------------

TEST(HandlerIntake, DuplicatesAndFailedChecks) {
  Node node;
  node.handler->initialize();
  ASSERT_TRUE(node.steps().handle_tx(service_tx(0, 1)));
  auto again = node.steps().handle_tx(service_tx(0, 1));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Transaction is already processed");
  node.steps().flush_txs_into_pool();
  EXPECT_EQ(node.steps().handle_tx(service_tx(0, 1)).error().message(), "Transaction is already processed");

  const auto keys = tarvel_node_testing::seeded_keypair(250);
  auto missing = Verified<tarvel::AnyTx>::from_value(tarvel::AnyTx{{77, 0}, {}}, keys.public_key(), keys.secret_key());
  const auto hash = missing.object_hash();
  auto failed = node.steps().handle_tx(std::move(missing));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().rfind("Transaction failed preliminary checks: ", 0), 0u);
  EXPECT_TRUE(node.handler->mempool().invalid_txs().contains(hash));
}

TEST(HandlerIntake, ImmediateGoesStraightToThePool) {
  Node node(4, 2, {}, tarvel_node::FlushPoolStrategy::immediate());
  node.handler->initialize();
  ASSERT_TRUE(node.steps().handle_tx(service_tx(0, 1)));
  EXPECT_TRUE(node.handler->mempool().tx_cache().entries.empty());
  EXPECT_EQ(node.steps().handle_tx(service_tx(0, 1)).error().message(), "Transaction is already processed");
}

TEST(HandlerIntake, ThresholdArmsOneExpeditedPropose) {
  tarvel::ConsensusConfig config;
  config.propose_timeout_threshold = 500;
  Node node(4, 2, config);
  node.handler->initialize();
  for (std::uint64_t i = 0; i < 499; ++i) ASSERT_TRUE(node.steps().handle_tx(service_tx(0, i)));
  node.out->clear();
  LogCapture log("tarvel_node::handler", spdlog::level::info);
  ASSERT_TRUE(node.steps().handle_tx(service_tx(0, 499)));
  EXPECT_EQ(log.texts("info"), std::vector<std::string>{"Add expedited propose timeout"});
  ASSERT_EQ(node.timeouts().size(), 1u);
  EXPECT_EQ(node.timeouts()[0].time, T0 + 10ms);  // the minimum: the pool is at the threshold
  ASSERT_TRUE(node.steps().handle_tx(service_tx(0, 500)));
  EXPECT_EQ(node.timeouts().size(), 1u);
  EXPECT_FALSE(node.steps().expedited_propose_allowed());
}

TEST(HandlerIntake, FlushWritesTheCacheInOnePatch) {
  Node node;
  node.handler->initialize();
  LogCapture log("tarvel_node::handler");
  node.steps().flush_txs_into_pool();
  EXPECT_TRUE(log.lines().empty());
  for (std::uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(node.steps().handle_tx(service_tx(0, i)));
  node.steps().flush_txs_into_pool();
  EXPECT_TRUE(node.handler->mempool().tx_cache().entries.empty());
  auto snapshot = node.db->snapshot();
  tarvel::SnapshotSchema schema(snapshot.get());
  EXPECT_EQ(schema.transactions_pool_len(), 3u);
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_TRUE(schema.transactions_pool().contains(service_tx(0, i).object_hash()));
}

// A failed flush keeps what it took: the transactions stay known and go into
// the pool with the next flush.
TEST(HandlerIntake, FailedFlushKeepsTheTransactionsForTheNext) {
  auto db = std::make_shared<tarvel_node_testing::FailingDatabase>(std::make_shared<tarvel_merkledb_testing::MemoryDatabase>());
  Node node(4, 2, {}, tarvel_node::FlushPoolStrategy::never(), std::make_unique<tarvel_node::StandardPoolManager>(), db);
  node.handler->initialize();
  for (std::uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(node.steps().handle_tx(service_tx(0, i)));
  auto pool_len = [&] {
    auto snapshot = node.db->snapshot();
    return tarvel::SnapshotSchema(snapshot.get()).transactions_pool_len();
  };

  db->fail_in(1);
  {
    LogCapture log("tarvel_node::handler");
    node.steps().flush_txs_into_pool();
    EXPECT_EQ(log.texts("warning"), std::vector<std::string>{"Failed to flush transactions from cache to persistent pool."});
  }
  ASSERT_TRUE(db->stopped());
  EXPECT_EQ(pool_len(), 0u);
  EXPECT_EQ(node.handler->mempool().tx_cache().entries.size(), 3u);
  EXPECT_EQ(node.steps().handle_tx(service_tx(0, 1)).error().message(), "Transaction is already processed");

  db->resume();
  node.steps().flush_txs_into_pool();
  EXPECT_TRUE(node.handler->mempool().tx_cache().entries.empty());
  EXPECT_EQ(pool_len(), 3u);
}

TEST(PoolManager, ProposeSkipsFailingAndRemovalHonoursItsLimit) {
  Node node;
  const auto keys = tarvel_node_testing::seeded_keypair(250);
  auto missing_service = [&](std::uint8_t i) {
    return Verified<tarvel::AnyTx>::from_value(tarvel::AnyTx{{77, 0}, {i}}, keys.public_key(), keys.secret_key());
  };
  tarvel::InMemoryTxCache cache;
  cache.insert(missing_service(0));  // fails the check
  cache.insert(service_tx(0, 1));
  cache.insert(service_tx(0, 2));
  cache.insert(service_tx(0, 3));
  // The cache walks in hash order; the passing ones are kept in that order.
  const auto failing = missing_service(0).object_hash();
  std::vector<tarvel_crypto::Hash> passing;
  for (const auto& [hash, tx] : cache.entries) {
    if (hash != failing) passing.push_back(hash);
  }
  auto snapshot = node.db->snapshot();
  tarvel::ConsensusConfig config;
  config.txs_block_limit = 2;
  tarvel_node::StandardPoolManager manager;
  tarvel_node::SnapshotPool pool(snapshot.get(), cache);
  auto chosen = manager.propose_block(pool, tarvel_node::ProposeContext{config, Height{1}, *snapshot, Round{1}});
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, (std::vector<tarvel_crypto::Hash>{passing[0], passing[1]}));

  // A transaction to a missing service fails the check; 250 of them.
  tarvel::InMemoryTxCache bad;
  for (std::uint8_t i = 0; i < 250; ++i) bad.insert(missing_service(i));
  tarvel_node::SnapshotPool bad_pool(snapshot.get(), bad);
  EXPECT_EQ(manager.remove_transactions(bad_pool, *snapshot).size(), 100u);
  EXPECT_EQ(tarvel_node::StandardPoolManager(std::nullopt).remove_transactions(bad_pool, *snapshot).size(), 250u);
  // A walk cut short by the limit goes on at the next commit, though no
  // service changed.
  EXPECT_EQ(manager.remove_transactions(bad_pool, *snapshot).size(), 100u);
}

// Pooled transactions fail their check only through their service's status:
// a pool found valid is read again only once some service's state changes,
// and then what became invalid is dropped.
TEST(PoolManager, AValidPoolIsCheckedAgainWhenAServiceChanges) {
  Node node;
  tarvel::InMemoryTxCache cache;
  for (std::uint64_t nonce = 1; nonce <= 3; ++nonce) cache.insert(service_tx(0, nonce));
  tarvel_node::StandardPoolManager manager;
  {
    auto snapshot = node.db->snapshot();
    tarvel_node::SnapshotPool pool(snapshot.get(), cache);
    EXPECT_TRUE(manager.remove_transactions(pool, *snapshot).empty());
    EXPECT_TRUE(manager.remove_transactions(pool, *snapshot).empty());
  }
  {
    auto fork = node.db->fork();
    tarvel::Schema<tarvel_merkledb::Fork*> services(&fork);
    ASSERT_TRUE(services.initiate_simple_service_transition(service_tx(0, 1).inner().call_info.instance_id,
                                                            tarvel::InstanceStatus::stopped()));
    services.activate_pending();
    ASSERT_TRUE(node.db->merge(std::move(fork).into_patch()));
  }
  auto snapshot = node.db->snapshot();
  tarvel_node::SnapshotPool pool(snapshot.get(), cache);
  EXPECT_EQ(manager.remove_transactions(pool, *snapshot).size(), 3u);
}

// ---- One validator -----------------------------------------------------------------

TEST(HandlerRounds, OneValidatorCommitsEveryEpochInRoundOne) {
  LogCapture log("tarvel_node::handler", spdlog::level::info);
  tarvel_node_testing::SimulationOptions options;
  options.validators = 1;
  tarvel_node_testing::Simulation sim(options);
  sim.start();
  ASSERT_TRUE(sim.run_while_not([&] { return sim.committed_height(0) >= 3; }, 60s));
  const std::regex commit(
      R"(COMMIT ====== epoch=(\d+), height=(\d+), proposer=0, round=1, committed=0, pool=0, hash=[0-9a-f]{64})");
  std::vector<std::string> commits;
  bool jumped = false;
  std::vector<std::string> created;
  for (const auto& text : log.texts("info")) {
    jumped |= text == "Jump to round 1";
    if (text.rfind("Creating a node with config: ", 0) == 0) created.push_back(text);
    if (text.rfind("COMMIT", 0) == 0) commits.push_back(text);
  }
  EXPECT_TRUE(jumped);
  // The stored configuration is logged in its multi-line form, one field a line.
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].rfind("Creating a node with config: ConsensusConfig {\n    validator_keys: [\n", 0), 0u)
      << created[0];
  ASSERT_GE(commits.size(), 3u);
  for (std::size_t i = 0; i < commits.size(); ++i) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(commits[i], match, commit)) << commits[i];
    EXPECT_EQ(match[1], std::to_string(i + 2));
    EXPECT_EQ(match[2], std::to_string(i + 2));
  }
  EXPECT_TRUE(sim.violations().empty());
}

// ---- Rounds with four validators ----------------------------------------------------

// The consensus messages that validator keys `own` signed, as the node wrote
// them to its message cache before sending them.
std::vector<Consensus> own_votes(const Node& node, std::size_t own) {
  std::vector<Consensus> found;
  auto snapshot = node.db->snapshot();
  tarvel_node::NodeSchema<const tarvel_merkledb::Snapshot*> schema(snapshot.get());
  auto values = schema.consensus_messages_cache().iter();
  while (auto message = values.next()) {
    const auto* c = std::get_if<Consensus>(&message->kind);
    if (c && message->as_raw().author == validator_keys(own).consensus_pk()) found.push_back(*c);
  }
  return found;
}

// Epoch 1, round 2 (led by validator 3): the propose and the prevotes of 0,
// 1 and 3 give a quorum, so the node locks in round 2. A validator then
// prevotes its lock in round 3, naming round 2 as its lock; an auditor locks
// the same way but never signs anything.
TEST(HandlerRounds, LockOfRoundTwoIsPrevotedInRoundThreeOnlyByAValidator) {
  struct Row {
    std::string name;
    std::size_t own;
    bool votes;
  };
  const Row rows[] = {{"validator", 2, true}, {"auditor", 9, false}};
  for (const auto& row : rows) {
    Node node(4, row.own);
    node.handler->initialize();
    node.handle(Event{InternalEvent::jump_to_round(Height{1}, Round{2})});
    const auto propose = propose_of(3, 1, 2, node.handler->state().last_hash());
    const auto hash = std::get<Verified<tarvel_node::Propose>>(propose.kind).object_hash();
    node.consensus(propose);
    for (std::size_t v : {0, 1, 3}) node.consensus(prevote_for(v, 2, hash));
    EXPECT_EQ(node.handler->state().locked_round(), Round{2}) << row.name;
    EXPECT_EQ(node.handler->state().locked_propose(), hash) << row.name;
    if (!row.votes) {
      EXPECT_TRUE(own_votes(node, row.own).empty()) << row.name;
    }

    node.timeout(TimeoutKind{TimeoutKind::Round{Height{1}, Round{2}}});
    EXPECT_EQ(node.handler->state().round(), Round{3}) << row.name;
    const auto sent = own_votes(node, row.own);
    if (!row.votes) {
      EXPECT_TRUE(sent.empty()) << row.name;
      continue;
    }
    std::vector<tarvel_node::Prevote> prevotes;
    for (const auto& c : sent) {
      if (const auto* p = std::get_if<Verified<tarvel_node::Prevote>>(&c.kind)) prevotes.push_back(p->inner());
    }
    // Its prevote of round 2 (before the lock), then the lock's in round 3.
    ASSERT_GE(prevotes.size(), 2u) << row.name;
    const auto& last = prevotes.back();
    EXPECT_EQ(last.round, Round{3}) << row.name;
    EXPECT_EQ(last.propose_hash, hash) << row.name;
    EXPECT_EQ(last.locked_round, Round{2}) << row.name;
    EXPECT_EQ(last.validator, ValidatorId{2}) << row.name;
    EXPECT_EQ(prevotes.front().round, Round{2}) << row.name;
    EXPECT_EQ(prevotes.front().locked_round, Round{}) << row.name;
  }
}

// A quorum of precommits arrives before the propose it names. The node
// commits only once the propose and then its last missing transaction are
// there, and the COMMIT line names the propose's round, not the node's.
TEST(HandlerRounds, PrecommitQuorumForAnUnknownProposeCommitsWhenItsLastTransactionArrives) {
  const auto tx = service_tx(0, 41);
  // A twin (validator 0) sees everything in order and precommits: its
  // precommit carries the block hash the others agree on.
  Node twin(4, 0);
  twin.handler->initialize();
  twin.handle(Event{InternalEvent::jump_to_round(Height{1}, Round{2})});
  const auto propose = propose_of(3, 1, 2, twin.handler->state().last_hash(), {tx.object_hash()});
  const auto hash = std::get<Verified<tarvel_node::Propose>>(propose.kind).object_hash();
  twin.consensus(propose);
  ASSERT_TRUE(twin.steps().handle_tx(tx));
  for (std::size_t v : {1, 3}) twin.consensus(prevote_for(v, 2, hash));
  std::optional<tarvel_crypto::Hash> block;
  for (const auto& c : own_votes(twin, 0)) {
    if (const auto* p = std::get_if<Verified<tarvel::Precommit>>(&c.kind)) block = p->inner().block_hash;
  }
  ASSERT_TRUE(block);

  Node node(4, 2);
  node.handler->initialize();
  // The node moves on to round 4 before anything of round 2 reaches it.
  node.handle(Event{InternalEvent::jump_to_round(Height{1}, Round{4})});
  LogCapture log("tarvel_node::handler", spdlog::level::info);
  for (std::size_t v : {0, 1, 3}) node.consensus(precommit_for(v, 2, hash, *block));
  node.consensus(propose);
  auto committed = [&] {
    for (const auto& text : log.texts("info")) {
      if (text.rfind("COMMIT", 0) == 0) return text;
    }
    return std::string();
  };
  EXPECT_EQ(committed(), "");
  EXPECT_EQ(node.handler->state().epoch(), Height{1});
  ASSERT_TRUE(node.steps().handle_tx(tx));
  EXPECT_EQ(node.handler->state().epoch(), Height{2});
  const std::regex line(R"(COMMIT ====== epoch=2, height=2, proposer=3, round=2, committed=1, pool=0, hash=([0-9a-f]{64}))");
  std::smatch match;
  const auto text = committed();
  ASSERT_TRUE(std::regex_match(text, match, line)) << text;
  EXPECT_EQ(match[1], block->to_hex());
}

// A skip propose, agreed on by all four, moves the node to the next epoch but
// leaves the ledger's height and the next height where they were.
TEST(HandlerRounds, SkipBlockAdvancesOnlyTheEpoch) {
  Node node(4, 2);
  node.handler->initialize();
  const Height height = node.handler->state().height();
  node.handle(Event{InternalEvent::jump_to_round(Height{1}, Round{2})});
  const auto propose = propose_of(3, 1, 2, node.handler->state().last_hash(), {}, true);
  const auto hash = std::get<Verified<tarvel_node::Propose>>(propose.kind).object_hash();
  node.consensus(propose);
  for (std::size_t v : {0, 1, 3}) node.consensus(prevote_for(v, 2, hash));
  std::optional<tarvel_crypto::Hash> block;
  for (const auto& c : own_votes(node, 2)) {
    if (const auto* p = std::get_if<Verified<tarvel::Precommit>>(&c.kind)) block = p->inner().block_hash;
  }
  ASSERT_TRUE(block);
  for (std::size_t v : {0, 1}) node.consensus(precommit_for(v, 2, hash, *block));
  EXPECT_EQ(node.handler->state().epoch(), Height{2});
  EXPECT_EQ(node.handler->state().round(), Round{1});
  EXPECT_EQ(node.handler->state().height(), height);
  auto snapshot = node.db->snapshot();
  EXPECT_EQ(tarvel::SnapshotSchema(snapshot.get()).height(), Height{0});
}

// One transaction completes two proposes of different rounds that both wait
// only for it: the higher round's propose goes on first, so the node's
// prevote for round 3 is signed before its prevote for round 2.
TEST(HandlerIntake, TransactionCompletingTwoProposesContinuesTheHigherRoundFirst) {
  const auto tx = service_tx(0, 43);
  Node node(4, 2);
  node.handler->initialize();
  // Rounds 2 and 3 are led by validators 3 and 0; the node has voted in neither.
  node.handle(Event{InternalEvent::jump_to_round(Height{1}, Round{3})});
  const auto last_hash = node.handler->state().last_hash();
  const auto lower = propose_of(3, 1, 2, last_hash, {tx.object_hash()});
  const auto higher = propose_of(0, 1, 3, last_hash, {tx.object_hash()});
  const auto lower_hash = std::get<Verified<tarvel_node::Propose>>(lower.kind).object_hash();
  const auto higher_hash = std::get<Verified<tarvel_node::Propose>>(higher.kind).object_hash();
  // The lower round's propose arrives first, so arrival order alone would
  // put it first.
  node.consensus(lower);
  node.consensus(higher);
  ASSERT_EQ(node.handler->state().proposes().size(), 2u);
  EXPECT_TRUE(own_votes(node, 2).empty());

  ASSERT_TRUE(node.steps().handle_tx(tx));
  std::vector<tarvel_node::Prevote> prevotes;
  for (const auto& c : own_votes(node, 2)) {
    if (const auto* p = std::get_if<Verified<tarvel_node::Prevote>>(&c.kind)) prevotes.push_back(p->inner());
  }
  ASSERT_EQ(prevotes.size(), 2u);
  EXPECT_EQ(prevotes[0].round, Round{3});
  EXPECT_EQ(prevotes[0].propose_hash, higher_hash);
  EXPECT_EQ(prevotes[1].round, Round{2});
  EXPECT_EQ(prevotes[1].propose_hash, lower_hash);
}

// ---- Restart -----------------------------------------------------------------------

// The store dies at each merge of a lone validator's first epoch in turn.
// Whatever merge it dies at, what is left is either the block with an empty
// message cache or no block with every vote written so far: never the block
// beside the epoch's votes, nor the votes gone without the block.
TEST(HandlerRestart, StoreDyingAtAnyMergeKeepsBlockAndMessageCacheTogether) {
  struct Left {
    tarvel::Height height;
    std::uint64_t cached;
  };
  auto left_in = [](tarvel_merkledb::Database& db) {
    auto snapshot = db.snapshot();
    return Left{tarvel::SnapshotSchema(snapshot.get()).height(),
                tarvel_node::NodeSchema<const tarvel_merkledb::Snapshot*>(snapshot.get()).consensus_messages_cache().len()};
  };
  // The lone validator leads round 1: its propose timeout proposes, votes and
  // commits the block in one go.
  auto run = [](std::uint64_t fail_in) {
    auto inner = std::make_shared<tarvel_merkledb_testing::MemoryDatabase>();
    auto db = std::make_shared<tarvel_node_testing::FailingDatabase>(inner);
    Node node(1, 0, {}, tarvel_node::FlushPoolStrategy::never(), std::make_unique<tarvel_node::StandardPoolManager>(), db);
    node.handler->initialize();
    if (fail_in > 0) db->fail_in(fail_in);
    const auto before = db->merges();
    try {
      node.timeout(TimeoutKind{TimeoutKind::Propose{Height{1}, Round{1}}});
    } catch (const tarvel::Panic&) {
      EXPECT_TRUE(db->stopped()) << fail_in;
    }
    return std::pair{inner, db->merges() - before};
  };

  const auto [whole, merges] = run(0);
  ASSERT_EQ(left_in(*whole).height, Height{1});
  ASSERT_EQ(left_in(*whole).cached, 0u);
  ASSERT_GE(merges, 2u);

  std::uint64_t cached = 0;
  std::optional<std::uint64_t> block_merge;
  for (std::uint64_t k = 1; k <= merges + 1; ++k) {
    const auto left = left_in(*run(k).first);
    if (left.height == Height{1}) {
      EXPECT_EQ(left.cached, 0u) << "died at merge " << k;
      if (!block_merge) block_merge = k - 1;
    } else {
      ASSERT_EQ(left.height, Height{0}) << k;
      EXPECT_FALSE(block_merge) << "block gone again at merge " << k;
      EXPECT_GE(left.cached, cached) << "votes lost without the block at merge " << k;
      cached = left.cached;
    }
  }
  ASSERT_TRUE(block_merge);
  ASSERT_GE(*block_merge, 1u);
  // Just before the block's write the epoch's own propose, prevote and
  // precommit are all cached.
  {
    auto left = run(*block_merge).first;
    EXPECT_EQ(left_in(*left).cached, cached);
    auto snapshot = left->snapshot();
    auto values = tarvel_node::NodeSchema<const tarvel_merkledb::Snapshot*>(snapshot.get()).consensus_messages_cache().iter();
    std::set<std::size_t> kinds;
    while (auto message = values.next()) {
      const auto* c = std::get_if<Consensus>(&message->kind);
      ASSERT_NE(c, nullptr);
      kinds.insert(c->kind.index());
    }
    EXPECT_EQ(kinds, (std::set<std::size_t>{0, 1, 2}));
  }

  // Restarted on what a death just before the block's write left, the node is
  // back in epoch 1 with its votes counted and commits the same block.
  {
    auto left = run(*block_merge).first;
    Node node(1, 0, {}, tarvel_node::FlushPoolStrategy::never(), std::make_unique<tarvel_node::StandardPoolManager>(), left);
    node.handler->initialize();
    EXPECT_EQ(left_in(*left).height, Height{1});
    EXPECT_EQ(left_in(*left).cached, 0u);
    EXPECT_EQ(tarvel::SnapshotSchema(left->snapshot().get()).last_block().object_hash(),
              tarvel::SnapshotSchema(whole->snapshot().get()).last_block().object_hash());
  }
  // Restarted on what a death just after it left, the node starts epoch 2
  // with nothing cached.
  {
    auto left = run(*block_merge + 1).first;
    ASSERT_EQ(left_in(*left).height, Height{1});
    Node node(1, 0, {}, tarvel_node::FlushPoolStrategy::never(), std::make_unique<tarvel_node::StandardPoolManager>(), left);
    node.handler->initialize();
    EXPECT_EQ(node.handler->state().epoch(), Height{2});
    EXPECT_EQ(node.handler->state().round(), Round{1});
    EXPECT_EQ(left_in(*left).cached, 0u);
  }
}

// The stored round can be below the node's own last vote (a lock's prevotes
// are stored under the lock's round): the node resumes at its own vote's
// round and counts that vote, so nothing it signs later contradicts it.
TEST(HandlerRestart, ResumesNoLowerThanItsOwnCachedVotes) {
  Node node;
  const auto own = prevote(2, 1, 3, 9);
  {
    auto fork = node.db->fork();
    tarvel_node::NodeSchema<tarvel_merkledb::Fork*> schema(&fork);
    schema.save_message(Round{3}, tarvel_node::Message{own});
    schema.consensus_round_entry().set(Round{1});
    ASSERT_TRUE(node.db->merge(std::move(fork).into_patch()));
  }
  LogCapture log("tarvel_node::handler", spdlog::level::info);
  node.handler->initialize();
  EXPECT_EQ(node.handler->state().round(), Round{3});
  EXPECT_TRUE(node.handler->state().have_prevote(Round{3}));
  const auto texts = log.texts("info");
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Jump to round 3"), texts.end());
  // Round 3 ends: round 4 begins; nothing is signed for round 3 again.
  node.out->clear();
  node.timeout(TimeoutKind{TimeoutKind::Round{Height{1}, Round{3}}});
  for (const auto& request : node.out->requests) {
    auto message = tarvel_node::Message::from_bytes(std::get<0>(request.kind).message.to_bytes());
    ASSERT_TRUE(message);
    const auto* c = std::get_if<Consensus>(&message->kind);
    const auto* p = c ? std::get_if<Verified<tarvel_node::Prevote>>(&c->kind) : nullptr;
    if (p) {
      EXPECT_NE(p->inner().round, Round{3});
    }
  }
}

}  // namespace
