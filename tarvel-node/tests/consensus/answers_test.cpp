// The node handler's side of peers: statuses, the peer exchange, the answers
// to the six requests, the packing of transactions under the message limit
// and the transactions peers send back.

#include <algorithm>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "handler_fixture.h"
#include "tarvel_core_testing/log_capture.h"

namespace {

using namespace handler_test;
using tarvel_core_testing::LogCapture;
using tarvel_node::RequestData;
using tarvel_node::Requests;

// Builds the key text expected in log lines with the same `debug_string` the library offers, so
// the expectations follow any change of that format.
std::string debug_key(std::size_t validator) { return tarvel_crypto::debug_string(key_of(validator)); }

// ---- Status -------------------------------------------------------------------

TEST(HandlerStatus, RegistersWhatThePeerCanGive) {
  // `from`, `epoch`, `height` and `pool` are what the status claims, and `wanted` is the complete
  // set of requests it may leave behind. An empty `error` means the status must be accepted;
  // otherwise it must be refused without a trace in the state. At equal heights a higher epoch
  // alone leads to `BlockOrEpoch`, while a greater height leads to `Block`, here both for height
  // 1, the one being decided.
  struct Row {
    std::string name;
    std::size_t from;
    std::uint64_t epoch, height, pool;
    bool own_cache;
    std::vector<RequestData> wanted;
    std::string error;
  };
  // The node is in epoch 1 and decides height 1.
  const Row rows[] = {
      {"ahead in height and epoch", 1, 3, 4, 0, false, {RequestData{RequestData::Block{Height{1}}}}, ""},
      {"ahead in epoch only", 1, 3, 1, 0, false, {RequestData{RequestData::BlockOrEpoch{Height{1}, Height{1}}}}, ""},
      {"ahead with a pool", 3, 3, 4, 5, false,
       {RequestData{RequestData::Block{Height{1}}}, RequestData{RequestData::PoolTransactions{}}}, ""},
      {"level with a pool", 0, 1, 1, 5, false, {RequestData{RequestData::PoolTransactions{}}}, ""},
      {"level with a pool, own cache not empty", 0, 1, 1, 5, true, {}, ""},
      {"level, both pools empty", 0, 1, 1, 0, false, {}, ""},
      {"behind", 0, 0, 0, 0, false, {}, ""},
      // Its pool holds what this node has committed already.
      {"behind with a pool", 0, 1, 0, 5, false, {}, ""},
      {"outside the connect list", 9, 5, 5, 5, false, {},
       "Received status message from peer = `" + debug_key(9) + "` which not in ConnectList."},
  };
  for (const auto& row : rows) {
    // A fresh node per row keeps registered requests, peer states and the time of the last pool
    // request from carrying over into the next row.
    Node node;
    node.handler->initialize();
    // One transaction of its own is enough for the node not to ask for a peer's pool, so this row
    // expects no request although the peer reports 5.
    if (row.own_cache) {
      ASSERT_TRUE(node.steps().handle_tx(service_tx(0, 1)));
    }
    // Capture starts after the setup, so that the first line caught is the one the status itself
    // causes.
    LogCapture log("tarvel_node::handler");
    node.message(tarvel_node::Message{tarvel_node::Service{status_of(row.from, row.epoch, row.height, row.pool)}});
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty()) << row.name;
    // This holds for the refused peer too: the trace is written before the connect list has its
    // say.
    EXPECT_EQ(lines[0], fmt::format("trace|HANDLE STATUS: current epoch / height = 1 / 1, msg epoch / height = {} / {}",
                                    row.epoch, row.height))
        << row.name;
    const auto& state = node.handler->state();
    std::vector<std::string> errors = log.texts("error");
    if (!row.error.empty()) {
      EXPECT_EQ(errors, std::vector<std::string>{row.error}) << row.name;
      EXPECT_TRUE(state.peer_states().empty()) << row.name;
    } else {
      EXPECT_TRUE(errors.empty()) << row.name;
      EXPECT_EQ(state.peer_states().at(key_of(row.from)),
                (tarvel_node::PeerState{Height{row.epoch}, Height{row.height}}))
          << row.name;
    }
    // Equal sizes together with a find for each wanted entry make the two sets equal, as no row
    // lists the same request twice.
    EXPECT_EQ(state.requests().size(), row.wanted.size()) << row.name;
    for (const auto& data : row.wanted) {
      auto it = state.requests().find(data);
      ASSERT_NE(it, state.requests().end()) << row.name << ": " << tarvel_node::debug_string(data);
      // The sender of the status is the only peer registered as able to answer.
      EXPECT_EQ(it->second.known_peers, (std::unordered_set<tarvel_crypto::PublicKey>{key_of(row.from)})) << row.name;
    }
  }
}

