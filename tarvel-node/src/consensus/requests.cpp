// Requests of the node handler: the outgoing request cycle, the answers to
// peers' requests and the transactions peers send back.

#include <algorithm>
#include <unordered_set>

#include <spdlog/spdlog.h>

#include "tarvel/blockchain/schema.h"
#include "tarvel_node/consensus/handler.h"

#include "handler_logger.h"

namespace tarvel_node {

namespace {

// A request is first sent, and retried, this long after it is registered.
constexpr std::uint64_t REQUEST_TIMEOUT_MS = 100;

// How long one peer is given to answer a request for transactions: the
// first attempt 250 ms, each further one twice as long up to 2 s. Under load
// an answer can queue behind a busy peer's handler and its outgoing
// messages for well over 100 ms; a late answer is still used, and the next
// attempt asks another peer in turn, so that a propose's transactions are
// fetched as long as any peer that holds them answers, until the epoch ends.
constexpr std::uint64_t TRANSACTIONS_WAIT_MS = 250;
constexpr std::uint64_t TRANSACTIONS_MAX_WAIT_MS = 2000;

// How long accepted transactions wait to be gossiped together.
constexpr std::uint64_t GOSSIP_DELAY_MS = 10;

// What one peer's requests for transactions are answered with. Per request:
// each transaction once, at most `txs_block_limit` of them (a propose or a
// block holds no more), and at most 4 messages' worth of bytes. Per peer: 8
// messages' worth a second (8 MiB at the default `max_message_len`), with
// that much at once; a request beyond it is answered only as far as the
// allowance goes, the rest not at all. A requester that lacks more asks
// again, of this peer or of another.
constexpr std::uint64_t ANSWER_MESSAGES_PER_REQUEST = 4;
constexpr std::uint64_t ANSWER_MESSAGES_PER_SECOND = 8;

// What a `TransactionsResponse` adds to the message besides its
// transactions (envelope, signature, addressee), and what each transaction
// adds besides its bytes.
constexpr std::uint64_t RESPONSE_OVERHEAD = 144;
constexpr std::uint64_t TX_OVERHEAD = 8;

using tarvel::SnapshotSchema;

bool is_transactions_request(const RequestData& data) {
  return std::holds_alternative<RequestData::ProposeTransactions>(data.kind) ||
         std::holds_alternative<RequestData::BlockTransactions>(data.kind);
}

// The peer to ask for transactions after `failed` (the first one when none):
// the next known peer in key order, round and round; none (and the request
// forgotten) when no peer is known. None too for the timeout of an earlier
// cycle of the same data (a request ended and made again), whose own timer
// goes on. Sets `wait` to this attempt's wait.
std::optional<PublicKey> next_transactions_peer(State& state, const RequestData& data,
                                                const std::optional<PublicKey>& failed, std::uint64_t& wait) {
  const auto it = state.mutable_requests().find(data);
  if (it == state.mutable_requests().end()) return std::nullopt;
  auto& request = it->second;
  if (failed ? request.asked != failed : request.attempts > 0) return std::nullopt;
  if (request.known_peers.empty()) {
    state.mutable_requests().erase(it);
    return std::nullopt;
  }
  std::vector<PublicKey> peers(request.known_peers.begin(), request.known_peers.end());
  std::sort(peers.begin(), peers.end());
  auto next = peers.begin();
  if (failed) {
    next = std::upper_bound(peers.begin(), peers.end(), *failed);
    if (next == peers.end()) next = peers.begin();
  }
  const std::uint32_t doublings = std::min<std::uint32_t>(request.attempts, 8);
  wait = std::min(TRANSACTIONS_WAIT_MS << doublings, TRANSACTIONS_MAX_WAIT_MS);
  ++request.attempts;
  request.asked = *next;
  return *next;
}

}  // namespace

void NodeHandler::request(const RequestData& data, const PublicKey& peer) {
  if (state_.request(data, peer)) add_request_timeout(data, std::nullopt, REQUEST_TIMEOUT_MS);
}

void NodeHandler::add_request_timeout(RequestData data, std::optional<PublicKey> peer, std::uint64_t delay_ms) {
  handler_logger()->trace("ADD REQUEST TIMEOUT");
  send_internal(InternalCommand{InternalCommand::Timeout{
      add_millis(now(), delay_ms), TimeoutKind{TimeoutKind::Request{std::move(data), std::move(peer)}}}});
}

void NodeHandler::handle_request_timeout(const RequestData& data, const std::optional<PublicKey>& peer) {
  handler_logger()->trace("HANDLE REQUEST TIMEOUT");
  std::uint64_t wait = REQUEST_TIMEOUT_MS;
  // Transactions are asked of the known peers in turn until they arrive
  // (or the epoch ends); anything else of each peer once.
  auto next = is_transactions_request(data) ? next_transactions_peer(state_, data, peer, wait)
                                            : state_.retry(data, peer);
  if (!next) return;
  add_request_timeout(data, *next, wait);
  if (!is_enabled_) {
    handler_logger()->trace("Not sending a request {} because the node is paused.", debug_string(data));
    return;
  }
  send_request(data, *next);
}

void NodeHandler::send_request(const RequestData& data, const PublicKey& peer) {
  std::optional<tarvel::SignedMessage> message = std::visit(
      [&](const auto& d) -> std::optional<tarvel::SignedMessage> {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, RequestData::Propose>) {
          return sign(ProposeRequest{peer, state_.epoch(), d.hash}).raw();
        } else if constexpr (std::is_same_v<D, RequestData::PoolTransactions>) {
          return sign(PoolTransactionsRequest{peer}).raw();
        } else if constexpr (std::is_same_v<D, RequestData::ProposeTransactions>) {
          const auto& unknown = state_.proposes().at(d.propose_hash).unknown_txs;
          return sign(TransactionsRequest{peer, std::vector<Hash>(unknown.begin(), unknown.end())}).raw();
        } else if constexpr (std::is_same_v<D, RequestData::BlockTransactions>) {
          if (!state_.incomplete_block()) return std::nullopt;
          const auto& unknown = state_.incomplete_block()->unknown_txs;
          return sign(TransactionsRequest{peer, std::vector<Hash>(unknown.begin(), unknown.end())}).raw();
        } else if constexpr (std::is_same_v<D, RequestData::Prevotes>) {
          return sign(PrevotesRequest{peer, state_.epoch(), d.round, d.propose_hash,
                                      state_.known_prevotes(d.round, d.propose_hash)})
              .raw();
        } else if constexpr (std::is_same_v<D, RequestData::Block>) {
          return sign(BlockRequest{peer, d.height, Height{}}).raw();
        } else {
          return sign(BlockRequest{peer, d.block_height, d.epoch}).raw();
        }
      },
      data.kind);
  if (!message) return;
  handler_logger()->trace("Send request {} to peer {}", debug_string(data), tarvel_crypto::debug_string(peer));
  send_to_peer(peer, std::move(*message));
}

