#include "tarvel_node/transport/network/pool.h"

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
  return FramedStream{tcp::socket(io), MessagesCodec(TransportWrapper(XkTransport(CipherState(), CipherState())), 1024)};
}

ConnectedPeerAddr incoming(std::uint16_t port) { return {ConnectedPeerAddr::In{{"127.0.0.1", port}}}; }
ConnectedPeerAddr outgoing(std::uint16_t port) {
  return {ConnectedPeerAddr::Out{"127.0.0.1:" + std::to_string(port), {"127.0.0.1", port}}};
}

tarvel::SignedMessage message_of(std::uint8_t b) {
  tarvel::SignedMessage message;
  message.payload = std::vector<std::uint8_t>(8, b);
  message.author = key_of(b);
  return message;
}

// The first message that `writer` takes from `outbox`, if any.
std::optional<tarvel::SignedMessage> queued(PeerOutbox& outbox, std::uint64_t writer) {
  std::vector<tarvel::SignedMessage> out;
  if (outbox.take(writer, 1, out) != PeerOutbox::Take::Batch) return std::nullopt;
  return out.front();
}

// A `Connect` made at second `seconds`.
Connect connect_at(std::int64_t seconds) {
  tarvel_proto::DateTime time{};
  time.seconds = seconds;
  return Connect::create("127.0.0.1:1", time, "test");
}

TEST(ConnectionPool, IdsCountFromZeroAndAbsentKeysAreNeverRemoved) {
  asio::io_context io;
  SharedConnectionPool pool(key_of(5));
  auto first = pool.create_connection(key_of(9), incoming(1), idle_stream(io));
  auto second = pool.create_connection(key_of(1), incoming(2), idle_stream(io));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->id, 0u);
  EXPECT_EQ(second->id, 1u);
  EXPECT_EQ(first->key, key_of(9));
  EXPECT_EQ(first->address, incoming(1));
  EXPECT_FALSE(pool.write()->remove(key_of(7), std::nullopt));
  EXPECT_FALSE(pool.write()->remove(key_of(7), 0));
  EXPECT_TRUE(pool.read()->contains(key_of(9)));
}

// The same node met twice: both ends keep the connection that the larger
// key initiated, or of two going one way the newer one; the loser is handed
// back superseded. The queue stays with the kept connection either way.
TEST(ConnectionPool, BothEndsKeepTheSameOfTwoConnections) {
  struct Case {
    const char* name;
    std::uint8_t own;
    bool first_outgoing;
    bool second_outgoing;
    bool replaces;
  };
  // The peer's key is 0x02.
  const Case cases[] = {
      {"own key smaller, ours first, the peer's second: the peer's wins", 0x01, true, false, true},
      {"own key smaller, the peer's first, ours second: the peer's stays", 0x01, false, true, false},
      {"own key larger, the peer's first, ours second: ours wins", 0x03, false, true, true},
      {"own key larger, ours first, the peer's second: ours stays", 0x03, true, false, false},
      {"own key smaller, both the peer's: the newer", 0x01, false, false, true},
      {"own key larger, both ours: the newer", 0x03, true, true, true},
      {"equal keys: the newer", 0x02, false, true, true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    LogCapture log(NETWORK_TARGET, spdlog::level::info);
    SharedConnectionPool pool(key_of(row.own));
    auto first = pool.create_connection(key_of(0x02), row.first_outgoing ? outgoing(1) : incoming(1),
                                        idle_stream(io));
    ASSERT_TRUE(first);
    pool.send_message(key_of(0x02), message_of(3));
    auto second = pool.create_connection(key_of(0x02), row.second_outgoing ? outgoing(2) : incoming(2),
                                         idle_stream(io));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, 1u);
    EXPECT_EQ(second->superseded, !row.replaces);
    EXPECT_EQ(second->outbox, first->outbox);
    pool.send_message(key_of(0x02), message_of(4));
    std::vector<tarvel::SignedMessage> none;
    if (row.replaces) {
      EXPECT_TRUE(log.texts("info").empty());
      // What waited and what came after go to the new connection.
      EXPECT_EQ(first->outbox->take(first->id, 1, none), PeerOutbox::Take::Replaced);
      EXPECT_EQ(queued(*second->outbox, second->id), message_of(3));
      EXPECT_EQ(queued(*second->outbox, second->id), message_of(4));
      EXPECT_EQ(pool.read()->count_outgoing(), row.second_outgoing ? 1u : 0u);
      EXPECT_FALSE(pool.write()->remove(key_of(0x02), first->id));
      EXPECT_TRUE(pool.read()->contains(key_of(0x02)));
      EXPECT_TRUE(pool.write()->remove(key_of(0x02), second->id));
      EXPECT_FALSE(pool.read()->contains(key_of(0x02)));
    } else {
      EXPECT_EQ(log.texts("info"),
                std::vector<std::string>{"Ignoring connection to PublicKey(\"02020202...\") per priority rules"});
      EXPECT_EQ(second->outbox->take(second->id, 1, none), PeerOutbox::Take::Replaced);
      EXPECT_EQ(queued(*first->outbox, first->id), message_of(3));
      EXPECT_EQ(queued(*first->outbox, first->id), message_of(4));
      EXPECT_EQ(pool.read()->count_outgoing(), row.first_outgoing ? 1u : 0u);
      EXPECT_FALSE(pool.write()->remove(key_of(0x02), second->id));
      EXPECT_TRUE(pool.write()->remove(key_of(0x02), first->id));
    }
  }
}

