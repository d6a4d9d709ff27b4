// The network part over loopback, with the real Noise handshake: two nodes
// exchanging messages, the listener's limits and refusals, connecting on
// demand with retries, and the life of established connections.

// g++ 12 reports a false mismatched delete on the coroutine frames in this
// file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tarvel_node/transport/network/part.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "network_support.h"
#include "tarvel_core_testing/log_capture.h"
#include "tarvel_node/transport/network/refusal_log.h"

namespace network_test {
namespace {

using tarvel_core_testing::LogCapture;

// The result points into the event, so an event whose fields are read later must be kept in a
// named variable; a temporary such as `b.next_event()` lasts only to the end of its statement. A
// wrong alternative throws, which fails the running test and gives the variant index of what came
// instead.
template <typename T>
const T& as(const PeerEvent& event) {
  const T* value = std::get_if<T>(&event.kind);
  if (value == nullptr) throw std::runtime_error("unexpected kind of event " + std::to_string(event.kind.index()));
  return *value;
}

// --- Two nodes --------------------------------------------------------------

// Each of the two nodes lists the other, and both listen.
void listen_as_peers(Node& a, Node& b) {
  a.allow(b);
  b.allow(a);
  a.start_listening();
  b.start_listening();
}

TEST(Network, TwoNodesConnectOnDemandAndExchangeMessagesInOrder) {
  Loops loops;
  Node a(loops, 1);
  Node b(loops, 2);
  listen_as_peers(a, b);

  // The node asks for a connection with its own `Connect`: the handshake
  // carries it, nothing more is sent.
  a.send(b.key(), a.connect.raw());
  const auto b_event = b.next_event();
  const auto& at_b = as<PeerEvent::PeerConnected>(b_event);
  EXPECT_EQ(at_b.connect.raw(), a.connect.raw());
  EXPECT_TRUE(at_b.addr.is_incoming());
  const auto a_event = a.next_event();
  const auto& at_a = as<PeerEvent::PeerConnected>(a_event);
  EXPECT_EQ(at_a.connect.raw(), b.connect.raw());
  // One connection is described differently at its two ends: b sees an incoming address, while a,
  // which dialled, keeps both the socket address and the host and port it was told to dial.
  EXPECT_EQ(at_a.addr, (ConnectedPeerAddr{ConnectedPeerAddr::Out{loopback(b.port), {"127.0.0.1", b.port}}}));

  // One request loop feeds each direction; a task per request does not
  // keep order between requests, so the order is checked per peer queue by
  // sending the next message only once the previous one is queued.
  for (std::uint32_t i = 0; i < 100; ++i) {
    a.send(b.key(), a.numbered(i));
    b.send(a.key(), b.numbered(i));
    EXPECT_EQ(as<PeerEvent::MessageReceived>(b.next_event()).raw, a.numbered(i).to_bytes());
    EXPECT_EQ(as<PeerEvent::MessageReceived>(a.next_event()).raw, b.numbered(i).to_bytes());
  }
  // Both nodes sent, yet the 200 messages used the one connection that a opened: a second one
  // would have left another `PeerConnected` here.
  EXPECT_FALSE(a.has_event());
  EXPECT_FALSE(b.has_event());
}


// --- Listener ----------------------------------------------------------------

NetworkConfiguration incoming_limit(std::uint64_t limit) {
  auto network = test_network();
  network.max_incoming_connections = limit;
  return network;
}

// No peer is put on the node's list and no handshake is tried, so the limit alone explains the
// close. Zero bytes read before the end shows that the node writes nothing to a stream it turns
// away.
TEST(Listener, AtTheIncomingLimitAStreamIsClosedBeforeAnyByte) {
  Loops loops;
  LogCapture log(NETWORK_TARGET);
  Node node(loops, 1, incoming_limit(0));
  node.start_listening();
  auto peer = loops.on_test(RawPeer::connect(node.port));
  EXPECT_EQ(loops.on_test(peer.count_to_end()), 0u);
  log.wait_text("warning", "Rejected incoming connection with peer=" + loopback(peer.local_port) +
                               ", connections limit reached.");
}

// Handshakes in progress do not take the slots of registered connections:
// with a limit of one, a silent client does not keep a listed peer out, and
// the limit then refuses the next stream before any byte.
TEST(Listener, HandshakesInProgressDoNotTakeTheSlotsOfRegisteredConnections) {
  // Locals are destroyed in reverse order: the node goes before the log capture and the loops it
  // was given, so `Loops` has to stay first here and in the other tests.
  Loops loops;
  LogCapture log(NETWORK_TARGET);
  Node node(loops, 1, incoming_limit(1));
  Identity other(2);
  // The port of a list entry is the one to dial. This node only accepts the peer, which arrives
  // from another port, so 1 is enough here.
  node.allow(other, 1);
  node.start_listening();

  // Connected first and kept in a variable, so that it is still waiting in its handshake while the
  // listed peer completes its own.
  auto silent = loops.on_test(RawPeer::connect(node.port));
  auto admitted = loops.on_test(RawPeer::connect(node.port));
  auto shaken = loops.on_test(admitted.handshake(other, node, other.connect.raw()));
  ASSERT_TRUE(shaken) << shaken.error().message() << "\n" << testing::PrintToString(log.lines());
  // Waiting for the event makes sure the admitted peer is registered before the next stream opens;
  // otherwise that stream could be let in as one more handshake.
  EXPECT_EQ(as<PeerEvent::PeerConnected>(node.next_event()).connect.raw(), other.connect.raw());

  auto refused = loops.on_test(RawPeer::connect(node.port));
  EXPECT_EQ(loops.on_test(refused.count_to_end()), 0u);
  log.wait_text("warning", "Rejected incoming connection with peer=" + loopback(refused.local_port) +
                               ", connections limit reached.");
}

// A flood of refused connections is one line in full, and the rest only
// counted until the interval ends.
TEST(Listener, RefusedConnectionsAreLoggedOncePerInterval) {
  Loops loops;
  LogCapture log(NETWORK_TARGET);
  Node node(loops, 1, incoming_limit(0));
  node.start_listening();
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 40; ++i) {
    auto peer = loops.on_test(RawPeer::connect(node.port));
    EXPECT_EQ(loops.on_test(peer.count_to_end()), 0u);  // refused before the next
  }
  // A slow machine may take longer than one interval, and then a further full line is correct.
  // Exactly one line is required only when the whole run fitted in an interval; otherwise it is
  // enough that fewer than the forty refusals were written in full.
  const bool within_one_interval = std::chrono::steady_clock::now() - started < REFUSAL_LOG_INTERVAL;
  std::size_t full = 0;
  for (const auto& text : log.texts("warning")) {
    if (text.starts_with("Rejected incoming connection with peer=")) ++full;
  }
  if (within_one_interval) {
    EXPECT_EQ(full, 1u) << testing::PrintToString(log.lines());
  } else {
    EXPECT_LT(full, 40u);
  }
}

TEST(Listener, AnOccupiedListenAddressEndsTheNetworkPartWithTheError) {
  Loops loops;
  LogCapture log(NETWORK_TARGET);
  asio::io_context io;
  // Port 0 lets the kernel pick a free port, and the acceptor keeps it taken until the test ends.
  // Nothing has to run `io`, since binding and listening happen in the constructor.
  tcp::acceptor occupied(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  Node node(loops, 1);
  node.port = occupied.local_endpoint().port();
  node.start();
  // Blocks until the network part ends by itself: the failed bind is its result, not something
  // thrown at the caller.
  auto result = node.run.get();
  const std::string expected = "cannot bind " + loopback(node.port) + ": Address already in use";
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), expected);
  EXPECT_EQ(result.error().os_code, EADDRINUSE);
  EXPECT_EQ(log.texts("error"), std::vector<std::string>{"Listening to incoming peer connections failed: " + expected});
}

