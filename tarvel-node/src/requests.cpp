// Requests of the node handler: the outgoing request cycle, the answers to
// peers' requests and the transactions peers send back.

#include <algorithm>

#include <spdlog/spdlog.h>

#include "tarvel/blockchain/schema.h"
#include "tarvel_node/handler.h"

#include "handler_logger.h"

namespace tarvel_node {

namespace {

const auto& logger() { return handler_logger(); }

// A request is first sent, and retried, this long after it is registered.
constexpr std::uint64_t REQUEST_TIMEOUT_MS = 100;

// What a `TransactionsResponse` adds to the message besides its
// transactions (envelope, signature, addressee), and what each transaction
// adds besides its bytes.
constexpr std::uint64_t RESPONSE_OVERHEAD = 144;
constexpr std::uint64_t TX_OVERHEAD = 8;

using SnapshotSchema = tarvel::CoreSchema<const tarvel_merkledb::Snapshot*>;

}  // namespace

// Only registers the request and starts its timer. The empty peer tells `handle_request_timeout`
// that nobody has been asked yet.
void NodeHandler::request(const RequestData& data, const PublicKey& peer) {
  if (state_.request(data, peer)) add_request_timeout(data, std::nullopt);
}

// Queues the timeout as an internal command, so the expiry comes back through the handler's events
// rather than as a direct call. `peer` is the one asked in this turn, which `state_.retry`
// receives when the time is up.
void NodeHandler::add_request_timeout(RequestData data, std::optional<PublicKey> peer) {
  logger()->trace("ADD REQUEST TIMEOUT");
  send_internal(InternalCommand{InternalCommand::Timeout{
      add_millis(now(), REQUEST_TIMEOUT_MS), TimeoutKind{TimeoutKind::Request{std::move(data), std::move(peer)}}}});
}

// Repeats until `state_.retry` yields no peer. For a request that goes to A and then to B, the
// first expiry sends to A, the second, about 100 ms later, passes A to `retry` and sends to B.
void NodeHandler::handle_request_timeout(const RequestData& data, const std::optional<PublicKey>& peer) {
  logger()->trace("HANDLE REQUEST TIMEOUT");
  auto next = state_.retry(data, peer);
  if (!next) return;
  // The next turn is set up before sending, so the cycle survives a pause as well as a request for
  // which no message can be built.
  add_request_timeout(data, *next);
  if (!is_enabled_) {
    logger()->trace("Not sending a request {} because the node is paused.", debug_string(data));
    return;
  }
  send_request(data, *next);
}

void NodeHandler::send_request(const RequestData& data, const PublicKey& peer) {
  // The lambda names its return type because one branch returns `std::nullopt` and the others a
  // signed message; without it the deduced types would differ.
  std::optional<tarvel::SignedMessage> message = std::visit(
      [&](const auto& d) -> std::optional<tarvel::SignedMessage> {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, RequestData::Propose>) {
          return sign(ProposeRequest{peer, state_.epoch, d.hash}).raw();
        } else if constexpr (std::is_same_v<D, RequestData::PoolTransactions>) {
          return sign(PoolTransactionsRequest{peer}).raw();
        } else if constexpr (std::is_same_v<D, RequestData::ProposeTransactions>) {
          // Reads the set at sending time, so transactions that arrived since the last attempt are
          // no longer asked for. `at` throws if the propose is gone.
          const auto& unknown = state_.proposes.at(d.propose_hash).unknown_txs;
          return sign(TransactionsRequest{peer, std::vector<Hash>(unknown.begin(), unknown.end())}).raw();
        } else if constexpr (std::is_same_v<D, RequestData::BlockTransactions>) {
          if (!state_.incomplete_block) return std::nullopt;
          const auto& unknown = state_.incomplete_block->unknown_txs;
          return sign(TransactionsRequest{peer, std::vector<Hash>(unknown.begin(), unknown.end())}).raw();
        } else if constexpr (std::is_same_v<D, RequestData::Prevotes>) {
          return sign(PrevotesRequest{peer, state_.epoch, d.round, d.propose_hash,
                                      state_.known_prevotes(d.round, d.propose_hash)})
              .raw();
        } else if constexpr (std::is_same_v<D, RequestData::Block>) {
          // The default epoch makes the receiver's `handle_block_request` treat this as an
          // ordinary block request, answered only if its height is above the wanted one.
          return sign(BlockRequest{peer, d.height, Height{}}).raw();
        } else {
          return sign(BlockRequest{peer, d.block_height, d.epoch}).raw();
        }
      },
      data.kind);
  if (!message) return;
  logger()->trace("Send request {} to peer {}", debug_string(data), tarvel_crypto::debug_string(peer));
  send_to_peer(peer, std::move(*message));
}

