// Peer links under stress, over loopback with the real handshake: two nodes
// that dial each other at once keep one connection and lose no message; a
// peer that stops reading costs bounded memory and is let go; consensus
// messages overtake queued transaction gossip; a restarted node settles on
// one connection, and a second node with its keys is named.

// g++ 12 reports a false mismatched delete on the coroutine frames in this
// file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <malloc.h>

#include <cstring>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "network_support.h"
#include "tarvel_core_testing/log_capture.h"

namespace network_test {
namespace {

using tarvel_core_testing::LogCapture;

template <typename T>
bool is(const PeerEvent& event) {
  return std::holds_alternative<T>(event.kind);
}

// A message whose payload says it is of kind `field` (1: a transaction,
// 3: a status, 7: an answer with transactions), `size` bytes long, carrying
// `number` in its bytes 4 to 7.
tarvel::SignedMessage message_of_kind(std::uint8_t field, std::uint32_t number, std::size_t size = 64) {
  tarvel::SignedMessage message;
  message.payload.assign(size, 0);
  message.payload[0] = static_cast<std::uint8_t>(field << 3 | 2);
  std::memcpy(message.payload.data() + 4, &number, sizeof number);
  return message;
}

std::uint32_t number_of(const Bytes& raw) {
  auto message = tarvel::SignedMessage::from_bytes(raw);
  if (!message || message->payload.size() < 8) throw std::runtime_error("not a numbered message");
  std::uint32_t number = 0;
  std::memcpy(&number, message->payload.data() + 4, sizeof number);
  return number;
}

std::uint8_t kind_of(const Bytes& raw) {
  auto message = tarvel::SignedMessage::from_bytes(raw);
  if (!message || message->payload.empty()) throw std::runtime_error("not a message");
  return message->payload[0] >> 3;
}

// Bytes the allocator has handed out and not got back, over all arenas.
std::size_t heap_in_use() {
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The next message a raw peer reads, decoded.
asio::awaitable<Bytes> read_message(RawPeer& peer, FrameBuffer& buffer) {
  for (;;) {
    auto next = peer.codec->decode(buffer);
    if (!next) throw std::runtime_error(next.error().message());
    if (*next) co_return std::move(**next);
    auto room = buffer.prepare(65536);
    auto read = co_await peer.socket->async_read_some(asio::buffer(room.data(), room.size()), asio::use_awaitable);
    buffer.commit(read);
  }
}

// --- Both ends dial at once -------------------------------------------------

// Holds back accepting until the test opens it: connects made meanwhile wait
// in the kernel's backlog, so that two nodes dialling each other get both
// handshakes going at the same time.
class GatedAcceptor final : public ConnectionAcceptor {
 public:
  GatedAcceptor(tcp::acceptor acceptor, tarvel_async::LoopEvent gate)
      : acceptor_(std::move(acceptor)), gate_(std::move(gate)) {}

  asio::awaitable<std::pair<boost::system::error_code, tcp::socket>> accept(
      const tarvel_async::Executor& loop) override {
    if (!open_) {
      co_await gate_.wait();
      open_ = true;
    }
    auto [error, socket] = co_await acceptor_.async_accept(loop, asio::as_tuple(asio::use_awaitable));
    co_return std::pair{error, std::move(socket)};
  }

 private:
  tcp::acceptor acceptor_;
  tarvel_async::LoopEvent gate_;
  bool open_ = false;
};

// A network handler with its listener behind a gate and its request loop.
struct GatedSide : Identity {
  GatedSide(Loops& loops, std::uint8_t seed_byte)
      : Identity(seed_byte),
        pool(key()),
        events(channel<PeerEvent>(4096)),
        requests(channel<PeerRequest>(4096)),
        gate(loops.main()),
        loops_(loops) {
    tcp::acceptor acceptor(loops.main(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = acceptor.local_endpoint().port();
    acceptor_ = std::make_shared<GatedAcceptor>(std::move(acceptor), gate);
  }

  void start() {
    NetworkHandler handler({"127.0.0.1", port}, pool, test_network(), events.first, params(), list, loops_);
    asio::co_spawn(
        loops_.main(),
        [](NetworkHandler handler, std::shared_ptr<GatedAcceptor> source) -> asio::awaitable<void> {
          (void)co_await NetworkHandler::accept_connections(std::move(handler), *source);
        }(handler, acceptor_),
        asio::detached);
    asio::co_spawn(loops_.main(), NetworkHandler::handle_requests(handler, std::move(requests.second)),
                   asio::detached);
  }
  void send(const tarvel_crypto::PublicKey& to, tarvel::SignedMessage message) {
    auto sent = loops_.on_test(requests.first.send_message(PeerRequest{PeerRequest::SendMessage{to, std::move(message)}}));
    if (!sent) throw std::runtime_error("the request channel is closed");
  }
  PeerEvent next_event() { return loops_.on_test(events.second.receive()).value(); }

  SharedConnectionPool pool;
  std::pair<Sender<PeerEvent>, Receiver<PeerEvent>> events;
  std::pair<Sender<PeerRequest>, Receiver<PeerRequest>> requests;
  tarvel_async::LoopEvent gate;
  std::uint16_t port = 0;

 private:
  Loops& loops_;
  std::shared_ptr<GatedAcceptor> acceptor_;
};

// Both nodes dial each other while neither accepts yet; then both accept.
// Each end sees two connections and both keep the same one: every message,
// queued before the connections or sent while they settle, arrives exactly
// once, no disconnection is reported, and one TCP connection remains.
TEST(PeerLinks, ADuplicatePairSettlesOnOneConnectionWithoutLosingAMessage) {
  Loops loops(4);
  GatedSide a(loops, 1);
  GatedSide b(loops, 2);
  a.list.update_peer(b.key(), loopback(b.port));
  b.list.update_peer(a.key(), loopback(a.port));
  a.start();
  b.start();

  constexpr std::uint32_t COUNT = 400;
  a.send(b.key(), a.connect.raw());
  b.send(a.key(), b.connect.raw());
  // Both TCP connects are through (each waits in the other's backlog).
  ASSERT_TRUE(tarvel_testing::eventually([&] { return established_to({a.port, b.port}) == 2; }));
  for (std::uint32_t i = 0; i < COUNT / 2; ++i) {
    a.send(b.key(), message_of_kind(3, i));
    b.send(a.key(), message_of_kind(3, i));
  }
  a.gate.notify();
  b.gate.notify();
  for (std::uint32_t i = COUNT / 2; i < COUNT; ++i) {
    a.send(b.key(), message_of_kind(3, i));
    b.send(a.key(), message_of_kind(3, i));
  }

  for (GatedSide* side : {&a, &b}) {
    SCOPED_TRACE(side == &a ? "at a" : "at b");
    std::multiset<std::uint32_t> received;
    std::size_t connected = 0;
    while (received.size() < COUNT) {
      auto event = side->next_event();
      ASSERT_FALSE(is<PeerEvent::PeerDisconnected>(event));
      if (is<PeerEvent::PeerConnected>(event)) ++connected;
      if (is<PeerEvent::MessageReceived>(event)) {
        received.insert(number_of(std::get<PeerEvent::MessageReceived>(event.kind).raw));
      }
    }
    EXPECT_GE(connected, 1u);
    for (std::uint32_t i = 0; i < COUNT; ++i) EXPECT_EQ(received.count(i), 1u) << i;
  }
  ASSERT_TRUE(tarvel_testing::eventually([&] { return established_to({a.port, b.port}) == 1; }));
  // The one left carries messages both ways.
  a.send(b.key(), message_of_kind(3, COUNT));
  b.send(a.key(), message_of_kind(3, COUNT));
  for (GatedSide* side : {&a, &b}) {
    auto event = side->next_event();
    // A connection that replaced the first one announces itself too.
    while (is<PeerEvent::PeerConnected>(event)) event = side->next_event();
    ASSERT_TRUE(is<PeerEvent::MessageReceived>(event)) << event.kind.index();
    EXPECT_EQ(number_of(std::get<PeerEvent::MessageReceived>(event.kind).raw), COUNT);
  }
  EXPECT_EQ(a.pool.read()->contains(b.key()), true);
  EXPECT_EQ(b.pool.read()->contains(a.key()), true);
}

// --- A peer that does not read ----------------------------------------------

// A listed peer completes its handshake and then reads nothing. The node
// is asked to send it 200 MB; what it holds for the peer stays near the
// bound of its queue, and the peer is disconnected once a write stalls past
// the write timeout.
TEST(PeerLinks, APeerThatStopsReadingCostsBoundedMemoryAndIsDisconnected) {
  Loops loops;
  LogCapture log(NETWORK_TARGET, spdlog::level::info);
  Node node(loops, 1);
  node.queue_limits.write_timeout = std::chrono::milliseconds(2000);
  Identity peer(2);
  node.allow(peer, 1);
  node.start_listening();
  auto client = loops.on_test(RawPeer::connect(node.port));
  ASSERT_TRUE(loops.on_test(client.handshake(peer, node, peer.connect.raw())));
  ASSERT_TRUE(is<PeerEvent::PeerConnected>(node.next_event()));

  const std::size_t before = heap_in_use();
  constexpr std::size_t SIZE = 100 * 1024;
  for (std::uint32_t i = 0; i < 2000; ++i) node.send(peer.key(), message_of_kind(7, i, SIZE));
  const std::size_t grown = heap_in_use() - std::min(before, heap_in_use());
  // The queue's bound, the request channel's 64 messages, a batch being
  // written and the reader's buffer, with room to spare; the messages
  // themselves would be 200 MB.
  const std::size_t bound = node.queue_limits.consensus_bytes + node.queue_limits.gossip_bytes + 64 * SIZE +
                            (std::size_t{16} << 20);
  EXPECT_LT(grown, bound) << "held " << grown << " bytes";

  auto event = node.next_event();
  ASSERT_TRUE(is<PeerEvent::PeerDisconnected>(event)) << event.kind.index();
  EXPECT_EQ(std::get<PeerEvent::PeerDisconnected>(event.kind).key, peer.key());
  wait_containing(log, "info", "took longer than 2000 ms");
}

// --- Consensus first ---------------------------------------------------------

// Transactions fill the kernel's buffers and queue behind them; a status
// sent after them, and a last transaction after it, both leave before the
// transactions still queued: the first message after the status is one of
// the transactions sent before it.
TEST(PeerLinks, ConsensusMessagesOvertakeQueuedGossip) {
  Loops loops;
  Node node(loops, 1);
  Identity peer(2);
  node.allow(peer, 1);
  node.start_listening();
  auto client = loops.on_test(RawPeer::connect(node.port));
  ASSERT_TRUE(loops.on_test(client.handshake(peer, node, peer.connect.raw())));
  ASSERT_TRUE(is<PeerEvent::PeerConnected>(node.next_event()));

  // 32 MB of gossip: more than the kernel's buffers and the gossip lane
  // together take.
  constexpr std::uint32_t GOSSIP = 320;
  for (std::uint32_t i = 0; i < GOSSIP; ++i) node.send(peer.key(), message_of_kind(1, i, 100 * 1024));
  node.send(peer.key(), message_of_kind(3, GOSSIP));
  node.send(peer.key(), message_of_kind(1, GOSSIP + 1));

  FrameBuffer buffer(client.codec->max_buffered_len());
  for (;;) {
    auto raw = loops.on_test(read_message(client, buffer));
    if (kind_of(raw) == 3) break;
  }
  auto next = loops.on_test(read_message(client, buffer));
  EXPECT_EQ(kind_of(next), 1);
  EXPECT_LT(number_of(next), GOSSIP);
}

// --- A restart ---------------------------------------------------------------

// A node goes away and comes back with the same keys and a newer `Connect`;
// both ends dial again. They settle on one connection that carries messages
// both ways, with no disconnection after the old one's. A second node
// started with the same keys and an older `Connect` is refused and named
// once, and the connection stays.
TEST(PeerLinks, ARestartedNodeSettlesOnOneConnectionAndAnImpostorIsNamed) {
  Loops loops;
  LogCapture log(NETWORK_TARGET, spdlog::level::info);
  Node a(loops, 1);
  a.start_listening();
  std::uint16_t b_port = 0;
  {
    Loops first_life;
    Node b(first_life, 2);
    b_port = b.port;
    a.allow(b);
    b.allow(a);
    b.start_listening();
    b.send(a.key(), b.connect.raw());
    ASSERT_TRUE(is<PeerEvent::PeerConnected>(a.next_event()));
    ASSERT_TRUE(is<PeerEvent::PeerConnected>(b.next_event()));
    a.send(b.key(), a.numbered(1));
    ASSERT_TRUE(is<PeerEvent::MessageReceived>(b.next_event()));
  }  // b's loops end: its sockets close as a killed process's would
  ASSERT_TRUE(is<PeerEvent::PeerDisconnected>(a.next_event()));

  Loops second_life;
  Node b(second_life, 2);
  b.port = b_port;
  b.connect = Verified<Connect>::from_value(Connect::create("127.0.0.1:0", tarvel_proto::DateTime{100, 0}, "test"),
                                            b.keys.public_key(), b.keys.secret_key());
  b.allow(a);
  b.start_listening();
  // As the nodes' handlers do: the restarted one connects to its peers, the
  // other reconnects to a validator it lost.
  b.send(a.key(), b.connect.raw());
  a.send(b.key(), a.connect.raw());

  // Takes events until `expected` arrives; none may be a disconnection.
  auto until_message = [&](Node& node, const tarvel::SignedMessage& expected) {
    for (;;) {
      auto event = node.next_event();
      ASSERT_FALSE(is<PeerEvent::PeerDisconnected>(event)) << (&node == &b ? "at b" : "at a");
      if (is<PeerEvent::MessageReceived>(event) &&
          std::get<PeerEvent::MessageReceived>(event.kind).raw == expected.to_bytes()) {
        return;
      }
    }
  };
  for (std::uint32_t i = 10; i < 20; ++i) {
    a.send(b.key(), a.numbered(i));
    b.send(a.key(), b.numbered(i));
  }
  until_message(b, a.numbered(19));
  until_message(a, b.numbered(19));
  ASSERT_TRUE(tarvel_testing::eventually([&] { return established_to({a.port, b.port}) == 1; }));

  // An impostor: b's keys, an older `Connect`.
  Identity impostor(2);
  auto client = loops.on_test(RawPeer::connect(a.port));
  ASSERT_TRUE(loops.on_test(client.handshake(impostor, a, impostor.connect.raw())));
  EXPECT_EQ(loops.on_test(client.read_to_end()), asio::error::eof);
  auto warning = wait_containing(log, "warning", "another node is running with this validator's keys");
  EXPECT_NE(warning.find(tarvel_crypto::debug_string(b.key())), std::string::npos) << warning;
  EXPECT_NE(warning.find("In(127.0.0.1:" + std::to_string(client.local_port) + ")"), std::string::npos) << warning;
  a.send(b.key(), a.numbered(30));
  until_message(b, a.numbered(30));
}

}  // namespace
}  // namespace network_test
