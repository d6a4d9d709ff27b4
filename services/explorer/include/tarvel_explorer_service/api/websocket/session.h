#pragma once
// The session of one explorer websocket connection: an actor on the loop of
// the worker that took the connection over. It registers with the hub under
// the connection's initial subscriptions, then handles, one at a time and in
// arrival order, the client's messages (each request gets exactly one reply)
// and the hub's texts (each sent as one text frame). While it registers, and
// while a submitted transaction is being checked and sent, it handles
// nothing else: the client's frames wait unread and the hub's texts wait in
// its queue. Whatever stops it (the client's close frame or a protocol
// error, the end of the connection, a failed write, a failed registration,
// the hub's `Close`), it tells the hub with `Unsubscribe`.

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarvel_api/backends/web/websocket.h"
#include "tarvel_explorer/api/websocket.h"
#include "tarvel_explorer_service/api/websocket/hub.h"

namespace tarvel_explorer_service {

// Replies to "set_subscriptions" when the hub's mailbox refuses the change.
inline constexpr std::string_view RECEIVER_FULL = "send failed because receiver is full";
inline constexpr std::string_view RECEIVER_GONE = "send failed because receiver is gone";
// The reply to "transaction" when the hub stopped before answering.
inline constexpr std::string_view MAILBOX_CLOSED = "Mailbox has closed";

// Runs the session of `socket` on the calling loop with the hub `hub` and
// the initial list `subscriptions`; completes once the session has stopped.
boost::asio::awaitable<void> run_session(HubAddress hub,
                                         std::vector<tarvel_explorer::api::SubscriptionType> subscriptions,
                                         std::shared_ptr<tarvel_api::WebSocket> socket);

}  // namespace tarvel_explorer_service
