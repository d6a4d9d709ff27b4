#pragma once
// Everything one node knows about the consensus it takes part in: its
// validator identity, the configuration in force, the epoch, height and
// round, its lock, the proposes, blocks and votes of the epoch, outstanding
// requests and the peers' last statuses. The transactions are the mempool's
// (`Mempool`): `State` reads what it knows of them where a propose or a block
// names them.
//
// `State` stores, counts and looks up; the node handler decides. The handler
// owns one `State` and is its only user, on its event loop, so `State` has
// no lock; the one shared member is the connect list. Iteration orders never
// depend on addresses or a per-process seed: hashed containers hash the
// values' bytes, so a run replays the same way from the same inputs.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "tarvel/blockchain/block.h"
#include "tarvel/blockchain/blockchain.h"
#include "tarvel/blockchain/config.h"
#include "tarvel/blockchain/tx_pool.h"
#include "tarvel/helpers/types.h"
#include "tarvel/messages.h"
#include "tarvel_base/panic.h"
#include "tarvel/runtime/dispatcher/dispatcher.h"
#include "tarvel_crypto/crypto.h"
#include "tarvel_keys/keys.h"
#include "tarvel_node/config.h"
#include "tarvel_node/connect_list.h"
#include "tarvel_node/events.h"
#include "tarvel_node/messages.h"
#include "tarvel_node/mempool/mempool.h"
#include "tarvel_node/transport/noise/message_limit.h"
#include "tarvel_node/consensus/schema.h"
#include "tarvel_node/shared_connect_list.h"
#include "tarvel_proto/bit_vec.h"

namespace tarvel_node {

using tarvel_crypto::Hash;
using tarvel_crypto::PublicKey;
using SystemTime = std::chrono::system_clock::time_point;

struct RoundHash {
  std::size_t operator()(Round r) const noexcept { return std::hash<std::uint32_t>{}(r.value); }
};
struct RoundHashPairHash {
  std::size_t operator()(const std::pair<Round, Hash>& key) const noexcept {
    return std::hash<Hash>{}(key.second) * 31 + key.first.value;
  }
};

// This node as a validator: its index and its own votes per round.
struct ValidatorState {
  ValidatorId id{};
  std::unordered_map<Round, Verified<Prevote>, RoundHash> our_prevotes;
  std::unordered_map<Round, Verified<Precommit>, RoundHash> our_precommits;
};

// What a peer's `Status` says.
struct PeerState {
  Height epoch{};
  Height blockchain_height{};
  bool operator==(const PeerState&) const = default;
};

struct ProposeState {
  Verified<Propose> propose;
  // The propose's transactions not known yet; complete when empty.
  std::unordered_set<Hash> unknown_txs;
  // Set by the handler once the propose is executed.
  std::optional<Hash> block_hash;
  // Stored in the consensus message cache.
  bool is_saved = false;
  // False once one of its transactions is known to be invalid.
  bool is_valid = true;

  bool has_unknown_txs() const { return !unknown_txs.empty(); }
};

struct BlockState {
  tarvel::BlockPatch patch;
  std::vector<Hash> txs;
  ValidatorId proposer_id{};
  Height epoch{};
  tarvel::BlockKind kind = tarvel::BlockKind::Normal;
};

// The votes counted for one (round, hash): each validator at most once. The
// bit count is fixed when the entry is made; an index at or above it is
// never counted.
template <typename T>
struct Votes {
  std::vector<T> messages;
  tarvel_proto::BitVec validators;
  std::size_t count = 0;

  explicit Votes(std::size_t validators_count) { validators.bits.assign(validators_count, false); }

