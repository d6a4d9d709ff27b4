// The listener under stress: accept errors that pass, descriptors running
// out, handshakes that never finish holding their incoming slot only
// until their deadline, and outsiders flooding the port.

// g++ 12 reports a false mismatched delete on the coroutine frames in this
// file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network_support.h"
#include "tarvel_core_testing/log_capture.h"
#include "tarvel_node/transport/network/pending_handshakes.h"
#include "tarvel_node/transport/network/refusal_log.h"

namespace network_test {
namespace {

using tarvel_core_testing::LogCapture;

// Refuses the first accepts with given errors, then accepts for real.
class FailingAcceptor final : public ConnectionAcceptor {
 public:
  // The acceptor passed in already listens, so clients that connect while the scripted errors are
  // handed out wait in the kernel's backlog and are not turned away.
  FailingAcceptor(tcp::acceptor acceptor, std::vector<boost::system::error_code> errors)
      : acceptor_(std::move(acceptor)), errors_(std::move(errors)) {}

  asio::awaitable<std::pair<boost::system::error_code, tcp::socket>> accept(
      const tarvel_async::Executor& loop) override {
    // Each scripted error is handed out once, in order, with an unopened socket that only fills
    // the pair. The index never goes back, so an empty or spent list means real accepts from then
    // on.
    if (next_ < errors_.size()) co_return std::pair{errors_[next_++], tcp::socket(loop)};
    auto [error, socket] = co_await acceptor_.async_accept(loop, asio::as_tuple(asio::use_awaitable));
    co_return std::pair{error, std::move(socket)};
  }

 private:
  tcp::acceptor acceptor_;
  std::vector<boost::system::error_code> errors_;
  std::size_t next_ = 0;
};

boost::system::error_code system_error(int value) { return {value, boost::system::system_category()}; }

// A handler serving `node`'s identity on an acceptor of the test's own.
struct Served {
  // Loops and the identity are held by reference and must outlive this object; the network
  // configuration is copied. The channel factory is qualified because the member of the same name
  // hides it here.
  Served(Loops& loops, const Identity& node, NetworkConfiguration network = test_network())
      : pool(node.key()), channel(tarvel_node::channel<PeerEvent>(16)), loops_(loops), node_(node), network_(network) {}

  // Binds to port 0, so the system picks a free port, and stores it in `port` before returning: a
  // caller can connect at once, even if the listener's coroutine has not run yet. The future
  // becomes ready only when accepting ends.
  std::future<NetworkHandler::Result> serve(std::vector<boost::system::error_code> errors, std::uint16_t& port) {
    tcp::acceptor acceptor(loops_.main(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = acceptor.local_endpoint().port();
    NetworkHandler handler({"127.0.0.1", port}, pool, network_, channel.first, node_.params(), node_.list,
                           loops_);
    auto source = std::make_shared<FailingAcceptor>(std::move(acceptor), std::move(errors));
    // The handler and the acceptor are parameters, not captures: the closure is a temporary that
    // dies after this statement, while parameters live in the coroutine's frame. That frame also
    // keeps the acceptor alive, which accept_connections gets only by reference.
    return asio::co_spawn(
        loops_.main(),
        [](NetworkHandler handler, std::shared_ptr<FailingAcceptor> source) -> asio::awaitable<NetworkHandler::Result> {
          co_return co_await NetworkHandler::accept_connections(std::move(handler), *source);
        }(std::move(handler), std::move(source)),
        asio::use_future);
  }

  SharedConnectionPool pool;
  std::pair<Sender<PeerEvent>, Receiver<PeerEvent>> channel;

 private:
  Loops& loops_;
  const Identity& node_;
  NetworkConfiguration network_;
};

TEST(ListenerAcceptErrors, PassingErrorsAreRetriedAfterAGrowingPause) {
  Loops loops;
  LogCapture log(NETWORK_TARGET);
  Identity node(1);
  Identity peer(2);
  // Only the key has to be listed. The peer dials in and Served runs no request loop, so nothing
  // dials this address.
  node.list.update_peer(peer.key(), "127.0.0.1:1");
  Served served(loops, node);
  std::uint16_t port = 0;
  // Taken before the listener starts, so that the time measured below covers all three pauses, at
  // least 700 ms.
  const auto started = std::chrono::steady_clock::now();
  auto result = served.serve({system_error(ECONNABORTED), system_error(EMFILE), system_error(EINTR)}, port);

  // The connect succeeds while accepts still fail, because the kernel completes it in the backlog.
  // The handshake is what waits for the fourth accept, the first real one.
  auto client = loops.on_test(RawPeer::connect(port));
  ASSERT_TRUE(loops.on_test(client.handshake(peer, node, peer.connect.raw())));
  auto event = loops.on_test(served.channel.second.receive());
  ASSERT_TRUE(event);
  EXPECT_TRUE(std::holds_alternative<PeerEvent::PeerConnected>(event->kind));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100 + 200 + 400));
  EXPECT_EQ(log.texts("warning"),
            (std::vector<std::string>{
                "Accepting an incoming peer connection failed: " + system_error(ECONNABORTED).message() +
                    "; trying again in 100 ms",
                "Accepting an incoming peer connection failed: Too many open files; trying again in 200 ms",
                "Accepting an incoming peer connection failed: " + system_error(EINTR).message() +
                    "; trying again in 400 ms",
            }));
  // A timeout on a wait of zero means the future is not ready: the listener survived the three
  // errors and still runs.
  EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
}

TEST(ListenerAcceptErrors, OtherErrorsEndTheListener) {
  Loops loops;
  Identity node(1);
  Served served(loops, node);
  std::uint16_t port = 0;
  // Blocks until the listener returns. If EINVAL were retried, the script would be spent and this
  // would wait forever on real accepts.
  auto result = served.serve({system_error(EINVAL)}, port).get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), system_error(EINVAL).message());
}

