#pragma once
// The server's side of a websocket takeover: the handshake on a connection
// whose request a route answered with `Response::websocket_upgrade`, and the
// connection as the session sees it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "tarvel_api/backends/web/http.h"
#include "tarvel_api/backends/web/websocket.h"
#include "tarvel_async/loop.h"

namespace tarvel_api::internal {

struct WebSocketLimits {
  // The largest message a client may send.
  std::size_t max_message = 0;
  // How long each write (and the closing handshake) may take.
  std::chrono::milliseconds write_timeout{0};
  // A client that sends nothing for half this long is pinged; one that has
  // still sent nothing (not even the pong) when it has passed is closed.
  std::chrono::milliseconds idle_timeout{0};
};

// A websocket connection on Beast.
class BeastWebSocket;

// The websockets of one worker, from the start of their handshake to the
// end of their session, so that a stop can say goodbye to them. Used on
// that worker's loop only.
class OpenWebSockets {
 public:
  // A close frame to send.
  struct Goodbye {
    std::uint16_t code = 0;
    std::string reason;
    // How long the closing handshake may take.
    std::chrono::milliseconds timeout{0};
  };

  OpenWebSockets() = default;
  OpenWebSockets(const OpenWebSockets&) = delete;
  OpenWebSockets& operator=(const OpenWebSockets&) = delete;

  // Sends every open websocket `goodbye`, all at once, and has those whose
  // handshake is under way send it as soon as it is done; completes when
  // each of them has closed (or failed its handshake). Websockets listed
  // later send it too, unawaited.
  boost::asio::awaitable<void> close_all(Goodbye goodbye);

  // Lists `socket`, whose handshake is about to begin, until the returned id
  // is given to `remove`.
  std::uint64_t add(std::weak_ptr<BeastWebSocket> socket);
  // The handshake of `id` succeeded; the goodbye to send at once instead of
  // running the session, when `close_all` began meanwhile.
  std::optional<Goodbye> opened(std::uint64_t id);
  void remove(std::uint64_t id);

 private:
  struct Entry {
    std::weak_ptr<BeastWebSocket> socket;
    bool open = false;
    // Awaited by `close_all` until it is removed.
    bool awaited = false;
  };
  void settle_one();

  std::map<std::uint64_t, Entry> sockets_;
  std::uint64_t next_id_ = 0;
  std::optional<Goodbye> goodbye_;
  // Closes and handshakes `close_all` still waits for.
  std::size_t pending_ = 0;
  std::optional<tarvel_async::LoopEvent> settled_;
};

// Answers the upgrade request `upgrade` on `socket` (the websocket layer's
// own HTTP error when it is not a valid one, and 400 for a key that is not
// the base64 form of 16 bytes), then runs the session of `response` until it
// ends, listed in `open` meanwhile. `pending` holds the bytes the server
// read past the request head; they are the first bytes of the websocket
// stream.
boost::asio::awaitable<void> serve_websocket(boost::asio::ip::tcp::socket socket,
                                             const boost::beast::flat_buffer& pending,
                                             boost::beast::http::request<boost::beast::http::empty_body> upgrade,
                                             const Response& response, WebSocketLimits limits,
                                             OpenWebSockets& open);

// Whether `key` is a valid Sec-WebSocket-Key: the base64 form (with its
// padding) of 16 bytes.
bool is_websocket_key(std::string_view key);

}  // namespace tarvel_api::internal