  // Counts `message` of validator `v`; false when it was not counted.
  bool insert(std::size_t v, T message) {
    if (v >= validators.bits.size() || validators.bits[v]) return false;
    validators.bits[v] = true;
    ++count;
    messages.push_back(std::move(message));
    return true;
  }
};

struct IncompleteBlock {
  Verified<BlockResponse> msg;
  std::unordered_set<Hash> unknown_txs;
  // The response's precommits, checked once on receipt.
  std::vector<Verified<Precommit>> precommits{};
};

struct RequestState {
  // The peers believed to hold the data.
  std::unordered_set<PublicKey> known_peers;
  // Requests for transactions, which go round the peers: how many attempts
  // were made and whom the last one asked.
  std::uint32_t attempts = 0;
  std::optional<PublicKey> asked;
};

// What is asked of peers. Compared and hashed by its tag, then its data.
struct RequestData {
  struct Propose {
    Hash hash;
    bool operator==(const Propose&) const = default;
  };
  struct PoolTransactions {
    bool operator==(const PoolTransactions&) const = default;
  };
  struct ProposeTransactions {
    Hash propose_hash;
    bool operator==(const ProposeTransactions&) const = default;
  };
  struct BlockTransactions {
    bool operator==(const BlockTransactions&) const = default;
  };
  struct Prevotes {
    Round round;
    Hash propose_hash;
    bool operator==(const Prevotes&) const = default;
  };
  struct Block {
    Height height;
    bool operator==(const Block&) const = default;
  };
  struct BlockOrEpoch {
    Height block_height;
    Height epoch;
    bool operator==(const BlockOrEpoch&) const = default;
  };
  std::variant<Propose, PoolTransactions, ProposeTransactions, BlockTransactions, Prevotes, Block, BlockOrEpoch> kind;

  bool operator==(const RequestData&) const = default;
};

struct RequestDataHash {
  std::size_t operator()(const RequestData& data) const noexcept;
};

// "Propose(Hash(..))", "PoolTransactions", "Prevotes(Round(1), Hash(..))",
// "BlockOrEpoch { block_height: Height(1), epoch: Height(2) }", ...
std::string debug_string(const RequestData& data);
// "PeerState { epoch: Height(1), blockchain_height: Height(2) }".
std::string debug_string(const PeerState& state);
// "Some(ValidatorState { id: ValidatorId(1), our_prevotes: {..},
// our_precommits: {..} })" or "None".
std::string debug_string(const std::optional<ValidatorState>& state);

// How many different proposes one leader may have kept for one round: its
// own, plus two more from restarts that lost it before it was stored. A
// further one is evidence of equivocation and is refused, so that one
// validator cannot make the node keep, request and execute without bound;
// unless more validators than can be faulty prevoted it in one round (see
// `State::is_vouched_for`).
inline constexpr std::size_t PROPOSES_PER_LEADER_ROUND = 3;

// A refused foreign propose.
struct ProposeError {
  std::string text;
  const std::string& message() const { return text; }
  bool operator==(const ProposeError&) const = default;
};

// The counted votes by round and hash, and the outstanding requests.
using PrevoteVotes = std::unordered_map<std::pair<Round, Hash>, Votes<Verified<Prevote>>, RoundHashPairHash>;
using PrecommitVotes = std::unordered_map<std::pair<Round, Hash>, Votes<Verified<Precommit>>, RoundHashPairHash>;
using RequestStates = std::unordered_map<RequestData, RequestState, RequestDataHash>;

class State {
 public:
  // Round 0 (the handler sets the round to play); the epoch is the "epoch"
  // header of the last skip block if given, else of the last block, plus 1
  // (stops with "No `epoch` recorded in the saved block" when absent).
  // `connect` is signed with the consensus key.
  State(HandlerConfig config, tarvel::ConsensusConfig consensus_config, Connect connect,
        std::unordered_map<PublicKey, Verified<Connect>> peers, const tarvel::Block& last_block,
        const std::optional<tarvel::Block>& last_skip_block, SystemTime start_time);

  const tarvel_keys::Keys& keys() const& { return keys_; }
  const tarvel_keys::Keys& keys() const&& = delete;
  const Verified<Connect>& our_connect_message() const& { return our_connect_message_; }
  const Verified<Connect>& our_connect_message() const&& = delete;
  // A further handle to the same list.
  SharedConnectList connect_list() const { return connect_list_; }
  const tarvel::ConsensusConfig& consensus_config() const& { return consensus_config_; }
  const tarvel::ConsensusConfig& consensus_config() const&& = delete;
  // The configuration's `max_message_len`, shared with the peer connections.
  const MessageLimit& message_limit() const& { return message_limit_; }
  const MessageLimit& message_limit() const&& = delete;
  const std::optional<ValidatorState>& validator_state() const& { return validator_state_; }
  const std::optional<ValidatorState>& validator_state() const&& = delete;
  std::size_t validators_count() const { return consensus_config_.validator_keys.size(); }
  std::size_t majority_count() const { return tarvel::byzantine_quorum(validators_count()); }

