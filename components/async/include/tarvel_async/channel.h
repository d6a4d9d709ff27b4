#pragma once
// A bounded channel with many senders and one receiver that waits on a loop.
//
// Any thread may send; the receiver polls with `try_receive` and, when
// nothing is there, waits on the `LoopEvent` it registered, which every send
// and every close signals. Signals are kept until the next wait, so a send
// between a poll and the wait is never missed. Senders waiting for space are
// woken one per freed slot, first come first served: waking them all on
// every receive made the receiver's cost grow with the number of waiting
// senders just when it most needed to keep up. The node's channels into its
// event loop (endpoint updates, transactions, control requests) are built on
// it.

#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "tarvel_async/loop.h"
#include "tarvel_async/send_error.h"

namespace tarvel_async {

// What a poll of a channel found: an item, nothing yet, or nothing ever
// again (the senders are gone and nothing is left).
enum class Poll { Item, Empty, Closed };

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}

  // Sends unless the channel is full (and the capacity counts: not with
  // `ignore_capacity`) or the receiver is gone.
  std::expected<void, SendError> try_send(T value, bool ignore_capacity = false) {
    std::optional<LoopEvent> wake;
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_) return std::unexpected(SendError::gone());
      if (!ignore_capacity && items_.size() >= capacity_) return std::unexpected(SendError::full());
      items_.push_back(std::move(value));
      wake = receiver_event_;
    }
    if (wake) wake->notify();
    return {};
  }

  // Sends, waiting on the caller's loop while the channel is full; `Gone`
  // when the receiver is gone.
  boost::asio::awaitable<std::expected<void, SendError>> send(T value) {
    std::optional<LoopEvent> space;
    for (;;) {
      if (!space) space.emplace(co_await current_loop());
      bool queued = false;
      std::optional<LoopEvent> wake;
      std::optional<LoopEvent> next_waiter;
      {
        std::lock_guard lock(mutex_);
        if (receiver_gone_) co_return std::unexpected(SendError::gone());
        if (items_.size() < capacity_) {
          items_.push_back(std::move(value));
          queued = true;
          wake = receiver_event_;
          // A slot this sender was woken for may have gone to a sender that
          // did not wait; the next waiter gets any slot still free.
          if (items_.size() < capacity_ && !space_waiters_.empty()) {
            next_waiter.emplace(std::move(space_waiters_.front()));
            space_waiters_.pop_front();
          }
        } else {
          space_waiters_.push_back(*space);
        }
      }
      if (queued) {
        if (wake) wake->notify();
        if (next_waiter) next_waiter->notify();
        co_return std::expected<void, SendError>{};
      }
      co_await space->wait();
    }
  }

  // Takes the next item into `out`; `Closed` once the senders are gone and
  // nothing is left.
  Poll try_receive(std::optional<T>& out) {
    std::optional<LoopEvent> to_wake;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) return senders_gone_ ? Poll::Closed : Poll::Empty;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
      if (!space_waiters_.empty()) {
        to_wake.emplace(std::move(space_waiters_.front()));
        space_waiters_.pop_front();
      }
    }
    if (to_wake) to_wake->notify();
    return Poll::Item;
  }

  // The event that sends and closes signal from now on.
  void set_receiver_event(LoopEvent event) {
    std::lock_guard lock(mutex_);
    receiver_event_ = std::move(event);
  }

  void close_senders() {
    std::optional<LoopEvent> wake;
    {
      std::lock_guard lock(mutex_);
      senders_gone_ = true;
      wake = receiver_event_;
    }
    if (wake) wake->notify();
  }

  // Drops every queued item; later sends fail with `Gone`.
  void close_receiver() {
    std::deque<T> dropped;
    std::deque<LoopEvent> to_wake;
    {
      std::lock_guard lock(mutex_);
      receiver_gone_ = true;
      receiver_event_.reset();
      dropped.swap(items_);
      to_wake.swap(space_waiters_);
    }
    for (const auto& waiter : to_wake) waiter.notify();
  }

  std::size_t capacity() const { return capacity_; }

  bool receiver_gone() const {
    std::lock_guard lock(mutex_);
    return receiver_gone_;
  }

 private:
  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::deque<T> items_;
  bool senders_gone_ = false;
  bool receiver_gone_ = false;
  std::optional<LoopEvent> receiver_event_;
  std::deque<LoopEvent> space_waiters_;
};

}  // namespace tarvel_async
