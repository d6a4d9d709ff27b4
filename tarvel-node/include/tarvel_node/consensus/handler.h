#pragma once
// The node handler: the single owner of the node's consensus state. The
// node's event loop hands it one event at a time; everything it sends (a
// message for a peer, a timer, a message to verify) leaves through
// `HandlerOutputs`, which must never block. Every "now" comes from
// `SystemStateProvider::current_time`, so a handler driven by a virtual
// clock and captured outputs behaves exactly the same way each run.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tarvel/blockchain/blockchain.h"
#include "tarvel/blockchain/config.h"
#include "tarvel/blockchain/pool_admission.h"
#include "tarvel/blockchain/tx_pool.h"
#include "tarvel/messages.h"
#include "tarvel_async/socket_address.h"
#include "tarvel_node/events.h"
#include "tarvel_node/messages.h"
#include "tarvel_node/mempool/mempool.h"
#include "tarvel_node/mempool/pool.h"
#include "tarvel_node/consensus/schema.h"
#include "tarvel_node/consensus/shared_state.h"
#include "tarvel_node/consensus/state.h"

namespace tarvel_node {

// What a timer is for; it comes back unchanged at its deadline.
struct TimeoutKind {
  struct Status {
    Height epoch;
    bool operator==(const Status&) const = default;
  };
  struct Round {
    Height epoch;
    tarvel::Round round;
    bool operator==(const Round&) const = default;
  };
  struct Request {
    RequestData data;
    std::optional<PublicKey> peer;
    bool operator==(const Request&) const = default;
  };
  struct Propose {
    Height epoch;
    tarvel::Round round;
    bool operator==(const Propose&) const = default;
  };
  struct UpdateApiState {
    bool operator==(const UpdateApiState&) const = default;
  };
  struct PeerExchange {
    bool operator==(const PeerExchange&) const = default;
  };
  struct FlushPool {
    bool operator==(const FlushPool&) const = default;
  };
  // Sends the transactions gathered for gossip.
  struct Gossip {
    bool operator==(const Gossip&) const = default;
  };
  std::variant<Status, Round, Request, Propose, UpdateApiState, PeerExchange, FlushPool, Gossip> kind;
  bool operator==(const TimeoutKind&) const = default;
};

// What the handler asks of the node's internal part.
struct InternalCommand {
  struct Timeout {
    SystemTime time;
    TimeoutKind timeout;
    bool operator==(const Timeout&) const = default;
  };
  struct JumpToRound {
    Height height;
    Round round;
    bool operator==(const JumpToRound&) const = default;
  };
  // The bytes of a received `SignedMessage`, to be checked and decoded.
  struct VerifyMessage {
    std::vector<std::uint8_t> raw;
    bool operator==(const VerifyMessage&) const = default;
  };
  std::variant<Timeout, JumpToRound, VerifyMessage> kind;
  bool operator==(const InternalCommand&) const = default;
};

// What the internal part hands back.
struct InternalEvent {
  struct JumpToRound {
    Height height;
    Round round;
  };
  struct Timeout {
    TimeoutKind timeout;
  };
  struct MessageVerified {
    Message message;
  };
  std::variant<JumpToRound, Timeout, MessageVerified> kind;

