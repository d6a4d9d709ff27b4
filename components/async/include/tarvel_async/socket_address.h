#pragma once
// Network endpoints and I/O failures as plain values: the address a server
// listens on or a peer is reached at, and the operating system's error for
// an operation on it. Shared by the HTTP servers, the peer network and the
// configuration files, so that none of them needs another's headers.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include "tarvel_records/records.h"

namespace tarvel_async {

// An IP address (IPv4 or IPv6, as text) and a port.
struct SocketAddress {
  std::string ip;
  std::uint16_t port = 0;

  // "127.0.0.1:8080" or "[::1]:8080".
  std::string to_string() const;
  // Reads the form of `to_string`; fails with a text on anything else.
  static std::expected<SocketAddress, std::string> parse(std::string_view text);

  bool operator==(const SocketAddress&) const = default;
};

// The configuration-file form: a string read by `SocketAddress::parse`
// (IP literals only; "invalid socket address syntax" otherwise); any other
// kind of value is an invalid type expecting "socket address". Written with
// `to_string`, which gives the address in its normal form.
tarvel_records::Result<SocketAddress> read_value(const tarvel_records::Node& node,
                                                 std::type_identity<SocketAddress>);

// An I/O failure: the operating system's error code (0 for the catch-all
// kind) and the message.
struct IoError {
  int code = 0;
  std::string message;

  bool operator==(const IoError&) const = default;
};

}  // namespace tarvel_async
