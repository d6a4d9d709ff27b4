/*
 * Exercises the shared connection pool directly, with each test building its own io_context and
 * pool. Registering a peer gives back a handle holding an id, a key, an address and the receiving
 * end of a message queue, or nothing when the connection is refused. Sending by key puts a message
 * into the queue of the entry held for that key, and the tests play the connection's writer by
 * draining the receiver themselves. The context is declared before the pool and the handles
 * because the sockets inside the streams refer to it.
 */
#include "tarvel_node/network/pool.h"

#include <array>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include "node_test_util.h"
#include "tarvel_core_testing/log_capture.h"
#include "tarvel_testing/async.h"

namespace tarvel_node {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using node_test::key_of;
using tarvel_core_testing::LogCapture;

constexpr auto NETWORK_TARGET = "tarvel_node::events::network";

// A stream with a codec that is never used: the pool only keeps it.
FramedStream idle_stream(asio::io_context& io) {
  // The socket is constructed but not opened, so no peer is needed. It stays bound to `io`, which
  // must outlive the stream.
  return FramedStream{tcp::socket(io), MessagesCodec(TransportWrapper(XkTransport(CipherState(), CipherState())), 1024)};
}

ConnectedPeerAddr incoming(std::uint16_t port) { return {ConnectedPeerAddr::In{{"127.0.0.1", port}}}; }
ConnectedPeerAddr outgoing(std::uint16_t port) {
  return {ConnectedPeerAddr::Out{"127.0.0.1:" + std::to_string(port), {"127.0.0.1", port}}};
}

tarvel::SignedMessage message_of(std::uint8_t b) {
  tarvel::SignedMessage message;
  // Parentheses matter: message_of(4) has eight bytes of value 4, while braces would give the two
  // bytes 8 and 4. Payload and author both follow `b`, so comparing messages tells which one
  // arrived.
  message.payload = std::vector<std::uint8_t>(8, b);
  message.author = key_of(b);
  return message;
}

// The message waiting in `queue`, if any.
std::optional<tarvel::SignedMessage> queued(Receiver<tarvel::SignedMessage>& queue) {
  std::optional<tarvel::SignedMessage> out;
  // The poll result is dropped, so an empty and a closed queue look alike here. A test that must
  // tell them apart calls try_receive itself.
  queue.try_receive(out);
  return out;
}

TEST(ConnectionPool, IdsCountFromZeroAndAbsentKeysAreNeverRemoved) {
  asio::io_context io;
  SharedConnectionPool pool(key_of(5));
  auto first = pool.create_connection(key_of(9), incoming(1), idle_stream(io));
  auto second = pool.create_connection(key_of(1), incoming(2), idle_stream(io));
  ASSERT_TRUE(first && second);
  // Key 9 is registered before key 1, so the ids follow the order of registration and not the
  // order of keys.
  EXPECT_EQ(first->id, 0u);
  EXPECT_EQ(second->id, 1u);
  EXPECT_EQ(first->key, key_of(9));
  EXPECT_EQ(first->address, incoming(1));
  EXPECT_FALSE(pool.write()->remove(key_of(7), std::nullopt));
  // Id 0 is in use, but by key 9. An id that exists under another key must not remove anything.
  EXPECT_FALSE(pool.write()->remove(key_of(7), 0));
  EXPECT_TRUE(pool.read()->contains(key_of(9)));
}

// The same peer key registered twice: the rule of the own key decides.
TEST(ConnectionPool, PriorityRuleForASecondConnection) {
  struct Case {
    const char* name;
    std::uint8_t own;
    bool replaces;
  };
  // The peer key stays 0x02 while the own key takes 1, 3 and 2. The last row fixes the boundary:
  // only a strictly smaller own key refuses the newcomer.
  const Case cases[] = {
      {"own key smaller: the new one is ignored", 0x01, false},
      {"own key larger: the entry is replaced", 0x03, true},
      {"equal keys: the entry is replaced", 0x02, true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    LogCapture log(NETWORK_TARGET, spdlog::level::info);
    SharedConnectionPool pool(key_of(row.own));
    auto first = pool.create_connection(key_of(0x02), incoming(1), idle_stream(io));
    ASSERT_TRUE(first);
    // The first connection is incoming and this one outgoing, so the direction counts below reveal
    // which of the two the pool kept.
    auto second = pool.create_connection(key_of(0x02), outgoing(2), idle_stream(io));

    tarvel_testing::run_sync(pool.send_message(key_of(0x02), message_of(4)));
    if (row.replaces) {
      ASSERT_TRUE(second);
      EXPECT_EQ(second->id, 1u);
      EXPECT_TRUE(log.texts("info").empty());
      // The old queue is closed; the message went to the new one.
      std::optional<tarvel::SignedMessage> out;
      // Closed, not Item or Empty: replacing the entry dropped the old sending end, and no message
      // was left behind in the old queue.
      EXPECT_EQ(first->receiver.try_receive(out), tarvel_api::internal::Channel<tarvel::SignedMessage>::Poll::Closed);
      EXPECT_EQ(queued(second->receiver), message_of(4));
      EXPECT_EQ(pool.read()->count_outgoing(), 1u);
      // The entry now has id 1, so a removal with the stale id 0 is refused. Late cleanup of a
      // replaced connection therefore cannot take out its successor.
      EXPECT_FALSE(pool.write()->remove(key_of(0x02), first->id));
      EXPECT_TRUE(pool.read()->contains(key_of(0x02)));
      EXPECT_TRUE(pool.write()->remove(key_of(0x02), second->id));
      EXPECT_FALSE(pool.read()->contains(key_of(0x02)));
    } else {
      EXPECT_FALSE(second);
      EXPECT_EQ(log.texts("info"),
                std::vector<std::string>{"Ignoring connection to PublicKey(\"02020202...\") per priority rules"});
      // The first keeps its id and an open queue.
      EXPECT_EQ(queued(first->receiver), message_of(4));
      EXPECT_EQ(pool.read()->count_incoming(), 1u);
      EXPECT_TRUE(pool.write()->remove(key_of(0x02), first->id));
    }
  }
}

// An ignored connection's socket is closed: its peer reads the end.
TEST(ConnectionPool, AnIgnoredConnectionIsClosed) {
  asio::io_context io;
  // Port 0 lets the system choose a free port. The listening socket queues the connection, so
  // connect and accept can follow each other on one thread.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket accepted = acceptor.accept();

  SharedConnectionPool pool(key_of(0x01));
  auto first = pool.create_connection(key_of(0x02), incoming(1), idle_stream(io));
  auto stream = idle_stream(io);
  // Moving the accepted socket into the stream leaves no second owner in the test. A copy kept
  // open here would hold back the end that the client waits for.
  stream.socket = std::move(accepted);
  EXPECT_FALSE(pool.create_connection(key_of(0x02), incoming(2), std::move(stream)));
  std::array<std::uint8_t, 1> byte{};
  boost::system::error_code error;
  // This read blocks until a byte or the end arrives, so a refused connection left open would hang
  // the test instead of failing an expectation.
  asio::read(client, asio::buffer(byte), error);
  EXPECT_EQ(error, asio::error::eof);
}

TEST(ConnectionPool, SendMessage) {
  asio::io_context io;
  SharedConnectionPool pool(key_of(5));
  {
    // No entry: dropped, nothing logged.
    LogCapture log(NETWORK_TARGET);
    tarvel_testing::run_sync(pool.send_message(key_of(1), message_of(1)));
    EXPECT_TRUE(log.lines().empty());
  }
  {
    // The writer is gone: a warning, and the entry goes.
    LogCapture log(NETWORK_TARGET);
    auto connection = pool.create_connection(key_of(1), incoming(1), idle_stream(io));
    ASSERT_TRUE(connection);
    { auto dropped = std::move(connection->receiver); }
    // The receiver was moved into a scope that has ended, so the queue has no reader left and the
    // send fails.
    tarvel_testing::run_sync(pool.send_message(key_of(1), message_of(1)));
    EXPECT_EQ(log.texts("warning"), std::vector<std::string>{"Cannot send message to peer " + key_of(1).to_hex()});
    EXPECT_FALSE(pool.read()->contains(key_of(1)));
  }
}

TEST(ConnectionPool, CountsByDirection) {
  asio::io_context io;
  SharedConnectionPool pool(key_of(5));
  EXPECT_EQ(pool.read()->count_incoming(), 0u);
  EXPECT_EQ(pool.read()->count_outgoing(), 0u);
  auto a = pool.create_connection(key_of(1), incoming(1), idle_stream(io));
  auto b = pool.create_connection(key_of(2), incoming(2), idle_stream(io));
  // Three different keys keep the priority rule out of play, so each registration adds an entry:
  // two incoming, one outgoing.
  auto c = pool.create_connection(key_of(3), outgoing(3), idle_stream(io));
  EXPECT_EQ(pool.read()->count_incoming(), 2u);
  EXPECT_EQ(pool.read()->count_outgoing(), 1u);
}

// Ten messages wait for a peer; the eleventh waits for room, and the pool's
// lock is free meanwhile.
TEST(ConnectionPool, AFullQueueMakesTheSenderWaitWithoutTheLock) {
  asio::io_context io;
  SharedConnectionPool pool(key_of(5));
  auto connection = pool.create_connection(key_of(1), incoming(1), idle_stream(io));
  ASSERT_TRUE(connection);
  for (std::uint8_t i = 0; i < PEER_QUEUE_CAPACITY; ++i) tarvel_testing::run_sync(pool.send_message(key_of(1), message_of(i)));

  bool sent = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await pool.send_message(key_of(1), message_of(99));
    sent = true;
  }, asio::detached);
  // poll runs what is ready and returns, which takes the sender as far as the full queue and
  // leaves it suspended there.
  io.poll();
  EXPECT_FALSE(sent);
  // The sole entry has id 0, so asking for 7 takes the lock but leaves the entry in place for the
  // rest of the test.
  EXPECT_FALSE(pool.write()->remove(key_of(1), 7));  // the write lock is free
  // Taking the oldest message frees one slot, which lets the waiting sender finish once the loop
  // runs again.
  EXPECT_EQ(queued(connection->receiver), message_of(0));
  io.run();
  EXPECT_TRUE(sent);
}

}  // namespace
}  // namespace tarvel_node