// Peers whose handshake succeeds but whose `Connect` is refused: a warning,
// a closed stream, nothing in the pool and no event.
TEST(Listener, RefusesPeersWhoseConnectIsWrong) {
  Identity server_identity(1);
  Identity peer(2);
  Identity stranger(3);
  struct Case {
    const char* name;
    tarvel::SignedMessage payload;
    std::string warning;  // a prefix of it
  };
  // Each row gets through the handshake and then fails on one point: the kind of the message, its
  // author against the static key, or the node's list. In the last row the peer sends its own
  // `Connect`, so only the list can refuse it.
  const Case cases[] = {
      {"a signed Status in place of a Connect", peer.numbered(1),
       "First message from a remote peer is not `Connect`, got=Service(Status(Verified { payload: Status {"},
      {"an author whose X25519 form is not the static key", stranger.connect.raw(),
       "Connect message public key doesn't match with the received peer key"},
      {"an author not in the node's connect list", peer.connect.raw(), "Rejecting incoming connection with peer="},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // New loops, log and node for each row, so that a warning from one row cannot satisfy the wait
    // in the next.
    Loops loops;
    LogCapture log(NETWORK_TARGET);
    Node node(loops, 1);
    // The handshake lets the peer's static key in; the node's own list
    // does not hold it.
    node.start_listening(std::make_shared<FixedList>(std::vector{peer.key()}));
    auto client = loops.on_test(RawPeer::connect(node.port));
    ASSERT_TRUE(loops.on_test(client.handshake(peer, node, row.payload)));
    EXPECT_EQ(loops.on_test(client.read_to_end()), asio::error::eof);
    auto warning = log.wait_texts("warning", 1).at(0);
    EXPECT_EQ(warning.substr(0, row.warning.size()), row.warning) << warning;
    if (std::string(row.name) == "an author not in the node's connect list") {
      EXPECT_EQ(warning, "Rejecting incoming connection with peer=" + loopback(client.local_port) +
                             " public_key=" + peer.key().to_hex() + ", the peer is not in the connect list");
    }
    EXPECT_FALSE(node.has_event());
  }
}

