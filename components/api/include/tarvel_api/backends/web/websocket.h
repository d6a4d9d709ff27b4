#pragma once
// Websocket connections taken over from HTTP requests.
//
// A route takes its connection over by answering with
// `Response::websocket`: the server then checks that the request is a
// websocket upgrade (answering with its own HTTP error otherwise), answers
// 101 Switching Protocols and runs the given session on the worker's loop
// with the connection as a `WebSocket`. The connection keeps counting
// toward the server's connection bound until the session ends; the HTTP
// request and keep-alive deadlines no longer apply, the write deadline
// does, to each frame written.
//
// The websocket layer answers pings with pongs carrying the same payload,
// answers a client's close frame with its own, reassembles fragmented
// messages, checks masking, opcodes, reserved bits and the UTF-8 of text
// messages, and refuses a message larger than the server's JSON body limit
// (closing with 1009). A `WebSocket` is used on its worker's loop only; one
// read and one write (or close) may be in progress at once.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tarvel_api/backends/web/http.h"

namespace tarvel_api {

// One message from the client.
struct WebSocketMessage {
  enum class Kind { Text, Binary };
  Kind kind = Kind::Text;
  std::string data;

  bool operator==(const WebSocketMessage&) const = default;
};

class WebSocket {
 public:
  WebSocket() = default;
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;
  virtual ~WebSocket() = default;

  // The client's next text or binary message. Fails with the layer's text
  // once the connection has ended: a close frame from the client, a
  // protocol error, the end of the stream, or a `close` or `cancel` here.
  virtual boost::asio::awaitable<std::expected<WebSocketMessage, std::string>> read() = 0;
  // Sends `text` as one text message within the write deadline; false when
  // it could not be sent (the connection is then closed).
  virtual boost::asio::awaitable<bool> write_text(std::string text) = 0;
  // Sends a close frame with `code` and `reason` and ends the connection;
  // when the frame cannot be sent within the write deadline, the connection
  // is closed without it.
  virtual boost::asio::awaitable<void> close(std::uint16_t code, std::string reason) = 0;
  // Ends the connection at once; a read or write in progress fails.
  virtual void cancel() = 0;
};

}  // namespace tarvel_api
