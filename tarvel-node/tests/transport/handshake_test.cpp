/*
 * Tests the three-message Noise handshake over real loopback sockets, and the message frames
 * exchanged after it. A Side runs one end as a coroutine on its own loop and thread; its socket
 * must be adopted before the run starts, and once the result has been taken the test thread may
 * use that socket itself. Two such ends are joined for complete handshakes, while a raw peer with
 * blocking calls sends wrong, short or missing bytes to one end. Each TestNode supplies the keys,
 * the connect list and the handshake parameters.
 */
#include "tarvel_node/transport/noise/handshake.h"

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "tarvel_base/panic.h"
#include "tarvel_node/transport/noise/sodium.h"
#include "tarvel_testing/expect.h"
#include "tarvel_testing/log_capture.h"

namespace tarvel_node {
namespace {
namespace handshake_test {  // this file's own names, apart from the test files compiled with it

namespace asio = boost::asio;
namespace x25519 = tarvel_crypto::x25519;
using asio::ip::tcp;
using Outcome = std::expected<HandshakeOutcome, NetworkError>;

// Message limit given to the parameters of every TestNode; the largest payload sent here, 70000
// bytes, stays well below it.
constexpr std::uint32_t MAX_LEN = 1048576;
constexpr std::chrono::milliseconds SHORT_TIMEOUT{200};

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The mutex lets the handshake read the keys on its loop thread while the test thread may replace
// them. Readers get a copy, so a later change does not touch a list already taken.
class TestConnectList final : public ConnectListView {
 public:
  std::vector<tarvel_crypto::PublicKey> peer_keys() const override {
    std::lock_guard lock(mutex_);
    return keys_;
  }
  void set(std::vector<tarvel_crypto::PublicKey> keys) {
    std::lock_guard lock(mutex_);
    keys_ = std::move(keys);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<tarvel_crypto::PublicKey> keys_;
};

// A node's keys, connect list and own signed `Connect` stand-in.
struct TestNode {
  // The same seed byte gives the same keys, so TestNode(1) is the same peer wherever it is built.
  // The parameters share the list object, which is why keys set after construction still count.
  explicit TestNode(std::uint8_t seed_byte)
      : keys(tarvel_crypto::KeyPair::from_seed(tarvel_crypto::Seed(seed_array(seed_byte)))),
        list(std::make_shared<TestConnectList>()) {
    tarvel::SignedMessage connect;
    connect.payload = text("connect of node " + std::to_string(seed_byte));
    connect.author = keys.public_key();
    connect.signature = tarvel_crypto::sign(connect.payload, keys.secret_key());
    params = HandshakeParams::create(keys, list, connect, MAX_LEN);
  }
  static std::array<std::uint8_t, 32> seed_array(std::uint8_t b) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(b);
    return seed;
  }
  // Parameters for connecting to `other`.
  HandshakeParams to(const TestNode& other) const {
    // Only the copy gets a remote key. The node's own parameters stay without one, as a responder
    // learns the initiator's key during the handshake.
    HandshakeParams copy = params;
    copy.remote_key = x25519::into_x25519_public_key(other.keys.public_key());
    return copy;
  }

  tarvel_crypto::KeyPair keys;
  std::shared_ptr<TestConnectList> list;
  HandshakeParams params;
};

// One side of a handshake on a loop and thread of its own, so that the test
// thread can play the other side with blocking socket calls.
class Side {
 public:
  Side() = default;
  // The running thread and coroutine refer to this object's members, so it must stay where it is.
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;
  ~Side() {
    // Joins only when the result was never taken. The thread has to end before the loop, the
    // socket and the outcome are destroyed; a stalled handshake ends through its deadline.
    if (thread_.joinable()) thread_.join();
  }

  asio::io_context& io() { return io_; }
  tcp::socket& socket() { return *socket_; }
  void adopt(tcp::socket socket) { socket_.emplace(std::move(socket)); }

