#pragma once
// Running network parts in tests: loops with threads of their own, nodes
// with real keys, connect lists and signed `Connect`s, and a raw peer that
// speaks the handshake and frames by hand. Everything waits on the event it
// needs; nothing sleeps to synchronise.

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "tarvel_core_testing/log_capture.h"
#include "tarvel_testing/async.h"
#include "tarvel_testing/ports.h"
#include "tarvel_node/messages.h"
#include "tarvel_node/transport/network/part.h"

namespace network_test {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace tarvel_node;
using tarvel_testing::free_port;

inline constexpr auto NETWORK_TARGET = "tarvel_node::events::network";
inline constexpr std::uint32_t MAX_MESSAGE_LEN = 1048576;

// Loops, each run by a thread of its own until the set is destroyed: the
// "main" loop that runs network parts, one that runs the test's own
// operations, and worker loops handed out in turn as the node's task
// runtime would.
class Loops final : public TaskSpawner {
 public:
  explicit Loops(std::size_t workers = 2) {
    for (std::size_t i = 0; i < workers + 2; ++i) {
      contexts_.push_back(std::make_unique<asio::io_context>());
      guards_.emplace_back(contexts_.back()->get_executor());
    }
    for (auto& context : contexts_) threads_.emplace_back([c = context.get()] { c->run(); });
  }
  ~Loops() override {
    // The main loop first: its acceptor ends before any worker loop.
    for (auto& guard : guards_) guard.reset();
    for (std::size_t i = 0; i < contexts_.size(); ++i) {
      contexts_[i]->stop();
      threads_[i].join();
    }
    for (auto& context : contexts_) context.reset();
  }
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  asio::any_io_executor main() { return contexts_[0]->get_executor(); }
  asio::any_io_executor test() { return contexts_[1]->get_executor(); }
  tarvel_async::Executor next_loop() override {
    std::lock_guard lock(mutex_);
    next_ = next_ % (contexts_.size() - 2) + 2;
    return contexts_[next_]->get_executor();
  }
  void spawn(std::function<asio::awaitable<void>()> task) override {
    tarvel_async::spawn_on(next_loop(), std::move(task));
  }
  void submit(std::function<void()> work) override { asio::post(next_loop(), std::move(work)); }

  // Runs `task` on the test loop and waits for its result.
  template <typename T>
  T on_test(asio::awaitable<T> task) {
    return asio::co_spawn(test(), std::move(task), asio::use_future).get();
  }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::size_t next_ = 0;
};

// Whether a socket listens on 127.0.0.1:`port`, as the kernel reports it.
inline bool listening(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local == wanted && state == "0A") return true;
  }
  return false;
}

// How many established TCP connections on 127.0.0.1 were dialled to one of
// `ports`, as the kernel reports them (each counted once, at its dialling
// end).
inline std::size_t established_to(std::vector<std::uint16_t> ports) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::size_t count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state != "01" || remote.size() != 13 || remote.substr(0, 9) != "0100007F:") continue;
    const auto port = static_cast<std::uint16_t>(std::stoul(remote.substr(9), nullptr, 16));
    for (auto wanted : ports) count += port == wanted ? 1 : 0;
  }
  return count;
}

inline std::string loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

inline NetworkConfiguration test_network() {
  NetworkConfiguration network;
  network.tcp_connect_max_retries = 1;
  network.tcp_connect_retry_timeout = 100;
  return network;
}

// A node's identity: its keys, its connect list and its own signed
// `Connect`.
struct Identity {
  explicit Identity(std::uint8_t seed_byte)
      : keys(tarvel_crypto::KeyPair::from_seed(tarvel_crypto::Seed(seed(seed_byte)))),
        list(ConnectList{}),
        connect(Verified<Connect>::from_value(Connect::create("127.0.0.1:0", tarvel_proto::DateTime{}, "test"),
                                              keys.public_key(), keys.secret_key())) {}

  static std::array<std::uint8_t, 32> seed(std::uint8_t b) {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(b);
    return bytes;
  }
  tarvel_crypto::PublicKey key() const { return keys.public_key(); }
  // Parameters whose handshake checks run against `view` (the node's own
  // list by default).
  HandshakeParams params(std::shared_ptr<const ConnectListView> view = nullptr) const {
    if (!view) view = std::make_shared<SharedConnectList>(list);
    return HandshakeParams::create(keys, std::move(view), connect.raw(), MAX_MESSAGE_LEN);
  }
  // Other messages signed by this node.
  template <typename T>
  tarvel::SignedMessage sign(T value) const {
    return Verified<T>::from_value(std::move(value), keys.public_key(), keys.secret_key()).raw();
  }
  // A message of `n` (at least 105) bytes once signed, numbered `i`.
  tarvel::SignedMessage numbered(std::uint32_t i) const {
    return sign(Status{tarvel::Height{i}, tarvel::Height{i}, tarvel_crypto::Hash{}, i});
  }

  tarvel_crypto::KeyPair keys;
  SharedConnectList list;
  Verified<Connect> connect;
};

// A network part with its own channels, run on the main loop.
class Node : public Identity {
 public:
  Node(Loops& loops, std::uint8_t seed_byte, NetworkConfiguration network = test_network())
      : Identity(seed_byte), loops_(loops), network_(network), port(free_port()) {
    auto [event_tx, event_rx] = channel<PeerEvent>(64);
    auto [request_tx, request_rx] = channel<PeerRequest>(64);
    events_tx_.emplace(std::move(event_tx));
    events.emplace(std::move(event_rx));
    requests.emplace(std::move(request_tx));
    requests_rx_.emplace(std::move(request_rx));
  }

  // Lists `other` at its address.
  void allow(const Identity& other, std::uint16_t at) { list.update_peer(other.key(), loopback(at)); }
  void allow(const Node& other) { allow(other, other.port); }