  // Replaces the configuration unless it is equal; the own key's new index
  // (if any) becomes the validator id, keeping the own votes.
  void update_config(tarvel::ConsensusConfig config);
  // The round to jump to: the highest round that at least (n + 2) / 3
  // validators have reached, when it is above the current one.
  std::optional<Round> update_validator_round(ValidatorId validator, Round round);
  // Keeps a newer epoch's status unless its height went down (then warns).
  void update_peer_state(const PublicKey& peer, PeerState state);
  // Peers above our height; among the others, those above our epoch. Both in
  // ascending key order.
  std::pair<std::vector<PublicKey>, std::vector<PublicKey>> advanced_peers() const;
  // A new epoch: round 1, no lock, and the epoch's proposes, blocks, votes,
  // requests and validator rounds forgotten.
  void new_epoch(Height epoch, SystemTime start_time);
  // Marks `tx` known in every propose (invalid where `mempool` knows it as
  // such); the complete ones (again those complete before), highest round
  // first when at most 10.
  std::vector<std::pair<Hash, Round>> check_incomplete_proposes(const Hash& tx, const Mempool& mempool);

  // The counted messages of an entry in counting order, or none.
  std::vector<Verified<Prevote>> prevotes(Round round, const Hash& propose_hash) const;
  std::vector<Verified<Precommit>> precommits(Round round, const Hash& block_hash) const;
  // Stops with "called have_prevote for auditor node" on an auditor.
  bool have_prevote(Round round) const;

  // Stores the own propose in the message cache (stopping with "Cannot save
  // `Propose` to message cache: ..." on failure), then keeps it.
  Hash add_self_propose(Verified<Propose> msg, PersistChanges& persist);
  // A foreign propose: "Propose already found", "Received propose with
  // already committed transaction", or refused once its leader has
  // `PROPOSES_PER_LEADER_ROUND` proposes of its round kept, unless it is
  // vouched for (`is_vouched_for`); a transaction `mempool`
  // knows as invalid marks it invalid. `transactions` and `pool` answer `contains` for
  // "core.transactions" and "core.transactions_pool"; `mempool`'s cache is asked first.
  template <typename Transactions, typename Pool>
  std::expected<ProposeState*, ProposeError> add_propose(Verified<Propose> msg, const Mempool& mempool,
                                                          const Transactions& transactions, const Pool& pool);
  // Keeps the first block with a hash; a later one is dropped.
  void add_block(tarvel::BlockPatch patch, std::vector<Hash> txs, ValidatorId proposer_id, Height epoch);
  // Starts collecting a block's transactions. Stops when a collection runs
  // already, or when the block carries a committed or invalid transaction.
  template <typename Transactions, typename Pool>
  const IncompleteBlock& create_incomplete_block(Verified<BlockResponse> msg, const Mempool& mempool,
                                                 const Transactions& transactions, const Pool& pool);

  // Count a vote; true when its entry has reached the quorum. Own votes are
  // remembered per round and must not change.
  bool add_prevote(Verified<Prevote> msg);
  bool add_precommit(Verified<Precommit> msg);
  bool has_majority_prevotes(Round round, const Hash& propose_hash) const;
  // Whether more validators than can be faulty ((n - 1) / 3 + 1) prevoted
  // the propose in one round: an honest validator holds it, so the node must
  // be able to keep it whatever else its leader sent, or it could never join
  // the honest validators locked on it. Honest validators prevote one
  // propose a round, so this admits no flood.
  bool is_vouched_for(const Hash& propose_hash) const;
  bool has_majority_precommits(Round round, const Hash& block_hash) const;
  // The entry's validator bits, or n clear bits.
  tarvel_proto::BitVec known_prevotes(Round round, const Hash& propose_hash) const;
  // Whether the node prevoted, after its lock round up to the current round,
  // for something other than its locked propose.
  bool have_incompatible_prevotes() const;

  // Records that `peer` can answer; true when the request is new.
  bool request(const RequestData& data, const PublicKey& peer);
  // The next peer to ask after `failed` (if any) failed; none (and the
  // request forgotten) when no peer is left.
  std::optional<PublicKey> retry(const RequestData& data, const std::optional<PublicKey>& failed);

  // Sets the peer's address in the shared connect list.
  void add_peer_to_connect_list(const ConnectInfo& info);

