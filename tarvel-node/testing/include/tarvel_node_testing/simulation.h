#pragma once
// A deterministic in-process network of node handlers for tests and
// benchmarks. One scheduler with virtual time and one seeded generator play
// the node's internal part (timeouts at their deadline, jumps, raw messages
// verified into `Message`s) and its network part (every sent message is
// delivered after a drawn delay, or dropped, duplicated, held back by a
// partition). The first message from one node to another opens their
// connection at once: both get `PeerConnected` with the other's `Connect`;
// stopping a node closes its connections. A partition that cuts connections
// closes those across it (`PeerDisconnected` on both sides); while it lasts
// a connect attempt across it fails after `connect_retry_ms` of virtual
// time (`UnableConnectToPeer`), as the network part paces its retries.
// Like the transport, the network refuses a message longer than
// `max_message_len` or of at most 104 bytes; a refused message is a
// violation. Each handler has its own in-memory database with a genesis of
// n validators and one trivial service, so a stopped node restarts on what
// it had written. The same options and seed replay the same run.
//
// After every event the run is checked for safety: no two honest nodes
// commit different blocks at one height or in one epoch; no honest key signs
// two different prevotes, or precommits for two blocks, in one epoch and
// round; an honest validator that precommitted a propose in a round never
// prevotes another one in a later round of the epoch unless it has been
// handed a quorum of prevotes for that one in a round after its precommit
// (each of these across restarts); no honest node prevotes a propose that
// names a transaction twice, more than `txs_block_limit` transactions or a
// transaction that fails its check, nor commits such a block; no honest node
// keeps more than `PROPOSES_PER_LEADER_ROUND` proposes of one leader and
// round beside those that more validators than can be faulty prevoted in one
// round; and no honest node stops. Violations are collected, not thrown.
//
// Faulty validators run an honest handler whose messages the network alters
// on the way (`ByzantineBehaviour`), signed with their own keys.
//
// With `config_service` the ledgers also run a second service at the
// supervisor's instance id whose transactions (`config_change_tx`) schedule
// a new consensus configuration for a chosen height; that block's
// after-transactions hook writes it where the core keeps it, as the
// supervisor applies an accepted change, and every handler takes it up after
// committing the block. Nodes beyond the validators (`auditors`) start
// outside the validator set, so a change can add them. The checks follow the
// set in force in each epoch: which keys count as which validator, and the
// quorum. A change keeps `txs_block_limit` and `max_message_len`: the checks
// of those read `config`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tarvel/blockchain/blockchain.h"
#include "tarvel/blockchain/config.h"
#include "tarvel/messages.h"
#include "tarvel_crypto/crypto.h"
#include "tarvel_keys/keys.h"
#include "tarvel_merkledb/db.h"
#include "tarvel_node/consensus/handler.h"

namespace tarvel_node_testing {

using tarvel_node::SystemTime;

// The trivial service every simulated ledger runs: method 0 succeeds,
// method 1 fails with service error 5.
inline constexpr tarvel::InstanceId SERVICE_ID = 3;
// The configuration service (`SimulationOptions::config_service`), at the
// supervisor's instance id, the one service the core lets write its schema.
inline constexpr tarvel::InstanceId CONFIG_SERVICE_ID = 0;

// The key pair of seed byte `seed` (every byte of the seed).
tarvel_crypto::KeyPair seeded_keypair(std::uint8_t seed);
// Validator i: consensus key pair seeded i + 1, service key pair i + 101.
tarvel_keys::Keys validator_keys(std::size_t index);
// n validators, the default timeouts.
tarvel::ConsensusConfig consensus_config(std::size_t validators);
// The nodes' keys (`validator_keys`) in this order, the default timeouts.
tarvel::ConsensusConfig consensus_config(const std::vector<std::size_t>& nodes);
// Whether the transport lets a message of `len` bytes through: longer than
// 104 bytes and at most `max_message_len`.
bool transport_accepts(std::size_t len, std::uint32_t max_message_len);
// A transaction to the trivial service, distinct for each `nonce`.
tarvel::Verified<tarvel::AnyTx> service_tx(std::uint32_t method, std::uint64_t nonce);
// A transaction to the configuration service: `config` takes effect with the
// block at height `actual_from`. It fails with service error 1 in a block
// above that height, and leaves nothing to apply.
tarvel::Verified<tarvel::AnyTx> config_change_tx(std::uint64_t actual_from, const tarvel::ConsensusConfig& config);
// The ledger over `db`: the genesis of `config` when `db` is empty, else
// the stored chain. With `config_service` the genesis starts the
// configuration service too.
tarvel::BlockchainMut make_blockchain(std::shared_ptr<tarvel_merkledb::Database> db,
                                      const tarvel::ConsensusConfig& config, tarvel_crypto::KeyPair service_keys,
                                      bool config_service = false);

// A clock read by reference: every node of a run shares one.
class VirtualSystemState final : public tarvel_node::SystemStateProvider {
 public:
  VirtualSystemState(const SystemTime* now, std::uint16_t port) : now_(now), port_(port) {}
  tarvel_async::SocketAddress listen_address() const override;
  SystemTime current_time() const override { return *now_; }

