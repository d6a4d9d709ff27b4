#include "tarvel_system_api/peer_address.h"

#include <cstddef>

#include <fmt/format.h>

#include "tarvel_base/quoted.h"
#include "tarvel_async/socket_address.h"

namespace tarvel_system_api {
namespace {

// How much of a refused address the answer shows.
constexpr std::size_t SHOWN_BYTES = 64;
constexpr std::size_t MAX_HOST_NAME = 253;
constexpr std::size_t MAX_LABEL = 63;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The address escaped, cut to its first bytes on a character boundary (the
// body it came in was checked as UTF-8).
std::string shown(std::string_view address) {
  if (address.size() <= SHOWN_BYTES) return tarvel::quoted(address);
  std::size_t end = SHOWN_BYTES;
  while (end > 0 && (static_cast<unsigned char>(address[end]) & 0xC0) == 0x80) --end;
  return fmt::format("{}... ({} bytes)", tarvel::quoted(address.substr(0, end)), address.size());
}

std::unexpected<std::string> refused(std::string_view address, std::string_view reason) {
  return std::unexpected(fmt::format(
      "{} is not a peer address: {}; expected host:port, such as 127.0.0.1:6333, [::1]:6333 or node1.example.com:6333",
      shown(address), reason));
}

// 1 to 65535 in decimal digits; port 0 cannot be dialled.
bool is_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

// Letters, digits and "-" in dot-separated labels, no label empty, longer
// than 63 or starting or ending with "-"; the last label not all digits, so
// that a mistyped IPv4 literal such as 10.0.0.256 is no host name.
bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > MAX_HOST_NAME) return false;
  bool last_all_digits = false;
  while (true) {
    const auto dot = host.find('.');
    const std::string_view label = host.substr(0, dot);
    if (label.empty() || label.size() > MAX_LABEL || label.front() == '-' || label.back() == '-') return false;
    last_all_digits = true;
    for (char c : label) {
      if (!is_letter(c) && !is_digit(c) && c != '-') return false;
      last_all_digits = last_all_digits && is_digit(c);
    }
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return !last_all_digits;
}

// Hex digits, ":" and "." with at least one ":": what an IPv6 literal
// written without its brackets is made of.
bool looks_like_ipv6(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return false;
  for (char c : host) {
    const bool hex = is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != ':' && c != '.') return false;
  }
  return true;
}

}  // namespace

std::expected<void, std::string> check_peer_address(std::string_view address) {
  if (address.empty()) return refused(address, "it is empty");
  // Before the literal parse below, which reads a C string and so would
  // stop at a NUL.
  for (char c : address) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return refused(address, "it holds a control character");
  }
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return refused(address, "it has no port");
  const std::string_view host = address.substr(0, colon);
  if (!is_port(address.substr(colon + 1))) return refused(address, "the port must be a number from 1 to 65535");
  // IP literals are read as every other socket address of the node is.
  if (tarvel_async::SocketAddress::parse(address)) return {};
  if (host.starts_with('[')) return refused(address, "the text in brackets is not an IPv6 address");
  if (looks_like_ipv6(host)) return refused(address, "an IPv6 address goes in brackets, as in [::1]:6333");
  if (!is_host_name(host)) return refused(address, "the host is neither an IP address nor a host name");
  return {};
}

}  // namespace tarvel_system_api