// ---- Answers ----------------------------------------------------------------------

void NodeHandler::handle_request(const Requests& request) {
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        const PublicKey author = m.author();
        if (m.inner().to != state_.keys().consensus_pk()) {
          handler_logger()->error("Received message addressed to other peer = {}.", tarvel_crypto::debug_string(m.inner().to));
          return;
        }
        if (!state_.connect_list().is_peer_allowed(author)) {
          handler_logger()->error("Received request message from peer = {} which not in ConnectList.",
                          tarvel_crypto::debug_string(author));
          return;
        }
        if constexpr (std::is_same_v<M, Verified<ProposeRequest>>) {
          handler_logger()->trace("HANDLE PROPOSE REQUEST");
          if (m.inner().epoch != state_.epoch()) return;
          if (auto it = state_.proposes().find(m.inner().propose_hash); it != state_.proposes().end()) {
            send_to_peer(author, it->second.propose.raw());
          }
        } else if constexpr (std::is_same_v<M, Verified<TransactionsRequest>>) {
          handler_logger()->trace("HANDLE TRANSACTIONS REQUEST");
          send_transactions_by_hash(author, m.inner().txs);
        } else if constexpr (std::is_same_v<M, Verified<PrevotesRequest>>) {
          handler_logger()->trace("HANDLE PREVOTES REQUEST");
          if (m.inner().epoch != state_.epoch()) return;
          // A bit beyond the requester's vector counts as not held: that
          // prevote is sent.
          const auto& held = m.inner().validators.bits;
          for (const auto& prevote : state_.prevotes(m.inner().round, m.inner().propose_hash)) {
            const std::size_t v = prevote.inner().validator.value;
            if (v < held.size() && held[v]) continue;
            send_to_peer(author, prevote.raw());
          }
        } else if constexpr (std::is_same_v<M, Verified<PeersRequest>>) {
          handle_peers_request(m);
        } else if constexpr (std::is_same_v<M, Verified<BlockRequest>>) {
          handle_block_request(m);
        } else {
          handler_logger()->trace("HANDLE POOL TRANSACTIONS REQUEST");
          // No more is answered than `send_transactions_by_hash` takes of
          // one request.
          const std::size_t most = std::max<std::size_t>(state_.consensus_config().txs_block_limit, 1);
          std::vector<Hash> hashes;
          for (auto it = mempool_.pool_keys().begin(); it != mempool_.pool_keys().end() && hashes.size() < most; ++it) {
            hashes.push_back(*it);
          }
          for (auto it = mempool_.tx_cache().entries.begin();
               it != mempool_.tx_cache().entries.end() && hashes.size() < most; ++it) {
            hashes.push_back(it->first);
          }
          send_transactions_by_hash(author, hashes);
        }
      },
      request.kind);
}

