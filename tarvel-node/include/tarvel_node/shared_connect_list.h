#pragma once
// The node's connect list at run time: the peers it accepts and dials, each
// with the address it is reached at. It starts as the configured list and
// changes when a listed peer announces a new address or an administrator
// adds a peer.
//
// `SharedConnectList` is a cheap handle: copies share one list behind one
// reader-writer lock. The consensus handler writes; the handler, the network
// part and the handshake read, from any thread. Each operation takes the
// lock once and calls out to nothing while holding it, so readers see the
// list before or after a write, never in between.

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tarvel_crypto/crypto.h"
#include "tarvel_node/connect_list.h"
#include "tarvel_node/transport/noise/connect_list_view.h"

namespace tarvel_node {

// Peers by public key (ordered by the key bytes) with their address texts,
// neither parsed nor resolved.
struct ConnectList {
  std::map<tarvel_crypto::PublicKey, std::string> peers;

  // Each configured peer in order; a key listed twice keeps its last
  // address.
  static ConnectList from_config(const ConnectListConfig& config);

  bool operator==(const ConnectList&) const = default;
};

class SharedConnectList final : public ConnectListView {
 public:
  explicit SharedConnectList(ConnectList list);

  // Whether the key is listed.
  bool is_peer_allowed(const tarvel_crypto::PublicKey& key) const;
  // Every entry, in ascending key order.
  std::vector<ConnectInfo> peers() const;
  // The key's address, or none when it is not listed.
  std::optional<std::string> find_address_by_key(const tarvel_crypto::PublicKey& key) const;
  // Sets the key's address, adding the key when it is not listed.
  void update_peer(const tarvel_crypto::PublicKey& key, std::string address);

  // The listed keys, in ascending order.
  std::vector<tarvel_crypto::PublicKey> peer_keys() const override;

  // Whether both handles share one list.
  bool shares_with(const SharedConnectList& other) const { return inner_ == other.inner_; }

 private:
  struct Inner {
    mutable std::shared_mutex mutex;
    ConnectList list;
  };
  std::shared_ptr<Inner> inner_;
};

}  // namespace tarvel_node
