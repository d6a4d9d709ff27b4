#pragma once
// The peers a node accepts, as the handshake sees them. The node's shared
// connect list implements it; reads may come from any thread. Kept apart
// from the handshake so that the connect list does not pull in the network
// headers.

#include <vector>

#include "tarvel_crypto/crypto.h"

namespace tarvel_node {

class ConnectListView {
 public:
  virtual ~ConnectListView() = default;
  // A copy of the listed peers' Ed25519 keys, in list order, taken at once.
  virtual std::vector<tarvel_crypto::PublicKey> peer_keys() const = 0;
};

}  // namespace tarvel_node