  static InternalEvent jump_to_round(Height height, Round round) { return {JumpToRound{height, round}}; }
  static InternalEvent timeout(TimeoutKind timeout) { return {Timeout{std::move(timeout)}}; }
  static InternalEvent message_verified(Message message) { return {MessageVerified{std::move(message)}}; }
};

// One event for the handler.
struct Event {
  std::variant<PeerEvent, Verified<tarvel::AnyTx>, ApiRequest, InternalEvent> kind;
};

// Where the handler's commands and peer requests go. Implementations hand
// each item over without waiting (detached sends into bounded channels in
// the node; a capture or a simulated network in tests).
class HandlerOutputs {
 public:
  virtual ~HandlerOutputs() = default;
  virtual void send_internal(InternalCommand command) = 0;
  virtual void send_peer_request(PeerRequest request) = 0;
};

// The node's listening address and its clock.
class SystemStateProvider {
 public:
  virtual ~SystemStateProvider() = default;
  virtual tarvel_async::SocketAddress listen_address() const = 0;
  virtual SystemTime current_time() const = 0;
};

// Persists the connect list when a peer is added through the API.
class ConfigManager {
 public:
  virtual ~ConfigManager() = default;
  virtual void store_connect_list(const ConnectListConfig& connect_list) = 0;
};

// The start of round `round` of an epoch that began at `epoch_start`, for
// the first round's length `first_round_timeout` (ms): each later round is
// 10 % of it longer than the one before.
SystemTime round_start_time(SystemTime epoch_start, std::uint64_t first_round_timeout, Round round);
// `time` plus `ms` milliseconds.
SystemTime add_millis(SystemTime time, std::uint64_t ms);
// (epoch + round) mod n in wrapping 64-bit arithmetic.
ValidatorId leader_of(Height epoch, Round round, std::size_t validators_count);

// Each envelope of `precommits` checked and decoded as a signed
// `Precommit`, in order; the first failure's error ("Failed to verify
// signature.", "Unable to decode message", ...).
tarvel_proto::ConvertResult<std::vector<Verified<tarvel::Precommit>>> into_verified(
    std::span<const std::vector<std::uint8_t>> precommits);

// Why `txs` cannot be the transactions of a block under `config`: one hash
// named twice ("transaction {hash} is named twice"), or more hashes than
// `txs_block_limit` ("{count} transactions, above txs_block_limit = {limit}");
// none when they can. Honest leaders never propose such a list, so it is
// refused before anything is stored, requested or executed for it.
std::optional<std::string> refuse_block_transactions(std::span<const Hash> txs, const tarvel::ConsensusConfig& config);

// How many rounds above the current one a validator's queued messages may
// reach; messages of later rounds are counted for jumps but not kept.
inline constexpr std::uint32_t QUEUED_ROUNDS_WINDOW = 32;

// How many blocks a node that catches up asks for at once: the next one and
// those after it. Each answer waiting for its turn is at most one message
// (`max_message_len`), so the window bounds what a catching-up node holds.
inline constexpr std::uint64_t SYNC_WINDOW = 16;
// A block of the window beyond the next one that has not arrived this long
// after it was asked for is asked for again, of the next peer that holds it.
inline constexpr std::uint64_t BLOCK_AHEAD_RETRY_MS = 1000;

// A peer's pool is asked for at most once in this time, however many
// statuses arrive meanwhile.
inline constexpr std::uint64_t POOL_REQUEST_INTERVAL_MS = 10000;

class NodeHandler {
 public:
  NodeHandler(tarvel::BlockchainMut blockchain, std::string external_address, std::shared_ptr<HandlerOutputs> outputs,
              std::shared_ptr<const SystemStateProvider> system_state, HandlerConfig config, SharedNodeState api_state,
              std::shared_ptr<ConfigManager> config_manager, std::unique_ptr<ManagePool> pool_manager);
  NodeHandler(const NodeHandler&) = delete;
  NodeHandler& operator=(const NodeHandler&) = delete;

  void initialize();
  // True when the event loop must stop (after `Shutdown`).
  bool handle_event(Event event);

  // The draws of `exchange_peers` follow `seed` from now on (they are
  // seeded from the OS otherwise).
  void seed_random(std::uint64_t seed) { random_.seed(seed); }
  const State& state() const { return state_; }
  const Mempool& mempool() const { return mempool_; }
  const tarvel::BlockchainMut& blockchain() const { return blockchain_; }
  const SystemStateProvider& system_state() const { return *system_state_; }
  bool is_enabled() const { return is_enabled_; }
  void add_plugin(std::unique_ptr<NodePlugin> plugin) { plugins_.push_back(std::move(plugin)); }

 private:
  // The tests drive the steps below one at a time through it.
  friend struct NodeHandlerTestPeer;

  void handle_message(Message message);