// ---- Answers ----------------------------------------------------------------------

void NodeHandler::handle_request(const Requests& request) {
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        const PublicKey author = m.author();
        if (m.inner().to != state_.keys().consensus_pk()) {
          logger()->error("Received message addressed to other peer = {}.", tarvel_crypto::debug_string(m.inner().to));
          return;
        }
        if (!state_.connect_list().is_peer_allowed(author)) {
          logger()->error("Received request message from peer = {} which not in ConnectList.",
                          tarvel_crypto::debug_string(author));
          return;
        }
        if constexpr (std::is_same_v<M, Verified<ProposeRequest>>) {
          logger()->trace("HANDLE PROPOSE REQUEST");
          // The requester puts its own epoch in the message. If the nodes are in different epochs,
          // the request is dropped without an answer.
          if (m.inner().epoch != state_.epoch) return;
          if (auto it = state_.proposes.find(m.inner().propose_hash); it != state_.proposes.end()) {
            send_to_peer(author, it->second.propose.raw());
          }
        } else if constexpr (std::is_same_v<M, Verified<TransactionsRequest>>) {
          logger()->trace("HANDLE TRANSACTIONS REQUEST");
          send_transactions_by_hash(author, m.inner().txs);
        } else if constexpr (std::is_same_v<M, Verified<PrevotesRequest>>) {
          logger()->trace("HANDLE PREVOTES REQUEST");
          if (m.inner().epoch != state_.epoch) return;
          // A bit beyond the requester's vector counts as not held: that
          // prevote is sent.
          const auto& held = m.inner().validators.bits;
          for (const auto& prevote : state_.prevotes(m.inner().round, m.inner().propose_hash)) {
            const std::size_t v = prevote.inner().validator.value;
            // With `held` as {1, 0}, the prevote of validator 0 is skipped and those of validators
            // 1 and 2 are sent. The size test must come first to keep the index within the vector.
            if (v < held.size() && held[v]) continue;
            send_to_peer(author, prevote.raw());
          }
        } else if constexpr (std::is_same_v<M, Verified<PeersRequest>>) {
          handle_peers_request(m);
        } else if constexpr (std::is_same_v<M, Verified<BlockRequest>>) {
          handle_block_request(m);
        } else {
          logger()->trace("HANDLE POOL TRANSACTIONS REQUEST");
          std::vector<Hash> hashes;
          {
            auto snapshot = blockchain_.snapshot();
            auto pool = SnapshotSchema(snapshot.get()).transactions_pool().iter();
            while (auto hash = pool.next()) hashes.push_back(*hash);
          }
          // Transactions not yet written to the database exist only in the cache, so reading the
          // stored pool alone would miss them.
          for (const auto& [hash, tx] : state_.tx_cache.entries) hashes.push_back(hash);
          send_transactions_by_hash(author, hashes);
        }
      },
      request.kind);
}

// Compares the wanted height with ours. At our height 10, a request for 11 is ignored and one for
// 9 gets that block with its precommits and transaction hashes. A request for 10 is answered only
// with a block skip, and only if it names an epoch that we have reached: epoch 25 is answered when
// ours is 27, but not when it is 24.
void NodeHandler::handle_block_request(const Verified<BlockRequest>& request) {
  const auto& wanted = request.inner();
  logger()->trace("Handling `BlockRequest` with height: {}, our height: {}", wanted.height.value,
                  state_.height.value);
  if (wanted.height > state_.height) return;
  std::optional<tarvel::BlockProof> proof;
  std::vector<Hash> transactions;
  {
    auto snapshot = blockchain_.snapshot();
    SnapshotSchema schema(snapshot.get());
    if (wanted.height < state_.height) {
      proof = schema.block_and_precommits(wanted.height);
      auto hashes = schema.block_transactions(wanted.height).iter();
      while (auto hash = hashes.next()) transactions.push_back(*hash);
    } else if (wanted.epoch != Height{} && state_.epoch >= wanted.epoch) {
      // A block skip is sent with an empty list of transactions, as `transactions` is filled only
      // in the branch above.
      proof = schema.block_skip_and_precommits();
    }
  }
  // Covers an equal height without a usable epoch as well as a lookup that found nothing.
  if (!proof) return;
  const PublicKey peer = request.author();
  send_to_peer(peer, sign(BlockResponse::create(peer, std::move(proof->block), proof->precommits,
                                                std::move(transactions)))
                         .raw());
}