  // ---- What the handler reads ----------------------------------------------
  const std::unordered_map<PublicKey, Verified<Connect>>& peers() const& { return peers_; }
  const std::unordered_map<PublicKey, Verified<Connect>>& peers() const&& = delete;
  const std::unordered_map<PublicKey, ConnectedPeerAddr>& connections() const& { return connections_; }
  const std::unordered_map<PublicKey, ConnectedPeerAddr>& connections() const&& = delete;
  const SystemTime& height_start_time() const& { return height_start_time_; }
  const SystemTime& height_start_time() const&& = delete;
  const Height& epoch() const& { return epoch_; }
  const Height& epoch() const&& = delete;
  const Height& height() const& { return height_; }
  const Height& height() const&& = delete;
  const Round& round() const& { return round_; }
  const Round& round() const&& = delete;
  const Round& locked_round() const& { return locked_round_; }
  const Round& locked_round() const&& = delete;
  const std::optional<Hash>& locked_propose() const& { return locked_propose_; }
  const std::optional<Hash>& locked_propose() const&& = delete;
  const Hash& last_hash() const& { return last_hash_; }
  const Hash& last_hash() const&& = delete;
  const std::unordered_map<Hash, ProposeState>& proposes() const& { return proposes_; }
  const std::unordered_map<Hash, ProposeState>& proposes() const&& = delete;
  const std::unordered_map<Hash, BlockState>& blocks() const& { return blocks_; }
  const std::unordered_map<Hash, BlockState>& blocks() const&& = delete;
  const PrevoteVotes& prevote_votes() const& { return prevote_votes_; }
  const PrevoteVotes& prevote_votes() const&& = delete;
  const PrecommitVotes& precommit_votes() const& { return precommit_votes_; }
  const PrecommitVotes& precommit_votes() const&& = delete;
  const std::vector<Consensus>& queued() const& { return queued_; }
  const std::vector<Consensus>& queued() const&& = delete;
  const std::unordered_map<Hash, std::pair<Round, Hash>>& precommitted_unknown_proposes() const& {
    return precommitted_unknown_proposes_;
  }
  const std::unordered_map<Hash, std::pair<Round, Hash>>& precommitted_unknown_proposes() const&& = delete;
  const RequestStates& requests() const& { return requests_; }
  const RequestStates& requests() const&& = delete;
  const std::map<PublicKey, PeerState>& peer_states() const& { return peer_states_; }
  const std::map<PublicKey, PeerState>& peer_states() const&& = delete;
  const std::map<ValidatorId, Round>& validator_rounds() const& { return validator_rounds_; }
  const std::map<ValidatorId, Round>& validator_rounds() const&& = delete;
  const std::optional<IncompleteBlock>& incomplete_block() const& { return incomplete_block_; }
  const std::optional<IncompleteBlock>& incomplete_block() const&& = delete;

  // ---- What the handler changes as it goes ---------------------------------
  void set_height_start_time(SystemTime time) { height_start_time_ = time; }
  void set_round(Round round) { round_ = round; }
  // Locks on `propose_hash` in `round`.
  void lock(Round round, const Hash& propose_hash) {
    locked_round_ = round;
    locked_propose_ = propose_hash;
  }
  // After the commit of block `block_hash` (and `new_epoch`): the next
  // height.
  void record_commit(const Hash& block_hash) {
    height_ = height_.next();
    last_hash_ = block_hash;
  }
  void add_peer(const PublicKey& key, Verified<Connect> connect) { peers_.insert_or_assign(key, std::move(connect)); }
  // True when the peer was known.
  bool remove_peer(const PublicKey& key) { return peers_.erase(key) > 0; }
  void add_connection(const PublicKey& key, ConnectedPeerAddr addr) {
    connections_.insert_or_assign(key, std::move(addr));
  }
  void remove_connection(const PublicKey& key) { connections_.erase(key); }
  // Keeps a consensus message of a later round for when the node gets there.
  void queue(Consensus message) { queued_.push_back(std::move(message)); }
  // The kept messages, none left behind.
  std::vector<Consensus> take_queued() {
    auto taken = std::move(queued_);
    queued_.clear();
    return taken;
  }
  // The stores the handler edits in place: the proposes' execution marks,
  // the executed blocks it commits, the requests it settles, the block it
  // collects, and the precommits that wait for their propose.
  std::unordered_map<Hash, ProposeState>& mutable_proposes() { return proposes_; }
  std::unordered_map<Hash, BlockState>& mutable_blocks() { return blocks_; }
  RequestStates& mutable_requests() { return requests_; }
  std::optional<IncompleteBlock>& mutable_incomplete_block() { return incomplete_block_; }
  std::unordered_map<Hash, std::pair<Round, Hash>>& mutable_precommitted_unknown_proposes() {
    return precommitted_unknown_proposes_;
  }