// Linux's accept also reports network errors already pending on the new connection, so
// EHOSTUNREACH or EPROTO can concern one peer only. EBADF or ENOTSOCK concern the listening
// descriptor itself and would come back at every retry.
TEST(ListenerAcceptErrors, TheErrorsThatPass) {
  for (int value : {EMFILE, ENFILE, ECONNABORTED, ENOBUFS, ENOMEM, EINTR, EAGAIN, ENETDOWN, EPROTO, ENOPROTOOPT,
                    EHOSTDOWN, ENONET, EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH}) {
    EXPECT_TRUE(is_passing_accept_error(system_error(value))) << value;
  }
  for (int value : {EINVAL, EBADF, ENOTSOCK, EFAULT, EPERM}) {
    EXPECT_FALSE(is_passing_accept_error(system_error(value))) << value;
  }
}

// In a child process whose descriptors run out: the listener warns and
// keeps trying, and a peer that waited gets in once descriptors are free.
void run_out_of_descriptors() {
  Loops loops;
  LogCapture log(NETWORK_TARGET);
  Node node(loops, 1);
  Identity peer(2);
  node.allow(peer, 1);
  node.start_listening();

  asio::io_context io;
  tcp::socket client(io);
  // The client's descriptor must exist before the table is filled; connecting it later needs no
  // new one.
  client.open(tcp::v4());
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // Only the soft limit is lowered, which keeps the filling loop short. It holds for the whole
  // process, one more reason to run this in a child.
  limit.rlim_cur = 256;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(2);
  std::vector<int> filled;
  const int null_fd = open("/dev/null", O_RDONLY);
  if (null_fd < 0) std::_Exit(2);
  // Duplicates until dup fails. errno is read right after the loop, before another call can change
  // it.
  for (int fd; (fd = dup(null_fd)) >= 0;) filled.push_back(fd);
  if (errno != EMFILE) std::_Exit(3);

  client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), node.port));
  // The warning has to be seen before descriptors are freed; otherwise the accept could succeed
  // without ever having failed.
  wait_containing(log, "warning", "Too many open files");
  for (int fd : filled) close(fd);

  RawPeer raw;
  raw.socket.emplace(std::move(client));
  // The client socket belongs to `io`, so the handshake runs there, on this thread. run() returns
  // once the coroutine has ended, and the get() after it does not block.
  auto done = asio::co_spawn(
      io, [&]() -> asio::awaitable<std::expected<void, NetworkError>> { co_return co_await raw.handshake(peer, node, peer.connect.raw()); },
      asio::use_future);
  io.run();
  const bool shaken = done.get().has_value();
  // The event is awaited only after a good handshake; after a failed one there may be none to wait
  // for.
  const bool connected = shaken && std::holds_alternative<PeerEvent::PeerConnected>(node.next_event().kind);
  std::_Exit(connected ? 0 : 1);
}

TEST(ListenerAcceptErrorsDeathTest, RunningOutOfDescriptorsPassesOnceTheyAreFree) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' runtimes open descriptors of their own while checking
  // and report falsely once none is left; the plain build runs this.
  GTEST_SKIP() << "needs a process without sanitizer runtimes";