// Every peer asked for its pool sends all of it: while this node's pool is
// empty, statuses ask for a pool at most once per interval, however many
// arrive and from however many peers.
TEST(HandlerStatus, APoolIsAskedForAtMostOncePerInterval) {
  Node node;
  node.handler->initialize();
  auto& state = node.steps().state();
  const RequestData pool{RequestData::PoolTransactions{}};
  // Epoch and height equal the node's own, so the reported pool of 5 is the only thing that can
  // cause a request.
  auto status = [&](std::size_t from) {
    node.message(tarvel_node::Message{tarvel_node::Service{status_of(from, 1, 1, 5)}});
  };
  status(0);
  ASSERT_TRUE(state.requests().contains(pool));
  EXPECT_EQ(state.requests().at(pool).known_peers, (std::unordered_set<tarvel_crypto::PublicKey>{key_of(0)}));
  status(1);  // not another peer to ask in turn
  EXPECT_EQ(state.requests().at(pool).known_peers.size(), 1u);
  // Were the old request left in place, the checks below could not tell it from a new one.
  state.mutable_requests().clear();  // the request ran its course
  // One millisecond short of the interval, neither the peer asked before nor a new one causes a
  // request. The next millisecond reaches the interval exactly, and that is already enough.
  node.now += std::chrono::milliseconds(tarvel_node::POOL_REQUEST_INTERVAL_MS - 1);
  status(0);
  status(3);
  EXPECT_FALSE(state.requests().contains(pool));
  node.now += std::chrono::milliseconds(1);
  status(3);
  ASSERT_TRUE(state.requests().contains(pool));
  // Validator 3 alone is named: its status inside the interval was dropped, and validator 0 is not
  // remembered from the first request.
  EXPECT_EQ(state.requests().at(pool).known_peers, (std::unordered_set<tarvel_crypto::PublicKey>{key_of(3)}));
}

// ---- Peer exchange ------------------------------------------------------------

TEST(HandlerPeerExchange, WithoutPeersNothingIsSentAndTheTimerIsArmedAgain) {
  Node node;
  node.handler->initialize();
  // Drops whatever `initialize` put out, so that the counts below cover the timeout alone.
  node.out->clear();
  node.timeout(TimeoutKind{TimeoutKind::PeerExchange{}});
  EXPECT_TRUE(node.out->requests.empty());
  ASSERT_EQ(node.timeouts().size(), 1u);
  EXPECT_EQ(node.timeouts()[0].timeout, (TimeoutKind{TimeoutKind::PeerExchange{}}));
  // The timer has to be set even when there was nobody to ask; otherwise one pass without peers
  // would end the exchange for good. The clock was not moved, so the next pass is due 10 s after
  // `T0`.
  EXPECT_EQ(node.timeouts()[0].time, T0 + 10s);
}

TEST(HandlerPeerExchange, SeededDrawsReachEveryPeer) {
  Node node;
  node.handler->initialize();
  // The node is validator 2, so these three are all the others of the four.
  for (std::size_t v : {0, 1, 3}) node.steps().handle_connect(connect_of(v));
  // Seeding after the setup means that draws made earlier cannot shift the sequence. The 30 draws
  // are then the same in each run, and the check that all three peers come up cannot fail by
  // chance.
  node.handler->seed_random(42);
  node.out->clear();
  std::map<tarvel_crypto::PublicKey, int> picked;
  for (int i = 0; i < 30; ++i) node.steps().exchange_peers();
  const auto sent = node.sent_of<tarvel_node::PeersRequest>();
  ASSERT_EQ(sent.size(), 30u);
  for (const auto& [key, request] : sent) {
    // The addressee inside the signed request must be the peer it is sent to, since a receiver
    // refuses a request that names another.
    EXPECT_EQ(request.inner().to, key);
    EXPECT_EQ(request.author(), key_of(2));
    ++picked[key];
  }
  EXPECT_EQ(picked.size(), 3u);

  // The same seed draws the same peers.
  node.handler->seed_random(42);
  node.out->clear();
  for (int i = 0; i < 30; ++i) node.steps().exchange_peers();
  const auto again = node.sent_of<tarvel_node::PeersRequest>();
  ASSERT_EQ(again.size(), 30u);
  // Only the receivers are compared, as they are what the seed decides.
  for (std::size_t i = 0; i < 30; ++i) EXPECT_EQ(again[i].first, sent[i].first) << i;
}

// Addresses are outside text (a peer writes its own `Connect` host, an
// administrator's request the added peer's address): their control
// characters are escaped in the log, so they cannot forge lines.
TEST(HandlerConnect, AddressesFromOutsideAreEscapedInTheLog) {
  Node node;
  node.handler->initialize();
  LogCapture log("tarvel_node::handler");
  // Three ways for an address to reach the log: a first `Connect`, a later one from the same
  // validator with another address, and an administrator's request. The second carries time 2
  // after time 1 and is logged as an update.
  node.steps().handle_connect(signed_by(
      1, tarvel_node::Connect::create("node1:1\n[error] forged", tarvel_proto::DateTime::from_unix_nanos(1), "test")));
  node.steps().handle_connect(signed_by(
      1, tarvel_node::Connect::create("node1:2\r\n", tarvel_proto::DateTime::from_unix_nanos(2), "test")));
  node.handle(Event{tarvel_node::ApiRequest{
      tarvel_node::ApiRequest::AddPeer{tarvel_node::ConnectInfo{"evil:1\n\x1b[31m", key_of(3)}}}});
  const auto lines = log.lines();
  // Covers all captured lines, not just the three looked for below, so an unescaped address in
  // some other message would fail here too.
  for (const auto& line : lines) {
    EXPECT_EQ(line.find_first_of("\r\n\x1b"), std::string::npos) << line;
  }
  const auto has = [&](const std::string& wanted) {
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
  };
  EXPECT_TRUE(has("info|Received Connect message from `node1:1\\n[error] forged`. Need to connect: `true`"))
      << testing::PrintToString(lines);
  EXPECT_TRUE(has("info|Updating connect list for peer: `" + debug_key(1) + "` with new addr: `node1:2\\r\\n`"));
  EXPECT_TRUE(has("info|Send Connect message to evil:1\\n\\u{1b}[31m")) << testing::PrintToString(lines);
}

