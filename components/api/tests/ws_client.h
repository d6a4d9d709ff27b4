#pragma once
// A blocking websocket client for loopback tests: the handshake, text,
// binary and ping frames, raw bytes after the handshake, and the next event
// (a message or the close), each read waiting at most thirty seconds.

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace tarvel_api::testing {

class WsClient {
 public:
  struct Event {
    enum class Kind { Text, Binary, Closed };
    Kind kind = Kind::Closed;
    std::string data;
    // For `Closed`: the server's close frame (1005 when none came).
    std::uint16_t code = 0;
    std::string reason;
  };

  // Connects to `target` on loopback; `receive_buffer` sets a small
  // receive buffer before connecting. `connected()` tells whether the
  // handshake succeeded.
  WsClient(std::uint16_t port, const std::string& target, std::optional<int> receive_buffer = std::nullopt)
      : ws_(io_) {
    auto& socket = ws_.next_layer();
    socket.open(boost::asio::ip::tcp::v4());
    const timeval timeout{30, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (receive_buffer) {
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &*receive_buffer, sizeof *receive_buffer);
    }
    boost::system::error_code error;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, error);
    if (error) return;
    ws_.control_callback([this](boost::beast::websocket::frame_type kind, boost::beast::string_view payload) {
      if (kind == boost::beast::websocket::frame_type::pong) pongs_.emplace_back(payload);
      if (kind == boost::beast::websocket::frame_type::ping) ++pings_;
    });
    ws_.handshake(response_, "localhost", target, error);
    connected_ = !error;
  }

  bool connected() const { return connected_; }
  // The handshake's answer (status 101, or the server's error answer).
  const boost::beast::websocket::response_type& response() const { return response_; }

  bool send_text(const std::string& text) {
    boost::system::error_code error;
    ws_.text(true);
    ws_.write(boost::asio::buffer(text), error);
    return !error;
  }
  bool send_binary(const std::string& bytes) {
    boost::system::error_code error;
    ws_.binary(true);
    ws_.write(boost::asio::buffer(bytes), error);
    return !error;
  }
  bool ping(const std::string& payload) {
    boost::system::error_code error;
    ws_.ping(boost::beast::websocket::ping_data(payload.c_str()), error);
    return !error;
  }
  // Writes `bytes` as they are, past the websocket layer.
  bool send_raw(const std::string& bytes) {
    boost::system::error_code error;
    boost::asio::write(ws_.next_layer(), boost::asio::buffer(bytes), error);
    return !error;
  }
  // Closes the socket without a close frame.
  void cut() {
    boost::system::error_code ignored;
    ws_.next_layer().close(ignored);
  }

  // The next message, or the end of the connection.
  Event next() {
    boost::beast::flat_buffer buffer;
    boost::system::error_code error;
    ws_.read(buffer, error);
    if (error) {
      Event closed;
      closed.code = ws_.reason().code == boost::beast::websocket::close_code::none
                        ? std::uint16_t{1005}
                        : static_cast<std::uint16_t>(ws_.reason().code);
      closed.reason = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
      return closed;
    }
    return Event{ws_.got_text() ? Event::Kind::Text : Event::Kind::Binary,
                 boost::beast::buffers_to_string(buffer.data()), 0, {}};
  }
  // The next message's text; empty once the connection ended.
  std::string next_text() {
    auto event = next();
    return event.kind == Event::Kind::Closed ? std::string() : event.data;
  }

  // Payloads of the pongs seen while reading.
  const std::vector<std::string>& pongs() const { return pongs_; }

  // Reads (answering the server's pings, as the websocket layer does) until
  // `pings` pings have come, then sends `text` and returns the next event.
  // Nothing but pings may come before.
  Event next_after_pings(std::size_t pings, const std::string& text) {
    boost::beast::flat_buffer buffer;
    std::optional<boost::system::error_code> read;
    // As the blocking reads, this one gives up after thirty seconds.
    boost::asio::steady_timer limit(io_, std::chrono::seconds(30));
    limit.async_wait([this](boost::system::error_code error) {
      if (!error) cut();
    });
    ws_.async_read(buffer, [&](boost::system::error_code error, std::size_t) { read = error; });
    while (!read && pings_ < pings) io_.run_one();
    if (read) return Event{Event::Kind::Binary, "(a message before the pings)", 0, {}};
    send_text(text);
    while (!read) io_.run_one();
    limit.cancel();
    io_.run();
    io_.restart();
    if (*read) return Event{};
    return Event{ws_.got_text() ? Event::Kind::Text : Event::Kind::Binary,
                 boost::beast::buffers_to_string(buffer.data()), 0, {}};
  }

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::websocket::response_type response_;
  bool connected_ = false;
  std::vector<std::string> pongs_;
  std::size_t pings_ = 0;
};

// A masked client frame: `opcode` with FIN set (or not), the reserved bits
// `rsv` (0 to 7) and `payload`, masked with a fixed key unless `masked` is
// false.
inline std::string ws_frame(std::uint8_t opcode, const std::string& payload, bool fin = true, bool masked = true,
                            std::uint8_t rsv = 0) {
  std::string frame;
  frame.push_back(static_cast<char>((fin ? 0x80 : 0) | (rsv << 4) | opcode));
  const std::uint8_t mask_bit = masked ? 0x80 : 0;
  if (payload.size() < 126) {
    frame.push_back(static_cast<char>(mask_bit | payload.size()));
  } else if (payload.size() < 65536) {
    frame.push_back(static_cast<char>(mask_bit | 126));
    frame.push_back(static_cast<char>(payload.size() >> 8));
    frame.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    frame.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((payload.size() >> shift) & 0xff));
  }
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  if (masked) frame.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(masked ? payload[i] ^ key[i % 4] : payload[i]);
  return frame;
}

}  // namespace tarvel_api::testing