TEST(Listener, AHandshakeMessageOfAWrongLengthClosesTheConnection) {
  Loops loops;
  LogCapture log(NETWORK_TARGET);
  Node node(loops, 1);
  node.start_listening();
  auto client = loops.on_test(RawPeer::connect(node.port));
  // The length comes first as two bytes, low byte first: 0x1f 0x00 is 31, where the other order
  // would give 7936. All 31 bytes of the body follow, so the node refuses the length itself rather
  // than a message cut short.
  Bytes bad{0x1f, 0x00};
  bad.resize(2 + 31, 0);
  loops.on_test(client.write(bad));
  EXPECT_EQ(loops.on_test(client.read_to_end()), asio::error::eof);
  EXPECT_EQ(wait_containing(log, "warning", "Wrong handshake message length 31"), "Wrong handshake message length 31");
}

// --- Requests and connecting --------------------------------------------------

// A message for a peer without a connection connects first and then goes
// out; once the peer is pooled, messages go without a new connection.
TEST(Requests, AnUnpooledPeerIsConnectedThenGetsTheMessage) {
  Loops loops;
  Node a(loops, 1);
  Node b(loops, 2);
  listen_as_peers(a, b);
  // No `Connect` is asked for here: the ordinary message makes the node dial, and b gets a's
  // `Connect` from the handshake before the message.
  a.send(b.key(), a.numbered(3));
  const auto connected = b.next_event();
  EXPECT_EQ(as<PeerEvent::PeerConnected>(connected).connect.raw(), a.connect.raw());
  EXPECT_EQ(as<PeerEvent::MessageReceived>(b.next_event()).raw, a.numbered(3).to_bytes());
  a.send(b.key(), a.numbered(4));
  EXPECT_EQ(as<PeerEvent::MessageReceived>(b.next_event()).raw, a.numbered(4).to_bytes());
  // a's own event has been waiting since the connection was made. With it taken, an empty queue
  // shows that the second message opened no further connection.
  as<PeerEvent::PeerConnected>(a.next_event());
  EXPECT_FALSE(a.has_event());
  EXPECT_FALSE(b.has_event());
}

