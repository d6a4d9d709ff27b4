// g++ 12 reports a false mismatched delete on the coroutine frames in this
// file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tarvel_node/node/reactor.h"

#include <array>
#include <csignal>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <spdlog/spdlog.h>

#include "tarvel_base/guard.h"
#include "tarvel_base/log.h"
#include "tarvel_base/quoted.h"
#include "tarvel_async/loop.h"

namespace tarvel_node {

namespace asio = boost::asio;

namespace {

const std::shared_ptr<spdlog::logger>& node_log() {
  return tarvel::target_logger<"tarvel_node">();
}

RunOutcome http_thread_panicked() { return std::unexpected(tarvel_async::IoError{0, "The HTTP thread panicked"}); }

// Which part ended, in the order the reactor draws among them.
enum PartIndex : std::size_t { HANDLER = 0, INTERNAL = 1, NETWORK = 2, HTTP = 3 };

// What the four watched operations report back to the reactor; touched on
// the main loop only.
struct Watch {
  explicit Watch(tarvel_async::Executor loop) : event(std::move(loop)) {}
  tarvel_async::LoopEvent event;
  std::array<bool, 4> ended{};
  RunOutcome network_result;
  RunOutcome http_result;
  // Set once the reactor cancels what still runs: their ends are expected.
  bool stopping = false;
  asio::cancellation_signal internal_stop;
  asio::cancellation_signal network_stop;
  asio::cancellation_signal http_stop;

