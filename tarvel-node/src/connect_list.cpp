/*
 * Converts the connect list between its structs and the node tree that TOML is read from and
 * written to. Reading goes through field tables that list the required keys, and `to_toml` writes
 * those same keys, so its output has the shape `read_value` expects.
 */
#include "tarvel_node/connect_list.h"

#include <utility>

namespace tarvel_node {

using tarvel_records::Fields;
using tarvel_records::Node;
using tarvel_records::Result;

Result<ConnectInfo> read_value(const Node& node, std::type_identity<ConnectInfo>) {
  // Built on the first call and shared by later ones, so reading many peers does not rebuild the
  // table.
  static const auto fields = Fields<ConnectInfo>("ConnectInfo")
                                 .required("address", &ConnectInfo::address)
                                 .required("public_key", &ConnectInfo::public_key);
  return fields.read(node);
}

Result<ConnectListConfig> read_value(const Node& node, std::type_identity<ConnectListConfig>) {
  static const auto fields = Fields<ConnectListConfig>("ConnectListConfig").required("peers", &ConnectListConfig::peers);
  return fields.read(node);
}

Node to_toml(const ConnectInfo& info) {
  Node table = tarvel_records::table_node();
  table.add("address", tarvel_records::string_node(info.address));
  table.add("public_key", tarvel_records::string_node(info.public_key.to_hex()));
  return table;
}

Node to_toml(const ConnectListConfig& config) {
  std::vector<Node> peers;
  peers.reserve(config.peers.size());
  // Peers keep their order in the array.
  for (const auto& peer : config.peers) peers.push_back(to_toml(peer));
  Node table = tarvel_records::table_node();
  table.add("peers", tarvel_records::array_node(std::move(peers)));
  return table;
}

}  // namespace tarvel_node