  void run_initiator(HandshakeParams params, std::chrono::milliseconds timeout = DEFAULT_HANDSHAKE_TIMEOUT) {
    start(NoiseHandshake::run_initiator(NoiseHandshake::initiator(params), *socket_, timeout));
  }
  void run_responder(const HandshakeParams& params, std::chrono::milliseconds timeout = DEFAULT_HANDSHAKE_TIMEOUT) {
    start(NoiseHandshake::run_responder(NoiseHandshake::responder(params), *socket_, timeout));
  }
  // The runs that take their deadline from the network settings.
  void run_initiator(HandshakeParams params, const tarvel_node::NetworkConfiguration& network) {
    start(NoiseHandshake::run_initiator(NoiseHandshake::initiator(params), *socket_, network));
  }
  void run_responder(const HandshakeParams& params, const tarvel_node::NetworkConfiguration& network) {
    start(NoiseHandshake::run_responder(NoiseHandshake::responder(params), *socket_, network));
  }
  Outcome result() {
    // The future rethrows an exception that escaped the handshake, and the destructor then joins
    // the thread. After the join the loop no longer touches the outcome, which is moved out, so
    // this may be called once per run.
    done_.get();
    thread_.join();
    return std::move(*outcome_);
  }

 private:
  static asio::awaitable<void> keep(asio::awaitable<Outcome> task, std::optional<Outcome>& out) {
    // Writes through a reference to a member of the Side, which outlives the coroutine because the
    // thread is joined first.
    out.emplace(co_await std::move(task));
  }
  void start(asio::awaitable<Outcome> task) {
    // The coroutine is queued before the thread starts, since a loop without work would return
    // from run() at once. With it queued, run() returns when the handshake has finished.
    done_ = asio::co_spawn(io_, keep(std::move(task), outcome_), asio::use_future);
    thread_ = std::thread([this] { io_.run(); });
  }