 private:
  void log_invalid_tx(const Verified<Propose>& msg, const Hash& tx) const;
  std::optional<ValidatorId> find_own_id(const tarvel::ConsensusConfig& config) const;

  std::unordered_map<PublicKey, Verified<Connect>> peers_;
  std::unordered_map<PublicKey, ConnectedPeerAddr> connections_;
  SystemTime height_start_time_;
  Height epoch_{};
  Height height_{};
  Round round_{};
  Round locked_round_{};
  std::optional<Hash> locked_propose_;
  Hash last_hash_{};
  std::unordered_map<Hash, ProposeState> proposes_;
  std::unordered_map<Hash, BlockState> blocks_;
  PrevoteVotes prevote_votes_;
  PrecommitVotes precommit_votes_;
  std::vector<Consensus> queued_;
  std::unordered_map<Hash, std::pair<Round, Hash>> precommitted_unknown_proposes_;
  RequestStates requests_;
  std::map<PublicKey, PeerState> peer_states_;
  std::map<ValidatorId, Round> validator_rounds_;
  std::optional<IncompleteBlock> incomplete_block_;
  std::optional<ValidatorState> validator_state_;
  Verified<Connect> our_connect_message_;
  tarvel::ConsensusConfig consensus_config_;
  MessageLimit message_limit_;
  SharedConnectList connect_list_;
  tarvel_keys::Keys keys_;
};

template <typename Transactions, typename Pool>
std::expected<ProposeState*, ProposeError> State::add_propose(Verified<Propose> msg, const Mempool& mempool,
                                                              const Transactions& transactions, const Pool& pool) {
  const Hash hash = msg.object_hash();
  if (proposes_.contains(hash)) return std::unexpected(ProposeError{"Propose already found"});
  const auto& value = msg.inner();
  const auto kept = std::count_if(proposes_.begin(), proposes_.end(), [&](const auto& entry) {
    const auto& other = entry.second.propose.inner();
    return other.validator == value.validator && other.round == value.round;
  });
  if (static_cast<std::size_t>(kept) >= PROPOSES_PER_LEADER_ROUND && !is_vouched_for(hash)) {
    return std::unexpected(ProposeError{"Received one propose too many from the leader of its round: evidence of "
                                        "equivocation, dropped"});
  }
  std::unordered_set<Hash> unknown;
  bool valid = true;
  for (const auto& tx : msg.inner().transactions) {
    if (mempool.tx_cache().contains_transaction(tx)) continue;
    if (transactions.contains(tx)) {
      if (pool.contains(tx)) continue;
      return std::unexpected(ProposeError{"Received propose with already committed transaction"});
    }
    if (mempool.invalid_txs().contains(tx)) {
      log_invalid_tx(msg, tx);
      valid = false;
      continue;
    }
    unknown.insert(tx);
  }
  auto [it, inserted] =
      proposes_.insert_or_assign(hash, ProposeState{std::move(msg), std::move(unknown), std::nullopt, false, valid});
  return &it->second;
}

template <typename Transactions, typename Pool>
const IncompleteBlock& State::create_incomplete_block(Verified<BlockResponse> msg, const Mempool& mempool,
                                                      const Transactions& transactions, const Pool& pool) {
  if (incomplete_block_) tarvel::panic("assertion failed: self.incomplete_block().is_none()");
  std::unordered_set<Hash> unknown;
  for (const auto& tx : msg.inner().transactions) {
    if (mempool.tx_cache().contains_transaction(tx) || pool.contains(tx)) continue;
    if (transactions.contains(tx)) tarvel::panic("Received block with already committed transaction");
    if (mempool.invalid_txs().contains(tx)) tarvel::panic("Received a block with transaction known as invalid");
    unknown.insert(tx);
  }
  incomplete_block_.emplace(IncompleteBlock{std::move(msg), std::move(unknown), {}});
  return *incomplete_block_;
}

}  // namespace tarvel_node