TEST(Requests, AtTheOutgoingLimitThePeerIsReportedUnreachable) {
  Loops loops;
  auto network = test_network();
  network.max_outgoing_connections = 0;
  Node a(loops, 1, network);
  Node b(loops, 2);
  // b listens and lists a, so the limit of 0 is the only thing that keeps a from reaching it.
  listen_as_peers(a, b);
  a.send(b.key(), a.numbered(1));
  EXPECT_EQ(as<PeerEvent::UnableConnectToPeer>(a.next_event()).key, b.key());
  // Nothing reached b: the next thing it hears is a peer of its own.
  Identity c(3);
  b.allow(c, 1);
  auto client = loops.on_test(RawPeer::connect(b.port));
  ASSERT_TRUE(loops.on_test(client.handshake(c, b, c.connect.raw())));
  EXPECT_EQ(as<PeerEvent::PeerConnected>(b.next_event()).connect.raw(), c.connect.raw());
  EXPECT_FALSE(a.has_event());
}

TEST(Requests, FailuresAreLoggedWithThePeersKey) {
  Identity b(2);
  const std::string prefix = "Cannot send message to peer " + tarvel_crypto::debug_string(b.key()) + ": ";
  {
    SCOPED_TRACE("the events channel is closed at the outgoing limit");
    Loops loops;
    LogCapture log(NETWORK_TARGET);
    auto network = test_network();
    network.max_outgoing_connections = 0;
    Node a(loops, 1, network);
    // Drops the receiving end before the node starts. The limit of 0 makes the node report the
    // peer as unreachable, and that report then has nowhere to go.
    a.events.reset();
    a.start_listening();
    a.send(b.key(), a.numbered(1));
    log.wait_text("error", prefix + "can't send network event");
  }
  {
    SCOPED_TRACE("an unlisted key: no TCP attempt");
    Loops loops;
    LogCapture log(NETWORK_TARGET);
    Node a(loops, 1);
    a.start_listening();
    a.send(b.key(), a.numbered(1));
    log.wait_text("error", prefix + "Trying to connect to peer " + b.key().to_hex() + " not from connect list");
    // The error is the end of the request, so the trace is read only after it: by then an attempt
    // to dial would have been logged.
    for (const auto& line : log.texts("trace")) EXPECT_EQ(line.find("Connecting to"), std::string::npos) << line;
  }
}

TEST(Requests, TheTcpConnectIsRetried) {
  Loops loops;
  LogCapture log(NETWORK_TARGET);
  auto network = test_network();
  // Three counts attempts, not repeats after the first: the log ends at 3/3. The timeout is in
  // milliseconds, and each wait is drawn between half of it and all of it.
  network.tcp_connect_max_retries = 3;
  network.tcp_connect_retry_timeout = 1000;
  Node a(loops, 1, network);
  Identity b(2);
  a.allow(b, 1);  // nobody listens on port 1
  a.start_listening();
  const auto started = std::chrono::steady_clock::now();
  a.send(b.key(), a.numbered(1));
  auto error = wait_containing(log, "error", "Cannot send message to peer ");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(error.rfind("Cannot send message to peer " + tarvel_crypto::debug_string(b.key()) + ": ", 0), 0u) << error;
  const std::string attempt = "Connecting to " + b.key().to_hex() + " (remote address = 127.0.0.1:1) failed [Attempt: ";
  std::vector<std::string> attempts;
  for (const auto& line : log.texts("trace")) {
    if (line.rfind(attempt, 0) == 0) attempts.push_back(line.substr(attempt.size(), 3));
  }
  EXPECT_EQ(attempts, (std::vector<std::string>{"1/3", "2/3", "3/3"}));
  // Two waits of at least half the timeout each.
  EXPECT_GE(took, std::chrono::milliseconds(1000));
}

