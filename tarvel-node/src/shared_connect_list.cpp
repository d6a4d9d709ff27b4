/*
 * Keeps the listed peers as a map from public key to address, behind one reader-writer mutex.
 * Lookups take the lock shared and return copies, so no result refers into the map once the lock
 * is gone; an update takes it exclusively. The connect routine finds its target's address here,
 * and the listener turns away authors that are not in the map.
 */
#include "tarvel_node/shared_connect_list.h"

#include <mutex>

namespace tarvel_node {

ConnectList ConnectList::from_config(const ConnectListConfig& config) {
  ConnectList list;
  // A key listed twice keeps its last address.
  for (const auto& peer : config.peers) list.peers.insert_or_assign(peer.public_key, peer.address);
  return list;
}

SharedConnectList::SharedConnectList(ConnectList list) : inner_(std::make_shared<Inner>()) {
  inner_->list = std::move(list);
}

bool SharedConnectList::is_peer_allowed(const tarvel_crypto::PublicKey& key) const {
  std::shared_lock lock(inner_->mutex);
  return inner_->list.peers.contains(key);
}

std::vector<ConnectInfo> SharedConnectList::peers() const {
  std::shared_lock lock(inner_->mutex);
  std::vector<ConnectInfo> out;
  out.reserve(inner_->list.peers.size());
  for (const auto& [key, address] : inner_->list.peers) out.push_back(ConnectInfo{address, key});
  return out;
}

std::optional<std::string> SharedConnectList::find_address_by_key(const tarvel_crypto::PublicKey& key) const {
  std::shared_lock lock(inner_->mutex);
  const auto it = inner_->list.peers.find(key);
  if (it == inner_->list.peers.end()) return std::nullopt;
  return it->second;
}

// Also adds a key not yet listed, which from then on passes is_peer_allowed.
void SharedConnectList::update_peer(const tarvel_crypto::PublicKey& key, std::string address) {
  std::unique_lock lock(inner_->mutex);
  inner_->list.peers.insert_or_assign(key, std::move(address));
}

std::vector<tarvel_crypto::PublicKey> SharedConnectList::peer_keys() const {
  std::shared_lock lock(inner_->mutex);
  std::vector<tarvel_crypto::PublicKey> out;
  out.reserve(inner_->list.peers.size());
  for (const auto& entry : inner_->list.peers) out.push_back(entry.first);
  return out;
}

}  // namespace tarvel_node