// Every known `Connect` goes back unchanged, the requester's own included;
// the receiver takes only those its connect list allows.
TEST(HandlerPeerExchange, AnswerSendsEveryConnectAndTheReceiverFiltersThem) {
  // Built as validator 2 of five, against the receiver's four.
  Node sender(5, 2);  // knows a fifth validator the receiver does not
  sender.handler->initialize();
  for (std::size_t v : {0, 1, 3, 4}) sender.steps().handle_connect(connect_of(v));
  sender.out->clear();
  sender.steps().handle_request(Requests{signed_by(1, tarvel_node::PeersRequest{key_of(2)})});
  const auto sent = sender.sent();
  // Four messages, although one of them is the requester's own `Connect`. With four distinct
  // authors found below, none was sent twice.
  ASSERT_EQ(sent.size(), 4u);
  std::set<std::size_t> authors;
  for (const auto& [key, message] : sent) {
    EXPECT_EQ(key, key_of(1));
    const auto& connect = std::get<Verified<tarvel_node::Connect>>(std::get<tarvel_node::Service>(message.kind).kind);
    for (std::size_t v : {0, 1, 3, 4}) {
      if (connect.author() == key_of(v)) {
        authors.insert(v);
        // Comparing the raw signed messages shows that the sender passes on what the author signed
        // and does not sign it anew.
        EXPECT_EQ(connect.raw(), connect_of(v).raw()) << v;
      }
    }
  }
  EXPECT_EQ(authors, (std::set<std::size_t>{0, 1, 3, 4}));

  // As validator 1 of four, the receiver meets three cases among the messages: its own `Connect`,
  // which is only traced, validator 4, which is outside its list and logged as an error, and
  // validators 0 and 3, which it keeps.
  Node receiver(4, 1);
  receiver.handler->initialize();
  LogCapture log("tarvel_node::handler");
  for (const auto& [key, message] : sent) receiver.message(message);
  std::set<tarvel_crypto::PublicKey> known;
  for (const auto& [key, connect] : receiver.handler->state().peers()) known.insert(key);
  EXPECT_EQ(known, (std::set<tarvel_crypto::PublicKey>{key_of(0), key_of(3)}));
  EXPECT_EQ(log.texts("error"),
            std::vector<std::string>{"Received connect message from '" + debug_key(4) + "' peer which not in ConnectList."});
  const auto traces = log.texts("trace");
  EXPECT_NE(std::find(traces.begin(), traces.end(), "Received Connect with same address as our external_address."),
            traces.end());
}

// ---- Requests -----------------------------------------------------------------

// Validator 2 after committing the chain's blocks and its skip block from
// peers' responses, with transactions in its pool and in its cache, a
// propose of its round and two counted prevotes for it (its own and one
// other).
struct Served {
  Node node;
  Height epoch;
  Round round;
  tarvel_crypto::Hash propose_hash;
  std::vector<Verified<tarvel_node::Prevote>> prevotes;
  std::vector<Verified<tarvel::AnyTx>> pooled;
  std::vector<Verified<tarvel::AnyTx>> cached;

  // The order of the steps matters: the chain comes first because it sets height and epoch, then
  // the pool and the cache, and last the round and its propose, which are built from the state
  // reached by then.
  Served() {
    node.handler->initialize();
    for (const auto& block : chain().blocks) {
      // The transactions are handed in before the block that names them by hash, so that the node
      // already holds them when the response arrives. Whether one is accepted is of no interest
      // here, hence the dropped result.
      for (const auto& tx : block.txs) (void)node.steps().handle_tx(tx);
      node.steps().handle_block_response(block_response(0, 2, block));
    }
    node.steps().handle_block_response(block_response(0, 2, chain().skip, {}));
    auto& state = node.steps().state();
    // A skip block moves the epoch on but not the height: after N blocks and the skip block the
    // height is N + 1, while the epoch is one past the skip block's.
    EXPECT_EQ(state.height().value, chain().blocks.size() + 1);
    EXPECT_EQ(state.epoch().value, chain().skip.block.epoch()->value + 1);
    epoch = state.epoch();

    for (std::uint64_t i = 0; i < 3; ++i) {
      pooled.push_back(service_tx(0, 9000 + i));
      EXPECT_TRUE(node.steps().handle_tx(pooled.back()));
    }
    // Moves the first three transactions from the cache into the pool. The next three are added
    // after it and not flushed, so they stay in the cache; a flush further down would leave
    // nothing to test the cache with.
    node.steps().flush_txs_into_pool();
    for (std::uint64_t i = 0; i < 3; ++i) {
      cached.push_back(service_tx(0, 9100 + i));
      EXPECT_TRUE(node.steps().handle_tx(cached.back()));
    }

    // Looks for the first round that validator 2 does not lead, so that the propose comes from a
    // peer. If round 1 is already such a round, no jump is needed.
    round = Round{1};
    while (tarvel_node::leader_of(epoch, round, 4) == ValidatorId{2}) round = round.next();
    if (round != Round{1}) node.handle(Event{InternalEvent::jump_to_round(epoch, round)});
    const std::size_t leader = tarvel_node::leader_of(epoch, round, 4).value;
    // Epoch, round and last hash are taken from the node itself, so the propose fits the state it
    // is in.
    const auto propose = propose_of(leader, epoch.value, round.value, state.last_hash());
    propose_hash = std::get<Verified<tarvel_node::Propose>>(propose.kind).object_hash();
    // On this propose the node casts its own prevote, which is one of the two counted below.
    node.consensus(propose);
    // Picks a validator that is neither the leader nor the node: 1 if 0 leads, otherwise 0. The
    // leader cannot be 2 after the search above.
    const std::size_t other = leader == 0 ? 1 : 0;
    node.consensus(Consensus{signed_by(other, tarvel_node::Prevote{ValidatorId{static_cast<std::uint16_t>(other)},
                                                                   epoch, round, propose_hash, Round{}})});
    prevotes = state.prevotes(round, propose_hash);
    EXPECT_EQ(prevotes.size(), 2u);
    // What the setup sent must not be taken for an answer to the first request.
    node.out->clear();
  }
};