// Packs the transactions into as many responses as the message limit requires, in the order of
// `hashes`. Hashes found in neither the cache nor the database are skipped without notice, and a
// hash listed twice is sent twice. If none is found, nothing is sent.
void NodeHandler::send_transactions_by_hash(const PublicKey& peer, std::span<const Hash> hashes) {
  // Wraps for a limit below the overhead, as the message limit's own
  // arithmetic does; such a limit is refused by configuration checks.
  const std::uint64_t limit = std::uint64_t{state_.consensus_config().max_message_len} - RESPONSE_OVERHEAD;
  // One snapshot serves the whole loop, so all lookups see the same database state. `stored` reads
  // through it, so it must outlive the loop.
  auto snapshot = blockchain_.snapshot();
  auto stored = SnapshotSchema(snapshot.get()).transactions();
  std::vector<std::vector<std::uint8_t>> batch;
  std::uint64_t size = 0;
  for (const auto& hash : hashes) {
    std::vector<std::uint8_t> bytes;
    // The cache is tried first, which spares a database read and finds transactions that are not
    // stored yet.
    if (auto cached = state_.tx_cache.entries.find(hash); cached != state_.tx_cache.entries.end()) {
      bytes = cached->second.raw().to_bytes();
    } else if (auto tx = stored.get(hash)) {
      bytes = tx->raw().to_bytes();
    } else {
      continue;
    }
    // The check comes before adding. With a message limit of 1000, `limit` is 856: two
    // transactions of 400 bytes count as 816, a third would make 1224, so the first two are sent
    // and the third starts a new batch.
    if (size + bytes.size() + TX_OVERHEAD > limit) {
      send_to_peer(peer, sign(TransactionsResponse{peer, std::move(batch)}).raw());
      // A moved-from vector is valid but its content is unspecified; clearing it makes it
      // certainly empty before reuse.
      batch.clear();
      size = 0;
    }
    size += bytes.size() + TX_OVERHEAD;
    batch.push_back(std::move(bytes));
  }
  // Sends the remainder, which the loop leaves behind because it sends only when the next
  // transaction does not fit.
  if (!batch.empty()) send_to_peer(peer, sign(TransactionsResponse{peer, std::move(batch)}).raw());
}

void NodeHandler::handle_response(const Responses& response) {
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, Verified<TransactionsResponse>>) {
          handle_transactions_response(m);
        } else {
          handle_block_response(m);
        }
      },
      response.kind);
}

// Checks the addressee and the sender, then passes the transactions on for verification. Nothing
// is added to the pool here.
void NodeHandler::handle_transactions_response(const Verified<TransactionsResponse>& response) {
  const PublicKey author = response.author();
  std::string error;
  if (response.inner().to != state_.keys().consensus_pk()) {
    error = fmt::format("Received response intended for another peer, to={}, from={}",
                        tarvel_crypto::debug_string(response.inner().to), tarvel_crypto::debug_string(author));
  } else if (!state_.connect_list().is_peer_allowed(author)) {
    error = fmt::format("Received response message from peer = {} which not in ConnectList.",
                        tarvel_crypto::debug_string(author));
  }
  // An empty `error` means that both checks passed, so every refusal must set a text.
  if (!error.empty()) {
    logger()->warn("Error processing `TransactionsResponse` from `{}`: {}", tarvel_crypto::debug_string(author), error);
    return;
  }
  // Each transaction is queued as raw bytes in a command of its own, so they are verified
  // separately and not inside this call.
  for (const auto& tx : response.inner().transactions) send_internal(InternalCommand{InternalCommand::VerifyMessage{tx}});
}

}  // namespace tarvel_node