void NodeHandler::handle_block_request(const Verified<BlockRequest>& request) {
  const auto& wanted = request.inner();
  handler_logger()->trace("Handling `BlockRequest` with height: {}, our height: {}", wanted.height.value,
                  state_.height().value);
  if (wanted.height > state_.height()) return;
  std::optional<tarvel::BlockProof> proof;
  std::vector<Hash> transactions;
  {
    auto snapshot = blockchain_.snapshot();
    SnapshotSchema schema(snapshot.get());
    if (wanted.height < state_.height()) {
      proof = schema.block_and_precommits(wanted.height);
      auto hashes = schema.block_transactions(wanted.height).iter();
      while (auto hash = hashes.next()) transactions.push_back(*hash);
    } else if (wanted.epoch != Height{} && state_.epoch() >= wanted.epoch) {
      proof = schema.block_skip_and_precommits();
    }
  }
  if (!proof) return;
  const PublicKey peer = request.author();
  send_to_peer(peer, sign(BlockResponse::create(peer, std::move(proof->block), proof->precommits,
                                                std::move(transactions)))
                         .raw());
}

void NodeHandler::send_transactions_by_hash(const PublicKey& peer, std::span<const Hash> hashes) {
  // Wraps for a limit below the overhead, as the message limit's own
  // arithmetic does; such a limit is refused by configuration checks.
  const std::uint64_t max_message_len = state_.consensus_config().max_message_len;
  const std::uint64_t limit = max_message_len - RESPONSE_OVERHEAD;
  const std::size_t most = std::max<std::size_t>(state_.consensus_config().txs_block_limit, 1);
  const std::uint64_t allowance = std::min(answer_allowance(peer), ANSWER_MESSAGES_PER_REQUEST * max_message_len);
  auto snapshot = blockchain_.snapshot();
  auto stored = SnapshotSchema(snapshot.get()).transactions();
  std::unordered_set<Hash> seen;
  std::vector<std::vector<std::uint8_t>> batch;
  std::uint64_t size = 0;
  std::uint64_t spent = 0;
  for (const auto& hash : hashes) {
    if (seen.size() >= most) break;
    if (!seen.insert(hash).second) continue;
    std::vector<std::uint8_t> bytes;
    if (auto cached = mempool_.tx_cache().entries.find(hash); cached != mempool_.tx_cache().entries.end()) {
      bytes = cached->second.raw().to_bytes();
    } else if (auto tx = stored.get(hash)) {
      bytes = tx->raw().to_bytes();
    } else {
      continue;
    }
    if (spent + bytes.size() + TX_OVERHEAD > allowance) {
      handler_logger()->debug("Answering transactions to {} only in part: its allowance is spent",
                      tarvel_crypto::debug_string(peer));
      break;
    }
    spent += bytes.size() + TX_OVERHEAD;
    if (size + bytes.size() + TX_OVERHEAD > limit) {
      send_to_peer(peer, sign(TransactionsResponse{peer, std::move(batch)}).raw());
      batch.clear();
      size = 0;
    }
    size += bytes.size() + TX_OVERHEAD;
    batch.push_back(std::move(bytes));
  }
  if (!batch.empty()) send_to_peer(peer, sign(TransactionsResponse{peer, std::move(batch)}).raw());
  spend_answer_allowance(peer, spent);
}

