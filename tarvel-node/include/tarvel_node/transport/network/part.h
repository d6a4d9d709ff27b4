#pragma once
// The network part: the node's link to its peers. It accepts peers up to its
// limit, connects to peers on demand, and moves signed messages between the
// peers and the node's event loop: `PeerRequest`s come in on the network
// requests channel, `PeerEvent`s go out on the network events channel.
//
// `NetworkPart::run` is one operation on the node's main loop: the listener
// and the request loop side by side until the first of them ends; the tasks
// they started (connections, requests) live on, on the worker loops.

#include <cstdint>
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "tarvel_async/socket_address.h"
#include "tarvel_node/config.h"
#include "tarvel_node/transport/network/handler.h"
#include "tarvel_node/transport/noise/handshake.h"
#include "tarvel_node/shared_connect_list.h"
#include "tarvel_node/node/task_runtime.h"

namespace tarvel_node {

struct NetworkPart {
  tarvel_async::SocketAddress listen_address;
  NetworkConfiguration network_config;
  Receiver<PeerRequest> network_requests;
  Sender<PeerEvent> network_tx;
  SharedConnectList connect_list;
  // Where the network part's tasks run; outlives the run and its tasks.
  TaskSpawner* spawner = nullptr;
  // The bounds of each peer's queue of outgoing messages.
  PeerQueueLimits queue_limits{};

  // Runs the listener and the request loop until the first of them ends.
  // The end of the request channel is a success; a listen address that
  // cannot be bound, or an accept error that does not pass, is logged
  // ("Listening to incoming peer connections failed: {}") and is the error.
  static boost::asio::awaitable<std::expected<void, NetworkError>> run(NetworkPart part, HandshakeParams params);
};

}  // namespace tarvel_node
