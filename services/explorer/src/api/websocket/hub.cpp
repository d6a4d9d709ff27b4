#include "tarvel_explorer_service/api/websocket/hub.h"

#include <algorithm>
#include <vector>
#include <map>
#include <utility>

#include <spdlog/spdlog.h>

#include "submission.h"
#include "tarvel/blockchain/schema.h"
#include "tarvel/messages.h"
#include "tarvel_base/panic.h"
#include "tarvel_base/log.h"

namespace tarvel_explorer_service {

namespace mdb = tarvel_merkledb;
using tarvel_explorer::api::CommittedTransactionSummary;
using tarvel_explorer::api::SubscriptionType;
using tarvel_explorer::api::TransactionFilter;

// ---- The service's slot ---------------------------------------------------------

void SharedState::broadcast_block(const tarvel_crypto::Hash& block_hash) const {
  std::lock_guard lock(inner_->mutex);
  // A hub that has stopped ignores the post; the commit path never waits.
  if (inner_->server_addr) (void)inner_->server_addr->address.post(Broadcast{block_hash});
}

std::string SharedState::debug_string() const {
  std::lock_guard lock(inner_->mutex);
  return std::string("SharedState { inner: SharedStateInner { server_addr: ") +
         (inner_->server_addr ? "Some(Addr)" : "None") + " } }";
}

// Whoever releases the slot last ends the hub, so a connection request that
// held the slot while the service was dropped cannot leave the hub running.
SharedState::Inner::~Inner() {
  if (server_addr) (void)server_addr->address.post(Terminate{});
}

SharedStateRef::SharedStateRef(const SharedState& state) : inner_(state.inner()) {}

std::optional<HubAddress> SharedStateRef::ensure_server(const tarvel_async::Executor& loop,
                                                        const tarvel::Blockchain& blockchain) const {
  const auto inner = inner_.lock();
  if (!inner) return std::nullopt;
  std::lock_guard lock(inner->mutex);
  // A hub whose loop ended (the API servers restart when endpoints change)
  // is replaced; otherwise every later connection would close at once.
  if (!inner->server_addr || !inner->server_addr->address.connected()) {
    inner->server_addr = std::make_shared<HubSlot>(HubSlot{start_hub(loop, blockchain)});
  }
  return inner->server_addr->address;
}

// ---- The hub ---------------------------------------------------------------------

namespace {

using HubContext = tarvel_async::Context<HubMessage>;

struct Server {
  explicit Server(tarvel::Blockchain chain) : blockchain(std::move(chain)) {}

  std::map<SubscriptionType, std::map<std::uint64_t, Recipient>> subscribers;
  // Every subscribed connection, whatever it holds: a connection that set
  // an empty list is still found when it sets another.
  std::map<std::uint64_t, Recipient> recipients;
  tarvel::Blockchain blockchain;
  std::uint64_t next_id = 0;
  // Announced blocks not yet visible to snapshots.
  std::vector<tarvel_crypto::Hash> pending_blocks;
  // Whether a retry of the pending blocks is on its way.
  bool retry_scheduled = false;

  void set_subscriptions(std::uint64_t id, const Recipient& recipient, const std::vector<SubscriptionType>& list) {
    for (const auto& type : list) subscribers[type].insert_or_assign(id, recipient);
  }

  void remove_subscriptions(std::uint64_t id) {
    for (auto& [type, sessions] : subscribers) sessions.erase(id);
  }

  void forget(std::uint64_t id) {
    remove_subscriptions(id);
    recipients.erase(id);
  }

  // Hands `text` to everyone under exactly `type`. A connection whose queue
  // is full is asked to close and forgotten; a gone one is skipped (it
  // unsubscribes itself).
  void broadcast_message(const SubscriptionType& type, const std::string& text) {
    const auto found = subscribers.find(type);
    if (found == subscribers.end()) return;
    std::vector<std::uint64_t> overflowed;
    for (const auto& [id, recipient] : found->second) {
      auto sent = recipient.try_post(SessionText{text});
      if (!sent && sent.error().kind == tarvel_async::SendError::Kind::Full) {
        // Ahead of the queued texts: the session closes at once and drops them.
        (void)recipient.post_first(SessionClose{CLOSE_POLICY_VIOLATION, std::string(SLOW_CLIENT_REASON)});
        overflowed.push_back(id);
      }
    }
    for (const auto id : overflowed) {
      forget(id);
      tarvel::target_logger<"tarvel_explorer_service::websocket">()->warn("Closing explorer websocket client {}: {} notifications are waiting for it", id,
                   SESSION_QUEUE_CAPACITY);
    }
  }

