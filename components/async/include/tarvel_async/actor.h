#pragma once
// A small actor layer on single-threaded loops.
//
// An actor is a handler with a bounded mailbox, started on a loop (a named
// system's, or the calling server worker's). It handles one message at a
// time, in arrival order; while a handler coroutine waits, the next message
// waits too. Any thread may post to an actor through its `Address`: either
// ignoring the capacity (never blocks) or bounded (fails "full" or "gone").
// A request carries a `Reply`; the requester awaits it and fails with "gone"
// when the actor stops first, and a request whose requester gave up is
// skipped. An actor stops when its handler calls `Context::stop`, or when its
// loop ends (also when the loop is torn down without running again); then its
// stop hooks run, queued messages are dropped and waiting requesters fail.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarvel_async/loop.h"
#include "tarvel_async/send_error.h"

namespace tarvel_async {

namespace internal {

// What a waiting requester shares with the message that carries its reply.
struct RequestState {
  explicit RequestState(Executor loop) : replied(std::move(loop)) {}
  std::atomic<bool> requester_gone{false};
  LoopEvent replied;
};

template <typename R>
struct ReplyState : RequestState {
  using RequestState::RequestState;
  std::mutex mutex;
  bool done = false;
  std::optional<R> value;
};

template <typename M>
struct Envelope {
  M message;
  std::shared_ptr<RequestState> request;
};

template <typename M>
struct Mailbox {
  Mailbox(Executor loop, std::size_t capacity) : loop(loop), capacity(capacity), event(loop) {}

  // Queues `envelope` (ahead of everything queued when `first`); fails once
  // the actor has stopped, or when the mailbox is full and the capacity
  // counts.
  std::expected<void, SendError> push(Envelope<M> envelope, bool ignore_capacity, bool first = false) {
    {
      std::lock_guard lock(mutex);
      if (stopped) return std::unexpected(SendError::gone());
      if (!ignore_capacity && items.size() >= capacity) return std::unexpected(SendError::full());
      if (first) {
        items.push_front(std::move(envelope));
      } else {
        items.push_back(std::move(envelope));
      }
    }
    event.notify();
    return {};
  }

  // Ends the actor once: refuses further posts, drops what waits (failing
  // the requests among it) and runs the stop hooks.
  void finish() {
    std::deque<Envelope<M>> dropped;
    std::vector<std::function<void()>> hooks;
    {
      std::lock_guard lock(mutex);
      if (finished) return;
      finished = true;
      stopped = true;
      dropped.swap(items);
      hooks.swap(stop_hooks);
    }
    dropped.clear();
    for (auto& hook : hooks) hook();
  }

  Executor loop;
  std::size_t capacity;
  LoopEvent event;
  std::mutex mutex;
  std::deque<Envelope<M>> items;
  bool stopped = false;
  bool finished = false;
  std::vector<std::function<void()>> stop_hooks;
  // Ends the actor when its loop is torn down with the actor's task still
  // on it: such a task may never run again, not even its destructors.
  std::optional<LoopTeardownHook> teardown;
};

}  // namespace internal

// The answer slot of a request, carried inside the request message. Sending
// twice keeps the first answer; dropping it unanswered fails the request.
template <typename R>
class Reply {
 public:
  explicit Reply(std::shared_ptr<internal::ReplyState<R>> state) : state_(std::move(state)) {}
  Reply(Reply&&) = default;
  Reply& operator=(Reply&&) = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() { finish(std::nullopt); }

  void send(R value) { finish(std::move(value)); }
  // Whether the requester has stopped waiting.
  bool requester_gone() const { return state_ && state_->requester_gone.load(); }

 private:
  void finish(std::optional<R> value) {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->done) return;
      state_->done = true;
      state_->value = std::move(value);
    }
    // A requester that gave up may have no loop left to wake.
    if (!state_->requester_gone.load()) state_->replied.notify();
    state_.reset();
  }

  std::shared_ptr<internal::ReplyState<R>> state_;
};

// Where messages of type M are sent to one actor. Copies address the same
// actor; any thread may use them.
template <typename M>
class Address {
 public:
  explicit Address(std::shared_ptr<internal::Mailbox<M>> mailbox) : mailbox_(std::move(mailbox)) {}

