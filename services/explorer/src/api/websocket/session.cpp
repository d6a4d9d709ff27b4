/*
 * Runs one websocket client from the upgrade to the close, split between an actor and a reader
 * loop. `run_session` starts the actor, has it register with the hub, then reads client messages
 * one by one and hands each over. Notifications from the hub arrive in the same mailbox, so the
 * actor does all the writing to the socket. Whatever stops the actor, its stop hook unregisters it
 * and signals `ended`, which `run_session` waits for before it returns.
 */
#include "tarvel_explorer_service/api/websocket/session.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "tarvel_async/loop.h"

namespace tarvel_explorer_service {

namespace {

using tarvel_explorer::api::Response;
using tarvel_explorer::api::SubscriptionType;
using SessionContext = tarvel_async::Context<SessionMessage>;

// Held by shared pointer because the actor's handler, the stop hook and `run_session` all use it,
// and none of them is sure to finish last.
struct Session : std::enable_shared_from_this<Session> {
  Session(HubAddress hub, std::vector<SubscriptionType> list, std::shared_ptr<tarvel_api::WebSocket> connection,
          tarvel_async::Executor loop)
      : subscriptions(std::move(list)),
        server_address(std::move(hub)),
        socket(std::move(connection)),
        ended(std::move(loop)) {}

  // The hub's id for this session, once it registered.
  std::uint64_t id = 0;
  // Needed beside `id` because the hub numbers sessions from 0, so an `id` of 0 can't stand for
  // "not registered".
  bool registered = false;
  // The list the connection was opened with, registered with the hub at the
  // start; later lists go to the hub directly.
  std::vector<SubscriptionType> subscriptions;
  HubAddress server_address;
  std::shared_ptr<tarvel_api::WebSocket> socket;
  // Signalled when the actor stops.
  tarvel_async::LoopEvent ended;

  boost::asio::awaitable<void> start(SessionContext& context) {
    // Installed before the first await, so a stop during registration still cancels the socket and
    // signals `ended`; otherwise `run_session` could wait forever. Cancelling keeps a pending read
    // from holding the reader back.
    context.on_stop([self = shared_from_this()] {
      if (self->registered) (void)self->server_address.post(Unsubscribe{self->id});
      self->socket->cancel();
      self->ended.notify();
    });
    const auto recipient = context.address();
    auto given = co_await server_address.request<std::uint64_t>([&](tarvel_async::Reply<std::uint64_t> reply) {
      return HubMessage{SubscribeRequest{recipient, subscriptions, std::move(reply)}};
    });
    // The hub went away before answering. `registered` is still false, so the stop hook sends no
    // `Unsubscribe`.
    if (!given) {
      context.stop();
      co_return;
    }
    id = *given;
    registered = true;
  }