std::uint64_t NodeHandler::answer_allowance(const PublicKey& peer) {
  const std::uint64_t full = ANSWER_MESSAGES_PER_SECOND * std::uint64_t{state_.consensus_config().max_message_len};
  const SystemTime at = now();
  auto [it, fresh] = answer_allowances_.try_emplace(peer, AnswerAllowance{full, at});
  auto& allowance = it->second;
  if (!fresh && at > allowance.at) {
    // Refilled at `full` bytes a second, never above `full`.
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(at - allowance.at).count();
    const long double refill = static_cast<long double>(full) * static_cast<long double>(elapsed) / 1e6L;
    const long double total = static_cast<long double>(allowance.bytes) + refill;
    allowance.bytes = total >= static_cast<long double>(full) ? full : static_cast<std::uint64_t>(total);
    allowance.at = at;
  }
  return allowance.bytes;
}

void NodeHandler::spend_answer_allowance(const PublicKey& peer, std::uint64_t spent) {
  auto it = answer_allowances_.find(peer);
  if (it == answer_allowances_.end()) return;
  it->second.bytes -= std::min(spent, it->second.bytes);
}

// ---- Gossip -----------------------------------------------------------------------

void NodeHandler::gossip(const tarvel::SignedMessage& tx) {
  const std::uint64_t limit = std::uint64_t{state_.consensus_config().max_message_len} - RESPONSE_OVERHEAD;
  auto bytes = tx.to_bytes();
  if (!gossip_.empty() && gossip_size_ + bytes.size() + TX_OVERHEAD > limit) flush_gossip();
  gossip_size_ += bytes.size() + TX_OVERHEAD;
  gossip_.push_back(std::move(bytes));
  if (gossip_armed_) return;
  gossip_armed_ = true;
  send_internal(
      InternalCommand{InternalCommand::Timeout{add_millis(now(), GOSSIP_DELAY_MS), TimeoutKind{TimeoutKind::Gossip{}}}});
}

void NodeHandler::flush_gossip() {
  if (gossip_.empty()) return;
  auto batch = std::move(gossip_);
  gossip_.clear();
  gossip_size_ = 0;
  // The same peers as `broadcast`, each its own addressed copy: a batch
  // travels as the answer to a request for transactions.
  const auto list = state_.connect_list();
  std::vector<PublicKey> keys;
  for (const auto& [key, connect] : state_.peers()) {
    if (list.is_peer_allowed(key)) keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  for (const auto& key : keys) send_to_peer(key, sign(TransactionsResponse{key, batch}).raw());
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
  if (!error.empty()) {
    handler_logger()->warn("Error processing `TransactionsResponse` from `{}`: {}", tarvel_crypto::debug_string(author), error);
    return;
  }
  for (const auto& tx : response.inner().transactions) send_internal(InternalCommand{InternalCommand::VerifyMessage{tx}});
}

}  // namespace tarvel_node
