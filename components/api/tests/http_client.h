#pragma once
// A blocking HTTP/1.1 client for loopback tests.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "tarvel_testing/ports.h"

namespace tarvel_api::testing {

struct ClientResponse {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Every value of header `name` (exact case-insensitive name), in order.
  std::vector<std::string> values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [key, value] : headers) {
      if (boost::beast::iequals(key, name)) out.push_back(value);
    }
    return out;
  }
  std::optional<std::string> header(std::string_view name) const {
    auto all = values(name);
    if (all.empty()) return std::nullopt;
    return all.front();
  }
};

// One connection that can carry several requests.
class HttpClient {
 public:
  // Throws when the connection cannot be made; http_request catches that, while direct users must
  // expect it.
  explicit HttpClient(std::uint16_t port, std::string host = "127.0.0.1") : stream_(io_) {
    stream_.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(host), port));
    stream_.expires_after(std::chrono::seconds(10));
  }

  // Sends a request; a failure of the connection is an empty optional.
  std::optional<ClientResponse> send(const std::string& method, const std::string& target,
                                     std::vector<std::pair<std::string, std::string>> headers = {},
                                     std::string body = "") {
    namespace http = boost::beast::http;
    http::request<http::string_body> request{http::string_to_verb(method), target, 11};
    // A method Beast has no verb for would lose its name, so the text is set directly.
    if (request.method() == http::verb::unknown) request.method_string(method);
    request.set(http::field::host, "localhost");
    bool has_length = false;
    for (auto& [name, value] : headers) {
      // A Content-Length from the caller switches off prepare_payload, so the declared length may
      // differ from the body, for example 100 with a body of 5 bytes.
      if (boost::beast::iequals(name, "Content-Length")) has_length = true;
      // insert keeps repeated names as separate fields, where set would leave only the last.
      request.insert(name, value);
    }
    // The body goes in before prepare_payload, which derives Content-Length from its size.
    request.body() = std::move(body);
    if (!has_length) request.prepare_payload();
    boost::beast::error_code error;
    stream_.expires_after(std::chrono::seconds(10));
    http::write(stream_, request, error);
    if (error) return std::nullopt;
    return read();
  }

  std::optional<ClientResponse> read() {
    namespace http = boost::beast::http;
    http::response<http::string_body> response;
    boost::beast::error_code error;
    // One read may take in bytes of the next response; they stay in buffer_ for the next call, so
    // the buffer belongs to the connection.
    http::read(stream_, buffer_, response, error);
    if (error) return std::nullopt;
    ClientResponse out;
    out.status = response.result_int();
    for (const auto& field : response) {
      out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    out.body = std::move(response.body());
    return out;
  }

  // Writes raw bytes on the connection.
  bool write_raw(std::string_view bytes) {
    boost::beast::error_code error;
    boost::asio::write(stream_, boost::asio::buffer(bytes), error);
    return !error;
  }

  // Whether the server has closed the connection (reads until then).
  bool closed_by_server() {
    char byte;
    boost::beast::error_code error;
    stream_.expires_after(std::chrono::seconds(10));
    // A single read decides: a byte that arrives is consumed and gives false, as does an error
    // other than end of stream or reset.
    stream_.read_some(boost::asio::buffer(&byte, 1), error);
    return error == boost::asio::error::eof || error == boost::asio::error::connection_reset;
  }

 private:
  // Declared before stream_, which is built on it and must be destroyed first.
  boost::asio::io_context io_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
};

// One request on a fresh connection.
inline std::optional<ClientResponse> http_request(
    std::uint16_t port, const std::string& method, const std::string& target,
    std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = "") {
  try {
    HttpClient client(port);
    return client.send(method, target, std::move(headers), std::move(body));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Whether anything accepts connections on the port.
inline bool port_accepts(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::beast::error_code error;
  // Connecting is enough; no bytes are sent and the socket closes on return.
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, error);
  return !error;
}

using tarvel_testing::free_port;

}  // namespace tarvel_api::testing
