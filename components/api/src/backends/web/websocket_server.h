#pragma once
// The server's side of a websocket takeover: the handshake on a connection
// whose request a route answered with `Response::websocket_upgrade`, and the
// connection as the session sees it.

#include <chrono>
#include <cstddef>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "tarvel_api/backends/web/http.h"

namespace tarvel_api::internal {

struct WebSocketLimits {
  // The largest message a client may send.
  std::size_t max_message = 0;
  // How long each write (and the closing handshake) may take.
  std::chrono::milliseconds write_timeout{0};
};

// Answers the upgrade request `upgrade` on `socket` (the websocket layer's
// own HTTP error when it is not a valid one), then runs the session of
// `response` until it ends. `pending` holds the bytes the server read past
// the request head; they are the first bytes of the websocket stream.
boost::asio::awaitable<void> serve_websocket(boost::asio::ip::tcp::socket socket,
                                             const boost::beast::flat_buffer& pending,
                                             boost::beast::http::request<boost::beast::http::empty_body> upgrade,
                                             const Response& response, WebSocketLimits limits);

}  // namespace tarvel_api::internal
