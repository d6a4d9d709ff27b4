/*
 * Runs the configured API servers as one set and restarts them all whenever a new list of
 * endpoints arrives. ApiManager::run installs the signal handlers and hands over to run_inner,
 * which sleeps on a single wake event shared by signals, endpoint updates and server ends. An
 * update stops the old servers and has start_servers bring up new ones, all or none. Each running
 * server has a watch task that reports its end through the termination channel. That channel must
 * be closed before servers are stopped on purpose, or the stop would be taken for a server ending
 * by itself.
 */
#include "tarvel_api/manager.h"

#include <csignal>
#include <random>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "tarvel_api/backends/web/app.h"
#include "tarvel_async/channel.h"
#include "tarvel_async/loop.h"
#include "tarvel_base/log.h"

namespace tarvel_api {

namespace asio = boost::asio;

namespace {

using ServerResult = std::expected<void, tarvel_async::IoError>;
using TerminationChannel = tarvel_async::Channel<ServerResult>;

const std::shared_ptr<spdlog::logger>& manager_log() { return tarvel::target_logger<"tarvel_api::manager">(); }

// Runs every task concurrently on the current loop and completes when all
// have completed.
asio::awaitable<void> when_all(std::vector<std::function<asio::awaitable<void>()>> tasks) {
  // With no tasks nothing would ever notify done, and the wait at the end would not return.
  if (tasks.empty()) co_return;
  auto loop = co_await tarvel_async::current_loop();
  struct State {
    explicit State(tarvel_async::Executor loop) : done(std::move(loop)) {}
    std::size_t remaining = 0;
    tarvel_async::LoopEvent done;
  };
  auto state = std::make_shared<State>(loop);
  // The full count is set before the first spawn, so a task that finishes early cannot bring it to
  // zero while others are still to be started.
  state->remaining = tasks.size();
  for (auto& task : tasks) {
    tarvel_async::spawn_on(loop, [state, task = std::move(task)]() -> asio::awaitable<void> {
      co_await task();
      if (--state->remaining == 0) state->done.notify();
    });
  }
  co_await state->done.wait();
}

asio::awaitable<void> stop_all(std::vector<ServerHandle> handles) {
  std::vector<std::function<asio::awaitable<void>()>> stops;
  for (auto& handle : handles) {
    // A coroutine lambda reads its captures from the closure object, so when_all has to keep each
    // of these functions alive until its stop has finished.
    stops.push_back([handle]() -> asio::awaitable<void> { co_await handle.stop(); });
  }
  co_await when_all(std::move(stops));
}

// Repeats `attempt` up to `attempts` times with `pause` after each failure
// (also the last). Stops early once `abandoned` is set.
asio::awaitable<std::expected<ServerHandle, tarvel_async::IoError>> run_with_retries(
    std::string action, std::uint16_t attempts, std::chrono::milliseconds pause,
    std::function<asio::awaitable<std::expected<ServerHandle, tarvel_async::IoError>>()> attempt,
    std::shared_ptr<const bool> abandoned) {
  // The counter is wider than attempts on purpose: with attempts at 65535, a 16-bit counter would
  // wrap to 0 and the loop would never end. With attempts at 0 nothing is tried and the error
  // below is returned.
  for (std::uint32_t n = 1; n <= attempts && !*abandoned; ++n) {
    manager_log()->trace("{} (attempt #{})", action, n);
    auto result = co_await attempt();
    if (result) co_return result;
    manager_log()->warn("{} (attempt #{}) failed: {}", action, n, result.error().message);
    // The flag is looked at only between attempts, so an abandoned run may still sleep out one
    // pause, and an attempt already under way may still succeed. start_servers deals with such a
    // late server.
    co_await tarvel_async::sleep_for(pause);
  }
  // The causes of the single failures are only in the log; the caller gets this summary.
  co_return std::unexpected(
      tarvel_async::IoError{0, fmt::format("Cannot complete {} after {} attempts", action, attempts)});
}

asio::awaitable<void> watch(ServerHandle handle, std::shared_ptr<TerminationChannel> termination,
                            ApiAccess access, tarvel_async::SocketAddress address) {
  auto result = co_await handle.wait();
  if (!result) {
    manager_log()->error("{} server on {} failed: {}", to_string(access), address.to_string(),
                 result.error().message);
  } else if (!termination->receiver_gone()) {
    // A normal end while the receiver is still there was not requested by the manager, which
    // closes the channel before it stops servers.
    manager_log()->info("{} server on {} terminated in response to a signal", to_string(access),
                address.to_string());
  }
  // Successful ends are reported too, so run_inner finishes when any one server ends, for whatever
  // reason.
  termination->try_send(std::move(result), true);
}

}  // namespace

// ---------------------------------------------------------------- channel

struct EndpointSender::Token {
  explicit Token(std::shared_ptr<tarvel_async::Channel<UpdateEndpoints>> channel)
      : channel(std::move(channel)) {}
  // Senders share the token through a shared_ptr, so the channel's sending side closes only when
  // the last holder is gone.
  ~Token() { channel->close_senders(); }
  std::shared_ptr<tarvel_async::Channel<UpdateEndpoints>> channel;
};

asio::awaitable<bool> EndpointSender::send(UpdateEndpoints message) const {
  const auto sent = co_await token_->channel->send(std::move(message));
  co_return sent.has_value();
}

std::size_t EndpointSender::capacity() const { return token_->channel->capacity(); }

EndpointReceiver::~EndpointReceiver() {
  // A moved-from receiver holds no channel, as the local one in endpoint_channel does after the
  // return, and must not close the one it gave away.
  if (channel_) channel_->close_receiver();
}

asio::awaitable<std::optional<UpdateEndpoints>> EndpointReceiver::receive() {
  using Poll = tarvel_async::Poll;
  // A wake-up event of the loop this call runs on, registered anew on each
  // call: callers may use a fresh loop every time.
  const tarvel_async::LoopEvent event(co_await tarvel_async::current_loop());
  // Registered before the first poll, so that an item arriving after an empty poll has an event to
  // notify.
  channel_->set_receiver_event(event);
  for (;;) {
    std::optional<UpdateEndpoints> out;
    const Poll poll = channel_->try_receive(out);
    if (poll == Poll::Item) co_return out;
    if (poll == Poll::Closed) co_return std::nullopt;
    // A wake-up does not say what happened, so the loop polls again and may find an item, a closed
    // channel or nothing.
    co_await event.wait();
  }
}

std::pair<EndpointSender, EndpointReceiver> endpoint_channel(std::size_t capacity) {
  auto channel = std::make_shared<tarvel_async::Channel<UpdateEndpoints>>(capacity);
  EndpointSender sender;
  sender.token_ = std::make_shared<EndpointSender::Token>(channel);
  EndpointReceiver receiver;
  receiver.channel_ = std::move(channel);
  return {std::move(sender), std::move(receiver)};
}

// ---------------------------------------------------------------- servers

std::expected<AppFactory, std::string> make_app_factory(ApiAggregator aggregator,
                                                        ApiAccess access,
                                                        const WebServerConfig& config) {
  // Checked once here, so a bad origin fails the start and not a later call of the factory.
  auto cors = CorsPolicy::create(config.allow_origin, access);
  if (!cors) return std::unexpected(std::move(cors.error()));
  AppSettings settings;
  if (config.json_payload_size) {
    settings.json_payload_size = static_cast<std::size_t>(*config.json_payload_size);
  }
  auto shared = std::make_shared<const ApiAggregator>(std::move(aggregator));
  // Each call of the factory builds a new WebApp, and all of them read the one shared aggregator.
  return AppFactory([shared, access, settings, cors = std::move(*cors)] {
    return WebApp(settings, cors, shared->extend_backend(access, WebScope("api")));
  });
}

asio::awaitable<std::expected<ServerHandle, tarvel_async::IoError>> ApiManager::start_server(
    ApiAggregator aggregator, ApiAccess access, WebServerConfig config, bool disable_signals) {
  manager_log()->info("Starting {} web api on {}", to_string(access), config.listen_address.to_string());
  auto factory = make_app_factory(std::move(aggregator), access, config);
  // An invalid origin takes the same form as a failed start, so run_with_retries retries it like
  // any other failure.
  if (!factory) co_return std::unexpected(tarvel_async::IoError{0, std::move(factory.error())});
  ServerSettings settings;
  settings.listen_address = config.listen_address;
  settings.handle_signals = !disable_signals;
  co_return ServerHandle::start(settings, std::move(*factory));
}

// The state of one `run`; only its task touches it.
struct ApiManager::Run {
  ApiManager manager;
  std::shared_ptr<tarvel_async::Channel<UpdateEndpoints>> endpoints;
  std::shared_ptr<TerminationChannel> termination;
  std::optional<tarvel_async::LoopEvent> wake;
  // A termination signal arrived (set on the run's loop).
  std::shared_ptr<bool> signalled = std::make_shared<bool>(false);

