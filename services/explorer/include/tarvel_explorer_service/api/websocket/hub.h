#pragma once
// The websocket hub: the one actor that knows every open explorer websocket
// connection and what each listens to. It turns each committed block into
// notifications (the block, then each of its transactions in block order),
// writes each once as JSON and hands the text to every connection whose
// subscription matches.
//
// Every connection has a queue of fixed size (`SESSION_QUEUE_CAPACITY`
// texts): the hub never waits on a connection, and one whose queue is full
// is told to close (1008) and forgotten, so a client that stops reading
// cannot grow the node's memory. The hub runs on one HTTP worker's loop and
// is reached only by messages; `SharedStateRef::ensure_server` starts it,
// and dropping the service's `SharedState` ends it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarvel/blockchain/blockchain.h"
#include "tarvel_api/backends/web/websocket.h"
#include "tarvel_async/actor.h"
#include "tarvel_crypto/crypto.h"
#include "tarvel_explorer/api/websocket.h"
#include "tarvel_explorer_service/service.h"

namespace tarvel_explorer_service {

// The most texts waiting for one connection; one more ends the connection.
inline constexpr std::size_t SESSION_QUEUE_CAPACITY = 1024;
// The hub's own mailbox.
inline constexpr std::size_t HUB_MAILBOX_CAPACITY = 16;
// How long a block that is not yet readable waits before the next try.
inline constexpr std::chrono::milliseconds BROADCAST_RETRY_DELAY{20};

// Close codes and reasons the hub asks connections to close with.
inline constexpr std::uint16_t CLOSE_GOING_AWAY = 1001;
inline constexpr std::string_view SHUTDOWN_REASON = "Explorer service shut down";
inline constexpr std::uint16_t CLOSE_POLICY_VIOLATION = 1008;
inline constexpr std::string_view SLOW_CLIENT_REASON = "Client does not keep up with notifications";

// What the hub delivers to a connection.
struct SessionText {
  std::string text;  // one JSON text, sent as one text frame
};
struct SessionClose {
  std::uint16_t code = CLOSE_GOING_AWAY;
  std::string reason;
};
// What the connection's own reader hands its session (never the hub): the
// start of the session, then each message from the client, then why the
// connection ended. The reader waits for `handled` before it reads on.
struct SessionInput {
  enum class Kind { Start, Message, End };
  Kind kind = Kind::Start;
  tarvel_api::WebSocketMessage message;  // for `Message`
  tarvel_async::Reply<std::monostate> handled;
};
using SessionMessage = std::variant<SessionText, SessionClose, SessionInput>;
using Recipient = tarvel_async::Address<SessionMessage>;

// The hub's messages.
struct SubscribeRequest {
  Recipient recipient;
  std::vector<tarvel_explorer::api::SubscriptionType> subscriptions;
  tarvel_async::Reply<std::uint64_t> reply;  // the connection's id
};
struct Unsubscribe {
  std::uint64_t id = 0;
};
struct UpdateSubscriptions {
  std::uint64_t id = 0;
  std::vector<tarvel_explorer::api::SubscriptionType> subscriptions;
};
struct Broadcast {
  tarvel_crypto::Hash block_hash;
};
struct Terminate {};
// The hand-off of a checked transaction to the node, run by the requester:
// the transaction's hash, or the sender's error text.
using Submission =
    std::function<boost::asio::awaitable<std::expected<tarvel_explorer::api::TransactionResponse, std::string>>()>;
// A transaction a client submits: decoded, verified and checked by the hub
// (the reply is the first failure's text), then handed to the node by the
// requester through the replied `Submission`.
struct Transaction {
  tarvel_explorer::api::TransactionHex hex;
  tarvel_async::Reply<std::expected<Submission, std::string>> reply;
};
using HubMessage =
    std::variant<SubscribeRequest, Unsubscribe, UpdateSubscriptions, Broadcast, Transaction, Terminate>;
using HubAddress = tarvel_async::Address<HubMessage>;

// The hub's address as the service's slot keeps it.
struct HubSlot {
  HubAddress address;
};

// Starts a hub on `loop` over `blockchain`, whose snapshots it reads.
HubAddress start_hub(tarvel_async::Executor loop, tarvel::Blockchain blockchain);

// A weak reference to the service's slot, held by the websocket endpoints;
// it keeps nothing alive.
class SharedStateRef {
 public:
  explicit SharedStateRef(const SharedState& state);

  // The running hub, started on `loop` when none runs (none yet, or the
  // stored one ended with its loop); none once the service is gone.
  // Concurrent callers get one hub.
  std::optional<HubAddress> ensure_server(const tarvel_async::Executor& loop, const tarvel::Blockchain& blockchain) const;

 private:
  std::weak_ptr<SharedState::Inner> inner_;
};

}  // namespace tarvel_explorer_service