 private:
  const SystemTime* now_;
  std::uint16_t port_;
};

// Everything a handler sent, in order.
class CapturedOutputs final : public tarvel_node::HandlerOutputs {
 public:
  void send_internal(tarvel_node::InternalCommand command) override { commands.push_back(std::move(command)); }
  void send_peer_request(tarvel_node::PeerRequest request) override { requests.push_back(std::move(request)); }
  void clear() {
    commands.clear();
    requests.clear();
  }

  std::vector<tarvel_node::InternalCommand> commands;
  std::vector<tarvel_node::PeerRequest> requests;
};

// The standard manager, except that with the given probability it asks for a
// skip block instead.
class SkippingPoolManager final : public tarvel_node::ManagePool {
 public:
  SkippingPoolManager(double skip_probability, std::uint64_t seed) : skip_(skip_probability), random_(seed) {}
  std::optional<std::vector<tarvel_crypto::Hash>> propose_block(const tarvel_node::SnapshotPool& pool,
                                                                const tarvel_node::ProposeContext& context) override;
  std::vector<tarvel_crypto::Hash> remove_transactions(const tarvel_node::SnapshotPool& pool,
                                                       const tarvel_merkledb::Snapshot& snapshot) override;
  void set_skip_probability(double skip_probability) { skip_ = skip_probability; }

 private:
  double skip_;
  std::mt19937_64 random_;
  tarvel_node::StandardPoolManager standard_;
};

// What a faulty validator does to what its handler sends.
struct ByzantineBehaviour {
  // Its precommits name another propose beside the honest block hash: a
  // skip propose of a round it leads (sent first), or an unknown one; in
  // place of the honest precommit, or after it.
  bool misnamed_precommits = false;
  // As a leader its propose names a transaction twice, more transactions
  // than `txs_block_limit`, or a transaction that fails its check (which it
  // sends first).
  bool bad_proposes = false;
  // As a leader it sends this many further proposes of unknown transactions
  // for the round.
  std::size_t extra_proposes = 0;
  // Each of its votes reaches a drawn share of its peers only, none at times.
  bool split_votes = false;
  // Beside each vote and status it sends undecodable bytes, and the message
  // under another validator's key with its own signature.
  bool garbage = false;
  // Beside each vote and status it sends this many requests (transactions of
  // the pool and of the chain, proposes, prevotes, blocks, peers).
  std::size_t request_flood = 0;
  // It stops reading: nothing sent to it arrives.
  bool deaf = false;
};

struct SimulationOptions {
  std::size_t validators = 4;
  std::uint64_t seed = 1;
  tarvel::ConsensusConfig config = consensus_config(4);
  tarvel_node::FlushPoolStrategy flush_pool_strategy = tarvel_node::FlushPoolStrategy::timeout(20);
  // Delivery delay, drawn uniformly per message (reordering comes with it).
  std::uint64_t min_delay_ms = 0;
  std::uint64_t max_delay_ms = 0;
  // The share of messages held back longer, beyond `max_delay_ms` up to
  // `late_delay_ms` (drawn uniformly).
  double late_probability = 0;
  std::uint64_t late_delay_ms = 0;
  double drop_probability = 0;
  double duplicate_probability = 0;
  // Validators that send different prevotes, precommits and proposes to
  // different peers.
  std::vector<std::size_t> equivocators;
  // How long a connect attempt across a partition that cut connections
  // takes to fail.
  std::uint64_t connect_retry_ms = 500;
  // The probability that a leader's pool manager asks for a skip block.
  double skip_probability = 0;
  // Each node's store can be made to die at a chosen merge (`fail_store_at`).
  bool failing_stores = false;
  // Faulty validators by index (an equivocator is faulty too).
  std::map<std::size_t, ByzantineBehaviour> byzantine;
  // With this probability an honest validator that signs a precommit (and so
  // holds a lock) is killed, without a shutdown that would flush its
  // transaction cache, after a delay drawn up to `kill_delay_ms` (before, at
  // or after its next cache flush), and restarted `restart_after_ms` later.
  double kill_after_precommit_probability = 0;
  std::uint64_t kill_delay_ms = 0;
  std::uint64_t restart_after_ms = 1000;
  // Nodes after the validators, with the keys `validator_keys(validators +
  // k)`, outside the genesis validator set.
  std::size_t auditors = 0;
  // The ledgers run the configuration service (`config_change_tx`).
  bool config_service = false;
};

class Simulation {
 public:
  explicit Simulation(SimulationOptions options);
  ~Simulation();
  Simulation(const Simulation&) = delete;
  Simulation& operator=(const Simulation&) = delete;