TEST(ErrorAction, WaitsHalfToAllOfTheTimeoutWhileAttemptsRemain) {
  struct Case {
    std::uint64_t max_retries;
    std::size_t attempt;
    bool retries;
  };
  // Another attempt follows only while the attempt that just failed is below the maximum: 2 of 3
  // waits and 3 of 3 gives up. A maximum of 0 acts like 1, since the first attempt is already past
  // it.
  const Case cases[] = {{0, 1, false}, {1, 1, false}, {3, 1, true}, {3, 2, true}, {3, 3, false}, {10, 9, true}};
  for (const auto& row : cases) {
    ErrorAction action{std::chrono::milliseconds(15000), row.max_retries, "Connecting to x (remote address = y)"};
    // The wait is random, so one draw would say little about its bounds: 7500 ms may occur and
    // 15000 ms may not.
    for (int draw = 0; draw < 50; ++draw) {
      auto wait = action.handle(row.attempt, "refused");
      ASSERT_EQ(wait.has_value(), row.retries) << row.max_retries << " " << row.attempt;
      if (!wait) break;
      EXPECT_GE(*wait, std::chrono::milliseconds(7500));
      EXPECT_LT(*wait, std::chrono::milliseconds(15000));
    }
  }
  LogCapture log(NETWORK_TARGET);
  ErrorAction{std::chrono::milliseconds(1), 3, "Connecting to k (remote address = a)"}.handle(2, "Connection refused");
  EXPECT_EQ(log.texts("trace"),
            std::vector<std::string>{"Connecting to k (remote address = a) failed [Attempt: 2/3]: Connection refused"});
}

TEST(Requests, OutgoingSocketOptions) {
  struct Case {
    bool nodelay;
    std::optional<std::uint64_t> keep_alive;
    int expected_nodelay;
    int expected_keep_alive;
    int expected_idle;  // checked when keep-alive is on
  };
  // The setting is in milliseconds and the socket option in whole seconds, with the rest cut off:
  // 60000 gives 60 and 1999 gives 1. `nullopt` leaves keep-alive off.
  const Case cases[] = {
      {false, std::nullopt, 0, 0, 0},
      {true, std::nullopt, 1, 0, 0},
      {true, 60000, 1, 1, 60},
      {false, 1999, 0, 1, 1},
  };
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  for (const auto& row : cases) {
    tcp::socket socket(io);
    // The blocking connect returns before `accept` is called because the kernel completes it in
    // the listening queue. The accepted end is kept so that the connection stays open while the
    // options are read.
    socket.connect(acceptor.local_endpoint());
    auto accepted = acceptor.accept();
    NetworkConfiguration network;
    network.tcp_nodelay = row.nodelay;
    network.tcp_keep_alive = row.keep_alive;
    ASSERT_TRUE(configure_socket(socket, network));
    auto option = [&](int level, int name) {
      // Starts at -1 so that a failed call is not mistaken for an option read as 0.
      int value = -1;
      socklen_t size = sizeof value;
      EXPECT_EQ(getsockopt(socket.native_handle(), level, name, &value, &size), 0);
      return value;
    };
    EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY) != 0, row.expected_nodelay != 0);
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE) != 0, row.expected_keep_alive != 0);
    // With keep-alive off the idle time is the system's default and says nothing about the
    // configuration.
    if (row.expected_keep_alive) {
      EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), row.expected_idle);
    }
  }
}