  // ---- Consensus ----------------------------------------------------------
  void handle_consensus(Consensus message);
  bool check_propose_and_broadcast_prevote(Round round, const Hash& propose_hash);
  void check_propose_and_broadcast_precommit(Round round, const Hash& propose_hash, const Hash& block_hash);
  bool broadcast_prevote(Round round, const Hash& propose_hash);
  void broadcast_precommit(Round round, const Hash& propose_hash, const Hash& block_hash);
  bool handle_full_propose(const Hash& propose_hash, Round propose_round);
  bool handle_majority_prevotes(Round round, const Hash& propose_hash);
  // Commits the block of a quorum of precommits once this node has executed
  // a propose to it: the one it executed itself, else one the precommits
  // name (its own first). False when the block was committed.
  bool handle_majority_precommits(Round round, const Hash& block_hash);
  Hash execute(const Hash& propose_hash);
  void commit(const Hash& block_hash, std::vector<Verified<tarvel::Precommit>> precommits, std::optional<Round> round);
  void process_new_round();

  // ---- Transactions -------------------------------------------------------
  // Where a transaction handed to `receive_tx` comes from.
  enum class TxSource {
    // Submitted to this node; it holds a place in the pool's admission.
    Api,
    // Sent by a peer.
    Peer,
  };
  // The intake of a checked transaction. A peer's is dropped and counted
  // when the pool is full, unless the node holds it already or a propose or
  // the block being collected waits for it. A submission gives its admission
  // place back once handled and, when accepted, is gossiped; a peer's is not
  // sent on. A refusal is logged as a warning that names the source.
  void receive_tx(Verified<tarvel::AnyTx> tx, TxSource source);
  // Adds the transaction to the mempool, then takes the consensus steps that
  // waited for it: an expedited propose, a complete propose, a complete
  // block. A duplicate changes nothing.
  std::expected<void, HandleTxError> handle_tx(Verified<tarvel::AnyTx> tx);
  // Adds an accepted transaction to the batch for peers, sending the batch
  // once it fills a message and arming the gossip timer for a fresh one.
  void gossip(const tarvel::SignedMessage& tx);
  // Sends the gathered transactions to every peer as one message each.
  void flush_gossip();

  // ---- Peers --------------------------------------------------------------
  void handle_connect(Verified<Connect> connect);
  bool remove_peer_with_addr(const PublicKey& key);
  void broadcast_status();
  // Registers a block request (and a pool request) to a peer that is ahead.
  void handle_status(const Verified<Status>& status);
  // Sends every known `Connect` to the requester, each unchanged.
  void handle_peers_request(const Verified<PeersRequest>& request);
  // Asks one peer, drawn uniformly from the known ones, for its peers.
  void exchange_peers();

  // ---- Block synchronisation ---------------------------------------------
  // Takes up a block kept from ahead when its turn has come; else registers
  // a request for the next block with the first peer ahead, and asks at
  // once for the blocks after it, up to `SYNC_WINDOW` in all, each of a
  // peer that holds it, in turn (again after `BLOCK_AHEAD_RETRY_MS`).
  void request_next_block();
  // Checks a peer's block and commits it or starts collecting its
  // transactions; a failed check is logged and changes nothing. A block
  // asked for ahead of the next one is kept, unchecked, until its turn.
  void handle_block_response(const Verified<BlockResponse>& response);
  // Executes and commits the collected block; stops with "No saved block"
  // when there is none.
  void handle_full_block();

  // ---- Answers ------------------------------------------------------------
  void handle_request(const Requests& request);
  void handle_response(const Responses& response);
  // The transactions of `hashes` that are known, packed into responses
  // within the message limit; unknown hashes are skipped.
  void send_transactions_by_hash(const PublicKey& peer, std::span<const Hash> hashes);
  // Hands each transaction to verification; they come back as messages.
  void handle_transactions_response(const Verified<TransactionsResponse>& response);

  // ---- Requests -----------------------------------------------------------
  void request(const RequestData& data, const PublicKey& peer);
  // The timeout of one attempt, `delay_ms` from now.
  void add_request_timeout(RequestData data, std::optional<PublicKey> peer, std::uint64_t delay_ms);
  void handle_request_timeout(const RequestData& data, const std::optional<PublicKey>& peer);
  void send_request(const RequestData& data, const PublicKey& peer);

  // ---- Outputs and timers -------------------------------------------------
  void connect(const PublicKey& key);
  void send_to_peer(const PublicKey& key, tarvel::SignedMessage message);
  void broadcast(const tarvel::SignedMessage& message);
  void send_internal(InternalCommand command);
  bool is_leader() const;
  void add_round_timeout();
  void add_propose_timeout();
  void add_status_timeout();
  void add_peer_exchange_timeout();
  void add_update_api_state_timeout();
  void add_flush_pool_timeout();