  // Starts the network part; `run` becomes ready when it ends.
  void start(std::shared_ptr<const ConnectListView> handshake_view = nullptr) {
    NetworkPart part{tarvel_async::SocketAddress{"127.0.0.1", port},
                     network_,
                     std::move(*requests_rx_),
                     std::move(*events_tx_),
                     list,
                     &loops_,
                     queue_limits};
    requests_rx_.reset();
    events_tx_.reset();
    run = asio::co_spawn(loops_.main(), NetworkPart::run(std::move(part), params(std::move(handshake_view))),
                         asio::use_future);
  }
  // Starts the network part and waits until it listens.
  void start_listening(std::shared_ptr<const ConnectListView> handshake_view = nullptr) {
    start(std::move(handshake_view));
    if (!tarvel_testing::eventually([&] { return listening(port); })) throw std::runtime_error("not listening");
  }

  // Asks the network part to send `message` to `to`.
  void send(const tarvel_crypto::PublicKey& to, tarvel::SignedMessage message) {
    auto sent = loops_.on_test(requests->send_message(PeerRequest{PeerRequest::SendMessage{to, std::move(message)}}));
    if (!sent) throw std::runtime_error("the request channel is closed");
  }
  // The next network event, waiting for it.
  PeerEvent next_event() {
    auto event = loops_.on_test(events->receive());
    if (!event) throw std::runtime_error("the events channel ended");
    return std::move(*event);
  }
  // Whether an event is waiting right now.
  bool has_event() {
    std::optional<PeerEvent> out;
    return events->try_receive(out) == tarvel_async::Poll::Item;
  }

  std::optional<Receiver<PeerEvent>> events;
  std::optional<Sender<PeerRequest>> requests;
  std::future<std::expected<void, NetworkError>> run;
  // The bounds of the peer queues, as set before `start`.
  PeerQueueLimits queue_limits;

 private:
  Loops& loops_;
  NetworkConfiguration network_;

 public:
  std::uint16_t port;

 private:
  std::optional<Sender<PeerEvent>> events_tx_;
  std::optional<Receiver<PeerRequest>> requests_rx_;
};

// A connect list for handshakes that holds fixed keys.
class FixedList final : public ConnectListView {
 public:
  explicit FixedList(std::vector<tarvel_crypto::PublicKey> keys) : keys_(std::move(keys)) {}
  std::vector<tarvel_crypto::PublicKey> peer_keys() const override { return keys_; }

 private:
  std::vector<tarvel_crypto::PublicKey> keys_;
};

// A peer played by hand on the test loop: a TCP connection to a node, the
// initiator's handshake with any `Connect` payload, and frames.
struct RawPeer {
  std::optional<tcp::socket> socket;
  std::optional<MessagesCodec> codec;
  std::uint16_t local_port = 0;

  static asio::awaitable<RawPeer> connect(std::uint16_t port) {
    co_return co_await connect(port, asio::ip::address_v4::loopback());
  }
  // The same from the local address `from` (any 127.x.y.z on Linux).
  static asio::awaitable<RawPeer> connect(std::uint16_t port, asio::ip::address_v4 from) {
    RawPeer peer;
    peer.socket.emplace(co_await asio::this_coro::executor);
    peer.socket->open(tcp::v4());
    peer.socket->bind(tcp::endpoint(from, 0));
    co_await peer.socket->async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
    peer.local_port = peer.socket->local_endpoint().port();
    co_return peer;
  }
  // The initiator's side of the handshake with `node`, carrying `payload`
  // as our `Connect`.
  asio::awaitable<std::expected<void, NetworkError>> handshake(const Identity& self, const Identity& node,
                                                              tarvel::SignedMessage payload) {
    HandshakeParams params = self.params(std::make_shared<FixedList>(std::vector{node.key()}));
    params.our_connect_message = std::move(payload);
    params.remote_key = tarvel_crypto::x25519::into_x25519_public_key(node.key());
    auto outcome = co_await NoiseHandshake::run_initiator(NoiseHandshake::initiator(params), *socket,
                                                          std::chrono::milliseconds(10000));
    if (!outcome) co_return std::unexpected(outcome.error());
    codec.emplace(std::move(outcome->codec));
    co_return std::expected<void, NetworkError>{};
  }
  asio::awaitable<void> write(const Bytes& bytes) {
    co_await asio::async_write(*socket, asio::buffer(bytes), asio::use_awaitable);
  }
  asio::awaitable<void> send(const tarvel::SignedMessage& message) {
    Bytes out;
    if (!codec->encode(message, out)) throw std::runtime_error("encode failed");
    co_await write(out);
  }
  // Reads until the stream ends; the error that ended it (eof when closed).
  asio::awaitable<boost::system::error_code> read_to_end() {
    std::array<std::uint8_t, 4096> buffer{};
    for (;;) {
      auto [error, read] = co_await socket->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (error) co_return error;
    }
  }
  // Reads until the stream ends; the bytes read.
  asio::awaitable<std::size_t> count_to_end() {
    std::array<std::uint8_t, 4096> buffer{};
    std::size_t total = 0;
    for (;;) {
      auto [error, read] = co_await socket->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      total += read;
      if (error) co_return total;
    }
  }
};

// Waits for a line at `level` that contains `part`; its text.
inline std::string wait_containing(const tarvel_core_testing::LogCapture& log, std::string_view level,
                                   std::string_view part) {
  for (std::size_t count = 1;; ++count) {
    auto texts = log.wait_texts(level, count);
    for (const auto& text : texts) {
      if (text.find(part) != std::string::npos) return text;
    }
    count = texts.size();
  }
}

}  // namespace network_test
