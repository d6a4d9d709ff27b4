#pragma once
// The way into the node from everything that is not its event loop: HTTP
// handlers, services and signal handling hand transactions and control
// requests to the node through an `ApiSender`, the sending end of one of the
// node's bounded channels. The node keeps the `ApiReceiver`.
//
// Copies of a sender are further sending ends of the same channel; each may
// live in another thread. A send is a lazy asynchronous operation: nothing
// is sent until it is awaited, it waits while the channel is full and fails
// with `SendError` (`Gone`) only once the receiving end is gone. One
// sender's messages arrive in the order in which they were sent. Senders log
// nothing.
//
// A transaction sender may carry the node's `PoolAdmission`: every
// transaction it hands over then holds a place in the pool until the node
// has taken it, and `submit_transaction` refuses a submission while the
// pool is full (after waiting for room as long as the admission's patience
// allows).

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "tarvel/blockchain/pool_admission.h"
#include "tarvel/messages.h"
#include "tarvel_async/channel.h"
#include "tarvel_async/send_error.h"

namespace tarvel {

// A submission the node did not take.
struct SubmitError {
  enum class Kind { PoolFull, Gone };
  Kind kind;

  // "The transaction pool is full, try again later" or `SendError`'s text.
  std::string message() const;

  bool operator==(const SubmitError&) const = default;
};

template <typename T>
class ApiReceiver;

template <typename T>
class ApiSender {
 public:
  using Result = std::expected<void, tarvel_async::SendError>;

  // Puts `message` into the channel once awaited, waiting on the caller's
  // loop while the channel is full; `SendError` once the receiver is gone.
  // The operation holds its own copy of the sending end.
  boost::asio::awaitable<Result> send_message(T message) const { return send(token_, std::move(message)); }

  // `send_message` of a transaction on the transaction sender.
  // Takes a place in the pool whatever its fill: the node's own
  // transactions are never refused.
  boost::asio::awaitable<Result> broadcast_transaction(Verified<AnyTx> transaction) const
    requires std::same_as<T, Verified<AnyTx>>
  {
    return send_transaction(token_, std::move(transaction));
  }

  // `broadcast_transaction` for a submission from outside the node: waits
  // for room while the pool is full, as long as the admission's patience
  // allows; then refused with `PoolFull` (nothing sent).
  boost::asio::awaitable<std::expected<void, SubmitError>> submit_transaction(Verified<AnyTx> transaction) const
    requires std::same_as<T, Verified<AnyTx>>
  {
    return submit(token_, std::move(transaction));
  }

  // Whether `submit_transaction` would refuse a submission now: a route may
  // refuse before it spends work on decoding and checking one.
  bool refuses_submissions() const
    requires std::same_as<T, Verified<AnyTx>>
  {
    return token_->admission && token_->admission->refuses_submissions();
  }

  // Completes with false when `submit_transaction` would still refuse after
  // waiting for room as long as the admission's patience allows; true as
  // soon as it would take a submission. A route waits here before it spends
  // work on decoding and checking one.
  boost::asio::awaitable<bool> wait_for_room() const
    requires std::same_as<T, Verified<AnyTx>>
  {
    return wait_for_room(token_->admission);
  }

  // Sends at once unless the channel is full or the receiver is gone; never
  // waits. For callers that must not block the thread they run on.
  Result try_send(T message) const {
    const auto& admission = token_->admission;
    if (admission) admission->reserve();
    auto sent = token_->channel->try_send(std::move(message));
    if (admission && !sent) admission->release();
    return sent;
  }

  // Makes every copy of this sender hold places in `admission` for what it
  // sends. Set once, before the sender is shared with other threads.
  void set_pool_admission(std::shared_ptr<PoolAdmission> admission) const
    requires std::same_as<T, Verified<AnyTx>>
  {
    token_->admission = std::move(admission);
  }

  // Whether the receiving end is gone (every later send fails).
  bool is_closed() const { return token_->channel->receiver_gone(); }
  // How many messages the channel holds before a send waits.
  std::size_t capacity() const { return token_->channel->capacity(); }

  // "ApiSender(..)": the channel is not shown.
  std::string debug_string() const { return "ApiSender(..)"; }

 private:
  template <typename U>
  friend std::pair<ApiSender<U>, ApiReceiver<U>> api_channel(std::size_t capacity);