  // Posts without regard to the mailbox's capacity; fails only with `Gone`.
  std::expected<void, SendError> post(M message) const {
    return mailbox_->push({std::move(message), nullptr}, true);
  }
  // Posts ahead of every queued message, without regard to the capacity,
  // so that the actor handles it next; fails only with `Gone`.
  std::expected<void, SendError> post_first(M message) const {
    return mailbox_->push({std::move(message), nullptr}, true, true);
  }
  // Posts if the mailbox has room: `Full` or `Gone` otherwise.
  std::expected<void, SendError> try_post(M message) const {
    return mailbox_->push({std::move(message), nullptr}, false);
  }
  // Sends the message that `make` builds around a `Reply<R>` (ignoring the
  // capacity) and awaits the answer on the caller's loop. `Gone` when the
  // actor stops, or drops the reply, before answering.
  //
  // A builder that owns anything (a captured `shared_ptr` or string) is a
  // named value, moved in (ARCHITECTURE.md, "Awaited temporaries").
  template <typename R, typename Make>
  boost::asio::awaitable<std::expected<R, SendError>> request(Make make) const {
    auto state = std::make_shared<internal::ReplyState<R>>(co_await current_loop());
    // Marks the request as abandoned when this task is dropped unanswered.
    struct GiveUp {
      std::shared_ptr<internal::ReplyState<R>> state;
      ~GiveUp() { state->requester_gone = true; }
    } give_up{state};
    auto pushed = mailbox_->push({make(Reply<R>(state)), state}, true);
    if (!pushed) co_return std::unexpected(pushed.error());
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (state->done) {
          if (state->value) co_return std::move(*state->value);
          co_return std::unexpected(SendError::gone());
        }
      }
      co_await state->replied.wait();
    }
  }
  // Whether the actor still runs.
  bool connected() const {
    std::lock_guard lock(mailbox_->mutex);
    return !mailbox_->stopped;
  }

 private:
  std::shared_ptr<internal::Mailbox<M>> mailbox_;
};

// What a handler may do to its own actor. Used on the actor's loop only.
template <typename M>
class Context {
 public:
  explicit Context(std::shared_ptr<internal::Mailbox<M>> mailbox) : mailbox_(std::move(mailbox)) {}

  Address<M> address() const { return Address<M>(mailbox_); }
  const Executor& loop() const { return mailbox_->loop; }
  // Stops the actor once the current message is handled.
  void stop() { stop_requested_ = true; }
  // Delivers `message` to this actor after `delay`, unless it stopped.
  void notify_later(M message, std::chrono::nanoseconds delay) {
    auto shared = std::make_shared<M>(std::move(message));
    std::weak_ptr<internal::Mailbox<M>> weak = mailbox_;
    post_after(mailbox_->loop, delay, [weak, shared] {
      if (auto mailbox = weak.lock()) (void)mailbox->push({std::move(*shared), nullptr}, true);
    });
  }
  // Runs `hook` when the actor stops (on its loop, or on the thread that
  // tears the loop down).
  void on_stop(std::function<void()> hook) {
    std::lock_guard lock(mailbox_->mutex);
    mailbox_->stop_hooks.push_back(std::move(hook));
  }

 private:
  template <typename N>
  friend Address<N> start_actor(
      Executor, std::size_t, std::function<boost::asio::awaitable<void>(Context<N>&, N)>);

  std::shared_ptr<internal::Mailbox<M>> mailbox_;
  bool stop_requested_ = false;
};

// Starts an actor on `loop` with a mailbox of `capacity` messages.
template <typename M>
Address<M> start_actor(Executor loop, std::size_t capacity,
                       std::function<boost::asio::awaitable<void>(Context<M>&, M)> handler) {
  auto mailbox = std::make_shared<internal::Mailbox<M>>(loop, capacity);
  std::weak_ptr<internal::Mailbox<M>> weak = mailbox;
  mailbox->teardown.emplace(loop, [weak] {
    if (auto alive = weak.lock()) alive->finish();
  });
  spawn_on(loop, [mailbox, handler = std::move(handler)]() -> boost::asio::awaitable<void> {
    Context<M> context(mailbox);
    struct Stop {
      std::shared_ptr<internal::Mailbox<M>> mailbox;
      ~Stop() { mailbox->finish(); }
    } stop{mailbox};
    while (!context.stop_requested_) {
      std::optional<internal::Envelope<M>> next;
      {
        std::lock_guard lock(mailbox->mutex);
        if (!mailbox->items.empty()) {
          next.emplace(std::move(mailbox->items.front()));
          mailbox->items.pop_front();
        }
      }
      if (!next) {
        co_await mailbox->event.wait();
        continue;
      }
      if (next->request && next->request->requester_gone.load()) continue;
      co_await handler(context, std::move(next->message));
    }
  });
  return Address<M>(mailbox);
}

}  // namespace tarvel_async