  // Creates and initialises every handler.
  void start();
  // Handles the next event; false when there is none.
  bool step();
  // Handles events up to and including virtual time `until`.
  void run_until(SystemTime until);
  void run_for(std::chrono::milliseconds duration) { run_until(now_ + duration); }
  // Handles events until `done` holds or `limit` has passed; whether it held.
  bool run_while_not(const std::function<bool()>& done, std::chrono::milliseconds limit);

  SystemTime now() const { return now_; }
  SystemTime start_time() const { return start_; }
  std::size_t size() const { return nodes_.size(); }
  // None while the node is stopped.
  tarvel_node::NodeHandler* node(std::size_t index);
  bool is_running(std::size_t index) const;
  const std::shared_ptr<tarvel_merkledb::Database>& database(std::size_t index) const;
  // The number of normal blocks after genesis that the node committed.
  std::uint64_t committed_height(std::size_t index) const;
  // The number of transactions the node committed.
  std::uint64_t committed_transactions(std::size_t index) const;
  // The highest committed height reached by at least `count` running nodes.
  std::uint64_t quorum_height(std::size_t count) const;
  // The consensus configuration the node's ledger holds.
  tarvel::ConsensusConfig stored_config(std::size_t index) const;

  // Drops the handler (its database stays); events for it are lost.
  void stop_node(std::size_t index);
  // A new handler over the node's database, initialised.
  void restart_node(std::size_t index);
  // The node's store dies at its `merges`-th merge from now (needs
  // `failing_stores`); the node stops when that failure stops its handler,
  // which is a crash, not a violation. `restart_node` revives the store.
  void fail_store_at(std::size_t index, std::uint64_t merges);
  // The number of nodes stopped by a dying store so far.
  std::uint64_t store_crashes() const { return store_crashes_; }
  // Messages between different groups are dropped until `heal`. With
  // `cut_connections` the connections across groups close too, and none
  // opens across them until `heal`.
  void partition(std::vector<std::vector<std::size_t>> groups, bool cut_connections = false);
  void heal();
  // The message faults from now on.
  void set_network(std::uint64_t min_delay_ms, std::uint64_t max_delay_ms, double drop_probability,
                   double duplicate_probability, double late_probability = 0);
  // Not an equivocator.
  bool is_honest(std::size_t index) const;
  // The lowest and the highest committed height of the running honest nodes
  // (0, 0 when none runs).
  std::pair<std::uint64_t, std::uint64_t> honest_heights() const;
  // Hands the transaction to the node as if submitted through its API.
  void submit(std::size_t index, tarvel::Verified<tarvel::AnyTx> tx);
  // Pauses or resumes the node's consensus through its API.
  void set_enabled(std::size_t index, bool enabled);
  // The leaders' skip probability from now on, restarted nodes included.
  void set_skip_probability(double skip_probability);

  // One line per node: running or not, height, epoch, round, known peers,
  // open connections; for failure reports.
  std::string describe() const;

