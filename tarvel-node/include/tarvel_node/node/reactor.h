#pragma once
// Running a built node: `Node::run` prepares the handshake parameters,
// initialises the handler, splits the node into its parts (`Reactor`),
// starts the HTTP thread and runs the handler loop, the internal part and
// the network part side by side on the main loop until the first of the
// four ends. Unless that was the handler loop, the node then asks the
// handler loop to stop and waits for it (the handler loop is never
// cancelled: it flushes its transactions on `Shutdown`), logs the outcome,
// drops the other parts and returns.
//
// A SIGHUP watch logs and ignores every SIGHUP for as long as the runtime
// lives. Without HTTP servers the node turns SIGINT, SIGTERM and SIGQUIT
// into a shutdown request itself; with them, the servers stop on those
// signals and the node ends through the HTTP thread's result.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "tarvel_async/socket_address.h"
#include "tarvel_node/node/builder.h"
#include "tarvel_node/node/channel.h"
#include "tarvel_node/config.h"
#include "tarvel_node/events.h"
#include "tarvel_node/node/internal.h"
#include "tarvel_node/transport/network/part.h"
#include "tarvel_node/transport/noise/handshake.h"
#include "tarvel_node/shared_connect_list.h"
#include "tarvel_node/node/task_runtime.h"

namespace tarvel_node {

// How a run, or one of its parts, ended: success or an I/O error (the HTTP
// thread's, the network part's, or one saying that the HTTP thread
// panicked).
using RunOutcome = std::expected<void, tarvel_async::IoError>;

// "Ok(())" or "Err(IoError { code: 98, message: \"...\" })".
std::string debug_string(const RunOutcome& outcome);

// The network part (transport/network/part.h) as the node runs it, on the main loop:
// until the request channel ends (success) or the part fails (its error,
// such as a listen address that cannot be bound). The reactor drops it once
// the handler loop has ended. `runtime`, the part's spawner, is held for the
// whole run.
boost::asio::awaitable<RunOutcome> run_network_part(NetworkPart part, HandshakeParams params,
                                                    std::shared_ptr<TaskSpawner> runtime);

// The parts of a split node, each an operation for the main loop.
struct ReactorParts {
  boost::asio::awaitable<void> handler_loop;
  boost::asio::awaitable<void> internal_part;
  boost::asio::awaitable<RunOutcome> network_part;
  // The HTTP thread's one result; its sender dropped unsent means that the
  // thread panicked.
  Receiver<RunOutcome> api_thread_result;
  Sender<ApiRequest> api_sender;
  // Whether the node itself listens to SIGINT, SIGTERM and SIGQUIT.
  bool handle_signals = false;
};

class Reactor {
 public:
  // Splits `node`: drops the node's own senders, installs the SIGHUP watch
  // and starts the HTTP thread with the API manager and the endpoints
  // receiver.
  static Reactor create(Node node);

  // Runs the parts until the first ends (see the file comment).
  static boost::asio::awaitable<RunOutcome> run(Reactor reactor, HandshakeParams params);

  // The same over any parts: the first of the four to end decides the
  // outcome (among several ended at one wake-up, one drawn uniformly);
  // unless it was the handler loop, `Shutdown` is sent and the handler loop
  // awaited. Logs "Node terminated with status {:?}" and cancels the parts
  // still running.
  static boost::asio::awaitable<RunOutcome> run_parts(ReactorParts parts, std::shared_ptr<TaskSpawner> runtime);

 private:
  Reactor(HandlerPart<NodeHandler> handler_part, NetworkPart network_part, InternalPart internal_part,
          Receiver<RunOutcome> api_thread_result, Sender<ApiRequest> api_sender, bool handle_signals,
          std::shared_ptr<TaskSpawner> runtime)
      : handler_part_(std::move(handler_part)),
        network_part_(std::move(network_part)),
        internal_part_(std::move(internal_part)),
        api_thread_result_(std::move(api_thread_result)),
        api_sender_(std::move(api_sender)),
        handle_signals_(handle_signals),
        runtime_(std::move(runtime)) {}

  HandlerPart<NodeHandler> handler_part_;
  NetworkPart network_part_;
  InternalPart internal_part_;
  Receiver<RunOutcome> api_thread_result_;
  Sender<ApiRequest> api_sender_;
  bool handle_signals_;
  std::shared_ptr<TaskSpawner> runtime_;
};

// Installs, on a loop of `runtime`, the watch that logs "Received SIGHUP;
// ignoring" (target "tarvel_node") for every SIGHUP while the loop lives.
void watch_sighup(TaskSpawner& runtime);

// Registers SIGINT, SIGTERM and SIGQUIT at once and starts, on a loop of
// `runtime`, a task that sends `Shutdown` through `api_sender` on the first
// of them (at once when SIGINT cannot be registered), then unregisters them.
void listen_to_signals(TaskSpawner& runtime, Sender<ApiRequest> api_sender);

// Runs `node` on `runtime`'s main loop on the calling thread until it stops.
RunOutcome run_node(TaskRuntime& runtime, Node node);

}  // namespace tarvel_node