  // A block's announcement, or (with the zero hash, which no block has) the
  // retry of the pending ones: announces every pending block that snapshots
  // show, lowest height first, so that subscribers see the blocks in order
  // even when an earlier block became visible only with a later one.
  void broadcast(HubContext& context, const tarvel_crypto::Hash& block_hash) {
    if (block_hash == tarvel_crypto::Hash::zero()) {
      retry_scheduled = false;
    } else {
      pending_blocks.push_back(block_hash);
    }
    const auto snapshot = blockchain.snapshot();
    const tarvel::SnapshotSchema schema(snapshot.get());
    std::vector<tarvel::Block> visible;
    std::erase_if(pending_blocks, [&](const tarvel_crypto::Hash& hash) {
      auto block = schema.blocks().get(hash);
      if (!block) return false;
      visible.push_back(std::move(*block));
      return true;
    });
    std::sort(visible.begin(), visible.end(),
              [](const tarvel::Block& a, const tarvel::Block& b) { return a.height < b.height; });
    for (const auto& block : visible) announce(schema, block);
    if (!pending_blocks.empty() && !retry_scheduled) {
      // Committed but not yet visible to snapshots: try again shortly.
      retry_scheduled = true;
      context.notify_later(Broadcast{tarvel_crypto::Hash::zero()}, BROADCAST_RETRY_DELAY);
    }
  }

  void announce(const tarvel::SnapshotSchema& schema, const tarvel::Block& block) {
    broadcast_message(SubscriptionType::blocks(), tarvel_explorer::api::block_notification(block));
    auto hashes = schema.block_transactions(block.height).iter();
    while (auto tx_hash = hashes.next()) {
      const auto summary = CommittedTransactionSummary::create(schema, *tx_hash);
      if (!summary) {
        tarvel::panic("BUG. Cannot build summary about committed transaction " + tarvel_crypto::debug_string(*tx_hash) +
                      " because it doesn't exist in \"transactions\", \"transaction_results\" nor "
                      "\"transactions_locations\" indexes.");
      }
      const auto text = tarvel_explorer::api::transaction_notification(*summary);
      broadcast_message(SubscriptionType::transactions(), text);
      broadcast_message(SubscriptionType::transactions(TransactionFilter{summary->instance_id, std::nullopt}), text);
      broadcast_message(SubscriptionType::transactions(TransactionFilter{summary->instance_id, summary->method_id}),
                        text);
    }
  }

  // Decodes, verifies and checks a submitted transaction against a fresh
  // snapshot; the hand-off to the node is left to the requester, so the hub
  // never waits on the node's channel.
  std::expected<Submission, std::string> check_transaction(const tarvel_explorer::api::TransactionHex& hex) const {
    const auto snapshot = blockchain.snapshot();
    auto checked = checked_transaction(*snapshot, hex, StatusLookup::Snapshot);
    if (!checked) return std::unexpected(std::move(checked.error()));
    const auto hash = checked->first;
    auto shared = std::make_shared<tarvel::Verified<tarvel::AnyTx>>(std::move(checked->second));
    return Submission(
        [sender = blockchain.sender(), hash, shared]() { return send_transaction(sender, hash, *shared); });
  }

  void terminate(HubContext& context) {
    auto all = std::move(subscribers);
    subscribers.clear();
    recipients.clear();
    for (const auto& [type, sessions] : all) {
      for (const auto& [id, recipient] : sessions) {
        if (!recipient.connected()) continue;
        auto sent = recipient.post(SessionClose{CLOSE_GOING_AWAY, std::string(SHUTDOWN_REASON)});
        if (!sent) {
          tarvel::target_logger<"tarvel_explorer_service::websocket">()->warn("Can't send `Close` message to a websocket client: {}",
                       sent.error().kind == tarvel_async::SendError::Kind::Full ? "SendError::Full(..)" : "SendError::Closed(..)");
        }
      }
    }
    context.stop();
  }
};

boost::asio::awaitable<void> handle(std::shared_ptr<Server> server, HubContext& context, HubMessage message) {
  if (auto* subscribe = std::get_if<SubscribeRequest>(&message)) {
    const std::uint64_t id = server->next_id++;
    server->recipients.insert_or_assign(id, subscribe->recipient);
    server->set_subscriptions(id, subscribe->recipient, subscribe->subscriptions);
    subscribe->reply.send(id);
  } else if (const auto* unsubscribe = std::get_if<Unsubscribe>(&message)) {
    server->forget(unsubscribe->id);
  } else if (const auto* update = std::get_if<UpdateSubscriptions>(&message)) {
    const auto found = server->recipients.find(update->id);
    if (found != server->recipients.end()) {
      const Recipient recipient = found->second;
      server->remove_subscriptions(update->id);
      server->set_subscriptions(update->id, recipient, update->subscriptions);
    }
  } else if (const auto* broadcast = std::get_if<Broadcast>(&message)) {
    server->broadcast(context, broadcast->block_hash);
  } else if (auto* transaction = std::get_if<Transaction>(&message)) {
    transaction->reply.send(server->check_transaction(transaction->hex));
  } else {
    server->terminate(context);
  }
  co_return;
}

}  // namespace

HubAddress start_hub(tarvel_async::Executor loop, tarvel::Blockchain blockchain) {
  auto server = std::make_shared<Server>(std::move(blockchain));
  return tarvel_async::start_actor<HubMessage>(
      std::move(loop), HUB_MAILBOX_CAPACITY,
      [server](HubContext& context, HubMessage message) { return handle(server, context, std::move(message)); });
}

}  // namespace tarvel_explorer_service
