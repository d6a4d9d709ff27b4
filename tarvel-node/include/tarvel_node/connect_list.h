#pragma once
// The connect list as configured: the peers a node dials and accepts, each
// with the address it is dialled at and the consensus key that identifies
// it. It is the `connect_list` table of the node's configuration file, read
// at start and written back when an administrator adds a peer. Plain values;
// any thread.

#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "tarvel_crypto/crypto.h"
#include "tarvel_records/records.h"

namespace tarvel_node {

// One peer.
struct ConnectInfo {
  // An IP address or a domain name with a port, kept exactly as written:
  // it is neither parsed nor resolved until the node dials it.
  std::string address;
  tarvel_crypto::PublicKey public_key{};

  bool operator==(const ConnectInfo&) const = default;
};

struct ConnectListConfig {
  // In the order of the file; a key may be listed more than once.
  std::vector<ConnectInfo> peers;

  bool operator==(const ConnectListConfig&) const = default;
};

// Both keys are required (`address` is reported first when both are
// missing); `public_key` is 64 hex digits of either case ("Invalid hex"
// otherwise); other keys are skipped. Also a two-element array, the address
// first. Read from TOML and from JSON alike.
tarvel_records::Result<ConnectInfo> read_value(const tarvel_records::Node& node, std::type_identity<ConnectInfo>);
// `peers` is required and must be an array (it may be empty); also a
// one-element array holding that array.
tarvel_records::Result<ConnectListConfig> read_value(const tarvel_records::Node& node,
                                                     std::type_identity<ConnectListConfig>);

// A table with `address` and `public_key`, the key in lower-case hex.
tarvel_records::Node to_toml(const ConnectInfo& info);
// A table with the one key `peers`, an array of those tables (empty when
// there are no peers).
tarvel_records::Node to_toml(const ConnectListConfig& config);

}  // namespace tarvel_node

// A peer displays as its address exactly; width and other options are not
// applied.
template <>
struct fmt::formatter<tarvel_node::ConnectInfo> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  template <typename Context>
  auto format(const tarvel_node::ConnectInfo& info, Context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", info.address);
  }
};
