/*
 * Holds what a node knows while it takes part in consensus: epoch, height, round and lock,
 * gathered votes, peer states and open data requests. Votes enter through add_prevote and
 * add_precommit, are tallied per round and hash, and the return value tells whether that tally has
 * reached the quorum; the query methods read the same tallies later. new_epoch discards what
 * belongs to one epoch, while peers and configuration outlive it. Nothing here takes a lock.
 */
#include "tarvel_node/consensus/state.h"

#include <algorithm>

#include <fmt/core.h>
#include <spdlog/spdlog.h>

#include "tarvel_base/log.h"

namespace tarvel_node {
namespace {

const std::shared_ptr<spdlog::logger>& state_logger() {
  return tarvel::target_logger<"tarvel_node::state">();
}

template <typename T>
std::string round_map_debug(const std::unordered_map<Round, Verified<T>, RoundHash>& votes) {
  // Rounds in rising order, so that the text does not depend on the map.
  std::vector<Round> rounds;
  for (const auto& entry : votes) rounds.push_back(entry.first);
  std::sort(rounds.begin(), rounds.end());
  std::string out = "{";
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    if (i > 0) out += ", ";
    out += tarvel::debug_string(rounds[i]) + ": " + debug_string(votes.at(rounds[i]));
  }
  return out + "}";
}

// Uses find, so asking about an unknown round or hash creates no entry and simply counts as no
// majority.
template <typename Map>
bool entry_has_majority(const Map& votes, Round round, const Hash& hash, std::size_t majority) {
  const auto it = votes.find({round, hash});
  return it != votes.end() && it->second.count >= majority;
}

// Returns a copy that stays valid when the tallies change or are cleared; without an entry it is
// empty.
template <typename Map>
auto entry_messages(const Map& votes, Round round, const Hash& hash) {
  const auto it = votes.find({round, hash});
  return it == votes.end() ? decltype(it->second.messages){} : it->second.messages;
}

}  // namespace

std::size_t RequestDataHash::operator()(const RequestData& data) const noexcept {
  // Seeding with the kind's index keeps Propose and ProposeTransactions for the same hash apart.
  // Kinds without a branch below are hashed by their index alone.
  std::size_t h = data.kind.index();
  // The multiplication before each xor makes the order of the values count: BlockOrEpoch with
  // height 5 and epoch 7 hashes differently from height 7 and epoch 5.
  auto mix = [&h](std::size_t v) { h = h * 1000003u ^ v; };
  std::visit(
      [&]<typename T>(const T& v) {
        if constexpr (std::is_same_v<T, RequestData::Propose>) {
          mix(std::hash<Hash>{}(v.hash));
        } else if constexpr (std::is_same_v<T, RequestData::ProposeTransactions>) {
          mix(std::hash<Hash>{}(v.propose_hash));
        } else if constexpr (std::is_same_v<T, RequestData::Prevotes>) {
          mix(v.round.value);
          mix(std::hash<Hash>{}(v.propose_hash));
        } else if constexpr (std::is_same_v<T, RequestData::Block>) {
          mix(v.height.value);
        } else if constexpr (std::is_same_v<T, RequestData::BlockOrEpoch>) {
          mix(v.block_height.value);
          mix(v.epoch.value);
        }
      },
      data.kind);
  return h;
}

std::string debug_string(const RequestData& data) {
  return std::visit(
      []<typename T>(const T& v) -> std::string {
        using tarvel_crypto::debug_string;
        if constexpr (std::is_same_v<T, RequestData::Propose>) {
          return "Propose(" + debug_string(v.hash) + ")";
        } else if constexpr (std::is_same_v<T, RequestData::PoolTransactions>) {
          return "PoolTransactions";
        } else if constexpr (std::is_same_v<T, RequestData::ProposeTransactions>) {
          return "ProposeTransactions(" + debug_string(v.propose_hash) + ")";
        } else if constexpr (std::is_same_v<T, RequestData::BlockTransactions>) {
          return "BlockTransactions";
        } else if constexpr (std::is_same_v<T, RequestData::Prevotes>) {
          return "Prevotes(" + tarvel::debug_string(v.round) + ", " + debug_string(v.propose_hash) + ")";
        } else if constexpr (std::is_same_v<T, RequestData::Block>) {
          return "Block(" + tarvel::debug_string(v.height) + ")";
        } else {
          return "BlockOrEpoch { block_height: " + tarvel::debug_string(v.block_height) +
                 ", epoch: " + tarvel::debug_string(v.epoch) + " }";
        }
      },
      data.kind);
}