// Another `Connect` under a connected key: a newer one is the peer
// restarted and replaces the entry; an older one, or another of the same
// time, is a second node running with the key: refused, its stream closed,
// and named once at warning.
TEST(ConnectionPool, ASecondNodeWithTheSameKeyIsRefusedAndNamedOnce) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  LogCapture log(NETWORK_TARGET, spdlog::level::info);
  SharedConnectionPool pool(key_of(0x01));
  auto first = pool.create_connection(key_of(0x02), incoming(1), idle_stream(io), connect_at(100));
  ASSERT_TRUE(first);

  auto restarted = pool.create_connection(key_of(0x02), incoming(2), idle_stream(io), connect_at(200));
  ASSERT_TRUE(restarted);
  EXPECT_FALSE(restarted->superseded);
  EXPECT_TRUE(log.texts("warning").empty());

  Connect other_host = connect_at(200);
  other_host.host = "127.0.0.1:9";
  for (const auto& connect : {connect_at(100), other_host, connect_at(150)}) {
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    auto stream = idle_stream(io);
    stream.socket = acceptor.accept();
    EXPECT_FALSE(pool.create_connection(key_of(0x02), incoming(3), std::move(stream), connect));
    std::array<std::uint8_t, 1> byte{};
    boost::system::error_code error;
    asio::read(client, asio::buffer(byte), error);
    EXPECT_EQ(error, asio::error::eof);
  }
  EXPECT_EQ(log.texts("warning"),
            std::vector<std::string>{"Peer PublicKey(\"02020202...\") connected at In(127.0.0.1:3) while it is "
                                     "connected at In(127.0.0.1:2): another node is running with this validator's "
                                     "keys"});
  // The restarted node's connection stays.
  EXPECT_TRUE(pool.write()->remove(key_of(0x02), restarted->id));
}

TEST(ConnectionPool, SendMessage) {
  asio::io_context io;
  SharedConnectionPool pool(key_of(5));
  {
    // No queue: dropped, nothing logged.
    LogCapture log(NETWORK_TARGET);
    pool.send_message(key_of(1), message_of(1));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(pool.read()->outbox(key_of(1)), nullptr);
  }
  {
    // A connect in flight: the message waits in the key's queue; a second
    // connect is not started; the end of the connect takes the queue along.
    auto outbox = pool.begin_dial(key_of(1));
    ASSERT_TRUE(outbox);
    EXPECT_EQ(pool.begin_dial(key_of(1)), nullptr);
    EXPECT_TRUE(pool.read()->is_dialing(key_of(1)));
    pool.send_message(key_of(1), message_of(1));
    EXPECT_EQ(outbox->size(), 1u);
    EXPECT_EQ(pool.end_dial(key_of(1)), 1u);
    EXPECT_EQ(pool.read()->outbox(key_of(1)), nullptr);
    EXPECT_FALSE(pool.read()->is_dialing(key_of(1)));
  }
  {
    // The connection made meanwhile takes over the queue: nothing is lost
    // when the connect ends.
    auto outbox = pool.begin_dial(key_of(1));
    pool.send_message(key_of(1), message_of(1));
    auto connection = pool.create_connection(key_of(1), incoming(1), idle_stream(io));
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->outbox, outbox);
    EXPECT_EQ(pool.end_dial(key_of(1)), 0u);
    EXPECT_EQ(queued(*outbox, connection->id), message_of(1));
    // Its removal takes the queue along.
    EXPECT_TRUE(pool.write()->remove(key_of(1), connection->id));
    EXPECT_EQ(pool.read()->outbox(key_of(1)), nullptr);
  }
}

TEST(ConnectionPool, CountsByDirection) {
  asio::io_context io;
  SharedConnectionPool pool(key_of(5));
  EXPECT_EQ(pool.read()->count_incoming(), 0u);
  EXPECT_EQ(pool.read()->count_outgoing(), 0u);
  auto a = pool.create_connection(key_of(1), incoming(1), idle_stream(io));
  auto b = pool.create_connection(key_of(2), incoming(2), idle_stream(io));
  auto c = pool.create_connection(key_of(3), outgoing(3), idle_stream(io));
  EXPECT_EQ(pool.read()->count_incoming(), 2u);
  EXPECT_EQ(pool.read()->count_outgoing(), 1u);
}

}  // namespace
}  // namespace tarvel_node