  bool expedited_propose_allowed() const { return expedited_propose_allowed_; }
  SystemTime now() const { return system_state_->current_time(); }
  void handle_timeout(TimeoutKind timeout);
  void handle_propose_timeout(Height epoch, Round round);
  void handle_propose(Verified<Propose> msg);
  void handle_prevote(Verified<Prevote> msg);
  void handle_precommit(Verified<tarvel::Precommit> msg);
  void queue_ahead(Consensus message, ValidatorId validator, Round round);
  // Logs the precommits of `round` for `block_hash` that name `propose_hash`,
  // which executes to `executed` (or holds an invalid transaction): evidence
  // against their authors, otherwise ignored.
  void log_wrong_precommits(Round round, const Hash& propose_hash, const Hash& block_hash,
                            const std::optional<Hash>& executed) const;
  // After the replay of the message cache: the lock that the node's own
  // precommits or the cached prevotes of a lock show, when above the lock
  // the replay restored.
  void restore_lock();
  bool is_leader_of(Round round) const;
  // Whether a propose or the block being collected lacks this transaction.
  bool is_awaited(const Hash& tx) const;
  // How many bytes of transactions `peer` may be answered now; `spent`
  // bytes are then taken from its allowance.
  std::uint64_t answer_allowance(const PublicKey& peer);
  void spend_answer_allowance(const PublicKey& peer, std::uint64_t spent);
  void save_to_cache(Round round, Message message, std::string_view error_text);
  void handle_block_request(const Verified<BlockRequest>& request);
  // Why a block response is refused; `routine` marks what synchronisation
  // meets in its normal course (a copy of a block already committed, a
  // second copy while one is being collected), which is no fault of the peer.
  struct BlockRefusal {
    BlockRefusal(std::string text, bool routine = false) : text(std::move(text)), routine(routine) {}
    std::string text;
    bool routine = false;
  };
  // The verified precommits of an acceptable block, or why it is refused.
  std::expected<std::vector<Verified<tarvel::Precommit>>, BlockRefusal> check_block_response(
      const Verified<BlockResponse>& response) const;
  template <typename T>
  Verified<T> sign(T value) const {
    return Verified<T>::from_value(std::move(value), state_.keys().consensus_pk(), state_.keys().consensus_sk());
  }

  // What a peer may still be answered, refilled over time.
  struct AnswerAllowance {
    std::uint64_t bytes = 0;
    SystemTime at{};
  };

  SharedNodeState api_state_;
  tarvel::BlockchainMut blockchain_;
  std::vector<std::unique_ptr<NodePlugin>> plugins_;
  std::shared_ptr<const SystemStateProvider> system_state_;
  std::shared_ptr<HandlerOutputs> outputs_;
  std::shared_ptr<ConfigManager> config_manager_;
  std::unique_ptr<ManagePool> pool_manager_;
  PersistTo<tarvel::BlockchainMut> persist_;
  // Before `state_`, which takes the configuration.
  Mempool mempool_;
  State state_;
  // Accepted transactions not yet gossiped, with their packed size.
  std::vector<std::vector<std::uint8_t>> gossip_;
  std::uint64_t gossip_size_ = 0;
  bool gossip_armed_ = false;
  std::unordered_map<PublicKey, AnswerAllowance> answer_allowances_;
  NodeRole node_role_ = NodeRole::auditor();
  bool is_enabled_ = true;
  bool expedited_propose_allowed_ = true;
  std::mt19937_64 random_{std::random_device{}()};
  // Blocks beyond the next one: when each was last asked for and how often,
  // and the answers kept until their turn; by height, within the window.
  struct BlockAsked {
    SystemTime at;
    std::uint64_t times = 0;
  };
  std::map<std::uint64_t, BlockAsked> blocks_asked_;
  std::map<std::uint64_t, Verified<BlockResponse>> blocks_ahead_;
  // When the pool of a peer was last asked for.
  std::optional<SystemTime> last_pool_request_;
};

}  // namespace tarvel_node
