#pragma once
// The check of a peer address that an administrator hands to the node: the
// text the node will dial and write into its configuration file's connect
// list. Plain functions; any thread.

#include <expected>
#include <string>
#include <string_view>

namespace tarvel_system_api {

// Whether `address` is "host:port" as the node dials it: the host an IPv4
// literal, an IPv6 literal in brackets or a host name (letters, digits and
// "-" in dot-separated labels of at most 63 characters, 253 in all, not all
// digits at the end), the port a decimal number from 1 to 65535. A host name
// is not resolved here: it is resolved each time the node dials it. On
// refusal, a text for the administrator that names the address (shown
// escaped and cut to its first 64 bytes) and what is wrong with it.
std::expected<void, std::string> check_peer_address(std::string_view address);

}  // namespace tarvel_system_api
