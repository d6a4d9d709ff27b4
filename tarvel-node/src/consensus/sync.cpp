// Block synchronisation of the node handler: a node that fell behind asks a
// peer that is ahead for its next block, checks the block and its
// precommits, collects the transactions it lacks, executes the block and
// commits it with the received precommits.

#include <bitset>

#include <spdlog/spdlog.h>

#include "tarvel/blockchain/schema.h"
#include "tarvel_merkledb/hash.h"
#include "tarvel_node/consensus/handler.h"

#include "handler_logger.h"

namespace tarvel_node {

namespace {

using tarvel::SnapshotSchema;

}  // namespace

tarvel_proto::ConvertResult<std::vector<Verified<tarvel::Precommit>>> into_verified(
    std::span<const std::vector<std::uint8_t>> precommits) {
  std::vector<Verified<tarvel::Precommit>> verified;
  verified.reserve(precommits.size());
  for (const auto& bytes : precommits) {
    auto raw = tarvel::SignedMessage::from_bytes(bytes);
    if (!raw) return std::unexpected(raw.error());
    auto precommit = std::move(*raw).into_verified<tarvel::Precommit>();
    if (!precommit) return std::unexpected(precommit.error());
    verified.push_back(std::move(*precommit));
  }
  return verified;
}

void NodeHandler::request_next_block() {
  if (!is_enabled_) {
    handler_logger()->trace("Not sending a request for the next block because the node is paused.");
    return;
  }
  // What lies behind the next block is of no use any more.
  blocks_ahead_.erase(blocks_ahead_.begin(), blocks_ahead_.lower_bound(state_.height().value));
  blocks_asked_.erase(blocks_asked_.begin(), blocks_asked_.upper_bound(state_.height().value));
  if (auto kept = blocks_ahead_.extract(state_.height().value)) {
    const Height before = state_.height();
    handle_block_response(kept.mapped());
    // Committed: that commit has asked for what follows.
    if (state_.height() != before) return;
  }
  const auto [higher, epoch_ahead] = state_.advanced_peers();
  std::vector<PublicKey> ahead;
  for (const auto& peer : higher) {
    if (state_.peers().contains(peer)) ahead.push_back(peer);
  }
  if (!ahead.empty()) {
    request(RequestData{RequestData::Block{state_.height()}}, ahead.front());
    // The blocks after it are asked for at once, each of one peer that
    // holds it, so that several peers answer together. They stay out of the
    // request cycle, whose requests a commit empties: this node keeps track
    // of them itself, and every commit and status moves the window on.
    for (std::uint64_t k = 1; k < SYNC_WINDOW; ++k) {
      const Height height{state_.height().value + k};
      std::vector<PublicKey> holders;
      for (const auto& peer : ahead) {
        if (state_.peer_states().at(peer).blockchain_height > height) holders.push_back(peer);
      }
      if (holders.empty()) break;
      if (blocks_ahead_.contains(height.value)) continue;
      auto [asked, first] = blocks_asked_.try_emplace(height.value, BlockAsked{now(), 0});
      if (!first && now() < add_millis(asked->second.at, BLOCK_AHEAD_RETRY_MS)) continue;
      asked->second.at = now();
      const auto& peer = holders[(height.value + asked->second.times++) % holders.size()];
      send_request(RequestData{RequestData::Block{height}}, peer);
    }
    return;
  }
  for (const auto& peer : epoch_ahead) {
    if (state_.peers().contains(peer)) {
      request(RequestData{RequestData::BlockOrEpoch{state_.height(), state_.epoch()}}, peer);
      return;
    }
  }
}

std::expected<std::vector<Verified<tarvel::Precommit>>, NodeHandler::BlockRefusal> NodeHandler::check_block_response(
    const Verified<BlockResponse>& response) const {
  using Refused = std::unexpected<BlockRefusal>;
  const BlockResponse& message = response.inner();
  const tarvel::Block& block = message.block;
  const PublicKey author = response.author();
  if (message.to != state_.keys().consensus_pk()) {
    return Refused(fmt::format("Received block intended for another peer, to={}, from={}",
                               tarvel_crypto::debug_string(message.to), tarvel_crypto::debug_string(author)));
  }
  if (!state_.connect_list().is_peer_allowed(author)) {
    return Refused(fmt::format("Received request message from peer = {} which not in ConnectList.",
                               tarvel_crypto::debug_string(author)));
  }
  const Hash block_hash = block.object_hash();
  const auto epoch = block.epoch();
  if (!epoch) return Refused("Received block without `epoch` field");
  // The next block, or a skip block over the last committed one that is not
  // older than this node's epoch.
  const bool next = block.height == state_.height();
  const bool skip_over_last = block.height.value + 1 == state_.height().value && *epoch >= state_.epoch();
  if (!next && !skip_over_last) {
    // A block this node has already committed is a late copy; one ahead
    // that it did not ask for is not.
    return Refused(BlockRefusal(
        fmt::format("Received block has inappropriate height or epoch, msg={}", debug_string(response)),
        block.height < state_.height()));
  }
  const Hash last_hash = blockchain_.as_ref().last_hash();
  if (block.prev_hash != last_hash) {
    return Refused(fmt::format(
        "Received block prev_hash is distinct from the one in db, block={}, block.prev_hash={}, db.last_block_hash={}",
        debug_string(response), tarvel_crypto::debug_string(block.prev_hash), tarvel_crypto::debug_string(last_hash)));
  }
  if (state_.incomplete_block()) {
    return Refused(BlockRefusal(fmt::format("Already there is an incomplete block, msg={}", tarvel::debug_string(block)), true));
  }
  auto proposer = block.read_header<tarvel::ProposerId>();
  if (!proposer) return Refused(proposer.error().message());
  if (!*proposer) return Refused("Received block without `proposer_id` header");
  if (block.is_skip() && !message.transactions.empty()) {
    return Refused("Received block skip with non-empty transactions");
  }
  if (auto refused = refuse_block_transactions(message.transactions, state_.consensus_config())) {
    return Refused(fmt::format("Received block with an impossible transaction list ({})", *refused));
  }
  if (tarvel_merkledb::HashTag::hash_list(message.transactions) != block.tx_hash) {
    return Refused(fmt::format("Received block has invalid tx_hash, msg={}", tarvel::debug_string(block)));
  }
  // The count is checked on the raw strings, before any signature: a peer
  // cannot make this node verify more than n signatures per response.
  const std::size_t n = state_.validators_count();
  const std::size_t count = message.precommits.size();
  if (count < state_.majority_count()) return Refused("Received block without consensus");
  if (count > n) return Refused("Wrong precommits count in block");
  auto precommits = into_verified(message.precommits);
  if (!precommits) return Refused(precommits.error().message());

  const auto& keys = state_.consensus_config().validator_keys;
  // Any index a precommit can carry, not only those below n: the duplicate
  // check comes before the range check.
  std::bitset<65536> seen;
  const Round round = precommits->front().inner().round;
  for (const auto& precommit : *precommits) {
    const auto& value = precommit.inner();
    const std::size_t v = value.validator.value;
    if (seen.test(v)) return Refused("Several precommits from one validator in block");
    seen.set(v);
    if (v >= n) {
      return Refused(fmt::format("Received precommit with wrong validator, precommit={}", debug_string(precommit)));
    }
    if (keys[v].consensus_key != precommit.author()) {
      return Refused(fmt::format(
          "Received precommit with different validator id, validator_id = {}, validator_key: {}, author_key = {}", v,
          tarvel_crypto::debug_string(keys[v].consensus_key), tarvel_crypto::debug_string(precommit.author())));
    }
    if (value.block_hash != block_hash) {
      return Refused(fmt::format("Received precommit with wrong block_hash, precommit={}", debug_string(precommit)));
    }
    if (value.epoch != *epoch) {
      return Refused(fmt::format("Received precommit belonging to wrong epoch, precommit={}", debug_string(precommit)));
    }
    if (value.round != round) {
      return Refused(fmt::format("Received precommit with the different rounds, precommit={}", debug_string(precommit)));
    }
  }
  return std::move(*precommits);
}

void NodeHandler::handle_block_response(const Verified<BlockResponse>& response) {
  // A block asked for ahead of the next one waits for its turn, and is
  // checked like any other then; a second copy of it is dropped.
  const auto& ahead = response.inner().block;
  if (ahead.height > state_.height() && blocks_asked_.contains(ahead.height.value) &&
      response.inner().to == state_.keys().consensus_pk()) {
    if (blocks_ahead_.try_emplace(ahead.height.value, response).second) {
      handler_logger()->trace("Keeping block at height {} until its turn", ahead.height.value);
    } else {
      handler_logger()->trace("Dropping another copy of the kept block at height {}", ahead.height.value);
    }
    return;
  }
  auto checked = check_block_response(response);
  if (!checked) {
    // Several peers answer a catching-up node, so late and second copies are
    // expected there; only the other refusals are the peer's fault.
    const auto level = checked.error().routine ? spdlog::level::debug : spdlog::level::err;
    handler_logger()->log(level, "Received incorrect block {}: {}", tarvel::debug_string(response.inner().block),
                  checked.error().text);
    return;
  }
  const auto& block = response.inner().block;
  const Hash block_hash = block.object_hash();
  if (state_.blocks().contains(block_hash)) {
    commit(block_hash, std::move(*checked), std::nullopt);
    request_next_block();
    return;
  }
  bool complete = false;
  {
    auto snapshot = blockchain_.snapshot();
    SnapshotSchema schema(snapshot.get());
    complete = state_.create_incomplete_block(response, mempool_, schema.transactions(), schema.transactions_pool())
                   .unknown_txs.empty();
    state_.mutable_incomplete_block()->precommits = std::move(*checked);
  }
  std::unordered_set<PublicKey> holders;
  if (auto node = state_.mutable_requests().extract(RequestData{RequestData::Block{block.height}})) {
    holders = std::move(node.mapped().known_peers);
  }
  if (complete) {
    handle_full_block();
    return;
  }
  handler_logger()->trace("REQUEST TRANSACTIONS");
  const RequestData wanted{RequestData::BlockTransactions{}};
  request(wanted, response.author());
  std::vector<PublicKey> others(holders.begin(), holders.end());
  std::sort(others.begin(), others.end());
  for (const auto& peer : others) request(wanted, peer);
}

void NodeHandler::handle_full_block() {
  if (!state_.incomplete_block()) tarvel::panic("No saved block");
  IncompleteBlock taken = std::move(*state_.mutable_incomplete_block());
  state_.mutable_incomplete_block().reset();
  const auto& block = taken.msg.inner().block;
  const Hash block_hash = block.object_hash();
  if (!state_.blocks().contains(block_hash)) {
    auto proposer = block.read_header<tarvel::ProposerId>();
    if (!proposer || !*proposer) tarvel::panic("`ProposerId` header should be checked in `validate_block_response`");
    const auto epoch = block.epoch();
    if (!epoch) tarvel::panic("`epoch` header should be checked in `validate_block_response`");
    const std::vector<Hash>& txs = taken.msg.inner().transactions;
    const tarvel::BlockContents contents =
        block.is_skip() ? tarvel::BlockContents{tarvel::SkipContents{}} : tarvel::BlockContents{std::span<const Hash>(txs)};
    auto patch =
        blockchain_.create_patch(tarvel::BlockParams::with_contents(contents, **proposer, *epoch), mempool_.tx_cache());
    const Hash executed = patch.block_hash();
    if (executed != block_hash) {
      tarvel::panic(fmt::format(
          "assertion `left == right` failed: Block_hash incorrect in the received block={}. Either a node's "
          "implementation is incorrect or validators majority works incorrectly\n  left: {}\n right: {}",
          tarvel::debug_string(block), tarvel_crypto::debug_string(executed), tarvel_crypto::debug_string(block_hash)));
    }
    state_.add_block(std::move(patch), txs, **proposer, *epoch);
  }
  commit(block_hash, std::move(taken.precommits), std::nullopt);
  request_next_block();
}

}  // namespace tarvel_node