// Made on first use and then shared by the request tests, so a test must not move its epoch,
// height, pool or cache. The clock stands still as well, so what validator 1 is answered in one
// test counts against the same allowance in the next.
Served& served() {
  static Served made;
  return made;
}

// The expected answer is signed with validator 2's key, as the node's own would be. Rows compare
// whole signed messages, so a different addressee or order of transactions is enough to fail them.
tarvel::SignedMessage transactions_response(std::size_t to, const std::vector<Verified<tarvel::AnyTx>>& txs) {
  std::vector<std::vector<std::uint8_t>> bytes;
  for (const auto& tx : txs) bytes.push_back(tx.to_bytes());
  return signed_by(2, tarvel_node::TransactionsResponse{key_of(to), std::move(bytes)}).raw();
}

tarvel_proto::BitVec bits(std::vector<bool> held) { return tarvel_proto::BitVec{std::move(held)}; }

// Empty `answers` means the node must stay silent. An empty `error` means it must also log nothing
// at error level, so a row with both empty describes a request that is quietly ignored.
struct RequestRow {
  std::string name;
  Requests request;
  std::vector<tarvel::SignedMessage> answers;  // to validator 1, in order
  std::string error = "";
};

void check_rows(const std::vector<RequestRow>& rows) {
  auto& node = served().node;
  for (const auto& row : rows) {
    node.out->clear();
    // Made anew for each row, so an error from one request is not charged to the next.
    LogCapture log("tarvel_node::handler", spdlog::level::err);
    node.message(tarvel_node::Message{row.request});
    std::vector<tarvel::SignedMessage> sent;
    for (const auto& request : node.out->requests) {
      // Throws if the node asked for anything but sending a message, so an unexpected kind of peer
      // request fails the test as well.
      const auto& send = std::get<tarvel_node::PeerRequest::SendMessage>(request.kind);
      EXPECT_EQ(send.key, key_of(1)) << row.name;
      sent.push_back(send.message);
    }
    EXPECT_EQ(sent, row.answers) << row.name;
    const auto errors = log.texts("error");
    if (row.error.empty()) {
      // `errors.front()` is reached only when the check fails, that is, when there is an error to
      // show; on success gtest does not evaluate the streamed text.
      EXPECT_TRUE(errors.empty()) << row.name << ": " << errors.front();
    } else {
      EXPECT_EQ(errors, std::vector<std::string>{row.error}) << row.name;
    }
  }
}

TEST(HandlerRequests, MisaddressedAndForeignRequestsAreRefused) {
  const auto us = key_of(2);
  std::vector<RequestRow> rows;
  // `make` turns an addressee into a request of one kind, and each kind gives two rows that break
  // one rule apiece: validator 1 is on the list but writes to 3, and 9 writes to the right node
  // but is not on the list.
  auto add = [&](const std::string& kind, auto make) {
    rows.push_back({kind + " to another peer", Requests{signed_by(1, make(key_of(3)))}, {},
                    "Received message addressed to other peer = " + debug_key(3) + "."});
    rows.push_back({kind + " from outside the connect list", Requests{signed_by(9, make(us))}, {},
                    "Received request message from peer = " + debug_key(9) + " which not in ConnectList."});
  };
  // The epoch, propose and transaction named below are ones the node holds. For those kinds
  // silence therefore comes from the refusal and not from having nothing to send.
  const auto epoch = served().epoch;
  const auto hash = served().propose_hash;
  add("propose", [&](const auto& to) { return tarvel_node::ProposeRequest{to, epoch, hash}; });
  add("transactions", [&](const auto& to) { return tarvel_node::TransactionsRequest{to, {served().cached[0].object_hash()}}; });
  add("prevotes", [&](const auto& to) { return tarvel_node::PrevotesRequest{to, epoch, served().round, hash, {}}; });
  add("peers", [&](const auto& to) { return tarvel_node::PeersRequest{to}; });
  add("block", [&](const auto& to) { return tarvel_node::BlockRequest{to, Height{1}, Height{}}; });
  add("pool", [&](const auto& to) { return tarvel_node::PoolTransactionsRequest{to}; });
  check_rows(rows);
}

