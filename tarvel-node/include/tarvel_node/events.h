#pragma once
// What crosses between the node's parts: the network part's events and the
// handler's requests to it, the address of a live peer connection, the
// control requests of the HTTP side, and the settings the consensus handler
// is built from. Plain values moved between threads; none is stored. The
// internal part's commands and events, which name the handler's timers,
// stand beside the handler.

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "tarvel/blockchain/pool_admission.h"
#include "tarvel_async/socket_address.h"
#include "tarvel_keys/keys.h"
#include "tarvel_node/config.h"
#include "tarvel_node/connect_list.h"
#include "tarvel_node/messages.h"
#include "tarvel_node/shared_connect_list.h"

namespace tarvel_node {

// The direction and remote address of a connection.
struct ConnectedPeerAddr {
  // Accepted: the remote address of the stream.
  struct In {
    tarvel_async::SocketAddress address;
    bool operator==(const In&) const = default;
  };
  // Dialled: the address text from the connect list, and the remote address
  // of the connected stream.
  struct Out {
    std::string host;
    tarvel_async::SocketAddress address;
    bool operator==(const Out&) const = default;
  };
  std::variant<In, Out> kind;

  bool is_incoming() const { return std::holds_alternative<In>(kind); }
  // The remote socket address, either way.
  const tarvel_async::SocketAddress& socket_address() const&;
  const tarvel_async::SocketAddress& socket_address() const&& = delete;

  bool operator==(const ConnectedPeerAddr&) const = default;
};

// "In(127.0.0.1:80)", "Out(\"localhost:80\", 127.0.0.1:80)".
std::string debug_string(const ConnectedPeerAddr& addr);

// What the network part reports to the handler loop, on the network events
// channel.
struct PeerEvent {
  struct MessageReceived {
    std::vector<std::uint8_t> raw;
  };
  struct PeerConnected {
    ConnectedPeerAddr addr;
    Verified<Connect> connect;
  };
  struct PeerDisconnected {
    tarvel_crypto::PublicKey key;
  };
  struct UnableConnectToPeer {
    tarvel_crypto::PublicKey key;
  };
  std::variant<MessageReceived, PeerConnected, PeerDisconnected, UnableConnectToPeer> kind;
};

// What the handler asks of the network part, on the network requests
// channel. The handler also asks for a connection this way: it sends its own
// `Connect`, which the network part then drops.
struct PeerRequest {
  struct SendMessage {
    tarvel_crypto::PublicKey key;
    tarvel::SignedMessage message;
    bool operator==(const SendMessage&) const = default;
  };
  std::variant<SendMessage> kind;
  bool operator==(const PeerRequest&) const = default;
};

// A control request of the HTTP side (or the node itself) to the consensus
// handler.
struct ApiRequest {
  // Add the peer to the connect list (or replace its address) and connect.
  struct AddPeer {
    ConnectInfo info;
    bool operator==(const AddPeer&) const = default;
  };
  // Switch the node's part in consensus on or off.
  struct SetConsensusEnabled {
    bool enabled = false;
    bool operator==(const SetConsensusEnabled&) const = default;
  };
  struct Shutdown {
    bool operator==(const Shutdown&) const = default;
  };
  std::variant<AddPeer, SetConsensusEnabled, Shutdown> kind;

  bool operator==(const ApiRequest&) const = default;
};

// The settings the consensus handler is built from, filled by the node
// builder from the node configuration and the node's keys.
struct HandlerConfig {
  // One entry per configured peer; a key listed twice keeps its last address.
  ConnectList connect_list;
  NetworkConfiguration network;
  // The configured peers' addresses, in configuration order.
  std::vector<std::string> peer_addresses;
  MemoryPoolConfig mempool;
  tarvel_keys::Keys keys;
  // The pool's fill, shared with the senders of transactions; `create`
  // makes one of `mempool`'s capacity.
  std::shared_ptr<tarvel::PoolAdmission> pool_admission;

  // From the configuration's parts.
  static HandlerConfig create(const ConnectListConfig& connect_list, NetworkConfiguration network,
                              MemoryPoolConfig mempool, tarvel_keys::Keys keys);
};

}  // namespace tarvel_node
