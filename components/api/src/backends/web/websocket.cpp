// Websocket connections on Beast: the handshake after a route's takeover,
// reads with the layer's checks, and writes and closes under a deadline.

#include "tarvel_api/backends/web/websocket.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffered_read_stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

#include "tarvel_async/as_result.h"
#include "tarvel_async/loop.h"
#include "websocket_server.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The connection's bytes: first those the server read past the request
// head, then the socket's.
using PrefixedSocket = beast::buffered_read_stream<tcp::socket, beast::flat_buffer>;

namespace boost::beast {

// The websocket layer's closing of a connection, for the prefixed socket:
// the socket's own.
template <class Handler>
void async_teardown(role_type role, PrefixedSocket& stream, Handler&& handler) {
  websocket::async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

inline void teardown(role_type role, PrefixedSocket& stream, boost::system::error_code& error) {
  websocket::teardown(role, stream.next_layer(), error);
}

}  // namespace boost::beast

namespace tarvel_api {

namespace {

using tarvel_async::as_result;

}  // namespace

namespace internal {

class BeastWebSocket final : public WebSocket, public std::enable_shared_from_this<BeastWebSocket> {
 public:
  BeastWebSocket(tcp::socket socket, std::chrono::milliseconds write_timeout)
      : stream_(std::move(socket)), write_timeout_(write_timeout) {}

  websocket::stream<PrefixedSocket>& stream() { return stream_; }

  asio::awaitable<std::expected<WebSocketMessage, std::string>> read() override {
    const auto self = shared_from_this();
    // No read may begin once a close is under way.
    if (ended_) co_return std::unexpected(std::string("the connection has ended"));
    beast::flat_buffer buffer;
    auto [error, size] = co_await stream_.async_read(buffer, as_result);
    (void)size;
    if (error) co_return std::unexpected(error.message());
    co_return WebSocketMessage{stream_.got_text() ? WebSocketMessage::Kind::Text : WebSocketMessage::Kind::Binary,
                               beast::buffers_to_string(buffer.data())};
  }