TEST(HandlerRequests, ProposeRequests) {
  const auto& s = served();
  const auto us = key_of(2);
  // Taken from the state, because the answer is the leader's signed message passed on, not one
  // signed by the node. The same hash asked under the next or the previous epoch brings nothing:
  // the request's epoch must be the current one.
  const auto propose = s.node.handler->state().proposes().at(s.propose_hash).propose.raw();
  check_rows({
      {"known, this epoch", Requests{signed_by(1, tarvel_node::ProposeRequest{us, s.epoch, s.propose_hash})}, {propose}},
      {"known, next epoch", Requests{signed_by(1, tarvel_node::ProposeRequest{us, s.epoch.next(), s.propose_hash})}, {}},
      {"known, previous epoch",
       Requests{signed_by(1, tarvel_node::ProposeRequest{us, Height{s.epoch.value - 1}, s.propose_hash})}, {}},
      {"unknown", Requests{signed_by(1, tarvel_node::ProposeRequest{us, s.epoch, hash_of(3)})}, {}},
  });
}

TEST(HandlerRequests, PrevotesRequestsSendWhatTheRequesterLacks) {
  const auto& s = served();
  const auto us = key_of(2);
  // Bit i of `held` tells that the requester already has validator i's prevote.
  auto request = [&](tarvel_proto::BitVec held, Height epoch, tarvel_crypto::Hash hash) {
    return Requests{signed_by(1, tarvel_node::PrevotesRequest{us, epoch, s.round, hash, std::move(held)})};
  };
  // The counted prevotes in counting order, less those whose bit is set.
  auto lacking = [&](const std::vector<bool>& held) {
    std::vector<tarvel::SignedMessage> out;
    for (const auto& p : s.prevotes) {
      const std::size_t v = p.inner().validator.value;
      // A validator beyond the end of the vector counts as lacking. A short vector is therefore no
      // error: with one bit set, only validator 0's prevote is left out, and an empty vector asks
      // for all of them.
      if (v < held.size() && held[v]) continue;
      out.push_back(p.raw());
    }
    return out;
  };
  // `but_own` has bits 0, 1 and 3 set and leaves bit 2 clear, so just the node's own prevote
  // remains.
  const std::vector<bool> all(4, true), none(4, false), one{true}, but_own{true, true, false, true};
  check_rows({
      {"every bit set", request(bits(all), s.epoch, s.propose_hash), {}},
      {"no bit set", request(bits(none), s.epoch, s.propose_hash), lacking(none)},
      {"a 1-bit vector", request(bits(one), s.epoch, s.propose_hash), lacking(one)},
      {"an empty vector", request(bits({}), s.epoch, s.propose_hash), lacking({})},
      {"only the own one lacking", request(bits(but_own), s.epoch, s.propose_hash), lacking(but_own)},
      {"another epoch", request(bits(none), s.epoch.next(), s.propose_hash), {}},
      {"an unknown propose", request(bits(none), s.epoch, hash_of(3)), {}},
  });
  // Guards the helper itself: if `lacking` returned nothing, the rows above would expect silence
  // and prove little.
  EXPECT_EQ(lacking(but_own).size(), 1u);
  EXPECT_EQ(lacking(none).size(), 2u);
}

TEST(HandlerRequests, TransactionsRequestsServeTheCacheThePoolAndTheChain) {
  const auto& s = served();
  const auto us = key_of(2);
  // Uses the last block's transactions, or the first block's if the last has none; the check after
  // it stops the test if both are empty.
  const auto& committed = chain().blocks.back().txs.empty() ? chain().blocks.front().txs : chain().blocks.back().txs;
  ASSERT_FALSE(committed.empty());
  // The middle row draws on all three sources in one request and puts an unknown hash between
  // them. That hash is passed over without an error, and the rest keep the order asked. If nothing
  // is found or asked, no empty response goes out.
  check_rows({
      {"unknown hashes", Requests{signed_by(1, tarvel_node::TransactionsRequest{us, {hash_of(1), hash_of(2)}})}, {}},
      {"known and unknown, in the asked order",
       Requests{signed_by(1, tarvel_node::TransactionsRequest{
                                 us, {s.cached[1].object_hash(), hash_of(1), committed[0].object_hash(),
                                      s.pooled[0].object_hash()}})},
       {transactions_response(1, {s.cached[1], committed[0], s.pooled[0]})}},
      {"nothing asked", Requests{signed_by(1, tarvel_node::TransactionsRequest{us, {}})}, {}},
  });
}

// Each transaction is answered once per request, however often it is named.
TEST(HandlerRequests, ATransactionNamedManyTimesIsAnsweredOnce) {
  const auto& s = served();
  const auto us = key_of(2);
  // Makes 2003 names of two transactions. The answer lists them in the order of their first
  // mention, cached before pooled.
  std::vector<tarvel_crypto::Hash> asked(2000, s.cached[0].object_hash());
  asked.push_back(s.pooled[1].object_hash());
  asked.push_back(s.cached[0].object_hash());
  asked.push_back(s.pooled[1].object_hash());
  check_rows({{"one cached, one pooled, each named again and again",
               Requests{signed_by(1, tarvel_node::TransactionsRequest{us, asked})},
               {transactions_response(1, {s.cached[0], s.pooled[1]})}}});
}