  const std::vector<std::string>& violations() const { return violations_; }
  std::uint64_t events_handled() const { return events_; }
  std::uint64_t messages_sent() const { return messages_; }
  // Messages the transport's length limits refused.
  std::uint64_t messages_refused() const { return refused_; }
  // Validators killed after a precommit so far.
  std::uint64_t kills() const { return kills_; }
  // Messages that faulty validators added, altered or withheld, and
  // messages lost on a validator that stopped reading.
  std::uint64_t altered_messages() const { return forged_; }

 private:
  struct Node;
  class Outputs;
  struct Item {
    std::size_t node;
    std::uint64_t incarnation;  // internal items only; 0 for network items
    tarvel_node::Event event;
    // When set, run in place of handing `event` to the node.
    std::function<void()> control{};
  };
  // (node, epoch) -> the round and propose of its latest precommit.
  using LockKey = std::pair<std::size_t, std::uint64_t>;
  // (node, epoch, round, propose) -> the validators whose prevotes it was handed.
  using SeenKey = std::tuple<std::size_t, std::uint64_t, std::uint32_t, tarvel_crypto::Hash>;

  void schedule(SystemTime at, Item item);
  void deliver(std::size_t from, tarvel_node::PeerRequest::SendMessage message);
  void route(std::size_t from, std::size_t to, const tarvel::SignedMessage& message);
  void internal(std::size_t node, std::uint64_t incarnation, tarvel_node::InternalCommand command);
  void record_vote(const tarvel::SignedMessage& message);
  void check_lock_rule(std::size_t node, const tarvel_node::Prevote& prevote);
  void note_handed(std::size_t node, const tarvel_node::Event& event);
  void check_kept_proposes(std::size_t index);
  void maybe_kill(std::size_t node);
  // A faulty validator's message to `to`: routed as it is, altered, or
  // beside forged ones; false when the original must not be routed.
  bool misbehave(std::size_t from, std::size_t to, const tarvel::SignedMessage& message);
  void route_bytes(std::size_t from, std::size_t to, std::vector<std::uint8_t> bytes);
  void check_commits(std::size_t index);
  // The validators' consensus keys in force in `epoch` as the node that asks
  // sees them: those of the epoch once a handler has reached it, else the
  // node's own.
  const std::vector<tarvel_crypto::PublicKey>& validators_of(std::size_t node, std::uint64_t epoch);
  bool connected(std::size_t a, std::size_t b) const;
  void violation(std::string text);

  SimulationOptions options_;
  SystemTime start_;
  SystemTime now_;
  std::mt19937_64 random_;
  std::uint64_t seq_ = 0;
  std::map<std::pair<SystemTime, std::uint64_t>, Item> queue_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::map<tarvel_crypto::PublicKey, std::size_t> by_key_;
  std::vector<std::size_t> group_of_;
  bool cut_ = false;
  // Connect attempts that will fail, (from, to).
  std::set<std::pair<std::size_t, std::size_t>> dialling_;
  // Open connections, (lower index, higher index).
  std::set<std::pair<std::size_t, std::size_t>> links_;
  // (author, epoch, round, is precommit) -> voted hash.
  std::map<std::tuple<std::size_t, std::uint64_t, std::uint32_t, bool>, tarvel_crypto::Hash> votes_;
  std::map<std::uint64_t, tarvel_crypto::Hash> blocks_by_height_;
  std::map<std::uint64_t, tarvel_crypto::Hash> blocks_by_epoch_;
  std::vector<std::string> violations_;
  std::uint64_t events_ = 0;
  std::uint64_t messages_ = 0;
  std::uint64_t store_crashes_ = 0;
  std::uint64_t refused_ = 0;
  std::uint64_t kills_ = 0;
  std::uint64_t forged_ = 0;
  std::map<LockKey, std::pair<std::uint32_t, tarvel_crypto::Hash>> locks_;
  std::map<SeenKey, std::set<std::uint16_t>> handed_;
  // Proposes that no honest node may prevote, made by faulty validators.
  std::set<tarvel_crypto::Hash> impossible_proposes_;
  std::set<std::size_t> kill_pending_;
  // Epoch -> the validators' consensus keys in force in it, recorded when a
  // handler first reaches the epoch.
  std::map<std::uint64_t, std::vector<tarvel_crypto::PublicKey>> epoch_validators_;
  std::vector<tarvel_crypto::PublicKey> scratch_validators_;
};

}  // namespace tarvel_node_testing