  asio::awaitable<bool> write_text(std::string text) override {
    const auto self = shared_from_this();
    if (ended_) co_return false;
    const Deadline deadline(self, write_timeout_);
    stream_.text(true);
    auto [error, size] = co_await stream_.async_write(asio::buffer(text), as_result);
    (void)size;
    if (error) {
      cancel();
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<void> close(std::uint16_t code, std::string reason) override {
    co_await close_within(code, std::move(reason), write_timeout_);
  }

  // As `close`, with `timeout` for the closing handshake.
  asio::awaitable<void> close_within(std::uint16_t code, std::string reason, std::chrono::milliseconds timeout) {
    const auto self = shared_from_this();
    if (ended_) co_return;
    ended_ = true;
    closing_ = true;
    {
      const Deadline deadline(self, timeout);
      websocket::close_reason why(static_cast<websocket::close_code>(code), beast::string_view(reason));
      auto [error] = co_await stream_.async_close(why, as_result);
      (void)error;
    }
    closing_ = false;
    cancel();
    if (close_settled_) close_settled_->notify();
  }

  // Completes once no close is under way. A close another task began (a
  // goodbye from a stopping server, say) may still wait for the write lock
  // when the session ends; ending the connection then would drop its frame.
  // The close's own deadline bounds the wait.
  asio::awaitable<void> close_settled() {
    if (!closing_) co_return;
    const auto loop = co_await tarvel_async::current_loop();
    close_settled_.emplace(loop);
    co_await close_settled_->wait();
  }

  void cancel() override {
    ended_ = true;
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream_).close(ignored);
  }

 private:
  // Closes the connection when a write is not done in time.
  class Deadline {
   public:
    Deadline(const std::shared_ptr<BeastWebSocket>& socket, std::chrono::milliseconds timeout)
        : timer_(socket->stream_.get_executor(), timeout) {
      timer_.async_wait([weak = std::weak_ptr<BeastWebSocket>(socket)](const boost::system::error_code& error) {
        if (error) return;
        if (const auto socket = weak.lock()) socket->cancel();
      });
    }
    ~Deadline() { timer_.cancel(); }

   private:
    asio::steady_timer timer_;
  };

  websocket::stream<PrefixedSocket> stream_;
  std::chrono::milliseconds write_timeout_;
  bool ended_ = false;
  // A close is under way; `close_settled_` is told when it is done.
  bool closing_ = false;
  std::optional<tarvel_async::LoopEvent> close_settled_;
};

namespace {

// The 400 answer to an upgrade request whose key is not valid, written within
// the write deadline; the connection then ends.
asio::awaitable<void> refuse_key(tcp::socket socket, unsigned version, std::chrono::milliseconds write_timeout) {
  beast::tcp_stream stream(std::move(socket));
  beast::http::response<beast::http::string_body> answer{beast::http::status::bad_request, version};
  answer.body() = "Invalid Sec-WebSocket-Key";
  answer.keep_alive(false);
  answer.prepare_payload();
  stream.expires_after(write_timeout);
  auto [error, size] = co_await beast::http::async_write(stream, answer, as_result);
  (void)size;
  if (!error) {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
}

// Keeps a websocket on its worker's list from its handshake to its end.
class Listed {
 public:
  Listed(OpenWebSockets& open, const std::shared_ptr<BeastWebSocket>& socket) : open_(open), id_(open.add(socket)) {}
  Listed(const Listed&) = delete;
  Listed& operator=(const Listed&) = delete;
  ~Listed() { open_.remove(id_); }

  std::uint64_t id() const { return id_; }

 private:
  OpenWebSockets& open_;
  std::uint64_t id_;
};

}  // namespace

bool is_websocket_key(std::string_view key) {
  // 16 bytes are 22 base64 digits, the last of which carries 2 bits (so its
  // low 4 bits are 0), and "==".
  static constexpr std::string_view DIGITS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (key.size() != 24 || !key.ends_with("==")) return false;
  for (std::size_t i = 0; i < 22; ++i) {
    const auto digit = DIGITS.find(key[i]);
    if (digit == std::string_view::npos) return false;
    if (i == 21 && (digit & 0x0f) != 0) return false;
  }
  return true;
}

std::uint64_t OpenWebSockets::add(std::weak_ptr<BeastWebSocket> socket) {
  const auto id = next_id_++;
  sockets_.emplace(id, Entry{std::move(socket)});
  return id;
}

std::optional<OpenWebSockets::Goodbye> OpenWebSockets::opened(std::uint64_t id) {
  if (const auto entry = sockets_.find(id); entry != sockets_.end()) entry->second.open = true;
  return goodbye_;
}

void OpenWebSockets::remove(std::uint64_t id) {
  const auto entry = sockets_.find(id);
  if (entry == sockets_.end()) return;
  const bool awaited = entry->second.awaited;
  sockets_.erase(entry);
  if (awaited) settle_one();
}

void OpenWebSockets::settle_one() {
  if (--pending_ == 0 && settled_) settled_->notify();
}

asio::awaitable<void> OpenWebSockets::close_all(Goodbye goodbye) {
  const auto loop = co_await tarvel_async::current_loop();
  goodbye_ = goodbye;
  settled_.emplace(loop);
  std::vector<std::shared_ptr<BeastWebSocket>> open;
  for (auto& [id, entry] : sockets_) {
    if (!entry.open) {
      // Says goodbye itself once its handshake is done.
      entry.awaited = true;
      ++pending_;
    } else if (auto socket = entry.socket.lock()) {
      open.push_back(std::move(socket));
    }
  }
  pending_ += open.size();
  for (auto& socket : open) {
    tarvel_async::spawn_on(loop, [this, socket, goodbye]() -> asio::awaitable<void> {
      co_await socket->close_within(goodbye.code, goodbye.reason, goodbye.timeout);
      settle_one();
    });
  }
  if (pending_ > 0) co_await settled_->wait();
}

asio::awaitable<void> serve_websocket(tcp::socket socket, const beast::flat_buffer& pending,
                                      beast::http::request<beast::http::empty_body> upgrade,
                                      const Response& response, WebSocketLimits limits, OpenWebSockets& open) {
  // A missing key is the websocket layer's own refusal.
  if (const auto key = upgrade.find(beast::http::field::sec_websocket_key);
      key != upgrade.end() && !is_websocket_key(key->value())) {
    co_await refuse_key(std::move(socket), upgrade.version(), limits.write_timeout);
    co_return;
  }
  auto connection = std::make_shared<BeastWebSocket>(std::move(socket), limits.write_timeout);
  auto& stream = connection->stream();
  auto& prefix = stream.next_layer().buffer();
  prefix.commit(asio::buffer_copy(prefix.prepare(pending.size()), pending.data()));
  stream.read_message_max(limits.max_message);
  // The handshake and the closing handshake have the write deadline; a
  // client that stays silent is pinged, and closed when it does not answer.
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = limits.write_timeout;
  timeouts.idle_timeout = limits.idle_timeout;
  timeouts.keep_alive_pings = true;
  stream.set_option(timeouts);
  stream.set_option(websocket::stream_base::decorator([headers = response.headers](websocket::response_type& answer) {
    for (const auto& [name, value] : headers.fields()) answer.insert(name, value);
  }));
  {
    const Listed listed(open, connection);
    auto [error] = co_await stream.async_accept(upgrade, as_result);
    if (error) {
      connection->cancel();
      co_return;
    }
    if (auto goodbye = open.opened(listed.id())) {
      // The server stops: the session never starts.
      co_await connection->close_within(goodbye->code, std::move(goodbye->reason), goodbye->timeout);
      co_return;
    }
    co_await (*response.websocket)(connection);
    co_await connection->close_settled();
  }
  connection->cancel();
}

}  // namespace internal

}  // namespace tarvel_api