#endif
  // In this style the child starts the test binary afresh instead of going on from a fork, which
  // is unreliable once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_out_of_descriptors(), testing::ExitedWithCode(0), "");
}

// --- Handshake deadlines -------------------------------------------------------

NetworkConfiguration short_handshakes(std::uint64_t max_incoming = 128) {
  // The timeout is in milliseconds, as the expected log texts show. A test that passes a limit of
  // 1 can tell whether a slot was given back.
  auto network = test_network();
  network.handshake_timeout = 200;
  network.max_incoming_connections = max_incoming;
  return network;
}

// A silent client and one that stops after the first message are closed at
// the deadline, and their incoming slot is free again.
TEST(HandshakeDeadline, StalledHandshakesAreClosedAndFreeTheirSlot) {
  // The limit of 1 lets the stalled client take the only slot, so the second client's success
  // shows that the slot was released.
  for (bool first_message : {false, true}) {
    SCOPED_TRACE(first_message ? "stops after message 1" : "silent");
    Loops loops;
    LogCapture log(NETWORK_TARGET);
    Node node(loops, 1, short_handshakes(1));
    Identity peer(2);
    node.allow(peer, 1);
    node.start_listening();

    const auto started = std::chrono::steady_clock::now();
    auto stalled = loops.on_test(RawPeer::connect(node.port));
    if (first_message) {
      // The initiator has to know the responder's key before its first message, in x25519 form, so
      // the node's signing key is converted. After this one frame the client sends nothing more.
      HandshakeParams params = peer.params(std::make_shared<FixedList>(std::vector{node.key()}));
      params.remote_key = tarvel_crypto::x25519::into_x25519_public_key(node.key());
      auto handshake = std::make_shared<NoiseHandshake>(NoiseHandshake::initiator(params));
      ASSERT_TRUE(loops.on_test(handshake->write_frame(*stalled.socket, {})));
    }
    EXPECT_EQ(loops.on_test(stalled.read_to_end()), asio::error::eof);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
    log.wait_text("warning", "Handshake timed out after 200 ms");

    auto admitted = loops.on_test(RawPeer::connect(node.port));
    ASSERT_TRUE(loops.on_test(admitted.handshake(peer, node, peer.connect.raw())));
    EXPECT_TRUE(std::holds_alternative<PeerEvent::PeerConnected>(node.next_event().kind));
  }
}

TEST(HandshakeDeadline, AResponderThatNeverAnswersFailsTheConnect) {
  Loops loops;
  LogCapture log(NETWORK_TARGET);
  Node node(loops, 1, short_handshakes());
  Identity silent(2);
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  node.allow(silent, acceptor.local_endpoint().port());
  node.start_listening();
  // There is no connection to this peer yet, so sending makes the node dial it.
  node.send(silent.key(), node.numbered(1));
  // The socket is kept in a variable so that it stays open to the end of the test. Dropping it
  // would close the connection, and the node would meet an end of stream instead of silence.
  tcp::socket accepted = acceptor.accept();  // and never answered
  log.wait_text("error", "Cannot send message to peer " + tarvel_crypto::debug_string(silent.key()) +
                             ": Handshake timed out after 200 ms");
}


// --- Outsiders flooding the port ---------------------------------------------

