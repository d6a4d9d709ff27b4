/*
 * Reads the socket address out of a peer address for either connection direction, renders such an
 * address as text, and assembles a handler's configuration from a connect list and settings it
 * takes over.
 */
#include "tarvel_node/events.h"

#include "tarvel_base/quoted.h"

namespace tarvel_node {

const tarvel_async::SocketAddress& ConnectedPeerAddr::socket_address() const& {
  if (const auto* in = std::get_if<In>(&kind)) return in->address;
  // Whatever is not In has to be Out here; std::get throws std::bad_variant_access otherwise.
  return std::get<Out>(kind).address;
}

std::string debug_string(const ConnectedPeerAddr& addr) {
  if (const auto* in = std::get_if<ConnectedPeerAddr::In>(&addr.kind)) return "In(" + in->address.to_string() + ")";
  const auto& out = std::get<ConnectedPeerAddr::Out>(addr.kind);
  return "Out(" + tarvel::quoted(out.host) + ", " + out.address.to_string() + ")";
}

HandlerConfig HandlerConfig::create(const ConnectListConfig& connect_list, NetworkConfiguration network,
                                    MemoryPoolConfig mempool, tarvel_keys::Keys keys) {
  std::vector<std::string> addresses;
  addresses.reserve(connect_list.peers.size());
  for (const auto& peer : connect_list.peers) addresses.push_back(peer.address);
  // The capacity is read before mempool is moved into the result below.
  auto admission = std::make_shared<tarvel::PoolAdmission>(mempool.tx_pool_capacity, tarvel::SUBMISSION_PATIENCE);
  return HandlerConfig{ConnectList::from_config(connect_list), std::move(network), std::move(addresses),
                       std::move(mempool), std::move(keys), std::move(admission)};
}

}  // namespace tarvel_node
