#pragma once
// The node's handler loop and its internal part.
//
// The handler loop hands events to the consensus handler one at a time,
// taken from four channels by strict priority: internal events, then network
// events, then transactions, then API requests. The internal part serves the
// handler's requests for work that must not run inside the loop: timers, the
// signature checks of peer messages, and jumps to a round; it answers each
// with an internal event. Both run on the node's main loop; everything they
// hand off (each timer, each check) is a detached task of its own, and
// checks run on the pool for blocking work, so results arrive in
// the order in which they complete.
//
// The handler sends to the internal part and to the network part through
// `NamedSender`s, which never make the loop wait and start no task per send.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarvel_async/loop.h"
#include "tarvel_node/node/channel.h"
#include "tarvel_node/events.h"
#include "tarvel_node/consensus/handler.h"
#include "tarvel_node/node/task_runtime.h"

namespace tarvel_node {

namespace detail {
// Logs at warn level (target "tarvel_node::events") that a send named
// `name` failed because its receiver is gone.
void warn_receiver_gone(const std::string& name);
}  // namespace detail

// A sender of one channel with a fixed name for the warning a failed send
// logs. Any thread may use it.
//
// A send never waits: the item joins a backlog, which one detached task
// delivers in order, waiting while the channel is full; the task is started
// when the backlog was empty and ends when it is. So a burst costs one task,
// not one per item, and items arrive in the order they were sent. The
// backlog holds only what the receiver has not taken yet; its receiver is
// the node's own part, which keeps up or ends.
template <typename T>
class NamedSender {
 public:
  NamedSender(Sender<T> sender, std::string name, std::shared_ptr<TaskSpawner> spawner)
      : shared_(std::make_shared<Shared>(std::move(sender), std::move(name))), spawner_(std::move(spawner)) {}

  // Returns at once. When the receiver is gone the item is dropped with
  // the warning "Cannot send a {name}; processing has shut down. ...".
  void send(T item) const {
    Shared& shared = *shared_;
    bool start_drain = false;
    {
      std::lock_guard lock(shared.mutex);
      shared.backlog.push_back(std::move(item));
      start_drain = !std::exchange(shared.draining, true);
    }
    if (start_drain) {
      spawner_->spawn([shared = shared_]() { return drain(shared); });
    }
  }

  const std::string& name() const { return shared_->name; }
  const Sender<T>& sender() const { return shared_->sender; }

 private:
  // What the delivering task shares; not the runtime, which a task must
  // never be the last to hold.
  struct Shared {
    Shared(Sender<T> sender, std::string name) : sender(std::move(sender)), name(std::move(name)) {}
    Sender<T> sender;
    std::string name;
    std::mutex mutex;
    std::deque<T> backlog;
    // A task is delivering the backlog; sends queue behind it.
    bool draining = false;
  };

  static boost::asio::awaitable<void> drain(std::shared_ptr<Shared> shared) {
    for (;;) {
      std::optional<T> item;
      {
        std::lock_guard lock(shared->mutex);
        if (shared->backlog.empty()) {
          shared->draining = false;
          co_return;
        }
        item.emplace(std::move(shared->backlog.front()));
        shared->backlog.pop_front();
      }
      auto send = shared->sender.send_message(std::move(*item));
      auto sent = co_await std::move(send);
      if (!sent) detail::warn_receiver_gone(shared->name);
    }
  }

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<TaskSpawner> spawner_;
};

// The four receivers the handler loop reads, in priority order.
struct EventReceivers {
  Receiver<InternalEvent> internal_events;
  Receiver<PeerEvent> network_events;
  Receiver<Verified<tarvel::AnyTx>> transactions;
  Receiver<ApiRequest> api_requests;
};

// The merged stream of the four channels. Each poll visits them in priority
// order and yields the first event found; the first channel found ended
// ends the stream for good, whatever the others hold. Used by one task on
// one loop.
//
// Two guards keep a flood from taking the node over. Every call gives the
// loop a turn before it polls, so that the parts sharing the loop (the
// internal part, the network's listener and request loop) keep running
// while events stay ready. And after `API_TURN` events in a row from the
// three upper channels, the API requests are polled first once, so that a
// shutdown (or any other control request) is handled after a bounded
// number of events, not only once the node is idle.
class EventStream {
 public:
  static constexpr std::size_t API_TURN = 64;

  explicit EventStream(EventReceivers receivers) : receivers_(std::move(receivers)) {}

  // The next event, waiting while none is ready; none once the stream ended.
  boost::asio::awaitable<std::optional<Event>> next();

 private:
  // The next event without waiting; sets `done_` when a channel has ended.
  std::optional<Event> poll();

  EventReceivers receivers_;
  bool done_ = false;
  // Events taken from the upper channels since the API channel was last
  // polled.
  std::size_t since_api_poll_ = 0;
  std::optional<tarvel_async::LoopEvent> wake_;
};

// The consensus handler with the receivers of its loop. `Handler` is
// `NodeHandler` in the node; it needs `bool handle_event(Event)`.
template <typename Handler>
struct HandlerPart {
  std::unique_ptr<Handler> handler;
  EventReceivers receivers;
};

// Hands every event of the merged stream to the handler until the stream
// ends or the handler asks to stop (true from `handle_event`); then drops
// the handler, with the senders it holds, and the receivers, with the events
// still queued in them.
template <typename Handler>
boost::asio::awaitable<void> handler_loop(HandlerPart<Handler> part) {
  auto handler = std::move(part.handler);
  std::optional<EventStream> stream(std::in_place, std::move(part.receivers));
  while (auto event = co_await stream->next()) {
    if (handler->handle_event(std::move(*event))) break;
  }
  handler.reset();
  stream.reset();
}

// Answers the handler's internal requests with internal events.
class InternalPart {
 public:
  InternalPart(Sender<InternalEvent> internal_tx, Receiver<InternalCommand> internal_requests,
               std::shared_ptr<TaskSpawner> spawner)
      : internal_tx_(std::move(internal_tx)),
        internal_requests_(std::move(internal_requests)),
        spawner_(std::move(spawner)) {}

  // Starts one detached task per request until the request channel ends, or
  // until a request meets a gone `internal_events` receiver (the request is
  // dropped). A timer waits for its deadline minus the system clock's now
  // (at once when that has passed) on a steady timer; a message check runs
  // on the blocking pool.
  static boost::asio::awaitable<void> run(InternalPart part);

  // Sends `event`, waiting while the channel is full; a failure drops it
  // silently.
  static boost::asio::awaitable<void> send_event(Sender<InternalEvent> tx, InternalEvent event);

  // Decodes `raw` as a signed message, checks its signature and sorts it into
  // a node message on the blocking pool, then sends `MessageVerified`. Any
  // failure drops the message without a log line.
  static boost::asio::awaitable<void> verify_message(std::vector<std::uint8_t> raw, Sender<InternalEvent> tx,
                                                     std::shared_ptr<TaskSpawner> spawner);

 private:
  Sender<InternalEvent> internal_tx_;
  Receiver<InternalCommand> internal_requests_;
  std::shared_ptr<TaskSpawner> spawner_;
};

}  // namespace tarvel_node