  std::shared_ptr<TerminationChannel> new_termination_channel() {
    // One slot per configured server is enough, as each watch task sends a single result.
    auto channel = std::make_shared<TerminationChannel>(manager.config_.servers.size());
    // Every new channel has to be tied to the wake event, or the end of a server would not wake
    // run_inner.
    channel->set_receiver_event(*wake);
    return channel;
  }

  asio::awaitable<void> stop_servers() {
    manager_log()->trace("Servers stop requested.");
    // The exchange empties the list first, so a second call, such as the one at the end of run
    // after a failed restart, finds nothing to stop.
    co_await stop_all(std::exchange(manager.servers_, {}));
  }

  asio::awaitable<ServerResult> start_servers();
  asio::awaitable<ServerResult> run_inner();
};

asio::awaitable<ServerResult> ApiManager::Run::start_servers() {
  manager_log()->trace("Servers start requested.");
  const auto& config = manager.config_;
  auto loop = co_await tarvel_async::current_loop();
  struct Batch {
    explicit Batch(tarvel_async::Executor loop, std::size_t size) : changed(std::move(loop)), handles(size) {}
    tarvel_async::LoopEvent changed;
    std::vector<std::optional<ServerHandle>> handles;
    std::optional<tarvel_async::IoError> error;
    std::size_t finished = 0;
  };
  // Shared with the spawned tasks because they can outlive this call: after a failure it returns
  // without waiting for starts still under way.
  auto batch = std::make_shared<Batch>(loop, config.servers.size());
  auto abandoned = std::make_shared<bool>(false);
  std::size_t index = 0;
  for (const auto& [access, server] : config.servers) {
    ApiAggregator aggregator = config.api_aggregator;
    // Extends a copy, so each restart adds the current endpoints to the configured aggregator and
    // not to those of earlier updates.
    aggregator.extend(manager.endpoints_);
    std::string action = fmt::format("starting {} api on {}", to_string(access),
                                     server.listen_address.to_string());
    // The manager itself handles the signals for its servers (see `run`).
    auto attempt = [aggregator, access, server] {
      return ApiManager::start_server(aggregator, access, server, true);
    };
    tarvel_async::spawn_on(loop, [batch, abandoned, index, action = std::move(action), attempt,
                    attempts = config.server_restart_max_retries,
                    pause = std::chrono::milliseconds(config.server_restart_retry_timeout)]()
                       -> asio::awaitable<void> {
      auto result = co_await run_with_retries(action, attempts, pause, attempt, abandoned);
      if (result && *abandoned) {
        // The batch already failed: this late server must not keep running.
        co_await result->stop();
        co_return;
      }
      if (result) {
        // Starts finish in any order; the captured index puts each handle in the slot of its
        // server.
        batch->handles[index] = std::move(*result);
      } else if (!batch->error) {
        batch->error = std::move(result.error());
      }
      ++batch->finished;
      batch->changed.notify();
    });
    ++index;
  }
  while (!batch->error && batch->finished < batch->handles.size()) co_await batch->changed.wait();
  if (batch->error) {
    *abandoned = true;
    // No suspension lies between setting the flag and collecting the handles, so a server is
    // either already in its slot and stopped here, or its task sees the flag and stops it.
    std::vector<ServerHandle> started;
    for (auto& handle : batch->handles) {
      if (handle) started.push_back(std::move(*handle));
    }
    co_await stop_all(std::move(started));
    co_return std::unexpected(std::move(*batch->error));
  }
  index = 0;
  for (const auto& [access, server] : config.servers) {
    // Every slot is filled at this point: the wait ended without an error and with all tasks
    // counted. The map is walked in the same order as above, so the index matches.
    ServerHandle handle = *batch->handles[index++];
    // Watching begins only once the whole batch is up. Each watcher keeps the channel of its own
    // generation, so after a restart the old ones report to a closed channel.
    tarvel_async::spawn_on(loop, [handle, termination = termination, access, address = server.listen_address] {
      return watch(handle, termination, access, address);
    });
    manager.servers_.push_back(std::move(handle));
  }
  co_return ServerResult();
}

asio::awaitable<ServerResult> ApiManager::Run::run_inner() {
  endpoints->set_receiver_event(*wake);
  termination = new_termination_channel();
  bool endpoints_ended = false;
  std::minstd_rand random(std::random_device{}());
  for (;;) {
    // Signals are checked first in each round, but one that arrives during a restart is noticed
    // only after start_servers has returned.
    if (*signalled) {
      // The running servers end on the signal, as each would on its own.
      std::size_t index = 0;
      for (const auto& [access, server] : manager.config_.servers) {
        // Fewer servers may be running than are configured; before the first update the list can
        // be empty, and then nothing is logged.
        if (index++ == manager.servers_.size()) break;
        manager_log()->info("{} server on {} terminated in response to a signal", to_string(access),
                            server.listen_address.to_string());
      }
      co_return ServerResult();
    }
    bool handled = false;
    // A random order keeps a busy source from always being served before the other.
    bool termination_first = (random() & 1) != 0;
    for (int turn = 0; turn < 2 && !handled; ++turn) {
      // With termination_first true, turn 0 polls the termination channel and turn 1 the
      // endpoints; with false it is the other way round.
      if ((turn == 0) == termination_first) {
        std::optional<ServerResult> result;
        if (termination->try_receive(result) == tarvel_async::Poll::Item) {
          // The first server to end, with or without an error, ends the whole run; run then stops
          // the others.
          co_return std::move(*result);
        }
        continue;
      }
      if (endpoints_ended) continue;
      std::optional<UpdateEndpoints> update;
      auto poll = endpoints->try_receive(update);
      if (poll == tarvel_async::Poll::Closed) {
        endpoints_ended = true;
        // With all senders gone no update can come any more, and the run ends without an error.
        co_return ServerResult();
      }
      if (poll == tarvel_async::Poll::Empty) continue;
      handled = true;
      manager_log()->info("Server restart requested");
      // The old channel is closed and replaced before the stop, so the old servers' ends are
      // neither logged as signals nor read by this loop as a reason to finish.
      termination->close_receiver();
      termination = new_termination_channel();
      // The new servers use the same listen addresses, so the old ones have to be gone before
      // those are bound again.
      co_await stop_servers();
      manager.endpoints_ = std::move(update->endpoints);
      auto started = co_await start_servers();
      // After a failed restart none of the servers is left running, so the run ends with that
      // error.
      if (!started) co_return started;
    }
    // Waits only when both sources were empty; after an update the loop polls again at once, since
    // more may be queued.
    if (!handled) co_await wake->wait();
  }
}

asio::awaitable<ServerResult> ApiManager::run(ApiManager manager, EndpointReceiver endpoints) {
  auto loop = co_await tarvel_async::current_loop();
  Run state{std::move(manager), endpoints.channel_, nullptr, tarvel_async::LoopEvent(loop)};
  // One set of signal handlers for the whole run, installed before any
  // server accepts and kept across restarts, so that a signal never finds
  // the process without one (which would end it at once).
  std::optional<asio::signal_set> signals;
  if (!state.manager.config_.disable_signals) {
    signals.emplace(loop, SIGINT, SIGTERM, SIGQUIT);
    // Waits once, so later signals have no further effect while the set exists. The handler holds
    // its own copies of the flag and the event, because a cancelled wait can still call it after
    // the run's state is gone.
    signals->async_wait([signalled = state.signalled, wake = *state.wake](
                            const boost::system::error_code& error, int) {
      // Destroying the set cancels the wait, which arrives here as an error and must not count as
      // a signal.
      if (error) return;
      *signalled = true;
      wake.notify();
    });
  }
  auto result = co_await state.run_inner();
  // Watchers must find their channel closed, or they would report the stop
  // below as a signal.
  if (state.termination) state.termination->close_receiver();
  // Reached on every outcome of run_inner, so servers still running are stopped before the result
  // is handed back.
  co_await state.stop_servers();
  manager_log()->info("HTTP servers shut down");
  co_return result;
}

}  // namespace tarvel_api