TEST(HandlerRequests, BlockRequestsBelowAtAndAboveTheHeight) {
  const auto& s = served();
  const auto us = key_of(2);
  // This is the height still being decided, so the committed blocks end one below it.
  const Height height = s.node.handler->state().height();
  auto request = [&](Height h, Height e) { return Requests{signed_by(1, tarvel_node::BlockRequest{us, h, e})}; };
  // The answer carries the block, its precommits and the hashes of its transactions, not the
  // transactions themselves.
  auto answer = [&](const tarvel::BlockProof& proof, std::vector<tarvel_crypto::Hash> txs) {
    return signed_by(2, tarvel_node::BlockResponse::create(key_of(1), proof.block, proof.precommits, std::move(txs)))
        .raw();
  };
  const auto& first = chain().blocks.front();
  const auto& last = chain().blocks.back();
  // Below the height the block is sent whatever epoch is named. At the height the skip block is
  // the only thing to send, and the epoch decides: with the node in epoch E, a request naming 1 or
  // E gets it, one naming E + 1 or the zero epoch gets nothing. Above the height there is no
  // answer.
  check_rows({
      {"above", request(height.next(), Height{}), {}},
      {"above, with an epoch", request(height.next(), Height{1}), {}},
      {"the first block", request(Height{1}, Height{}), {answer(first.proof, first.tx_hashes)}},
      {"the last block, epoch ignored", request(Height{height.value - 1}, s.epoch.next()),
       {answer(last.proof, last.tx_hashes)}},
      {"at the height, no epoch", request(height, Height{}), {}},
      {"at the height, the node's epoch", request(height, s.epoch), {answer(chain().skip, {})}},
      {"at the height, an older epoch", request(height, Height{1}), {answer(chain().skip, {})}},
      {"at the height, a later epoch", request(height, s.epoch.next()), {}},
  });
}

TEST(HandlerRequests, PoolAnswerListsThePoolThenTheCacheEachAscending) {
  const auto& s = served();
  // Copies, because the shared lists keep the order of insertion that other tests index into.
  auto pooled = s.pooled;
  auto cached = s.cached;
  auto by_hash = [](const auto& a, const auto& b) { return a.object_hash() < b.object_hash(); };
  std::sort(pooled.begin(), pooled.end(), by_hash);
  std::sort(cached.begin(), cached.end(), by_hash);
  // The two lists are sorted apart and then joined. Sorting them as one would mix cached
  // transactions in among the pooled and give another message.
  std::vector<Verified<tarvel::AnyTx>> all = pooled;
  all.insert(all.end(), cached.begin(), cached.end());
  check_rows({{"pool", Requests{signed_by(1, tarvel_node::PoolTransactionsRequest{key_of(2)})},
               {transactions_response(1, all)}}});
}

// ---- Packing ------------------------------------------------------------------

// A transaction whose signed form is exactly `len` bytes long.
Verified<tarvel::AnyTx> tx_of_len(std::size_t len, std::uint8_t tag) {
  const auto keys = tarvel_node_testing::seeded_keypair(250);
  auto make = [&](std::size_t arguments) {
    // The tag fills the arguments, so transactions of equal length still differ in content and
    // hash.
    std::vector<std::uint8_t> bytes(arguments, tag);
    return Verified<tarvel::AnyTx>::from_value(tarvel::AnyTx{{tarvel_node_testing::SERVICE_ID, 0}, std::move(bytes)},
                                               keys.public_key(), keys.secret_key());
  };
  // Starts from a guess of 200 bytes for everything besides the arguments and corrects it by the
  // miss: for 1000 bytes the first try has 800, and if that came out 30 short, the next has 830.
  // More than one correction may be needed, since encoded length prefixes can grow with the
  // content.
  std::size_t arguments = len > 200 ? len - 200 : 0;
  for (int i = 0; i < 8; ++i) {
    const auto tx = make(arguments);
    const std::size_t size = tx.to_bytes().size();
    if (size == len) return tx;
    arguments = arguments + len - size;
  }
  // Marks the test as failed but still returns a transaction, not of the wanted length, so that
  // the caller can go on.
  ADD_FAILURE() << "no transaction of " << len << " bytes";
  return make(0);
}