std::string debug_string(const PeerState& state) {
  return "PeerState { epoch: " + tarvel::debug_string(state.epoch) +
         ", blockchain_height: " + tarvel::debug_string(state.blockchain_height) + " }";
}

std::string debug_string(const std::optional<ValidatorState>& state) {
  if (!state) return "None";
  return "Some(ValidatorState { id: " + tarvel::debug_string(state->id) +
         ", our_prevotes: " + round_map_debug(state->our_prevotes) +
         ", our_precommits: " + round_map_debug(state->our_precommits) + " })";
}

// Members are initialised in the order the class declares them, not the order written here.
// our_connect_message_ reads config.keys and so must come before keys_, which moves them away;
// message_limit_ reads consensus_config_ and must come after it.
State::State(HandlerConfig config, tarvel::ConsensusConfig consensus_config, Connect connect,
             std::unordered_map<PublicKey, Verified<Connect>> peers_map, const tarvel::Block& last_block,
             const std::optional<tarvel::Block>& last_skip_block, SystemTime start_time)
    : peers_(std::move(peers_map)),
      height_start_time_(start_time),
      our_connect_message_(Verified<Connect>::from_value(std::move(connect), config.keys.consensus_pk(),
                                                         config.keys.consensus_sk())),
      consensus_config_(std::move(consensus_config)),
      message_limit_(consensus_config_.max_message_len),
      connect_list_(std::move(config.connect_list)),
      keys_(std::move(config.keys)) {
  // find_own_id reads keys_, which is set by now. If the key is not in the list, validator_state_
  // stays empty and the node is an auditor.
  if (const auto id = find_own_id(consensus_config_)) validator_state_.emplace(ValidatorState{*id, {}, {}});
  // A skip block, when given, decides the epoch but leaves height and last hash to the last
  // ordinary block. With a last block of height 10 and epoch 12 and a skip block of epoch 14, the
  // node starts at epoch 15 and height 11.
  const auto recorded = (last_skip_block ? *last_skip_block : last_block).epoch();
  if (!recorded) tarvel::panic("No `epoch` recorded in the saved block");
  epoch_ = recorded->next();
  height_ = last_block.height.next();
  last_hash_ = last_block.object_hash();
}

// A validator's id is its position in validator_keys, so reordering that list changes ids even
// when the keys stay the same.
std::optional<ValidatorId> State::find_own_id(const tarvel::ConsensusConfig& config) const {
  const auto own = keys_.consensus_pk();
  const auto& validators = config.validator_keys;
  for (std::size_t i = 0; i < validators.size(); ++i) {
    if (validators[i].consensus_key == own) return ValidatorId{static_cast<std::uint16_t>(i)};
  }
  return std::nullopt;
}

void State::update_config(tarvel::ConsensusConfig config) {
  if (config == consensus_config_) return;
  state_logger()->trace("Updating node config={}", tarvel::debug_string(config));
  if (const auto id = find_own_id(config)) {
    if (validator_state_) {
      // Only the id changes; the votes already cast in this epoch are kept, so the checks against
      // voting twice still hold.
      validator_state_->id = *id;
    } else {
      validator_state_.emplace(ValidatorState{*id, {}, {}});
    }
  } else {
    // Leaving the validator set drops the node's own votes as well; if it is added again later, it
    // starts with empty ones.
    validator_state_.reset();
  }
  state_logger()->trace("Validator={}", debug_string(validator_state_));
  // config has to be read before the next statement moves it away.
  message_limit_.set(config.max_message_len);
  consensus_config_ = std::move(config);
}