  // Closes the senders' side once the last copy is gone.
  struct Token {
    explicit Token(std::shared_ptr<tarvel_async::Channel<T>> channel) : channel(std::move(channel)) {}
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token() { channel->close_senders(); }
    std::shared_ptr<tarvel_async::Channel<T>> channel;
    // Transaction senders only; none: nothing is counted.
    std::shared_ptr<PoolAdmission> admission;
  };

  explicit ApiSender(std::shared_ptr<Token> token) : token_(std::move(token)) {}

  // A coroutine taking its arguments by value: it starts only when awaited.
  static boost::asio::awaitable<Result> send(std::shared_ptr<Token> token, T message) {
    co_return co_await token->channel->send(std::move(message));
  }

  // Sends with a place taken, giving it back when the send fails.
  static boost::asio::awaitable<Result> send_transaction(std::shared_ptr<Token> token, T message) {
    auto admission = token->admission;
    if (admission) admission->reserve();
    Result sent = co_await token->channel->send(std::move(message));
    if (!sent && admission) admission->release();
    co_return sent;
  }

  static boost::asio::awaitable<bool> wait_for_room(std::shared_ptr<PoolAdmission> admission) {
    if (!admission) co_return true;
    co_return co_await admission->wait_for_room();
  }

  static boost::asio::awaitable<std::expected<void, SubmitError>> submit(std::shared_ptr<Token> token, T message) {
    auto admission = token->admission;
    std::expected<void, SubmitError> result;
    if (admission && !co_await admission->reserve_waiting()) {
      result = std::unexpected(SubmitError{SubmitError::Kind::PoolFull});
      co_return result;
    }
    const auto sent = co_await token->channel->send(std::move(message));
    if (!sent) {
      if (admission) admission->release();
      result = std::unexpected(SubmitError{SubmitError::Kind::Gone});
    }
    co_return result;
  }

  std::shared_ptr<Token> token_;
};

// The node's end of the channel. Its destruction closes the channel: queued
// messages are dropped and every waiting or later send fails. Used by one
// task on one loop.
template <typename T>
class ApiReceiver {
 public:
  ApiReceiver(ApiReceiver&&) noexcept = default;
  ApiReceiver& operator=(ApiReceiver&& other) noexcept {
    if (this != &other) {
      close();
      channel_ = std::move(other.channel_);
      event_ = std::move(other.event_);
    }
    return *this;
  }
  ApiReceiver(const ApiReceiver&) = delete;
  ApiReceiver& operator=(const ApiReceiver&) = delete;
  ~ApiReceiver() { close(); }

  // The next message without waiting: `Item` fills `out`, `Empty` when none
  // is queued, `Closed` once every sender is gone and nothing is left.
  tarvel_async::Poll try_receive(std::optional<T>& out) {
    return channel_->try_receive(out);
  }

  // Makes every later send and the close of the senders' side signal
  // `event`, which several receivers may share (to wait for whichever has a
  // message first). `receive` then waits on it too.
  void listen(tarvel_async::LoopEvent event) {
    event_.emplace(event);
    channel_->set_receiver_event(std::move(event));
  }

  // The next message, waiting on the caller's loop; none once every sender
  // is gone and nothing is left.
  boost::asio::awaitable<std::optional<T>> receive() {
    using Poll = tarvel_async::Poll;
    if (!event_) {
      event_.emplace(co_await tarvel_async::current_loop());
      channel_->set_receiver_event(*event_);
    }
    for (;;) {
      std::optional<T> out;
      const Poll poll = channel_->try_receive(out);
      if (poll == Poll::Item) co_return out;
      if (poll == Poll::Closed) co_return std::nullopt;
      co_await event_->wait();
    }
  }

 private:
  template <typename U>
  friend std::pair<ApiSender<U>, ApiReceiver<U>> api_channel(std::size_t capacity);

  explicit ApiReceiver(std::shared_ptr<tarvel_async::Channel<T>> channel) : channel_(std::move(channel)) {}
  void close() {
    if (channel_) channel_->close_receiver();
    channel_.reset();
  }

  std::shared_ptr<tarvel_async::Channel<T>> channel_;
  std::optional<tarvel_async::LoopEvent> event_;
};

// A bounded channel into the node holding up to `capacity` messages.
template <typename T>
std::pair<ApiSender<T>, ApiReceiver<T>> api_channel(std::size_t capacity) {
  auto channel = std::make_shared<tarvel_async::Channel<T>>(capacity);
  ApiSender<T> sender(std::make_shared<typename ApiSender<T>::Token>(channel));
  return {std::move(sender), ApiReceiver<T>(std::move(channel))};
}

}  // namespace tarvel