  // Declared before the socket and so destroyed after it, because a socket needs its loop until
  // the end.
  asio::io_context io_;
  std::optional<tcp::socket> socket_;
  std::optional<Outcome> outcome_;
  std::future<void> done_;
  std::thread thread_;
};

// A connected loopback pair: the first socket on `a`, the second on `b`.
std::pair<tcp::socket, tcp::socket> tcp_pair(asio::io_context& a, asio::io_context& b) {
  // Port 0 lets the system pick a free port.
  tcp::acceptor acceptor(b, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(a);
  // The system completes the connection from the listening queue, so one thread can connect first
  // and accept afterwards without blocking.
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  return {std::move(client), std::move(server)};
}

// Two sides joined by a loopback connection: `initiator` holds the
// connecting end.
struct Pair {
  Side initiator;
  Side responder;
  Pair() {
    auto [client, server] = tcp_pair(initiator.io(), responder.io());
    initiator.adopt(std::move(client));
    responder.adopt(std::move(server));
  }
};

// A peer played by the test thread with blocking calls.
struct RawPeer {
  asio::io_context io;
  tcp::socket socket{io};

  void send(ByteSpan bytes) { asio::write(socket, asio::buffer(bytes.data(), bytes.size())); }
  void send_frame(ByteSpan message) {
    // Two-byte length prefix, low byte first: a message of 300 bytes starts with 0x2c 0x01. Sizes
    // above 65535 do not fit and must not be passed.
    Bytes frame{static_cast<std::uint8_t>(message.size()), static_cast<std::uint8_t>(message.size() >> 8)};
    frame.insert(frame.end(), message.begin(), message.end());
    send(frame);
  }
  Bytes read_frame() {
    std::array<std::uint8_t, 2> prefix{};
    asio::read(socket, asio::buffer(prefix));
    // Puts the prefix together again: 0x2c | 0x01 << 8 is 300, as the shift binds tighter than the
    // or.
    Bytes message(prefix[0] | prefix[1] << 8);
    asio::read(socket, asio::buffer(message));
    return message;
  }
  // True when the other side has closed: the next read ends the stream.
  bool sees_end_of_stream() {
    std::array<std::uint8_t, 1> byte{};
    boost::system::error_code ec;
    asio::read(socket, asio::buffer(byte), ec);
    // A reset counts as closed too, since a system may send one when a socket is closed with
    // unread data. A byte that arrives instead gives false, so read all expected frames first.
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
};

// A responder side facing a raw peer on the test thread.
struct RawToResponder {
  Side responder;
  RawPeer peer;
  RawToResponder() {
    auto [client, server] = tcp_pair(peer.io, responder.io());
    peer.socket = std::move(client);
    responder.adopt(std::move(server));
  }
};

// Reads one frame with `codec` from a blocking socket.
Bytes receive_message(tcp::socket& socket, MessagesCodec& codec) {
  // The buffer lives for one call, so bytes read past the first frame are lost. Have only one
  // frame under way when calling this.
  FrameBuffer buffer(codec.max_buffered_len());
  while (true) {
    auto decoded = codec.decode(buffer);
    EXPECT_TRUE(decoded) << (decoded ? "" : decoded.error().message());
    if (!decoded) return {};
    // A good result without a value means that the frame is still incomplete, and more bytes are
    // read. If the stream ends early, read_some throws, so the loop cannot spin.
    if (*decoded) return std::move(**decoded);
    auto room = buffer.prepare(65536);
    buffer.commit(socket.read_some(asio::buffer(room.data(), room.size())));
  }
}

tarvel::SignedMessage message_of(const TestNode& node, std::size_t size) {
  tarvel::SignedMessage message;
  message.payload = Bytes(size, 0x42);
  message.author = node.keys.public_key();
  message.signature = tarvel_crypto::sign(message.payload, node.keys.secret_key());
  return message;
}

TEST(HandshakeParams, KeepsTheX25519SecretOfTheConsensusKey) {
  TestNode node(1);
  auto pair = x25519::into_x25519_keypair(node.keys.public_key(), node.keys.secret_key());
  EXPECT_EQ(node.params.secret_key, pair->secret_key);
  EXPECT_FALSE(node.params.remote_key.has_value());
  EXPECT_EQ(node.params.max_message_len.get(), MAX_LEN);
  // Copies share the connect list.
  HandshakeParams copy = node.params;
  EXPECT_EQ(copy.connect_list.get(), node.params.connect_list.get());
}

TEST(NoiseHandshake, TwoNodesAuthenticateAndExchangeFrames) {
  TestNode a(1);
  TestNode b(2);
  a.list->set({b.keys.public_key()});
  b.list->set({tarvel_crypto::PublicKey(), a.keys.public_key()});  // found past another entry
  Pair pair;
  // Both runs start before either result is taken, as each side waits for messages of the other.
  pair.responder.run_responder(b.params);
  pair.initiator.run_initiator(a.to(b));
  auto initiated = pair.initiator.result();
  auto responded = pair.responder.result();
  ASSERT_TRUE(initiated) << initiated.error().message();
  ASSERT_TRUE(responded) << responded.error().message();

  EXPECT_EQ(initiated->peer_connect, b.params.our_connect_message.to_bytes());
  EXPECT_EQ(responded->peer_connect, a.params.our_connect_message.to_bytes());
  EXPECT_EQ(initiated->remote_static_key, x25519::into_x25519_public_key(b.keys.public_key()));
  EXPECT_EQ(responded->remote_static_key, x25519::into_x25519_public_key(a.keys.public_key()));
  EXPECT_EQ(initiated->codec.max_message_len(), MAX_LEN);

  // Frames flow both ways over the same streams.
  auto to_b = message_of(a, 300);
  // The payload is larger than one Noise message (65535 bytes) and than one read of
  // receive_message, so it takes several passes to arrive.
  auto to_a = message_of(b, 70000);
  Bytes out;
  ASSERT_TRUE(initiated->codec.encode(to_b, out));
  asio::write(pair.initiator.socket(), asio::buffer(out));
  EXPECT_EQ(receive_message(pair.responder.socket(), responded->codec), to_b.to_bytes());
  out.clear();
  ASSERT_TRUE(responded->codec.encode(to_a, out));
  // The whole frame is written before the same thread starts to read, so the socket buffers have
  // to hold it.
  asio::write(pair.responder.socket(), asio::buffer(out));
  EXPECT_EQ(receive_message(pair.initiator.socket(), initiated->codec), to_a.to_bytes());
}

TEST(NoiseHandshake, MessageSizesOnTheWire) {
  TestNode a(1);
  TestNode b(2);
  b.list->set({a.keys.public_key()});
  RawToResponder side;
  side.responder.run_responder(b.params);
  // The raw side drives the Noise session directly. Its connect list stays empty, which does not
  // matter here because the session itself does not consult it.
  auto noise = NoiseWrapper::initiator(a.to(b));
  auto msg1 = noise.write_handshake_msg({}).value();
  // A 32-byte ephemeral key and the 16-byte tag of an empty payload.
  EXPECT_EQ(msg1.size(), 48u);
  side.peer.send_frame(msg1);
  auto msg2 = side.peer.read_frame();
  const std::size_t c_b = b.params.our_connect_message.to_bytes().size();
  // The same 48 bytes again, plus the responder's encrypted `Connect`.
  EXPECT_EQ(msg2.size(), 48 + c_b);
  EXPECT_EQ(noise.read_handshake_msg(msg2).value(), b.params.our_connect_message.to_bytes());
  auto our = a.params.our_connect_message.to_bytes();
  auto msg3 = noise.write_handshake_msg(our).value();
  // The initiator's static key takes 32 + 16 bytes encrypted, and the payload adds its own 16-byte
  // tag: 64 in all. The responder learns who is calling only from this message.
  EXPECT_EQ(msg3.size(), 64 + our.size());
  side.peer.send_frame(msg3);
  auto outcome = side.responder.result();
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->peer_connect, our);
}

TEST(NoiseHandshake, ConnectListRefusals) {
  struct Case {
    std::string name;
    bool responder_lists_initiator;
    bool initiator_lists_responder;
  };
  const Case cases[] = {
      {"unlisted initiator", false, true},
      {"unlisted responder", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestNode a(1);
    TestNode b(2);
    TestNode other(3);
    // The side that refuses lists a third node, so the refusal comes from a missing key and not
    // from an empty list.
    a.list->set({c.initiator_lists_responder ? b.keys.public_key() : other.keys.public_key()});
    b.list->set({c.responder_lists_initiator ? a.keys.public_key() : other.keys.public_key()});
    Pair pair;
    pair.responder.run_responder(b.params);
    pair.initiator.run_initiator(a.to(b));
    auto initiated = pair.initiator.result();
    auto responded = pair.responder.result();
    if (!c.responder_lists_initiator) {
      // All three messages went through; the responder refuses at the end
      // and drops the stream, which the initiator then reads as its end.
      ASSERT_FALSE(responded);
      EXPECT_EQ(responded.error().message(), "peer is not in ConnectList");
      EXPECT_EQ(responded.error().kind, NetworkError::Kind::Rejected);
      ASSERT_TRUE(initiated);
      // Both loop threads have been joined, so the test thread may close one socket and read from
      // the other.
      pair.responder.socket().close();
      std::array<std::uint8_t, 1> byte{};
      boost::system::error_code ec;
      asio::read(pair.initiator.socket(), asio::buffer(byte), ec);
      EXPECT_EQ(ec, asio::error::eof);
    } else {
      // The initiator wrote message 3 (the responder finished) and refused.
      ASSERT_FALSE(initiated);
      EXPECT_EQ(initiated.error().message(), "peer is not in ConnectList");
      // The responder is done once it has read message 3 and cannot tell that the initiator
      // refused afterwards.
      EXPECT_TRUE(responded);
    }
  }
}

TEST(NoiseHandshake, EmptyConnectListRefusesEveryone) {
  TestNode b(2);
  for (std::uint8_t seed : {1, 3}) {
    TestNode a(seed);
    // The initiator accepts the responder, so the refusal checked below comes from the responder's
    // list, which is never set.
    a.list->set({b.keys.public_key()});
    Pair pair;
    pair.responder.run_responder(b.params);
    pair.initiator.run_initiator(a.to(b));
    (void)pair.initiator.result();
    auto responded = pair.responder.result();
    ASSERT_FALSE(responded);
    EXPECT_EQ(responded.error().message(), "peer is not in ConnectList");
  }
}

TEST(NoiseHandshake, FramedReadLengths) {
  struct Case {
    // Length written into the prefix, which may promise more than is sent.
    std::size_t declared;
    std::size_t sent;  // bytes that follow the prefix before the peer stops
    NetworkError::Kind kind;
    std::string text;  // empty: any text
  };
  // The limit lies between 31 and 32: anything shorter than a 32-byte ephemeral key is refused by
  // its length, before any cryptography.
  const Case cases[] = {
      {0, 0, NetworkError::Kind::Noise, "Wrong handshake message length 0"},
      {1, 1, NetworkError::Kind::Noise, "Wrong handshake message length 1"},
      {16, 16, NetworkError::Kind::Noise, "Wrong handshake message length 16"},
      {31, 31, NetworkError::Kind::Noise, "Wrong handshake message length 31"},
      // Short messages wait for their bytes: the end of the stream comes first.
      {31, 30, NetworkError::Kind::Io, ""},
      {48, 0, NetworkError::Kind::Io, ""},
      {48, 47, NetworkError::Kind::Io, ""},
      // 32 and 65535 bytes reach the Noise state, which refuses them.
      {32, 32, NetworkError::Kind::Noise, "Noise error: decryption failed"},
      {65535, 65535, NetworkError::Kind::Noise, "Noise error: decryption failed"},
  };
  TestNode b(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declared);
    RawToResponder side;
    side.responder.run_responder(b.params);
    // Low byte first, so 31 becomes 1f 00 and 65535 becomes ff ff. The resize below keeps these
    // two bytes and fills the rest with 0x01.
    Bytes bytes{static_cast<std::uint8_t>(c.declared), static_cast<std::uint8_t>(c.declared >> 8)};
    bytes.resize(2 + c.sent, 0x01);
    side.peer.send(bytes);
    // Ends only the sending direction. A responder still waiting for bytes then gets an Io error
    // at once instead of running into its deadline.
    side.peer.socket.shutdown(tcp::socket::shutdown_send);
    auto outcome = side.responder.result();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(outcome.error().message(), c.text);
    }
    // The 32 and 65535 byte cases are Noise errors as well, but of another sort, so only the
    // shorter ones are compared with the length error.
    if (c.kind == NetworkError::Kind::Noise && c.declared < 32) {
      EXPECT_EQ(outcome.error().noise, NoiseError::wrong_message_length(c.declared));
    }
  }
}

TEST(NoiseHandshake, LowOrderEphemeralIsAProtocolError) {
  tarvel_testing::LogCapture capture({"tarvel_node::noise"}, spdlog::level::err);
  TestNode b(2);
  RawToResponder side;
  side.responder.run_responder(b.params);
  // Long enough to pass the length check, so the failure comes from the key agreement on the first
  // 32 bytes, ahead of any decryption of the 16 bytes after them.
  side.peer.send_frame(Bytes(48, 0));
  auto outcome = side.responder.result();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "Noise error: Diffie-Hellman failed");
  auto errors = capture.texts("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Can't calculate dh, public key [0, 0, 0, "));
}

TEST(NoiseHandshake, DeadlineEndsStalledHandshakes) {
  TestNode a(1);
  TestNode b(2);
  b.list->set({a.keys.public_key()});
  // Has to match SHORT_TIMEOUT, whose value appears in the text.
  const std::string timed_out = "Handshake timed out after 200 ms";
  // The network settings' `handshake_timeout` sets the deadline.
  tarvel_node::NetworkConfiguration network;
  network.handshake_timeout = SHORT_TIMEOUT.count();
  {
    SCOPED_TRACE("silent initiator");
    RawToResponder side;
    // Taken before the run starts, so the measured time covers the full deadline. Only a lower
    // bound is checked, and a slow machine cannot fail it.
    auto start = std::chrono::steady_clock::now();
    side.responder.run_responder(b.params, network);
    auto outcome = side.responder.result();
    EXPECT_GE(std::chrono::steady_clock::now() - start, SHORT_TIMEOUT);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, NetworkError::Kind::TimedOut);
    EXPECT_EQ(outcome.error().message(), timed_out);
    // The Side still exists here, so the end of the stream shows that the timed-out handshake
    // closed the socket itself.
    EXPECT_TRUE(side.peer.sees_end_of_stream());
  }
  {
    SCOPED_TRACE("initiator stopping after message 1");
    RawToResponder side;
    side.responder.run_responder(b.params, SHORT_TIMEOUT);
    auto noise = NoiseWrapper::initiator(a.to(b));
    side.peer.send_frame(noise.write_handshake_msg({}).value());
    (void)side.peer.read_frame();
    auto outcome = side.responder.result();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), timed_out);
    // Message 2 was read above; left in the socket, it would give this read a byte and the check
    // would fail.
    EXPECT_TRUE(side.peer.sees_end_of_stream());
  }
  {
    SCOPED_TRACE("silent responder");
    Side initiator;
    RawPeer responder;
    auto [client, server] = tcp_pair(initiator.io(), responder.io);
    initiator.adopt(std::move(client));
    responder.socket = std::move(server);
    initiator.run_initiator(a.to(b), network);
    auto outcome = initiator.result();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), timed_out);
    // Bytes that arrived before the close can still be read, so message 1 comes first and the end
    // of the stream after it.
    EXPECT_EQ(responder.read_frame().size(), 48u);  // message 1 went out
    EXPECT_TRUE(responder.sees_end_of_stream());
  }
}