// Records the highest round heard from a validator and returns a round this node should catch up
// to, if there is one. That is the highest round which k validators have reached, k being more
// than can be faulty, so at least one correct validator is there. With k = 2, own round 2 and
// known rounds 5, 3 and 1, rounds[1] is 3 and is returned; the lone 5 has no effect.
std::optional<Round> State::update_validator_round(ValidatorId validator, Round message_round) {
  Round& known = validator_rounds_.try_emplace(validator, Round{0}).first->second;
  // An equal round ends here too, as it cannot change the sorted list below.
  if (known >= message_round) {
    state_logger()->trace(
        "Received a message from a lower round than we know already,message_round = {},known_round = {}.",
        tarvel::debug_string(message_round), tarvel::debug_string(known));
    return std::nullopt;
  }
  known = message_round;
  const std::size_t k = tarvel::more_than_faulty(validators_count());
  if (validator_rounds_.size() < k) {
    state_logger()->trace("Count of validators, lower then max byzantine count.");
    return std::nullopt;
  }
  std::vector<Round> rounds;
  rounds.reserve(validator_rounds_.size());
  for (const auto& entry : validator_rounds_) rounds.push_back(entry.second);
  std::sort(rounds.begin(), rounds.end(), std::greater<>());
  // k is at least 1 here: n >= 1 for a running node, and with n = 0 no
  // validator index is ever accepted.
  const Round reached = rounds[k == 0 ? 0 : k - 1];
  if (reached > round_) return reached;
  return std::nullopt;
}

// Accepts a status only if its epoch is higher than the known one, so late and repeated statuses
// change nothing, even if they name another height. A height that falls while the epoch rises
// contradicts the earlier status, and the new one is dropped whole.
void State::update_peer_state(const PublicKey& peer, PeerState state) {
  PeerState& known = peer_states_.try_emplace(peer).first->second;
  if (known.epoch >= state.epoch) return;
  if (known.blockchain_height > state.blockchain_height) {
    state_logger()->warn(
        "Node {} has provided inconsistent `Status`: previously known peer state was {}, and the new one is {}",
        tarvel_crypto::debug_string(peer), debug_string(known), debug_string(state));
    return;
  }
  known = state;
}

// Splits the peers that are ahead: first those with a higher blockchain, then those level or lower
// in height but in a later epoch. At height 11 and epoch 15, a peer at height 12 goes into the
// first list and one at height 11 and epoch 16 into the second. No peer is in both.
std::pair<std::vector<PublicKey>, std::vector<PublicKey>> State::advanced_peers() const {
  std::pair<std::vector<PublicKey>, std::vector<PublicKey>> out;
  for (const auto& [key, state] : peer_states_) {
    if (state.blockchain_height > height_) {
      out.first.push_back(key);
    } else if (state.epoch > epoch_) {
      out.second.push_back(key);
    }
  }
  return out;
}

// Resets the round, lock, votes, proposes, blocks and requests. height_ and last_hash_ are not
// touched here. Clearing blocks_ destroys the patches in it, so one that is still needed must be
// taken out before this call.
void State::new_epoch(Height new_epoch_value, SystemTime start_time) {
  epoch_ = new_epoch_value;
  height_start_time_ = start_time;
  round_ = Round::first();
  locked_round_ = Round::zero();
  locked_propose_.reset();
  proposes_.clear();
  blocks_.clear();
  precommitted_unknown_proposes_.clear();
  prevote_votes_.clear();
  precommit_votes_.clear();
  validator_rounds_.clear();
  // Round numbers start over in each epoch. Votes left from the old one would make add_prevote and
  // add_precommit panic on a legitimate new vote for the same round.
  if (validator_state_) {
    validator_state_->our_prevotes.clear();
    validator_state_->our_precommits.clear();
  }
  requests_.clear();
  incomplete_block_.reset();
}