TEST(HandlerPacking, ResponsesSplitAtTheLimitAndStayWithinItOnceSigned) {
  tarvel::ConsensusConfig config;
  // The sizes below are worked out from this default, so a change of it should stop the test here
  // and not show up as odd splits.
  ASSERT_EQ(config.max_message_len, 1048576u);
  const std::uint64_t limit = 1048432;  // max_message_len - 144
  struct Row {
    std::string name;
    std::vector<std::size_t> lens;
    std::vector<std::size_t> split;  // transactions per response, in order
    bool within_limit;
  };
  // In the packing a transaction counts its length plus 8. Two fill the limit when 600000 + 8 +
  // 448416 + 8 = 1048432, and one more byte moves the second into its own response. A single one
  // fits up to `limit - 8`; at `limit - 7` it exceeds even an empty response, and the row expects
  // a response with no transactions before the one that carries it.
  const std::size_t a = 600000;
  const Row rows[] = {
      {"two that fit exactly", {a, limit - 16 - a}, {2}, true},
      {"one byte more", {a, limit - 16 - a + 1}, {1, 1}, true},
      {"one filling the limit", {limit - 8}, {1}, true},
      {"one larger than the limit", {limit - 7}, {0, 1}, false},
      {"small ones", {300, 400, 500}, {3}, true},
  };
  for (const auto& row : rows) {
    Node node(4, 2, config);
    node.handler->initialize();
    std::vector<tarvel_crypto::Hash> hashes;
    for (std::size_t i = 0; i < row.lens.size(); ++i) {
      auto tx = tx_of_len(row.lens[i], static_cast<std::uint8_t>(i));
      hashes.push_back(tx.object_hash());
      ASSERT_TRUE(node.steps().handle_tx(std::move(tx))) << row.name;
    }
    node.out->clear();
    node.steps().send_transactions_by_hash(key_of(1), hashes);
    std::vector<std::size_t> split;
    std::vector<tarvel_crypto::Hash> order;
    bool within = true;
    for (const auto& request : node.out->requests) {
      const auto& message = std::get<tarvel_node::PeerRequest::SendMessage>(request.kind).message;
      const auto bytes = message.to_bytes();
      // Measures the complete signed message against the configured maximum, not against the lower
      // packing limit. This shows that the 144 bytes kept back are enough for what signing adds.
      within = within && tarvel_node_testing::transport_accepts(bytes.size(), config.max_message_len);
      auto response = Verified<tarvel_node::TransactionsResponse>::from_bytes(bytes);
      ASSERT_TRUE(response) << row.name;
      EXPECT_EQ(response->inner().to, key_of(1)) << row.name;
      split.push_back(response->inner().transactions.size());
      for (const auto& tx : response->inner().transactions) {
        order.push_back(Verified<tarvel::AnyTx>::from_bytes(tx)->object_hash());
      }
    }
    EXPECT_EQ(split, row.split) << row.name;
    // Joined over all responses, the transactions must come in the order asked, so a split neither
    // loses nor reorders any.
    EXPECT_EQ(order, hashes) << row.name;
    // The last row's oversized response is kept as it is: a transaction
    // larger than the limit cannot be answered within it.
    EXPECT_EQ(within, row.within_limit) << row.name;
  }
}

// What one peer is answered is bounded: per request at most four messages'
// worth and `txs_block_limit` transactions, per peer eight messages' worth a
// second, refilled as time passes; other peers have their own allowance.
TEST(HandlerPacking, AnswersAreBoundedPerRequestAndPerPeer) {
  tarvel::ConsensusConfig config;
  config.max_message_len = 4096;  // four messages: 16384 bytes, eight: 32768
  // Lies above the 16 transactions that the byte bound lets through, so in the first half of the
  // test bytes decide and not the count.
  config.txs_block_limit = 30;
  Node node(4, 2, config);
  node.handler->initialize();
  std::vector<tarvel_crypto::Hash> hashes;
  for (std::size_t i = 0; i < 40; ++i) {
    auto tx = tx_of_len(1000, static_cast<std::uint8_t>(i));
    hashes.push_back(tx.object_hash());
    ASSERT_TRUE(node.steps().handle_tx(std::move(tx)));
  }
  // The transactions answered to `peer`, and whether each answer kept to the
  // message limit.
  auto answered = [&](std::size_t peer, const tarvel_node::Requests& request) {
    node.out->clear();
    node.message(tarvel_node::Message{request});
    std::vector<tarvel_crypto::Hash> got;
    // The answer is gathered over several responses: with 144 of 4096 bytes kept back, three
    // transactions of 1008 fit in one (3024 of 3952) and a fourth does not, so 16 take six
    // messages. The per-request bound is on bytes, not on the number of messages.
    for (const auto& [key, response] : node.sent_of<tarvel_node::TransactionsResponse>()) {
      EXPECT_EQ(key, key_of(peer));
      EXPECT_LE(response.raw().to_bytes().size(), config.max_message_len);
      for (const auto& tx : response.inner().transactions) {
        got.push_back(Verified<tarvel::AnyTx>::from_bytes(tx)->object_hash());
      }
    }
    return got;
  };
  auto ask = [&](std::size_t peer) {
    return answered(peer, Requests{signed_by(peer, tarvel_node::TransactionsRequest{key_of(2), hashes})});
  };
  // 16 transactions of 1008 packed bytes fit in 16384.
  const std::vector<tarvel_crypto::Hash> first16(hashes.begin(), hashes.begin() + 16);
  // 16 × 1008 = 16128 stays within 16384, while a seventeenth would make 17136.
  EXPECT_EQ(ask(1), first16);
  EXPECT_EQ(ask(1), first16) << "the second request takes the rest of the second's allowance";
  EXPECT_TRUE(ask(1).empty()) << "the allowance is spent";
  // A request of another kind draws on the same allowance, so switching kinds gains the peer
  // nothing.
  EXPECT_TRUE(answered(1, Requests{signed_by(1, tarvel_node::PoolTransactionsRequest{key_of(2)})}).empty());
  EXPECT_EQ(ask(3), first16) << "another peer has its own allowance";

  node.now += 250ms;  // a quarter of the allowance comes back: 8192 bytes
  // Eight take 8064 bytes and a ninth would need 9072. Even the 512 bytes that two full answers
  // leave of 32768 do not stretch 8192 that far.
  EXPECT_EQ(ask(1).size(), 8u);
  node.now += 10s;  // never more than the full allowance
  // Ten seconds would bring back ten allowances if they added up. Two full answers and then
  // silence show that just one is kept.
  EXPECT_EQ(ask(1), first16);
  EXPECT_EQ(ask(1), first16);
  EXPECT_TRUE(ask(1).empty());

  // At most `txs_block_limit` transactions are looked up for one request,
  // counted once each.
  tarvel::ConsensusConfig small = config;
  // A separate node is used, with its allowance untouched, so that the count is what binds here.
  small.txs_block_limit = 3;
  Node limited(4, 2, small);
  limited.handler->initialize();
  std::vector<tarvel_crypto::Hash> named;
  for (std::uint64_t i = 0; i < 5; ++i) {
    auto tx = service_tx(0, 300 + i);
    named.push_back(tx.object_hash());
    // Naming each transaction twice in a row tells the two ways of counting apart: the first three
    // names cover only two transactions, so an answer with three shows that repeats are not
    // counted.
    named.push_back(tx.object_hash());
    ASSERT_TRUE(limited.steps().handle_tx(std::move(tx)));
  }
  limited.message(tarvel_node::Message{Requests{signed_by(1, tarvel_node::TransactionsRequest{key_of(2), named})}});
  const auto sent = limited.sent_of<tarvel_node::TransactionsResponse>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second.inner().transactions.size(), 3u);
  limited.out->clear();
  limited.message(tarvel_node::Message{Requests{signed_by(1, tarvel_node::PoolTransactionsRequest{key_of(2)})}});
  ASSERT_EQ(limited.sent_of<tarvel_node::TransactionsResponse>().size(), 1u);
  // The same limit holds for a pool request, which names no hashes: three of the five come back.
  EXPECT_EQ(limited.sent_of<tarvel_node::TransactionsResponse>()[0].second.inner().transactions.size(), 3u);
}