// With one outgoing connection allowed and one registered, a connect that
// was started anyway completes its handshake and is then closed; accepted
// connections do not count.
TEST(Requests, TheOutgoingLimitIsCheckedAgainAfterTheHandshake) {
  Loops loops;
  // b is a full node that serves both passes; on the dialling side there is only an identity, with
  // the pool and handler built by hand so that the pool can be filled beforehand.
  Node b(loops, 2);
  Identity a(1);
  Identity other(3);
  b.allow(a, 1);
  b.start_listening();
  for (bool outgoing : {true, false}) {
    SCOPED_TRACE(outgoing ? "an outgoing connection registered" : "an incoming connection registered");
    LogCapture log(NETWORK_TARGET, spdlog::level::info);
    auto network = test_network();
    network.max_outgoing_connections = 1;
    SharedConnectionPool pool(a.key());
    asio::io_context io;
    // Registered under a third peer's key. Its socket is never opened and its cipher states are
    // empty, as nothing is sent over it; the kind of its address decides whether it counts toward
    // the outgoing limit.
    auto held = pool.create_connection(
        other.key(),
        outgoing ? ConnectedPeerAddr{ConnectedPeerAddr::Out{"127.0.0.1:9", {"127.0.0.1", 9}}}
                 : ConnectedPeerAddr{ConnectedPeerAddr::In{{"127.0.0.1", 9}}},
        FramedStream{tcp::socket(io), MessagesCodec(TransportWrapper(XkTransport(CipherState(), CipherState())), 1)});
    // The result is awaited before anyone reads `events_rx`, so the channel needs room for the
    // `PeerConnected` event or the connect could not finish.
    auto [events_tx, events_rx] = channel<PeerEvent>(8);
    SharedConnectList list(ConnectList{});
    list.update_peer(b.key(), loopback(b.port));
    HandshakeParams params = a.params(std::make_shared<SharedConnectList>(list));
    NetworkHandler handler({"127.0.0.1", 0}, pool, network, events_tx, params, list, loops);
    // Calling the handler directly skips the request path, where the limit would have refused to
    // dial.
    auto operation = handler.connect(b.key(), params);
    ASSERT_TRUE(operation);
    auto result = asio::co_spawn(loops.next_loop(), (*operation)(), asio::use_future).get();
    // Success in both passes: being over the limit is logged and is not reported as a failed
    // connect.
    EXPECT_TRUE(result);
    EXPECT_EQ(as<PeerEvent::PeerConnected>(b.next_event()).connect.raw(), a.connect.raw());
    if (outgoing) {
      EXPECT_EQ(log.texts("info"), std::vector<std::string>{"Ignoring outgoing connection to " +
                                                            tarvel_crypto::debug_string(b.key()) +
                                                            " because the connection limit (1) is reached"});
      // Taking this event also empties b's queue for the second pass.
      EXPECT_EQ(as<PeerEvent::PeerDisconnected>(b.next_event()).key, a.key());
      EXPECT_FALSE(pool.read()->contains(b.key()));
    } else {
      EXPECT_TRUE(log.texts("info").empty());
      EXPECT_TRUE(pool.read()->contains(b.key()));
      EXPECT_EQ(as<PeerEvent::PeerConnected>(loops.on_test(events_rx.receive()).value()).connect.raw(),
                b.connect.raw());
    }
  }
}

TEST(Requests, AClosedRequestChannelEndsTheNetworkPartButNotItsConnections) {
  Loops loops;
  Node a(loops, 1);
  Node b(loops, 2);
  listen_as_peers(a, b);
  a.send(b.key(), a.connect.raw());
  // Both ends must have registered the connection before the request channel closes, or the test
  // could end the part while it is still connecting.
  as<PeerEvent::PeerConnected>(b.next_event());
  as<PeerEvent::PeerConnected>(a.next_event());

  a.requests.reset();
  EXPECT_TRUE(a.run.get());
  // The listener is gone...
  asio::io_context io;
  tcp::socket probe(io);
  boost::system::error_code error;
  probe.connect(tcp::endpoint(asio::ip::address_v4::loopback(), a.port), error);
  EXPECT_EQ(error, asio::error::connection_refused);
  // ...the connection is not.
  b.send(a.key(), b.numbered(7));
  // a no longer listens, so this message can only have come over the connection made earlier.
  EXPECT_EQ(as<PeerEvent::MessageReceived>(a.next_event()).raw, b.numbered(7).to_bytes());
}

// --- Established connections -------------------------------------------------

TEST(Connections, ACleanCloseReportsThePeerGoneWithoutALogLine) {
  Loops loops;
  LogCapture log(NETWORK_TARGET, spdlog::level::info);
  Node node(loops, 1);
  Identity peer(2);
  node.allow(peer, 1);
  node.start_listening();
  auto client = loops.on_test(RawPeer::connect(node.port));
  ASSERT_TRUE(loops.on_test(client.handshake(peer, node, peer.connect.raw())));
  as<PeerEvent::PeerConnected>(node.next_event());
  loops.on_test(client.send(peer.numbered(5)));
  EXPECT_EQ(as<PeerEvent::MessageReceived>(node.next_event()).raw, peer.numbered(5).to_bytes());
  // Closes only the sending direction. The node reads a regular end of stream, not a reset, and
  // this is what makes the close a clean one.
  client.socket->shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(as<PeerEvent::PeerDisconnected>(node.next_event()).key, peer.key());
  EXPECT_TRUE(log.lines().empty());
}