  void end(PartIndex part) {
    ended[part] = true;
    event.notify();
  }
  // An exception out of a part is a crash, unless the reactor cancelled it
  // (the handler loop is never cancelled).
  void check(const std::exception_ptr& error, bool cancellable = true) const {
    if (!error || (cancellable && stopping)) return;
    try {
      std::rethrow_exception(error);
    } catch (...) {
      tarvel::die_with_current_exception();
    }
  }
};

asio::awaitable<RunOutcome> receive_result(Receiver<RunOutcome> receiver) {
  auto result = co_await receiver.receive();
  if (!result) co_return http_thread_panicked();
  co_return *result;
}

// Logs every SIGHUP until the set is cancelled or its loop goes.
void arm_sighup(const std::shared_ptr<asio::signal_set>& signals) {
  signals->async_wait([signals](const boost::system::error_code& error, int) {
    if (error) return;
    node_log()->info("Received SIGHUP; ignoring");
    arm_sighup(signals);
  });
}

asio::awaitable<void> wait_termination(std::shared_ptr<asio::signal_set> signals, bool wait, Sender<ApiRequest> sender) {
  if (wait) {
    boost::system::error_code error;
    co_await signals->async_wait(asio::redirect_error(asio::use_awaitable, error));
  }
  boost::system::error_code ignored;
  signals->clear(ignored);
  signals.reset();
  ShutdownHandle handle(std::move(sender));
  auto request = std::move(handle).shutdown();
  (void)co_await std::move(request);
}

// The HTTP thread: runs the API manager until it ends and reports its
// result. An exception is logged and leaves the result unsent, which the
// node reads as a panicked thread.
void start_http_thread(tarvel_api::ApiManagerConfig config, tarvel_api::EndpointReceiver endpoints,
                       Sender<RunOutcome> result) {
  auto manager = std::make_shared<std::optional<tarvel_api::ApiManager>>(std::in_place, std::move(config));
  auto receiver = std::make_shared<std::optional<tarvel_api::EndpointReceiver>>(std::move(endpoints));
  auto sender = std::make_shared<std::optional<Sender<RunOutcome>>>(std::move(result));
  auto thread = tarvel_async::run_system("tarvel-node", [manager, receiver, sender]() -> asio::awaitable<void> {
    std::optional<RunOutcome> outcome;
    std::optional<std::string> failure;
    try {
      auto run = tarvel_api::ApiManager::run(std::move(**manager), std::move(**receiver));
      outcome = co_await std::move(run);
    } catch (const std::exception& error) {
      failure = error.what();
    } catch (...) {
      failure = "unknown exception";
    }
    manager->reset();
    receiver->reset();
    if (failure) {
      node_log()->error("The HTTP thread panicked: {}", *failure);
    } else {
      if (!*outcome) node_log()->error("An error occurred in the HTTP thread: {}", outcome->error().message);
      (void)(*sender)->try_send(std::move(*outcome));
    }
    sender->reset();
  });
  thread.detach();
}

}  // namespace

std::string debug_string(const RunOutcome& outcome) {
  if (outcome) return "Ok(())";
  return "Err(IoError { code: " + std::to_string(outcome.error().code) +
         ", message: " + tarvel::quoted(outcome.error().message) + " })";
}

// `runtime` is only held: as a parameter it lives in the coroutine's frame,
// so `part.spawner` stays valid until the part has ended.
asio::awaitable<RunOutcome> run_network_part(NetworkPart part, HandshakeParams params,
                                             [[maybe_unused]] std::shared_ptr<TaskSpawner> runtime) {
  auto result = co_await NetworkPart::run(std::move(part), std::move(params));
  if (!result) co_return std::unexpected(tarvel_async::IoError{result.error().os_code, result.error().message()});
  co_return RunOutcome{};
}

void watch_sighup(TaskSpawner& runtime) {
  auto loop = runtime.next_loop();
  auto signals = std::make_shared<asio::signal_set>(loop);
  boost::system::error_code error;
  signals->add(SIGHUP, error);
  if (error) return;
  arm_sighup(signals);
}

void listen_to_signals(TaskSpawner& runtime, Sender<ApiRequest> api_sender) {
  auto loop = runtime.next_loop();
  auto signals = std::make_shared<asio::signal_set>(loop);
  boost::system::error_code error;
  signals->add(SIGINT, error);
  // Without SIGINT the node could not be stopped from the terminal: it asks
  // for shutdown at once.
  const bool wait = !error;
  if (wait) {
    signals->add(SIGTERM, error);
    signals->add(SIGQUIT, error);
  }
  tarvel_async::spawn_on(loop, [signals, wait, api_sender]() { return wait_termination(signals, wait, api_sender); });
}

Reactor Reactor::create(Node node) {
  auto runtime = node.runtime;
  watch_sighup(*runtime);

  const auto& state = node.state();
  auto connect_list = state.connect_list();
  auto listen_address = node.handler->system_state().listen_address();
  auto api_sender = *node.channel.api_requests.sender;
  const bool handle_signals = node.api_manager_config.servers.empty();
  // Without servers the node listens to the termination signals itself; the
  // API manager must not end on them too, or the node would ask its handler
  // to stop twice.
  if (handle_signals) node.api_manager_config.disable_signals = true;

  auto [result_tx, result_rx] = channel<RunOutcome>(1);
  start_http_thread(std::move(node.api_manager_config), std::move(*node.channel.endpoints.receiver),
                    std::move(result_tx));

  auto& ch = node.channel;
  NetworkPart network{std::move(listen_address),
                      node.network_config,
                      std::move(*ch.network_requests.receiver),
                      *ch.network_events.sender,
                      std::move(connect_list),
                      runtime.get()};
  InternalPart internal(*ch.internal_events.sender, std::move(*ch.internal_requests.receiver), runtime);
  HandlerPart<NodeHandler> handler{std::move(node.handler),
                                   EventReceivers{std::move(*ch.internal_events.receiver),
                                                  std::move(*ch.network_events.receiver),
                                                  std::move(*ch.transactions.receiver),
                                                  std::move(*ch.api_requests.receiver)}};
  // The node keeps no sender: each channel ends once the parts holding its
  // senders let go (the handler, the ledger, the plugins, the runtimes).
  ch.network_requests.sender.reset();
  ch.internal_requests.sender.reset();
  ch.endpoints.sender.reset();
  ch.transactions.sender.reset();
  ch.api_requests.sender.reset();
  ch.network_events.sender.reset();
  ch.internal_events.sender.reset();
  return Reactor(std::move(handler), std::move(network), std::move(internal), std::move(result_rx),
                 std::move(api_sender), handle_signals, std::move(runtime));
}

asio::awaitable<RunOutcome> Reactor::run(Reactor reactor, HandshakeParams params) {
  // Held until the run returns: a network part that ends (a listen address
  // that cannot be bound) must not also end the handler loop's network
  // events at once, or the two ends race and its error may be lost.
  const auto network_events = reactor.network_part_.network_tx;
  ReactorParts parts{handler_loop(std::move(reactor.handler_part_)),
                     InternalPart::run(std::move(reactor.internal_part_)),
                     run_network_part(std::move(reactor.network_part_), std::move(params), reactor.runtime_),
                     std::move(reactor.api_thread_result_), std::move(reactor.api_sender_), reactor.handle_signals_};
  auto run = run_parts(std::move(parts), std::move(reactor.runtime_));
  co_return co_await std::move(run);
}

asio::awaitable<RunOutcome> Reactor::run_parts(ReactorParts parts, std::shared_ptr<TaskSpawner> runtime) {
  auto loop = co_await tarvel_async::current_loop();
  auto watch = std::make_shared<Watch>(loop);

  asio::co_spawn(loop, std::move(parts.internal_part),
                 asio::bind_cancellation_slot(watch->internal_stop.slot(), [watch](std::exception_ptr error) {
                   watch->check(error);
                   watch->end(INTERNAL);
                 }));
  asio::co_spawn(loop, std::move(parts.network_part),
                 asio::bind_cancellation_slot(watch->network_stop.slot(),
                                              [watch](std::exception_ptr error, RunOutcome result) {
                                                watch->check(error);
                                                watch->network_result = std::move(result);
                                                watch->end(NETWORK);
                                              }));
  asio::co_spawn(loop, std::move(parts.handler_loop), [watch](std::exception_ptr error) {
    watch->check(error, false);
    watch->end(HANDLER);
  });
  asio::co_spawn(loop, receive_result(std::move(parts.api_thread_result)),
                 asio::bind_cancellation_slot(watch->http_stop.slot(),
                                              [watch](std::exception_ptr error, RunOutcome result) {
                                                watch->check(error);
                                                watch->http_result = std::move(result);
                                                watch->end(HTTP);
                                              }));
  if (parts.handle_signals) listen_to_signals(*runtime, parts.api_sender);

  std::mt19937_64 random(std::random_device{}());
  std::size_t first = HANDLER;
  for (;;) {
    std::vector<std::size_t> ready;
    for (std::size_t i = 0; i < watch->ended.size(); ++i) {
      if (watch->ended[i]) ready.push_back(i);
    }
    if (!ready.empty()) {
      first = ready[std::uniform_int_distribution<std::size_t>(0, ready.size() - 1)(random)];
      break;
    }
    co_await watch->event.wait();
  }

  RunOutcome outcome;
  if (first == NETWORK) outcome = watch->network_result;
  if (first == HTTP) outcome = watch->http_result;
  if (first != HANDLER) {
    ShutdownHandle handle(parts.api_sender);
    auto request = std::move(handle).shutdown();
    (void)co_await std::move(request);
    while (!watch->ended[HANDLER]) co_await watch->event.wait();
  }

  node_log()->info("Node terminated with status {}", debug_string(outcome));

  watch->stopping = true;
  if (!watch->ended[INTERNAL]) watch->internal_stop.emit(asio::cancellation_type::terminal);
  if (!watch->ended[NETWORK]) watch->network_stop.emit(asio::cancellation_type::terminal);
  if (!watch->ended[HTTP]) watch->http_stop.emit(asio::cancellation_type::terminal);
  co_return outcome;
}

asio::awaitable<RunOutcome> Node::run(Node node) {
  node_log()->trace("Running node.");
  const auto& state = node.state();
  auto params = HandshakeParams::create(state.keys().consensus, std::make_shared<SharedConnectList>(state.connect_list()),
                                        state.our_connect_message().raw(), state.message_limit());
  node.handler->initialize();
  auto reactor = Reactor::create(std::move(node));
  auto run = Reactor::run(std::move(reactor), std::move(params));
  auto outcome = co_await std::move(run);
  auto pause = tarvel_async::sleep_for(std::chrono::milliseconds(50));
  co_await std::move(pause);
  co_return outcome;
}

RunOutcome run_node(TaskRuntime& runtime, Node node) {
  auto shared = std::make_shared<std::optional<Node>>(std::move(node));
  return runtime.block_on(std::function<asio::awaitable<RunOutcome>()>([shared]() {
    return Node::run(std::move(**shared));
  }));
}

}  // namespace tarvel_node