// ---- Transactions from peers -----------------------------------------------

TEST(HandlerTransactionsResponse, MisaddressedAndForeignAreRefusedOthersGoToVerification) {
  auto good = [](std::uint64_t nonce) { return service_tx(0, 7000 + nonce).to_bytes(); };
  // A transaction whose signature does not match its payload.
  auto forged = good(1);
  // Flips a single bit near the end and leaves the length unchanged.
  forged[forged.size() - 5] ^= 0x01;
  const std::vector<std::vector<std::uint8_t>> txs = {good(0), forged, good(2)};
  // An empty `warning` marks the one row whose response must be accepted.
  struct Row {
    std::string name;
    std::size_t from;
    std::size_t to;
    std::string warning;
  };
  const Row rows[] = {
      {"to another peer", 1, 3,
       "Error processing `TransactionsResponse` from `" + debug_key(1) + "`: Received response intended for another peer, to=" +
           debug_key(3) + ", from=" + debug_key(1)},
      {"from outside the connect list", 9, 2,
       "Error processing `TransactionsResponse` from `" + debug_key(9) +
           "`: Received response message from peer = " + debug_key(9) + " which not in ConnectList."},
      {"accepted", 1, 2, ""},
  };
  for (const auto& row : rows) {
    Node node;
    node.handler->initialize();
    node.out->clear();
    LogCapture log("tarvel_node::handler", spdlog::level::warn);
    node.message(tarvel_node::Message{
        tarvel_node::Responses{signed_by(row.from, tarvel_node::TransactionsResponse{key_of(row.to), txs})}});
    if (!row.warning.empty()) {
      EXPECT_EQ(log.texts("warning"), std::vector<std::string>{row.warning}) << row.name;
      // A refused response leaves no work behind: nothing is handed to verification and no peer is
      // asked for anything.
      EXPECT_TRUE(node.out->commands.empty()) << row.name;
      EXPECT_TRUE(node.out->requests.empty()) << row.name;
      continue;
    }
    EXPECT_TRUE(log.lines().empty()) << row.name;
    // Nothing is checked on the handler's thread: every transaction goes to
    // verification as it came, and comes back only if it passes.
    ASSERT_EQ(node.to_verify(), txs);
    // The cache is still empty at this point, so the valid transactions have not slipped in ahead
    // of their check either.
    EXPECT_TRUE(node.handler->mempool().tx_cache().entries.empty());
    // Plays the part of verification: bytes that parse and pass come back to the node as messages,
    // and the forged transaction is dropped here because `from_bytes` gives no message for it.
    for (const auto& raw : node.to_verify()) {
      if (auto message = tarvel_node::Message::from_bytes(raw)) node.message(std::move(*message));
    }
    const auto& cache = node.handler->mempool().tx_cache().entries;
    // With exactly two entries, and both valid transactions among them, the forged one with nonce
    // 7001 cannot be there.
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_TRUE(cache.contains(service_tx(0, 7000).object_hash()));
    EXPECT_TRUE(cache.contains(service_tx(0, 7002).object_hash()));
  }
}

}  // namespace