  // The reply to one text request.
  boost::asio::awaitable<std::string> answer(const std::string& text) {
    // Failures in here become an error reply and leave the connection open.
    auto request = tarvel_explorer::api::read_incoming_message(text);
    if (!request) co_return Response::error(std::move(request.error())).text();
    if (auto* list = std::get_if<std::vector<SubscriptionType>>(&request->content)) {
      // Posted without waiting, so success means the hub has the new list queued, not yet applied.
      // The list replaces the old one as a whole; an empty one ends all notifications.
      const auto posted = server_address.try_post(UpdateSubscriptions{id, std::move(*list)});
      if (!posted) {
        co_return Response::error(
                   std::string(posted.error().kind == tarvel_async::SendError::Kind::Full ? RECEIVER_FULL : RECEIVER_GONE))
            .text();
      }
      co_return Response::success("null").text();
    }
    auto& hex = std::get<tarvel_explorer::api::TransactionHex>(request->content);
    // Submitting takes two steps: the hub checks the transaction and returns a callable, and the
    // session runs it. A slow hand-off to the node then delays this client only, not the hub.
    auto checked = co_await server_address.request<std::expected<Submission, std::string>>(
        [&](tarvel_async::Reply<std::expected<Submission, std::string>> reply) {
          return HubMessage{Transaction{std::move(hex), std::move(reply)}};
        });
    // Three failures are told apart in turn: the hub never answered, the check refused the
    // transaction, and the hand-off to the node failed.
    if (!checked) co_return Response::error(std::string(MAILBOX_CLOSED)).text();
    if (!*checked) co_return Response::error(std::move(checked->error())).text();
    auto sent = co_await (**checked)();
    if (!sent) co_return Response::error(std::move(sent.error())).text();
    co_return Response::success(nlohmann::ordered_json(*sent).dump()).text();
  }

};

boost::asio::awaitable<void> handle(std::shared_ptr<Session> session, SessionContext& context, SessionMessage message) {
  // Texts and closes are posted by the hub, which doesn't wait for them, so these branches return
  // without the `handled` signal.
  if (auto* text = std::get_if<SessionText>(&message)) {
    const bool sent = co_await session->socket->write_text(std::move(text->text));
    if (!sent) context.stop();
    co_return;
  }
  if (auto* close = std::get_if<SessionClose>(&message)) {
    // The close goes out before the stop, because the stop hook cancels the socket.
    co_await session->socket->close(close->code, std::move(close->reason));
    context.stop();
    co_return;
  }
  auto& input = std::get<SessionInput>(message);
  if (input.kind == SessionInput::Kind::Start) {
    co_await session->start(context);
  } else if (input.kind == SessionInput::Kind::End) {
    context.stop();
  } else if (input.message.kind == tarvel_api::WebSocketMessage::Kind::Text) {
    // Binary messages get no reply.
    std::string reply = co_await session->answer(input.message.data);
    const bool sent = co_await session->socket->write_text(std::move(reply));
    if (!sent) context.stop();
  }
  // Sent on every reader input, even after a failed write, since the reader is waiting for it. If
  // the actor was stopped, the reader's next hand-over fails and ends its loop.
  input.handled.send(std::monostate{});
}

// Hands the session one input from the reader and waits until it was
// handled; fails once the session has stopped.
boost::asio::awaitable<std::expected<std::monostate, tarvel_async::SendError>> hand_over(
    const tarvel_async::Address<SessionMessage>& address, SessionInput::Kind kind, tarvel_api::WebSocketMessage message) {
  // A named builder, moved in (see `Address::request`).
  auto make = [kind, message = std::move(message)](tarvel_async::Reply<std::monostate> handled) mutable {
    return SessionMessage{SessionInput{kind, std::move(message), std::move(handled)}};
  };
  co_return co_await address.request<std::monostate>(std::move(make));
}

}  // namespace

boost::asio::awaitable<void> run_session(HubAddress hub, std::vector<SubscriptionType> subscriptions,
                                         std::shared_ptr<tarvel_api::WebSocket> socket) {
  const auto loop = co_await tarvel_async::current_loop();
  auto session = std::make_shared<Session>(std::move(hub), std::move(subscriptions), socket, loop);
  const auto address = tarvel_async::start_actor<SessionMessage>(
      loop, SESSION_QUEUE_CAPACITY,
      [session](SessionContext& context, SessionMessage message) { return handle(session, context, std::move(message)); });
  // The reader: one client message at a time, each read only after the
  // previous one was handled.
  // Messages are named values here (ARCHITECTURE.md, "Awaited
  // temporaries").
  tarvel_api::WebSocketMessage none;
  // Registration is finished before the first read, so `answer` never sends the hub an `id` that
  // was not yet assigned. If the hand-over fails, the loop is skipped.
  auto started = co_await hand_over(address, SessionInput::Kind::Start, std::move(none));
  while (started) {
    auto message = co_await socket->read();
    // No message means the connection ended. That is handed over too, so that the actor stops and
    // unregisters, and the loop then leaves.
    const bool end = !message.has_value();
    const auto kind = end ? SessionInput::Kind::End : SessionInput::Kind::Message;
    tarvel_api::WebSocketMessage content;
    if (!end) content = std::move(*message);
    auto handled = co_await hand_over(address, kind, std::move(content));
    if (!handled || end) break;
  }
  // Reached on every way out of the loop; it holds the socket's takeover open until the stop hook
  // has run.
  co_await session->ended.wait();
}

}  // namespace tarvel_explorer_service