// Outsiders open more stalled handshakes than any limit holds, from the
// listed peer's own address or from many; the listed peer still gets in, and
// the oldest stalled handshake has been closed to make room.
TEST(ListenerFlood, AListedPeerConnectsWhileOutsidersHoldStalledHandshakes) {
  const struct {
    const char* name;
    std::uint32_t addresses;
  } cases[] = {{"from the peer's own address", 1}, {"from 60 addresses", 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loops loops;
    LogCapture log(NETWORK_TARGET);
    Node node(loops, 1);  // the default limit, 128 incoming connections
    Identity peer(2);
    node.allow(peer, 1);
    node.start_listening();

    // Keeps the clients' sockets open, so that a stalled handshake ends only when the node closes
    // it.
    std::vector<RawPeer> flood;
    for (std::uint32_t i = 0; i < 300; ++i) {
      const asio::ip::address_v4 from((127u << 24) | (i % c.addresses + 1));
      flood.push_back(loops.on_test(RawPeer::connect(node.port, from)));
    }
    auto admitted = loops.on_test(RawPeer::connect(node.port));
    auto shaken = loops.on_test(admitted.handshake(peer, node, peer.connect.raw()));
    ASSERT_TRUE(shaken) << shaken.error().message();
    auto event = node.next_event();
    ASSERT_TRUE(std::holds_alternative<PeerEvent::PeerConnected>(event.kind));
    EXPECT_EQ(std::get<PeerEvent::PeerConnected>(event.kind).connect.raw(), peer.connect.raw());
    EXPECT_EQ(loops.on_test(flood.front().read_to_end()), asio::error::eof);
    // This text tells the closing apart from one at the handshake deadline, which would also read
    // as end of file above.
    wait_containing(log, "warning", "Closed an incoming handshake in progress to admit peer=");
  }
}

TEST(PendingHandshakes, NewerHandshakesCloseTheOldestOfTheBusiestAddress) {
  // Each case admits handshakes from the addresses in order and expects the
  // listed ones (by admission index) to have been closed.
  const struct {
    const char* name;
    // The total comes first, then the bound for one address. With {8, 2}, the third "a" (index 3)
    // closes index 0 and the fourth closes index 2, though the total is far from reached. With {4,
    // 4}, "y" exceeds the total and closes index 1, the oldest "x", while the older but lone "p"
    // stays.
    PendingHandshakes::Limits limits;
    std::vector<std::string> from;
    std::vector<std::size_t> closed;
  } cases[] = {
      {"within the limits", {4, 2}, {"a", "b", "a", "b"}, {}},
      {"an address over its bound closes its own oldest", {8, 2}, {"a", "b", "a", "a", "a"}, {0, 2}},
      {"the total closes the oldest of the busiest address", {4, 4}, {"p", "x", "x", "x", "y"}, {1}},
      {"of equally busy addresses, the one with the oldest", {3, 4}, {"p", "x", "y", "z"}, {0}},
      {"a bound of 0 still admits one", {0, 0}, {"a", "b"}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pending = PendingHandshakes::create(c.limits);
    // Tickets are kept to the end of the case: dropping one ends its handshake, and the size
    // checked below would then shrink for another reason than a closing.
    std::vector<PendingHandshakes::Ticket> tickets;
    std::vector<std::size_t> closed;
    std::size_t evicted = 0;
    for (std::size_t i = 0; i < c.from.size(); ++i) {
      // The index is captured by value because it changes with each round. admit adds to `evicted`
      // instead of setting it, so the count runs over the whole case.
      tickets.push_back(pending->admit(c.from[i], [&closed, i] { closed.push_back(i); }, evicted));
    }
    EXPECT_EQ(closed, c.closed);
    EXPECT_EQ(evicted, c.closed.size());
    EXPECT_EQ(pending->size(), c.from.size() - c.closed.size());
  }
}

TEST(PendingHandshakes, AnEndedHandshakeFreesItsPlaceAndAClosedOneNothingMore) {
  auto pending = PendingHandshakes::create({2, 2});
  std::size_t evicted = 0;
  int closed = 0;
  auto first = pending->admit("a", [&] { ++closed; }, evicted);
  auto second = pending->admit("a", [&] { ++closed; }, evicted);
  // An ended handshake does not run its close callback, which is why `closed` is still 0 after the
  // third is admitted.
  second.reset();  // ended: its place is free
  EXPECT_EQ(pending->size("a"), 1u);
  auto third = pending->admit("a", [&] { ++closed; }, evicted);
  EXPECT_EQ(closed, 0);
  // "a" holds two and the total is 2, so this third one exceeds the total. "a" is the busiest
  // address and `first` its oldest.
  auto fourth = pending->admit("b", [&] { ++closed; }, evicted);  // closes `first`
  EXPECT_EQ(closed, 1);
  // Were the place freed a second time, "a" would drop to 0 although `third` is still pending.
  first.reset();  // the closed one's end frees nothing of the others
  EXPECT_EQ(pending->size(), 2u);
  EXPECT_EQ(pending->size("a"), 1u);
  EXPECT_EQ(pending->size("b"), 1u);
}

TEST(RefusalLog, TheFirstRefusalIsLoggedAndTheRestCountedUntilTheIntervalEnds) {
  Loops loops;
  LogCapture log(NETWORK_TARGET);
  auto refusals = RefusalLog::create(std::chrono::milliseconds(50));
  // r1 is logged at once and r2 to r5 are counted, hence "4 more" with r5 as the last. The summary
  // comes without a further refusal to trigger it, and the five calls have to fall within one
  // interval of 50 ms.
  for (int i = 1; i <= 5; ++i) refusals->refused(loops.main(), "refused r" + std::to_string(i));
  log.wait_text("warning", "Rejected 4 more incoming peer connections in the last 50 ms; the last: refused r5");
  EXPECT_EQ(log.texts("warning").front(), "refused r1");
}

}  // namespace
}  // namespace network_test
