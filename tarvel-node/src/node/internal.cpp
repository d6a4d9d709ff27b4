// g++ 12 reports a false mismatched delete on the coroutine frames in this
// file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tarvel_node/node/internal.h"

#include <chrono>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <spdlog/spdlog.h>

#include "tarvel_base/log.h"
#include "tarvel_async/blocking.h"

namespace tarvel_node {

namespace asio = boost::asio;

namespace detail {

// `name` is put after "Cannot send a", so it should be a bare noun phrase: "network request" gives
// "Cannot send a network request; processing has shut down."
void warn_receiver_gone(const std::string& name) {
  tarvel::target_logger<"tarvel_node::events">()->warn(
      "Cannot send a {}; processing has shut down. This is the expected behavior if the node is being shut "
      "down, but could warrant an investigation otherwise.",
      name);
}

}  // namespace detail

namespace {

// Takes the next item of `receiver` into `event` as `wrap` makes it: true
// when something was decided (an event, or the channel's end in `done`).
template <typename T, typename Wrap>
bool take(Receiver<T>& receiver, std::optional<Event>& event, bool& done, Wrap wrap) {
  std::optional<T> item;
  switch (receiver.try_receive(item)) {
    case tarvel_async::Poll::Item:
      event.emplace(wrap(std::move(*item)));
      return true;
    case tarvel_async::Poll::Closed:
      // `event` stays empty here. Returning true all the same stops the caller from trying its
      // remaining channels.
      done = true;
      return true;
    case tarvel_async::Poll::Empty:
      break;
  }
  return false;
}

}  // namespace

// Internal events come first, then network events, then transactions, then API requests. So that a
// steady flow of the others can't starve the API, it is tried first after `API_TURN` other events
// in a row: with a turn of 10, ten such events bring the count to 10 and the next poll starts with
// the API. If no API request is waiting then, the usual order follows with the count back at zero.
std::optional<Event> EventStream::poll() {
  std::optional<Event> event;
  // The end of any one channel ends the whole stream for good, even if others still hold items.
  if (done_) return event;
  const auto api = [](ApiRequest e) { return Event{std::move(e)}; };
  if (since_api_poll_ >= API_TURN) {
    since_api_poll_ = 0;
    if (take(receivers_.api_requests, event, done_, api)) return event;
  }
  if (take(receivers_.internal_events, event, done_, [](InternalEvent e) { return Event{std::move(e)}; }) ||
      take(receivers_.network_events, event, done_, [](PeerEvent e) { return Event{std::move(e)}; }) ||
      take(receivers_.transactions, event, done_, [](Verified<tarvel::AnyTx> e) { return Event{std::move(e)}; })) {
    ++since_api_poll_;
    return event;
  }
  since_api_poll_ = 0;
  // The return value isn't needed: `event` and `done_` already tell the caller what happened.
  take(receivers_.api_requests, event, done_, api);
  return event;
}

asio::awaitable<std::optional<Event>> EventStream::next() {
  // Done on the first call, since the wake-up event needs the running loop. Listening starts
  // before the first poll, so an item sent after that poll finds the listener in place.
  if (!wake_) {
    // One wake-up event that every send and every end on the four signals.
    wake_.emplace(co_await tarvel_async::current_loop());
    receivers_.internal_events.listen(*wake_);
    receivers_.network_events.listen(*wake_);
    receivers_.transactions.listen(*wake_);
    receivers_.api_requests.listen(*wake_);
  }
  // A turn for the other tasks of this loop: without it the loop would run
  // nothing else for as long as events stay ready.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  for (;;) {
    // A wake-up doesn't say which channel changed, so all are polled again in order of priority.
    // An empty result with `done_` set tells the caller that the stream is over.
    auto event = poll();
    if (event || done_) co_return event;
    co_await wake_->wait();
  }
}

// The result is dropped on purpose: a closed events channel means that nobody is left to take the
// event. Sender and event are parameters by value, so they live in the coroutine frame.
asio::awaitable<void> InternalPart::send_event(Sender<InternalEvent> tx, InternalEvent event) {
  auto send = tx.send_message(std::move(event));
  (void)co_await std::move(send);
}

// Parses the message as a blocking job, off the event loop, and sends an event only on success.
// The bytes sit behind a shared pointer because `std::function` may copy its callable, and a copy
// then shares them.
asio::awaitable<void> InternalPart::verify_message(std::vector<std::uint8_t> raw, Sender<InternalEvent> tx,
                                                   std::shared_ptr<TaskSpawner> spawner) {
  // Named, not made inside the awaited expressions (ARCHITECTURE.md,
  // "Awaited temporaries").
  std::function<std::optional<Message>()> job = [shared_raw = std::make_shared<std::vector<std::uint8_t>>(
                                                     std::move(raw))]() -> std::optional<Message> {
    auto message = Message::from_bytes(*shared_raw);
    if (!message) return std::nullopt;
    return std::move(*message);
  };
  auto check = tarvel_async::run_blocking(*spawner, std::move(job));
  auto checked = co_await std::move(check);
  // Two layers of failure: the outer one means the job gave no result, the inner one that the
  // bytes are no valid message. Either way the message is dropped without an event.
  if (!checked || !*checked) co_return;
  auto send = send_event(std::move(tx), InternalEvent::message_verified(std::move(**checked)));
  co_await std::move(send);
}

asio::awaitable<void> InternalPart::run(InternalPart part) {
  auto spawner = part.spawner_;
  std::optional<Sender<InternalEvent>> tx(std::move(part.internal_tx_));
  for (;;) {
    auto request = co_await part.internal_requests_.receive();
    // Ends when the commands run out or when nobody receives events any more; in the second case
    // the command just taken is dropped.
    if (!request || tx->is_closed()) break;
    auto copy = *tx;
    if (auto* timeout = std::get_if<InternalCommand::Timeout>(&request->kind)) {
      const auto now = std::chrono::system_clock::now();
      // A time already past is clamped to zero: a timeout due in 5 s waits 5 s, one due 2 s ago is
      // sent without delay.
      const auto wait = timeout->time > now ? timeout->time - now : std::chrono::system_clock::duration::zero();
      // The captures belong to the closure, not to the coroutine frame, so the closure has to
      // outlive the task. The same goes for the two spawns below.
      spawner->spawn([copy, wait, kind = std::move(timeout->timeout)]() -> asio::awaitable<void> {
        auto sleep = tarvel_async::sleep_for(std::chrono::duration_cast<std::chrono::nanoseconds>(wait));
        co_await std::move(sleep);
        auto send = send_event(copy, InternalEvent::timeout(kind));
        co_await std::move(send);
      });
    } else if (auto* jump = std::get_if<InternalCommand::JumpToRound>(&request->kind)) {
      spawner->spawn([copy, height = jump->height, round = jump->round]() -> asio::awaitable<void> {
        auto send = send_event(copy, InternalEvent::jump_to_round(height, round));
        co_await std::move(send);
      });
    } else {
      // Captures are const in a lambda that isn't mutable; behind the shared pointer the bytes can
      // still be moved out. That move makes the task good for one run.
      auto raw = std::make_shared<std::vector<std::uint8_t>>(
          std::move(std::get<InternalCommand::VerifyMessage>(request->kind).raw));
      spawner->spawn([copy, raw, spawner]() -> asio::awaitable<void> {
        auto verify = verify_message(std::move(*raw), copy, spawner);
        co_await std::move(verify);
      });
    }
  }
  // Running tasks hold their own copies, so the events channel can close once the last of them has
  // finished, not at this line.
  tx.reset();
}

}  // namespace tarvel_node
