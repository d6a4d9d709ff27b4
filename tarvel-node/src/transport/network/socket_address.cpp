/*
 * Splits address texts into host and port and converts between the node's socket addresses and
 * Asio endpoints, without resolving names.
 */
#include "socket_address.h"

#include "tarvel_base/quoted.h"

namespace tarvel_node {

std::expected<std::pair<std::string, std::string>, std::string> split_host_port(std::string_view address) {
  // The last colon separates the port, as an IPv6 host has colons of its own: "[::1]:80" gives
  // "::1" and "80". An empty port is an error; whether the port is a number is not checked here.
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == address.size()) {
    return std::unexpected("invalid socket address: " + tarvel::escaped(address));
  }
  auto host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::pair{std::string(host), std::string(address.substr(colon + 1))};
}

tarvel_async::SocketAddress to_socket_address(const boost::asio::ip::tcp::endpoint& endpoint) {
  return tarvel_async::SocketAddress{endpoint.address().to_string(), endpoint.port()};
}

std::expected<boost::asio::ip::tcp::endpoint, std::string> to_endpoint(const tarvel_async::SocketAddress& address) {
  boost::system::error_code error;
  auto ip = boost::asio::ip::make_address(address.ip, error);
  if (error) return std::unexpected(error.message());
  return boost::asio::ip::tcp::endpoint(ip, address.port);
}

}  // namespace tarvel_node