TEST(NoiseWrapper, StopsOnBrokenInvariants) {
  TestNode a(1);
  // These parameters carry no remote key, which an initiator needs before its first message.
  EXPECT_THROW_MSG(NoiseWrapper::initiator(a.params), tarvel::Panic, "Remote public key is not specified");
  // Resolves everything as usual except the cipher, so that setting up a session fails.
  struct NoCipher final : SodiumResolver {
    std::unique_ptr<NoiseCipher> resolve_cipher(std::string_view) override { return nullptr; }
  } no_cipher;
  // Any remote key will do, even the node's own, as the setup fails before a message is written.
  EXPECT_THROW_MSG(NoiseWrapper::initiator(a.to(a), no_cipher), tarvel::Panic,
                   "Noise session initiator failed to initialize");
  EXPECT_THROW_MSG(NoiseWrapper::responder(a.params, no_cipher), tarvel::Panic,
                   "Noise session responder failed to initialize");
  // Clears the list on a copy, leaving the node's own parameters as they were.
  HandshakeParams unlisted = a.params;
  unlisted.connect_list = nullptr;
  EXPECT_THROW_MSG(NoiseHandshake::responder(unlisted), tarvel::Panic, "Handshake parameters without a connect list");
}

TEST(NoiseWrapper, RefusesLengthsOutsideTheHandshakeRange) {
  TestNode b(2);
  auto noise = NoiseWrapper::responder(b.params);
  // 31 is one below the shortest accepted length and 65536 one above the longest. The two-byte
  // prefix cannot declare 65536, so that case needs this direct call. One session takes all three,
  // so a refusal must not change the answer to the next length.
  for (std::size_t size : {0, 31, 65536}) {
    EXPECT_EQ(noise.read_handshake_msg(Bytes(size)).error(), NoiseError::wrong_message_length(size));
  }
}

}  // namespace handshake_test
}  // namespace
}  // namespace tarvel_node
