/*
 * Converts socket addresses to and from text, and reads them from configuration nodes with the
 * same parser. `parse` splits at the last colon, lets Asio check the host, then reads the port
 * digit by digit; every failure gives the same text.
 */
#include "tarvel_async/socket_address.h"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

namespace tarvel_async {

std::string SocketAddress::to_string() const {
  if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

std::expected<SocketAddress, std::string> SocketAddress::parse(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("invalid socket address syntax");
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  bool bracketed = host.starts_with('[') && host.ends_with(']');
  if (bracketed) host = host.substr(1, host.size() - 2);
  boost::system::error_code error;
  auto address = boost::asio::ip::make_address(std::string(host), error);
  // Brackets must come with IPv6 and only with it: `::1:80` splits into `::1` and `80` but is
  // refused for lacking them.
  if (error || address.is_v6() != bracketed) return std::unexpected("invalid socket address syntax");
  unsigned port = 0;
  // At most five digits keep `port` within 99999, so it cannot overflow before the range check;
  // leading zeros pass, as in `00080`.
  if (port_text.empty() || port_text.size() > 5) return std::unexpected("invalid socket address syntax");
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::unexpected("invalid socket address syntax");
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::unexpected("invalid socket address syntax");
  return SocketAddress{address.to_string(), static_cast<std::uint16_t>(port)};
}

tarvel_records::Result<SocketAddress> read_value(const tarvel_records::Node& node,
                                                 std::type_identity<SocketAddress>) {
  return tarvel_records::read_string_with<SocketAddress>(node, tarvel_records::SOCKET_ADDRESS, SocketAddress::parse);
}

}  // namespace tarvel_async