TEST(Connections, ACorruptFrameEndsTheConnectionWithTheInfoLine) {
  Loops loops;
  LogCapture log(NETWORK_TARGET, spdlog::level::info);
  Node node(loops, 1);
  Identity peer(2);
  node.allow(peer, 1);
  node.start_listening();
  auto client = loops.on_test(RawPeer::connect(node.port));
  ASSERT_TRUE(loops.on_test(client.handshake(peer, node, peer.connect.raw())));
  as<PeerEvent::PeerConnected>(node.next_event());
  // A complete frame: four length bytes, low byte first, for 200, then 200 bytes of 0xab. Length
  // and body agree, so the frame is read in full and fails only at decryption.
  Bytes corrupt(4 + 200, 0xab);
  corrupt[0] = 200;
  corrupt[1] = corrupt[2] = corrupt[3] = 0;
  loops.on_test(client.write(corrupt));
  EXPECT_EQ(as<PeerEvent::PeerDisconnected>(node.next_event()).key, peer.key());
  EXPECT_EQ(log.wait_texts("info", 1), std::vector<std::string>{"Connection with peer " + peer.key().to_hex() +
                                                        " terminated: Noise error: decryption failed (root cause: "
                                                        "Noise error: decryption failed)"});
  EXPECT_EQ(loops.on_test(client.read_to_end()), asio::error::eof);
}

// A second connection from the same peer replaces the first (the node's key
// is larger): the first ends without an event.
TEST(Connections, AReplacedConnectionEndsWithoutAnEvent) {
  Loops loops;
  Node node(loops, 9);
  Identity peer(2);
  // Key order does not follow the identity numbers by itself, so this guards the choice of 9 and
  // 2: the rule for duplicate connections compares the two keys.
  ASSERT_LT(peer.key(), node.key());
  node.allow(peer, 1);
  node.start_listening();
  auto first = loops.on_test(RawPeer::connect(node.port));
  ASSERT_TRUE(loops.on_test(first.handshake(peer, node, peer.connect.raw())));
  as<PeerEvent::PeerConnected>(node.next_event());
  auto second = loops.on_test(RawPeer::connect(node.port));
  ASSERT_TRUE(loops.on_test(second.handshake(peer, node, peer.connect.raw())));
  as<PeerEvent::PeerConnected>(node.next_event());
  EXPECT_EQ(loops.on_test(first.read_to_end()), asio::error::eof);
  // The only disconnection is the second one's.
  second.socket->shutdown(tcp::socket::shutdown_send);
  // Both connections have the same key, so the event cannot say which one ended. What proves the
  // point is the count: an event from the first would leave the queue non-empty below.
  EXPECT_EQ(as<PeerEvent::PeerDisconnected>(node.next_event()).key, peer.key());
  EXPECT_FALSE(node.has_event());
}

TEST(Connections, AClosedEventsChannelRefusesAnIncomingConnection) {
  Loops loops;
  LogCapture log(NETWORK_TARGET);
  Node node(loops, 1);
  Identity peer(2);
  node.allow(peer, 1);
  // With no receiver the node cannot announce the peer, so it drops the connection although the
  // peer is listed and its handshake succeeds.
  node.events.reset();
  node.start_listening();
  auto client = loops.on_test(RawPeer::connect(node.port));
  ASSERT_TRUE(loops.on_test(client.handshake(peer, node, peer.connect.raw())));
  EXPECT_EQ(loops.on_test(client.read_to_end()), asio::error::eof);
  log.wait_text("warning", "Cannot send `PeerConnected` notification");
}

}  // namespace
}  // namespace network_test
