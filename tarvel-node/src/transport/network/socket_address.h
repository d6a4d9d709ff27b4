#pragma once
// Between the node's address texts and Asio's TCP endpoints.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "tarvel_async/socket_address.h"

namespace tarvel_node {

// "host:port" or "[v6]:port" as the host (without brackets) and the port
// text; an error text when there is no port.
std::expected<std::pair<std::string, std::string>, std::string> split_host_port(std::string_view address);

tarvel_async::SocketAddress to_socket_address(const boost::asio::ip::tcp::endpoint& endpoint);
// An error text when the IP is not a literal address.
std::expected<boost::asio::ip::tcp::endpoint, std::string> to_endpoint(const tarvel_async::SocketAddress& address);

}  // namespace tarvel_node