// Strikes tx off the missing lists and returns the proposes that miss nothing. These include
// proposes that were complete before tx arrived, so a caller can meet the same hash again.
std::vector<std::pair<Hash, Round>> State::check_incomplete_proposes(const Hash& tx, const Mempool& mempool) {
  std::vector<std::pair<Hash, Round>> complete;
  for (auto& [hash, state] : proposes_) {
    // erase comes first, so only a propose that was waiting for tx can be marked invalid. Such a
    // propose still counts as complete once its list is empty.
    if (state.unknown_txs.erase(tx) > 0 && mempool.invalid_txs().contains(tx)) state.is_valid = false;
    if (state.unknown_txs.empty()) complete.emplace_back(hash, state.propose.inner().round);
  }
  // Up to ten entries are put in falling order of round, so rounds 1, 3, 2 become 3, 2, 1; a
  // longer list keeps the map's order.
  if (complete.size() <= 10) {
    std::stable_sort(complete.begin(), complete.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
  }
  return complete;
}

std::vector<Verified<Prevote>> State::prevotes(Round r, const Hash& propose_hash) const {
  return entry_messages(prevote_votes_, r, propose_hash);
}

std::vector<Verified<Precommit>> State::precommits(Round r, const Hash& block_hash) const {
  return entry_messages(precommit_votes_, r, block_hash);
}

bool State::have_prevote(Round r) const {
  // Only a validator has votes of its own, so the caller must check the role first.
  if (!validator_state_) tarvel::panic("called have_prevote for auditor node");
  return validator_state_->our_prevotes.contains(r);
}

Hash State::add_self_propose(Verified<Propose> msg, PersistChanges& persist) {
  // Hash and round are taken before msg is moved into proposes_. The message is saved first, so
  // the propose is not registered here unless persist_changes returns.
  const Hash hash = msg.object_hash();
  const Round propose_round = msg.inner().round;
  persist.persist_changes([&](auto& schema) { schema.save_message(propose_round, Message{Consensus{msg}}); },
                          "Cannot save `Propose` to message cache");
  proposes_.insert_or_assign(hash, ProposeState{std::move(msg), {}, std::nullopt, true, true});
  return hash;
}

void State::log_invalid_tx(const Verified<Propose>& msg, const Hash& tx) const {
  state_logger()->error("Received propose {} with transaction `{}` known as invalid", debug_string(msg), tx.to_hex());
}

void State::add_block(tarvel::BlockPatch patch, std::vector<Hash> txs, ValidatorId proposer_id, Height block_epoch) {
  const Hash hash = patch.block_hash();
  // A block that is already known keeps its first patch, and the new one is discarded.
  if (blocks_.contains(hash)) return;
  // Braced initialisers run from left to right, so asking for the kind inside the list below would
  // read a patch already moved from.
  const auto kind = patch.kind();
  blocks_.emplace(hash, BlockState{std::move(patch), std::move(txs), proposer_id, block_epoch, kind});
}

bool State::add_prevote(Verified<Prevote> msg) {
  const auto& vote = msg.inner();
  // vote refers into msg, which is moved further down, so the values needed at that point are
  // copied.
  const ValidatorId v = vote.validator;
  const Round r = vote.round;
  if (validator_state_ && validator_state_->id == v) {
    auto [it, inserted] = validator_state_->our_prevotes.try_emplace(r, msg);
    if (!inserted) {
      // Compares the whole signed bytes: repeating the identical prevote is fine, while any
      // difference in the same round is a double vote and stops the node.
      if (it->second.raw() != msg.raw()) {
        tarvel::panic("assertion `left == right` failed: Trying to send different prevotes for the same round\n  left: " +
                      debug_string(it->second) + "\n right: " + debug_string(msg));
      }
      it->second = msg;
    }
  }
  const std::size_t n = validators_count();
  // One tally per round and hash, so votes for different proposes do not add up. With a quorum of
  // 3, two votes for one propose and one for another give false.
  auto& votes = prevote_votes_.try_emplace({r, vote.propose_hash}, n).first->second;
  votes.insert(v.index(), std::move(msg));
  return votes.count >= tarvel::byzantine_quorum(n);
}

bool State::add_precommit(Verified<Precommit> msg) {
  const auto& vote = msg.inner();
  const ValidatorId v = vote.validator;
  const Round r = vote.round;
  if (validator_state_ && validator_state_->id == v) {
    auto [it, inserted] = validator_state_->our_precommits.try_emplace(r, msg);
    if (!inserted) {
      // Only propose_hash has to match here, unlike the byte comparison for prevotes; a precommit
      // that differs elsewhere replaces the stored one.
      if (it->second.inner().propose_hash != vote.propose_hash) {
        tarvel::panic("Trying to send different precommits for same round, old=" + debug_string(it->second) +
                      ", new=" + debug_string(msg));
      }
      it->second = msg;
    }
  }
  const std::size_t n = validators_count();
  // The tally is keyed by block hash, although the check of the node's own vote above goes by
  // propose hash.
  auto& votes = precommit_votes_.try_emplace({r, vote.block_hash}, n).first->second;
  votes.insert(v.index(), std::move(msg));
  return votes.count >= tarvel::byzantine_quorum(n);
}

bool State::has_majority_prevotes(Round r, const Hash& propose_hash) const {
  return entry_has_majority(prevote_votes_, r, propose_hash, majority_count());
}

// True if some single round holds prevotes for this propose from more validators than can be
// faulty. Rounds are not summed: with a threshold of 2, one vote in round 1 and one in round 2 are
// not enough.
bool State::is_vouched_for(const Hash& propose_hash) const {
  const std::size_t enough = tarvel::more_than_faulty(validators_count());
  return std::any_of(prevote_votes_.begin(), prevote_votes_.end(), [&](const auto& entry) {
    return entry.first.second == propose_hash && entry.second.count >= enough;
  });
}

bool State::has_majority_precommits(Round r, const Hash& block_hash) const {
  return entry_has_majority(precommit_votes_, r, block_hash, majority_count());
}

tarvel_proto::BitVec State::known_prevotes(Round r, const Hash& propose_hash) const {
  const auto it = prevote_votes_.find({r, propose_hash});
  if (it != prevote_votes_.end()) return it->second.validators;
  tarvel_proto::BitVec empty;
  // Without votes the answer still has one bit per validator, all false, rather than no bits.
  empty.bits.assign(validators_count(), false);
  return empty;
}

// Looks for an own prevote, cast after the locked round, for something other than the locked
// propose. Locked on A in round 2, a prevote for B in round 3 gives true and one for A does not.
// Without a locked propose, an own prevote found in the range is enough.
bool State::have_incompatible_prevotes() const {
  for (const Round r : locked_round_.next().iter_to(round_.next())) {
    if (!validator_state_) tarvel::panic("BUG: incompatible prevotes asked of a node that is not a validator");
    const auto it = validator_state_->our_prevotes.find(r);
    if (it == validator_state_->our_prevotes.end()) continue;
    if (!locked_propose_ || *locked_propose_ != it->second.inner().propose_hash) return true;
  }
  return false;
}

// Returns true when no peer was on record for this data. Further calls add peers that retry can
// fall back on.
bool State::request(const RequestData& data, const PublicKey& peer) {
  auto& state = requests_[data];
  const bool is_new = state.known_peers.empty();
  state.known_peers.insert(peer);
  return is_new;
}

// Drops the failed peer and names another one to ask. With peers A and B, failing A yields B;
// failing B then yields nothing and removes the request, so a later request for the same data
// counts as new.
std::optional<PublicKey> State::retry(const RequestData& data, const std::optional<PublicKey>& failed) {
  const auto it = requests_.find(data);
  if (it == requests_.end()) return std::nullopt;
  if (failed) it->second.known_peers.erase(*failed);
  if (!it->second.known_peers.empty()) return *it->second.known_peers.begin();
  requests_.erase(it);
  return std::nullopt;
}

void State::add_peer_to_connect_list(const ConnectInfo& info) { connect_list_.update_peer(info.public_key, info.address); }

}  // namespace tarvel_node
