/*
 * Drives several node handlers from one queue of events ordered by virtual time and checks
 * consensus safety as they run. What a handler emits comes in through Outputs: internal commands
 * go back into the queue tagged with the node's incarnation, while messages pass deliver, are
 * altered there for faulty senders, and reach route_bytes, which draws losses and delays and
 * queues the receipt. step takes the earliest entry, moves the clock to it, hands the event over
 * and then inspects the handler and its store. Network and kill draws share one generator and
 * equal times are served in order of insertion, so adding or moving a draw or a schedule call
 * changes what a given seed plays. Votes, locks and committed blocks are kept outside the nodes,
 * which is how the checks hold across restarts.
 */
#include "tarvel_node_testing/simulation.h"

#include <algorithm>
#include <numeric>
#include <array>

#include <fmt/format.h>

#include "tarvel/blockchain/builder.h"
#include "tarvel/blockchain/schema.h"
#include "tarvel_base/panic.h"
#include "tarvel/runtime/dispatcher/supervisor_extensions.h"
#include "tarvel_core_testing/test_runtime.h"
#include "tarvel_merkledb/indexes/map.h"
#include "tarvel_merkledb_testing/memory_db.h"
#include "tarvel_node/transport/noise/transport.h"
#include "tarvel_node_testing/failing_db.h"

namespace tarvel_node_testing {

namespace mdb = tarvel_merkledb;
using tarvel_node::Consensus;
using tarvel_node::Event;
using tarvel_node::InternalCommand;
using tarvel_node::InternalEvent;
using tarvel_node::Message;
using tarvel_node::PeerEvent;
using tarvel_node::PeerRequest;

tarvel_crypto::KeyPair seeded_keypair(std::uint8_t seed) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(seed);
  return tarvel_crypto::KeyPair::from_seed(tarvel_crypto::Seed(bytes));
}

// Index 0 gets seeds 1 and 101, index 3 gets 4 and 104. The pairs stay distinct for small networks
// only: at index 100 the consensus seed would equal the service seed of node 0, and the cast wraps
// at 256.
tarvel_keys::Keys validator_keys(std::size_t index) {
  return tarvel_keys::Keys{seeded_keypair(static_cast<std::uint8_t>(index + 1)),
                           seeded_keypair(static_cast<std::uint8_t>(index + 101))};
}

tarvel::ConsensusConfig consensus_config(std::size_t validators) {
  std::vector<std::size_t> nodes(validators);
  std::iota(nodes.begin(), nodes.end(), std::size_t{0});
  return consensus_config(nodes);
}

// The position in `nodes` becomes the validator id: for {2, 0} validator 0 is node 2. Votes name
// validators by that position, so reordering the list changes who leads and who signs as whom.
tarvel::ConsensusConfig consensus_config(const std::vector<std::size_t>& nodes) {
  std::vector<tarvel::ValidatorKeys> keys;
  for (const auto i : nodes) {
    const auto node = validator_keys(i);
    keys.push_back(tarvel::ValidatorKeys{node.consensus_pk(), node.service_pk()});
  }
  return tarvel::ConsensusConfig{}.with_validator_keys(std::move(keys));
}

// The lower bound is exclusive, which is why the garbage made in misbehave starts at
// MIN_MESSAGE_LEN + 1 bytes.
bool transport_accepts(std::size_t len, std::uint32_t max_message_len) {
  return len > tarvel_node::MIN_MESSAGE_LEN && len <= max_message_len;
}

tarvel::Verified<tarvel::AnyTx> service_tx(std::uint32_t method, std::uint64_t nonce) {
  // One author signs the service transactions, so two of them differ by method and nonce alone.
  static const auto keys = seeded_keypair(250);
  std::vector<std::uint8_t> arguments(8);
  // Little-endian: nonce 258 becomes the bytes 2, 1 and six zeros.
  for (std::size_t i = 0; i < 8; ++i) arguments[i] = static_cast<std::uint8_t>(nonce >> (8 * i));
  return tarvel::Verified<tarvel::AnyTx>::from_value(tarvel::AnyTx{{SERVICE_ID, method}, std::move(arguments)},
                                                     keys.public_key(), keys.secret_key());
}

tarvel::Verified<tarvel::AnyTx> config_change_tx(std::uint64_t actual_from, const tarvel::ConsensusConfig& config) {
  static const auto keys = seeded_keypair(252);
  // The layout that method 0 of the configuration service reads back: eight little-endian bytes of
  // height, then the encoded configuration up to the end.
  std::vector<std::uint8_t> arguments(8);
  for (std::size_t i = 0; i < 8; ++i) arguments[i] = static_cast<std::uint8_t>(actual_from >> (8 * i));
  const auto bytes = config.to_bytes();
  arguments.insert(arguments.end(), bytes.begin(), bytes.end());
  return tarvel::Verified<tarvel::AnyTx>::from_value(tarvel::AnyTx{{CONFIG_SERVICE_ID, 0}, std::move(arguments)},
                                                     keys.public_key(), keys.secret_key());
}

namespace {

// Configurations waiting for their height, by height.
using PendingConfigs = mdb::MapIndex<mdb::Fork*, std::uint64_t, tarvel::ConsensusConfig>;

// The method and the hook both open the index through here, under the same name in the service's
// own data, so what a transaction schedules in one block is what the hook finds in a later one.
PendingConfigs pending_configs(const tarvel::ExecutionContext& context) {
  auto index = PendingConfigs::from_access(context.service_data(), mdb::IndexAddress::from_root("pending"));
  if (!index) tarvel::panic("Cannot open the pending configurations");
  return std::move(*index);
}

// The refusals share service error 1 and differ in their text alone.
tarvel::CallResult config_refused(std::string text) {
  return tarvel::CallResult(std::unexpected(tarvel::ExecutionError(tarvel::ErrorKind::service(1), std::move(text))));
}

// Schedules a configuration as the supervisor accepts a proposal: only for a
// height above the last committed block; its after-transactions hook applies
// it in the block of that height.
void add_config_service(tarvel_core_testing::TestRuntime::State& state) {
  auto& service = state.services[CONFIG_SERVICE_ID];
  // The checks come before the write, so a refused call leaves the pending index as it was. A
  // second configuration for the same height takes the place of the first.
  service.methods[0] = [](tarvel::ExecutionContext& context, tarvel_crypto::ByteSpan arguments) {
    // Guards both the loop below and subspan(8). Exactly eight bytes pass here and leave an empty
    // configuration for the decoder to judge.
    if (arguments.size() < 8) return config_refused("no height");
    std::uint64_t actual_from = 0;
    for (std::size_t i = 0; i < 8; ++i) actual_from |= std::uint64_t{arguments[i]} << (8 * i);
    auto config = tarvel::ConsensusConfig::from_bytes(arguments.subspan(8));
    if (!config) return config_refused("undecodable configuration");
    const tarvel::CoreSchema<mdb::ReadonlyFork> core(context.data().fork().readonly());
    // While block 5 executes, the last committed height is 4: a change for 5 is accepted, because
    // the hook of block 5 runs after its transactions, and a change for 4 is refused, because no
    // later hook would look for it.
    if (actual_from <= core.height().value) return config_refused("the height has passed");
    pending_configs(context).put(actual_from, std::move(*config));
    return tarvel::CallResult{};
  };
  service.after_transactions = [](tarvel::ExecutionContext& context) {
    std::optional<tarvel::ConsensusConfig> config;
    {
      // The list of hashes counts genesis: with blocks 0 to 4 stored its length is 5, and 5 is the
      // height now executing.
      const tarvel::CoreSchema<mdb::ReadonlyFork> core(context.data().fork().readonly());
      // The height of the block being executed.
      const std::uint64_t block = core.block_hashes_by_height().len();
      auto pending = pending_configs(context);
      config = pending.get(block);
      if (!config) return tarvel::CallResult{};
      // Taken out once it is due, so the index holds just the changes that still wait.
      pending.remove(block);
    }
    // The inner scope has closed the read-only core schema and the pending index by now, so the
    // core's entry is opened for writing with neither of them still open on the fork.
    context.supervisor_extensions().writeable_core_schema().consensus_config_entry().set(std::move(*config));
    return tarvel::CallResult{};
  };
}

}  // namespace

tarvel::BlockchainMut make_blockchain(std::shared_ptr<mdb::Database> db, const tarvel::ConsensusConfig& config,
                                      tarvel_crypto::KeyPair service_keys, bool config_service) {
  // The methods live in the runtime's state in memory and not in the store, so they are registered
  // again whenever a node starts over an existing database.
  auto [runtime, state] = tarvel_core_testing::TestRuntime::create(0);
  auto& service = state->services[SERVICE_ID];
  service.methods[0] = [](tarvel::ExecutionContext&, tarvel_crypto::ByteSpan) { return tarvel::CallResult{}; };
  service.methods[1] = [](tarvel::ExecutionContext&, tarvel_crypto::ByteSpan) {
    return tarvel::CallResult(std::unexpected(tarvel::ExecutionError(tarvel::ErrorKind::service(5), "method failed")));
  };
  // Both services are instances of this one artifact; the runtime's state tells them apart by
  // instance id.
  const auto artifact = tarvel::ArtifactId::from_raw_parts(0, "s", tarvel::Version{1, 0, 0, {}, {}});
  auto builder = tarvel::GenesisConfigBuilder(config).with_artifact(artifact);
  if (config_service) {
    add_config_service(*state);
    builder = std::move(builder).with_instance(tarvel::InstanceInitParams::create(CONFIG_SERVICE_ID, "config", artifact));
  }
  auto genesis =
      std::move(builder).with_instance(tarvel::InstanceInitParams::create(SERVICE_ID, "s", artifact)).build();
  // The receiving end goes away when this function returns. The ledger takes a sender, but
  // simulated transactions reach a handler as queued events (see submit), not through this
  // channel.
  auto [sender, receiver] = tarvel::api_channel<tarvel::Verified<tarvel::AnyTx>>(1);
  return tarvel::BlockchainBuilder(tarvel::Blockchain(std::move(db), std::move(service_keys), std::move(sender)))
      .with_runtime(std::move(runtime))
      .with_genesis_config(std::move(genesis))
      .build();
}

tarvel_async::SocketAddress VirtualSystemState::listen_address() const {
  return *tarvel_async::SocketAddress::parse("127.0.0.1:" + std::to_string(port_));
}

std::optional<std::vector<tarvel_crypto::Hash>> SkippingPoolManager::propose_block(
    const tarvel_node::SnapshotPool& pool, const tarvel_node::ProposeContext& context) {
  // Drawn from the manager's own generator, so a leader's choice to skip takes nothing from the
  // sequence that decides delays and losses.
  if (std::bernoulli_distribution(skip_)(random_)) return std::nullopt;
  return standard_.propose_block(pool, context);
}

std::vector<tarvel_crypto::Hash> SkippingPoolManager::remove_transactions(const tarvel_node::SnapshotPool& pool,
                                                                          const mdb::Snapshot& snapshot) {
  return standard_.remove_transactions(pool, snapshot);
}

// ---- Simulation -------------------------------------------------------------------

struct Simulation::Node {
  // Kept when the handler goes, so a restarted node continues from what was written and heights
  // can be read while it is stopped.
  std::shared_ptr<mdb::Database> db;
  std::shared_ptr<FailingDatabase> failing;  // the same store, when stores can fail
  // Declared before the handler, which holds a non-owning pointer to it: members are destroyed in
  // reverse order, so the handler goes first.
  std::unique_ptr<VirtualSystemState> clock;
  std::unique_ptr<tarvel_node::NodeHandler> handler;
  // Dangles once the handler is reset; test `handler` before using it, as set_skip_probability
  // does.
  SkippingPoolManager* pool_manager = nullptr;  // owned by the handler
  // Raised at every stop and every start, so timers of an earlier handler can be told from those
  // of the present one. The first start makes it 1, which leaves 0 free to mark network items.
  std::uint64_t incarnation = 0;
  // The epoch at which check_commits last walked this node's chain.
  std::uint64_t seen_epoch = 0;
};

// Made anew for each handler with the incarnation it belongs to. Its calls arrive while the
// handler is still working on an event, so both paths end in the queue and none calls into a
// handler's event handling from here.
class Simulation::Outputs final : public tarvel_node::HandlerOutputs {
 public:
  Outputs(Simulation* sim, std::size_t node, std::uint64_t incarnation)
      : sim_(sim), node_(node), incarnation_(incarnation) {}
  void send_internal(InternalCommand command) override { sim_->internal(node_, incarnation_, std::move(command)); }
  void send_peer_request(PeerRequest request) override {
    sim_->deliver(node_, std::get<PeerRequest::SendMessage>(std::move(request.kind)));
  }

 private:
  Simulation* sim_;
  std::size_t node_;
  std::uint64_t incarnation_;
};

Simulation::Simulation(SimulationOptions options)
    : options_(std::move(options)),
      start_(std::chrono::sys_days{std::chrono::year{2024} / 1 / 1}),
      now_(start_),
      random_(options_.seed) {
  // The default configuration names four validators; with `validators` set to 7 the key list is
  // rebuilt for seven and the other parameters stay. A list of the right length is kept even if it
  // holds other keys.
  if (options_.config.validator_keys.size() != options_.validators) {
    auto keys = consensus_config(options_.validators).validator_keys;
    options_.config = std::move(options_.config).with_validator_keys(std::move(keys));
  }
  const std::size_t nodes = options_.validators + options_.auditors;
  for (std::size_t i = 0; i < nodes; ++i) {
    auto node = std::make_unique<Node>();
    if (options_.failing_stores) {
      node->failing = std::make_shared<FailingDatabase>(std::make_shared<tarvel_merkledb_testing::MemoryDatabase>());
      node->db = node->failing;
    } else {
      node->db = std::make_shared<tarvel_merkledb_testing::MemoryDatabase>();
    }
    // The clock keeps the address of now_, which is one reason a Simulation can't be copied. The
    // port matches the address that deliver puts into PeerConnected.
    node->clock = std::make_unique<VirtualSystemState>(&now_, static_cast<std::uint16_t>(2000 + i));
    nodes_.push_back(std::move(node));
    // Auditors are entered as well, so messages to them find their node although no genesis
    // validator has their key.
    by_key_.emplace(validator_keys(i).consensus_pk(), i);
  }
  group_of_.assign(nodes, 0);
}

Simulation::~Simulation() = default;

// Nodes come up in index order. What an early node sends while initialising to one that has no
// handler yet is lost.
void Simulation::start() {
  for (std::size_t i = 0; i < nodes_.size(); ++i) restart_node(i);
}

// Serves the first start too. The old handler is dropped before a new one opens the same database,
// and raising the incarnation makes the old one's queued timers stale.
void Simulation::restart_node(std::size_t index) {
  auto& node = *nodes_[index];
  node.handler.reset();
  ++node.incarnation;
  // Must come before the ledger is built, since a store that is still stopped would refuse the
  // merges of the new start.
  if (node.failing) node.failing->resume();
  tarvel_node::ConnectListConfig connect_list;
  for (std::size_t j = 0; j < nodes_.size(); ++j) {
    connect_list.peers.push_back(tarvel_node::ConnectInfo{"node" + std::to_string(j), validator_keys(j).consensus_pk()});
  }
  tarvel_node::MemoryPoolConfig mempool;
  mempool.flush_pool_strategy = options_.flush_pool_strategy;
  const auto keys = validator_keys(index);
  auto config = tarvel_node::HandlerConfig::create(connect_list, {}, mempool, keys);
  auto blockchain = make_blockchain(node.db, options_.config, keys.service, options_.config_service);
  // With seed 2, node 3 gets 2003. The incarnation is left out, so a restarted leader plays its
  // skip draws from the beginning again.
  auto pool_manager = std::make_unique<SkippingPoolManager>(options_.skip_probability, options_.seed * 1000 + index);
  node.pool_manager = pool_manager.get();
  // The handler is stored in the node before initialize runs: messages sent during initialisation
  // go through deliver, which reads the sender's state from `nodes_`. The clock is passed with a
  // deleter that does nothing because the Node owns it.
  node.handler = std::make_unique<tarvel_node::NodeHandler>(
      std::move(blockchain), "node" + std::to_string(index),
      std::make_shared<Outputs>(this, index, node.incarnation), std::shared_ptr<const VirtualSystemState>(node.clock.get(), [](const VirtualSystemState*) {}),
      std::move(config), tarvel_node::SharedNodeState(500), nullptr, std::move(pool_manager));
  // Here the incarnation counts: with seed 1, node 2 starts with 1021 and, after a stop and a
  // restart that raise the incarnation to 3, with 1023.
  node.handler->seed_random(options_.seed * 1000 + index * 10 + node.incarnation);
  try {
    node.handler->initialize();
  } catch (const tarvel::Panic& panic) {
    violation(fmt::format("node {} stopped while starting: {}", index, panic.message()));
    node.handler.reset();
    return;
  }
  // Compares the chain found in the store with what other nodes committed, and records the
  // validators of the epoch the node starts in.
  check_commits(index);
}

void Simulation::fail_store_at(std::size_t index, std::uint64_t merges) {
  // Without a FailingDatabase the request would have no effect and a test would pass without a
  // crash, so it panics instead.
  if (!nodes_[index]->failing) tarvel::panic("fail_store_at needs failing_stores");
  nodes_[index]->failing->fail_in(merges);
}

// Works on a node that is already stopped as well: no link is left to close and the incarnation
// just rises again.
void Simulation::stop_node(std::size_t index) {
  nodes_[index]->handler.reset();
  ++nodes_[index]->incarnation;
  for (auto it = links_.begin(); it != links_.end();) {
    if (it->first != index && it->second != index) {
      ++it;
      continue;
    }
    const std::size_t other = it->first == index ? it->second : it->first;
    // The other side learns of it through the queue, at the present time but after what is already
    // queued for that time. The stopped node itself has no handler left to tell.
    schedule(now_, Item{other, 0, Event{PeerEvent{PeerEvent::PeerDisconnected{validator_keys(index).consensus_pk()}}}});
    it = links_.erase(it);
  }
}

// The pointer is good until the node is next stopped or restarted.
tarvel_node::NodeHandler* Simulation::node(std::size_t index) { return nodes_[index]->handler.get(); }
const std::shared_ptr<mdb::Database>& Simulation::database(std::size_t index) const { return nodes_[index]->db; }

bool Simulation::is_running(std::size_t index) const { return nodes_[index]->handler != nullptr; }

std::uint64_t Simulation::committed_height(std::size_t index) const {
  // The schema reads through a raw pointer, so the snapshot has to stay alive beside it. Reading
  // the store and not the handler makes this work for stopped nodes.
  auto snapshot = nodes_[index]->db->snapshot();
  return tarvel::SnapshotSchema(snapshot.get()).height().value;
}

std::uint64_t Simulation::committed_transactions(std::size_t index) const {
  auto snapshot = nodes_[index]->db->snapshot();
  return tarvel::SnapshotSchema(snapshot.get()).transactions_len();
}

tarvel::ConsensusConfig Simulation::stored_config(std::size_t index) const {
  auto snapshot = nodes_[index]->db->snapshot();
  return tarvel::SnapshotSchema(snapshot.get()).consensus_config();
}

std::uint64_t Simulation::quorum_height(std::size_t count) const {
  std::vector<std::uint64_t> heights;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (is_running(i)) heights.push_back(committed_height(i));
  }
  // Also keeps the index below within range: fewer running nodes than `count`, or a count of 0,
  // gives 0.
  if (heights.size() < count || count == 0) return 0;
  std::sort(heights.begin(), heights.end(), std::greater<>());
  // Sorted from high to low, the entry at count - 1 is reached by `count` nodes: heights 7, 5, 5,
  // 3 with a count of 3 give 5.
  return heights[count - 1];
}

void Simulation::partition(std::vector<std::vector<std::size_t>> groups, bool cut_connections) {
  // Nodes that no group lists share one further group: with {{0, 1}, {2}} among five nodes, 3 and
  // 4 get number 2 and still reach each other. A node listed twice belongs to the later group.
  group_of_.assign(nodes_.size(), groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (auto i : groups[g]) group_of_[i] = g;
  }
  cut_ = cut_connections;
  // Without the cut the links stay open and the handlers notice nothing; route_bytes drops what
  // crosses the groups.
  if (!cut_) return;
  for (auto it = links_.begin(); it != links_.end();) {
    const auto [a, b] = *it;
    if (connected(a, b)) {
      ++it;
      continue;
    }
    schedule(now_, Item{a, 0, Event{PeerEvent{PeerEvent::PeerDisconnected{validator_keys(b).consensus_pk()}}}});
    schedule(now_, Item{b, 0, Event{PeerEvent{PeerEvent::PeerDisconnected{validator_keys(a).consensus_pk()}}}});
    it = links_.erase(it);
  }
}

// Closed links are not reopened here but by the next message between the two nodes. A connect
// attempt that was already failing still reports its failure at its time.
void Simulation::heal() {
  group_of_.assign(nodes_.size(), 0);
  cut_ = false;
}

// Messages already queued keep their arrival times. `late_delay_ms` has no parameter here, so late
// messages appear only if the options gave it a value above the normal delay.
void Simulation::set_network(std::uint64_t min_delay_ms, std::uint64_t max_delay_ms, double drop_probability,
                             double duplicate_probability, double late_probability) {
  options_.late_probability = late_probability;
  options_.min_delay_ms = min_delay_ms;
  options_.max_delay_ms = max_delay_ms;
  options_.drop_probability = drop_probability;
  options_.duplicate_probability = duplicate_probability;
}

// An entry in `byzantine` makes a validator faulty even when its behaviour has nothing switched
// on, and the checks on honest nodes then pass it over.
bool Simulation::is_honest(std::size_t index) const {
  return std::find(options_.equivocators.begin(), options_.equivocators.end(), index) == options_.equivocators.end() &&
         !options_.byzantine.contains(index);
}

std::pair<std::uint64_t, std::uint64_t> Simulation::honest_heights() const {
  // Empty until a node qualifies; starting from zeros would hold the minimum at 0.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (!is_running(i) || !is_honest(i)) continue;
    const auto height = committed_height(i);
    range = range ? std::pair{std::min(range->first, height), std::max(range->second, height)} : std::pair{height, height};
  }
  return range.value_or(std::pair<std::uint64_t, std::uint64_t>{0, 0});
}

bool Simulation::connected(std::size_t a, std::size_t b) const { return group_of_[a] == group_of_[b]; }

void Simulation::submit(std::size_t index, tarvel::Verified<tarvel::AnyTx> tx) {
  // Enters the queue without delay or loss, but is dropped if the node is stopped when its turn
  // comes.
  schedule(now_, Item{index, 0, Event{std::move(tx)}});
}

void Simulation::set_enabled(std::size_t index, bool enabled) {
  schedule(now_, Item{index, 0,
                      Event{tarvel_node::ApiRequest{tarvel_node::ApiRequest::SetConsensusEnabled{enabled}}}});
}

void Simulation::set_skip_probability(double skip_probability) {
  // Stored for managers built by later restarts; the loop then reaches those that exist now.
  options_.skip_probability = skip_probability;
  for (auto& node : nodes_) {
    if (node->handler) node->pool_manager->set_skip_probability(skip_probability);
  }
}

void Simulation::schedule(SystemTime at, Item item) {
  // A deadline that has passed is moved up to the present, so time can't run backwards: a timeout
  // for 90 ms scheduled at 100 ms gets the key (100, next number). The running number serves equal
  // times in order of insertion and keeps the keys unique.
  queue_.emplace(std::pair{std::max(at, now_), seq_++}, std::move(item));
}

void Simulation::internal(std::size_t node, std::uint64_t incarnation, InternalCommand command) {
  std::visit(
      [&](auto&& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, InternalCommand::Timeout>) {
          // Carries the incarnation, so that a timer set before a restart doesn't fire in the
          // handler that follows.
          schedule(c.time, Item{node, incarnation, Event{InternalEvent::timeout(std::move(c.timeout))}});
        } else if constexpr (std::is_same_v<C, InternalCommand::JumpToRound>) {
          schedule(now_, Item{node, incarnation, Event{InternalEvent::jump_to_round(c.height, c.round)}});
        } else {
          // Verification takes no virtual time, yet the result comes as an event of its own behind
          // those already queued for this moment. A new kind of command would land in this branch.
          auto message = Message::from_bytes(c.raw);
          if (!message) return;  // a failed check drops the message
          schedule(now_, Item{node, incarnation, Event{InternalEvent::message_verified(std::move(*message))}});
        }
      },
      std::move(command.kind));
}

void Simulation::record_vote(const tarvel::SignedMessage& message) {
  // Peers pass on others' prevotes unchanged: a vote is its author's.
  const auto author = by_key_.find(message.author);
  // Looked up by the author in the message and not by the sender, so a prevote relayed by a faulty
  // node still counts for the honest one that signed it.
  if (author == by_key_.end() || !is_honest(author->second)) return;
  const std::size_t from = author->second;
  auto decoded = Message::from_bytes(message.to_bytes());
  if (!decoded) return;
  const auto* consensus = std::get_if<Consensus>(&decoded->kind);
  if (!consensus) return;
  // Returns true just for the first sighting of this vote. The same vote goes to many peers and
  // may be sent again, and repeats with an equal hash are fine. The entries outlive restarts, so a
  // node that forgot its vote and signs another is caught.
  auto check = [&](std::uint64_t epoch, std::uint32_t round, bool is_precommit, const tarvel_crypto::Hash& hash) {
    auto [it, inserted] = votes_.emplace(std::tuple{from, epoch, round, is_precommit}, hash);
    if (!inserted && it->second != hash) {
      violation(fmt::format("node {} signed two different {} in epoch {}, round {}", from,
                            is_precommit ? "precommits" : "prevotes", epoch, round));
    }
    return inserted;
  };
  if (const auto* prevote = std::get_if<tarvel::Verified<tarvel_node::Prevote>>(&consensus->kind)) {
    const auto& value = prevote->inner();
    if (check(value.epoch.value, value.round.value, false, value.propose_hash)) {
      check_lock_rule(from, value);
      if (impossible_proposes_.contains(value.propose_hash)) {
        violation(fmt::format("node {} prevoted a propose that no honest leader makes, in epoch {}, round {}", from,
                              value.epoch.value, value.round.value));
      }
    }
    // A node counts its own prevote without being handed it. It is added after the lock check on
    // purpose: otherwise a prevote could complete the very quorum that is needed to justify it.
    handed_[SeenKey{from, value.epoch.value, value.round.value, value.propose_hash}].insert(value.validator.value);
  } else if (const auto* precommit = std::get_if<tarvel::Verified<tarvel::Precommit>>(&consensus->kind)) {
    const auto& value = precommit->inner();
    const bool fresh = check(value.epoch.value, value.round.value, true, value.block_hash);
    // Keeps the precommit of the highest round in the epoch. If the lock is from round 3, a
    // repeated precommit from round 2 leaves it alone.
    auto [lock, first] = locks_.try_emplace(LockKey{from, value.epoch.value}, value.round.value, value.propose_hash);
    if (!first && value.round.value > lock->second.first) lock->second = {value.round.value, value.propose_hash};
    // Limited to the first sighting; a draw per recipient would multiply the chance of a kill by
    // the number of peers.
    if (fresh) maybe_kill(from);
  }
}

void Simulation::check_lock_rule(std::size_t node, const tarvel_node::Prevote& prevote) {
  const std::uint64_t epoch = prevote.epoch.value;
  const auto lock = locks_.find(LockKey{node, epoch});
  if (lock == locks_.end()) return;
  const auto [locked_round, locked_propose] = lock->second;
  // A prevote up to the locked round, or for the locked propose itself, needs no justification.
  if (prevote.round.value <= locked_round || prevote.propose_hash == locked_propose) return;
  // A quorum of prevotes for this propose, handed to the node in a round
  // after its precommit and not after this prevote, frees it.
  const std::size_t quorum = tarvel::byzantine_quorum(validators_of(node, epoch).size());
  // The keys sort by node, epoch and round, so the scan covers one run of entries: with a lock
  // from round 2 and a prevote in round 5 it visits rounds 3, 4 and 5. Prevotes are not added up
  // across rounds; one round alone has to reach the quorum.
  for (auto it = handed_.lower_bound(SeenKey{node, epoch, locked_round + 1, tarvel_crypto::Hash{}});
       it != handed_.end() && std::get<0>(it->first) == node && std::get<1>(it->first) == epoch &&
       std::get<2>(it->first) <= prevote.round.value;
       ++it) {
    if (std::get<3>(it->first) == prevote.propose_hash && it->second.size() >= quorum) return;
  }
  violation(fmt::format(
      "node {} prevoted propose {} in epoch {}, round {} against its precommit of propose {} in round {}, without "
      "a quorum of prevotes for it after that round",
      node, prevote.propose_hash.to_hex().substr(0, 8), epoch, prevote.round.value,
      locked_propose.to_hex().substr(0, 8), locked_round));
}

// Counts a prevote when its verified form is handed over, not when the raw message arrives, since
// that is when the handler can act on it.
void Simulation::note_handed(std::size_t node, const Event& event) {
  const auto* internal = std::get_if<InternalEvent>(&event.kind);
  const auto* verified = internal ? std::get_if<InternalEvent::MessageVerified>(&internal->kind) : nullptr;
  const auto* consensus = verified ? std::get_if<Consensus>(&verified->message.kind) : nullptr;
  const auto* prevote = consensus ? std::get_if<tarvel::Verified<tarvel_node::Prevote>>(&consensus->kind) : nullptr;
  if (!prevote) return;
  const auto& value = prevote->inner();
  // Only what the node counts: the author must be the validator it names.
  const auto& validators = validators_of(node, value.epoch.value);
  // The range test comes first because the id is taken from the message and then used as an index.
  if (value.validator.value >= validators.size() || prevote->author() != validators[value.validator.value]) return;
  // A set of validator ids, so duplicated deliveries of one prevote count once towards the quorum.
  handed_[SeenKey{node, value.epoch.value, value.round.value, value.propose_hash}].insert(value.validator.value);
}

void Simulation::check_kept_proposes(std::size_t index) {
  const auto* handler = nodes_[index]->handler.get();
  if (!handler || !is_honest(index)) return;
  const auto& state = handler->state();
  // A propose that more validators than can be faulty prevoted in one round
  // may be kept beyond the bound: an honest validator holds it.
  using LeaderRound = std::pair<std::uint16_t, std::uint32_t>;
  std::map<LeaderRound, std::size_t> kept;
  for (const auto& [hash, propose] : state.proposes()) {
    const auto& value = propose.propose.inner();
    ++kept[{value.validator.value, value.round.value}];
  }
  // The cheap count sorts out the ordinary case; the vouched ones are looked up just for a leader
  // and round that hold too many. Were the bound 3, five kept proposes of which two are vouched
  // for would pass, and four with none would not.
  for (const auto& [leader_round, count] : kept) {
    if (count <= tarvel_node::PROPOSES_PER_LEADER_ROUND) continue;
    const auto unvouched = std::count_if(state.proposes().begin(), state.proposes().end(), [&](const auto& entry) {
      const auto& value = entry.second.propose.inner();
      return LeaderRound{value.validator.value, value.round.value} == leader_round && !state.is_vouched_for(entry.first);
    });
    if (static_cast<std::size_t>(unvouched) > tarvel_node::PROPOSES_PER_LEADER_ROUND) {
      violation(fmt::format("node {} keeps more than {} proposes of validator {} for round {}", index,
                            tarvel_node::PROPOSES_PER_LEADER_ROUND, leader_round.first, leader_round.second));
    }
  }
}

void Simulation::maybe_kill(std::size_t node) {
  // With the probability at 0 this returns before a draw, so the option leaves the random sequence
  // of other runs untouched. At most one kill per node waits in the queue.
  if (options_.kill_after_precommit_probability <= 0 || kill_pending_.contains(node)) return;
  if (!std::bernoulli_distribution(options_.kill_after_precommit_probability)(random_)) return;
  kill_pending_.insert(node);
  const std::uint64_t incarnation = nodes_[node]->incarnation;
  // The bound is included: 20 gives delays from 0 to 20 ms, and 0 gives a modulus of 1 and thus no
  // delay.
  const auto delay = std::chrono::milliseconds(random_() % (options_.kill_delay_ms + 1));
  // Queued even when the delay is 0, because the handler that just sent the precommit is still on
  // the call stack and must not be destroyed under it.
  schedule(now_ + delay, Item{node, 0, Event{}, [this, node, incarnation] {
                                kill_pending_.erase(node);
                                // Tested after the pending mark is cleared, so a kill that comes
                                // too late for its handler, because the node has stopped or
                                // restarted since, doesn't block later ones.
                                if (!is_running(node) || nodes_[node]->incarnation != incarnation) return;
                                ++kills_;
                                stop_node(node);
                                schedule(now_ + std::chrono::milliseconds(options_.restart_after_ms),
                                         Item{node, 0, Event{}, [this, node] {
                                                // The test may have restarted the node itself in the
                                                // meantime.
                                                if (!is_running(node)) restart_node(node);
                                              }});
                              }});
}

namespace {

// The same consensus message with another content, signed again: what an
// equivocating validator shows some of its peers.
std::optional<tarvel::SignedMessage> altered(const tarvel::SignedMessage& message, const tarvel_keys::Keys& keys) {
  // An undecodable or non-consensus message gives no value, and deliver then sends the original.
  auto decoded = Message::from_bytes(message.to_bytes());
  if (!decoded) return std::nullopt;
  const auto* consensus = std::get_if<Consensus>(&decoded->kind);
  if (!consensus) return std::nullopt;
  const auto& pk = keys.consensus_pk();
  const auto& sk = keys.consensus_sk();
  return std::visit(
      [&](const auto& m) -> std::optional<tarvel::SignedMessage> {
        auto value = m.inner();
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, tarvel_node::Propose>) {
          // Flipping `skip` makes the result differ even when the original was already empty.
          value.transactions.clear();
          value.skip = !value.skip;
        } else if constexpr (std::is_same_v<T, tarvel_node::Prevote>) {
          // Hashing the hash gives another value that depends on the original alone, so the peers
          // that are shown the altered vote agree on what it says.
          const auto bytes = value.propose_hash.as_bytes();
          value.propose_hash = tarvel_crypto::hash(bytes);
        } else {
          // The remaining kind is the precommit. Its propose hash stays and the block hash
          // changes, which is what the double-vote rule looks at.
          const auto bytes = value.block_hash.as_bytes();
          value.block_hash = tarvel_crypto::hash(bytes);
        }
        // Signed again with the validator's own key, so the altered message passes verification
        // and the receiving handler has to deal with the contradiction.
        return tarvel::Verified<T>::from_value(std::move(value), pk, sk).raw();
      },
      consensus->kind);
}

}  // namespace

namespace {

template <typename T>
tarvel::SignedMessage signed_as(std::size_t validator, T value) {
  // The argument is a node index and not a validator id; the two can differ after a configuration
  // change.
  const auto keys = validator_keys(validator);
  return tarvel::Verified<T>::from_value(std::move(value), keys.consensus_pk(), keys.consensus_sk()).raw();
}

// A hash that stands for a transaction nobody has.
tarvel_crypto::Hash unknown_hash(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  // Equal arguments give an equal hash, so a forged message can be built again for each recipient
  // and come out the same.
  std::vector<std::uint8_t> bytes(24);
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[i] = static_cast<std::uint8_t>(a >> (8 * i));
    bytes[8 + i] = static_cast<std::uint8_t>(b >> (8 * i));
    bytes[16 + i] = static_cast<std::uint8_t>(c >> (8 * i));
  }
  return tarvel_crypto::hash(bytes);
}

// Makes choices from values instead of the generator. misbehave runs once per recipient, and a
// choice that leaves the recipient out of the list is thus the same for the whole broadcast. The
// order of the values matters.
std::uint64_t mix(std::initializer_list<std::uint64_t> values) {
  std::uint64_t h = 0x9e3779b97f4a7c15ull;
  for (const auto v : values) {
    h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 31;
  }
  return h;
}

// A transaction whose check fails everywhere: its service does not exist.
tarvel::Verified<tarvel::AnyTx> failing_tx(std::uint64_t nonce) {
  static const auto keys = seeded_keypair(251);
  std::vector<std::uint8_t> arguments(8);
  for (std::size_t i = 0; i < 8; ++i) arguments[i] = static_cast<std::uint8_t>(nonce >> (8 * i));
  // Instance 93, which make_blockchain does not start.
  return tarvel::Verified<tarvel::AnyTx>::from_value(tarvel::AnyTx{{SERVICE_ID + 90, 0}, std::move(arguments)},
                                                     keys.public_key(), keys.secret_key());
}

}  // namespace

// Called for one recipient at a time. Forged messages go to route directly and not through
// deliver, so they open no connection and are not recorded as votes; a false result means that
// whatever the recipient should get has been sent.
bool Simulation::misbehave(std::size_t from, std::size_t to, const tarvel::SignedMessage& message) {
  const auto& behaviour = options_.byzantine.at(from);
  const auto* handler = nodes_[from]->handler.get();
  // The validators in force as the sender sees them.
  const std::size_t n = handler->state().validators_count();
  const auto to_key = validator_keys(to).consensus_pk();
  auto decoded = Message::from_bytes(message.to_bytes());
  const auto* consensus = decoded ? std::get_if<Consensus>(&decoded->kind) : nullptr;
  const auto* service = decoded ? std::get_if<tarvel_node::Service>(&decoded->kind) : nullptr;
  // Extra traffic rides on the votes and the periodic statuses only: riding
  // on answers would feed on the answers to itself.
  const bool carries = consensus ||
                       (service && std::holds_alternative<tarvel::Verified<tarvel_node::Status>>(service->kind));
  if (behaviour.garbage && carries) {
    // With the minimum at 104 the sizes run from 105 to 404. Shorter bytes would be refused by the
    // transport and reported as a violation.
    std::vector<std::uint8_t> bytes(tarvel_node::MIN_MESSAGE_LEN + 1 + random_() % 300);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random_());
    route_bytes(from, to, std::move(bytes));
    // The message under another node's key: its signature fails.
    const std::size_t nodes = nodes_.size();
    tarvel::SignedMessage forged = message;
    // The offset runs from 1 to nodes - 1, so the sender's own key is not picked: among four
    // nodes, node 1 claims to be 2, 3 or 0. This needs at least two nodes.
    forged.author = validator_keys((from + 1 + random_() % (nodes - 1)) % nodes).consensus_pk();
    route(from, to, forged);
    forged_ += 2;
  }
  const tarvel::Height epoch = handler->state().epoch();
  for (std::size_t k = 0; carries && k < behaviour.request_flood; ++k) {
    ++forged_;
    switch (random_() % 6) {
      case 0: {
        // One transaction of the pool named many times.
        std::vector<tarvel_crypto::Hash> hashes;
        if (!handler->mempool().tx_cache().entries.empty()) {
          hashes.assign(20, handler->mempool().tx_cache().entries.begin()->first);
        } else {
          hashes.push_back(unknown_hash(from, to, k));
        }
        route(from, to, signed_as(from, tarvel_node::TransactionsRequest{to_key, std::move(hashes)}));
        break;
      }
      case 1: route(from, to, signed_as(from, tarvel_node::PoolTransactionsRequest{to_key})); break;
      case 2: route(from, to, signed_as(from, tarvel_node::ProposeRequest{to_key, epoch, unknown_hash(k, 1, 2)})); break;
      case 3: {
        tarvel_proto::BitVec none;
        // One bit for each validator in force, none of them set.
        none.bits.assign(n, false);
        route(from, to,
              signed_as(from, tarvel_node::PrevotesRequest{to_key, epoch, handler->state().round(),
                                                           unknown_hash(k, 3, 4), std::move(none)}));
        break;
      }
      case 4: route(from, to, signed_as(from, tarvel_node::BlockRequest{to_key, tarvel::Height{1}, epoch})); break;
      default: route(from, to, signed_as(from, tarvel_node::PeersRequest{to_key})); break;
    }
  }

  // Messages outside consensus go on to the recipient unchanged.
  if (!consensus) return true;

  if (const auto* propose = std::get_if<tarvel::Verified<tarvel_node::Propose>>(&consensus->kind)) {
    const auto value = propose->inner();
    const std::uint64_t e = value.epoch.value;
    const std::uint32_t r = value.round.value;
    for (std::size_t k = 0; k < behaviour.extra_proposes; ++k) {
      auto extra = value;
      extra.skip = false;
      extra.transactions.clear();
      // The names depend on the sender, epoch, round and `k` but not on the recipient, so the
      // peers are shown the same extra proposes.
      for (std::uint64_t t = 0; t < 8; ++t) extra.transactions.push_back(unknown_hash(mix({from, e, r}), k, t));
      route(from, to, signed_as(from, std::move(extra)));
      ++forged_;
    }
    if (!behaviour.bad_proposes) return true;
    // The same alteration for every peer, so that every peer sees one propose.
    auto bad = value;
    bad.skip = false;
    std::vector<tarvel_crypto::Hash> known;
    for (const auto& [hash, tx] : handler->mempool().tx_cache().entries) known.push_back(hash);
    {
      auto snapshot = nodes_[from]->db->snapshot();
      auto pool = tarvel::SnapshotSchema(snapshot.get()).transactions_pool().iter();
      // Gathers up to one hash more than the limit, which is what the oversized case needs: with a
      // limit of 3 it stops at four. Cached transactions come first and the stored pool fills up
      // the rest.
      while (known.size() <= options_.config.txs_block_limit) {
        auto hash = pool.next();
        if (!hash) break;
        known.push_back(*hash);
      }
    }
    switch (mix({options_.seed, from, e, r}) % 3) {
      case 0:
        // A transaction named twice.
        if (bad.transactions.empty() && !known.empty()) bad.transactions.push_back(known.front());
        // With no transaction at hand there is nothing to name twice, and the honest propose goes
        // out instead.
        if (bad.transactions.empty()) return true;
        bad.transactions.push_back(bad.transactions.front());
        break;
      case 1:
        // More than the limit, known ones first.
        bad.transactions = known;
        for (std::uint64_t t = 0; bad.transactions.size() <= options_.config.txs_block_limit; ++t) {
          bad.transactions.push_back(unknown_hash(mix({from, e, r}), 99, t));
        }
        // Cut to exactly one above the limit, since the pool may have offered far more.
        bad.transactions.resize(options_.config.txs_block_limit + 1);
        break;
      default: {
        // A transaction that fails its check, sent first.
        auto tx = failing_tx(mix({options_.seed, from, e, r}));
        bad.transactions.push_back(tx.object_hash());
        // Makes room when the failing transaction goes over the limit, so that the failed check
        // stays the propose's one defect: with a limit of 3 and three listed, the first is
        // dropped.
        if (bad.transactions.size() > options_.config.txs_block_limit) bad.transactions.erase(bad.transactions.begin());
        route(from, to, tx.raw());
        break;
      }
    }
    auto signed_bad = tarvel::Verified<tarvel_node::Propose>::from_value(
        std::move(bad), validator_keys(from).consensus_pk(), validator_keys(from).consensus_sk());
    // Noted before the propose leaves, so that record_vote recognises a prevote for it from an
    // honest node.
    impossible_proposes_.insert(signed_bad.object_hash());
    route(from, to, signed_bad.raw());
    ++forged_;
    return false;
  }

  // Votes.
  std::uint64_t e = 0;
  std::uint32_t r = 0;
  std::visit(
      [&](const auto& m) {
        e = m.inner().epoch.value;
        r = m.inner().round.value;
      },
      consensus->kind);
  const bool is_precommit = std::holds_alternative<tarvel::Verified<tarvel::Precommit>>(consensus->kind);
  // The recipient is part of the mix, so about half of the peers miss a given vote, and sending it
  // again misses the same ones.
  if (behaviour.split_votes && mix({options_.seed, from, e, r, to, is_precommit}) % 2 == 0) {
    ++forged_;
    return false;
  }
  const auto* precommit = std::get_if<tarvel::Verified<tarvel::Precommit>>(&consensus->kind);
  if (!precommit || !behaviour.misnamed_precommits) return true;
  // Another propose beside the honest block hash: a skip propose of a round
  // this validator leads at or before the precommit's, else an unknown one.
  const auto value = precommit->inner();
  tarvel_crypto::Hash named = unknown_hash(mix({from, e, r}), 7, 7);
  // Looks back over at most one round per validator and not below round 1: in round 3 with four
  // validators it tries 3, 2 and 1.
  for (std::uint32_t back = 0; back < n && back < r; ++back) {
    const tarvel::Round round{r - back};
    if (tarvel_node::leader_of(value.epoch, round, n) != value.validator) continue;
    tarvel_node::Propose decoy{value.validator, value.epoch, round, handler->state().last_hash(), {}, true};
    auto signed_decoy = tarvel::Verified<tarvel_node::Propose>::from_value(
        decoy, validator_keys(from).consensus_pk(), validator_keys(from).consensus_sk());
    // If the decoy is the propose the precommit already names, clearing `skip` turns it into
    // another one; otherwise nothing would be misnamed.
    if (signed_decoy.object_hash() == value.propose_hash) {
      decoy.skip = false;
      signed_decoy = tarvel::Verified<tarvel_node::Propose>::from_value(
          decoy, validator_keys(from).consensus_pk(), validator_keys(from).consensus_sk());
    }
    named = signed_decoy.object_hash();
    route(from, to, signed_decoy.raw());
    ++forged_;
    break;
  }
  auto misnamed = value;
  // The block hash stays honest, so the precommit contradicts itself in the propose it names.
  misnamed.propose_hash = named;
  // In place of the honest precommit, or after it.
  const bool replace = mix({options_.seed, from, e, r, to, 5}) % 2 == 0;
  // When both go out, the recipient holds two precommits of one validator and round that agree on
  // the block but not on the propose.
  if (!replace) route(from, to, message);
  route(from, to, signed_as(from, std::move(misnamed)));
  ++forged_;
  return false;
}

void Simulation::deliver(std::size_t from, PeerRequest::SendMessage message) {
  auto to = by_key_.find(message.key);
  if (to == by_key_.end()) return;
  // Recorded before losses, partitions and alterations: a signature counts from the moment the
  // node sends it, whether or not it arrives.
  record_vote(message.message);
  const std::size_t peer = to->second;
  // Connecting to a stopped node fails quietly; the node retries when it
  // next sends.
  if (!nodes_[peer]->handler) return;
  // The lower index stands first, so one entry serves both directions.
  if (!links_.contains({std::min(from, peer), std::max(from, peer)})) {
    if (cut_ && !connected(from, peer)) {
      // The attempt fails once the network part gives up on it; what is
      // sent meanwhile is lost.
      if (dialling_.emplace(from, peer).second) {
        schedule(now_ + std::chrono::milliseconds(options_.connect_retry_ms),
                 Item{from, 0, Event{PeerEvent{PeerEvent::UnableConnectToPeer{message.key}}}});
      }
      return;
    }
    // The link is entered now and both PeerConnected events are queued ahead of the message, so
    // even without delay a handler learns of the peer before it gets its first message.
    links_.emplace(std::min(from, peer), std::max(from, peer));
    auto address = [](std::size_t i) {
      return *tarvel_async::SocketAddress::parse("127.0.0.1:" + std::to_string(2000 + i));
    };
    schedule(now_, Item{peer, 0,
                        Event{PeerEvent{PeerEvent::PeerConnected{
                            tarvel_node::ConnectedPeerAddr{tarvel_node::ConnectedPeerAddr::In{address(from)}},
                            nodes_[from]->handler->state().our_connect_message()}}}});
    schedule(now_, Item{from, 0,
                        Event{PeerEvent{PeerEvent::PeerConnected{
                            tarvel_node::ConnectedPeerAddr{
                                tarvel_node::ConnectedPeerAddr::Out{"node" + std::to_string(peer), address(peer)}},
                            nodes_[peer]->handler->state().our_connect_message()}}}});
  }
  // A validator that stopped reading gets nothing.
  if (const auto b = options_.byzantine.find(peer); b != options_.byzantine.end() && b->second.deaf) {
    ++forged_;
    return;
  }
  // Comes before the equivocator branch: a validator in both lists follows its `byzantine` entry
  // alone.
  if (options_.byzantine.contains(from)) {
    if (misbehave(from, peer, message.message)) route(from, peer, message.message);
    return;
  }
  // An equivocator shows peers with an odd index the altered message and the others the original.
  if (!is_honest(from) && to->second % 2 == 1) {
    if (auto other = altered(message.message, validator_keys(from))) {
      route(from, to->second, *other);
      return;
    }
  }
  route(from, to->second, message.message);
}

void Simulation::route(std::size_t from, std::size_t to, const tarvel::SignedMessage& message) {
  route_bytes(from, to, message.to_bytes());
}

void Simulation::route_bytes(std::size_t from, std::size_t to, std::vector<std::uint8_t> bytes) {
  ++messages_;
  // Tested ahead of the partition and the drop, so a message of the wrong length is reported even
  // where it would have been lost.
  if (!transport_accepts(bytes.size(), options_.config.max_message_len)) {
    ++refused_;
    violation(fmt::format("node {} sent node {} a message of {} bytes, which the transport refuses", from, to,
                          bytes.size()));
    return;
  }
  if (!connected(from, to)) return;
  if (options_.drop_probability > 0 && std::bernoulli_distribution(options_.drop_probability)(random_)) return;
  const int copies =
      options_.duplicate_probability > 0 && std::bernoulli_distribution(options_.duplicate_probability)(random_) ? 2
                                                                                                                 : 1;
  // Each copy draws its own delay, so a duplicate can arrive before the first copy.
  for (int c = 0; c < copies; ++c) {
    const std::uint64_t low = options_.min_delay_ms;
    const std::uint64_t high = std::max(low, options_.max_delay_ms);
    // Late delivery needs a bound above the normal one, otherwise the range below would be upside
    // down.
    const bool late = options_.late_probability > 0 && options_.late_delay_ms > high &&
                      std::bernoulli_distribution(options_.late_probability)(random_);
    // With delays up to 50 and a late bound of 200, an ordinary message takes `low` to 50 ms and a
    // late one 51 to 200.
    std::uniform_int_distribution<std::uint64_t> delay(late ? high + 1 : low, late ? options_.late_delay_ms : high);
    schedule(now_ + std::chrono::milliseconds(delay(random_)),
             Item{to, 0, Event{PeerEvent{PeerEvent::MessageReceived{bytes}}}});
  }
}

// The result tells whether the queue had an entry, not whether a handler got it; an event for a
// stopped node still gives true.
bool Simulation::step() {
  if (queue_.empty()) return false;
  // The entry leaves the queue before it is handled, because handling it schedules new ones.
  auto entry = queue_.extract(queue_.begin());
  now_ = entry.key().first;
  Item item = std::move(entry.mapped());
  if (item.control) {
    item.control();
    return true;
  }
  if (const auto* peer = std::get_if<PeerEvent>(&item.event.kind)) {
    // Done before the test for a running node: if the mark stayed behind after a stop, later
    // attempts over this pair would get no failure event.
    if (const auto* failed = std::get_if<PeerEvent::UnableConnectToPeer>(&peer->kind)) {
      dialling_.erase({item.node, by_key_.at(failed->key)});
    }
  }
  auto& node = *nodes_[item.node];
  // Network items carry 0 and so reach a node that has restarted before they arrive; internal ones
  // have to match the handler that asked for them.
  if (!node.handler || (item.incarnation != 0 && item.incarnation != node.incarnation)) return true;
  ++events_;
  // Comes first for two reasons: the event is moved away below, and the handler may prevote on the
  // strength of this very message, which the lock check must already know about.
  if (is_honest(item.node)) note_handed(item.node, item.event);
  try {
    node.handler->handle_event(std::move(item.event));
  } catch (const tarvel::Panic& panic) {
    // Asked before the node is stopped and long before a restart, which clears the flag. A panic
    // with the store still working is a violation.
    if (node.failing && node.failing->stopped()) {
      // Its store died under it: a crash; the node restarts on what was written.
      ++store_crashes_;
      stop_node(item.node);
      return true;
    }
    violation(fmt::format("node {} stopped at {} ms: {}", item.node,
                          std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_).count(),
                          panic.message()));
    stop_node(item.node);
    return true;
  }
  check_commits(item.node);
  check_kept_proposes(item.node);
  return true;
}

void Simulation::run_until(SystemTime until) {
  while (!queue_.empty() && queue_.begin()->first.first <= until) step();
  // The clock reaches `until` even if the last event came earlier, so the next run_for starts from
  // there.
  now_ = std::max(now_, until);
}

bool Simulation::run_while_not(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = now_ + limit;
  while (!done()) {
    // On failure the clock stays at the last event handled and is not moved to the limit. An empty
    // queue also ends the wait, as nothing could change the answer any more.
    if (queue_.empty() || queue_.begin()->first.first > until) return false;
    step();
  }
  return true;
}

// The reference may point to the scratch list, which the next call overwrites, so use it before
// calling again.
const std::vector<tarvel_crypto::PublicKey>& Simulation::validators_of(std::size_t node, std::uint64_t epoch) {
  if (const auto it = epoch_validators_.find(epoch); it != epoch_validators_.end()) return it->second;
  scratch_validators_.clear();
  if (const auto* handler = nodes_[node]->handler.get()) {
    for (const auto& keys : handler->state().consensus_config().validator_keys) {
      scratch_validators_.push_back(keys.consensus_key);
    }
  } else {
    // A stopped node has no state to ask, so the genesis validators stand in.
    for (std::size_t i = 0; i < options_.validators; ++i) scratch_validators_.push_back(validator_keys(i).consensus_pk());
  }
  return scratch_validators_;
}

void Simulation::check_commits(std::size_t index) {
  auto& node = *nodes_[index];
  if (!node.handler) return;
  const std::uint64_t epoch = node.handler->state().epoch().value;
  // The first handler to reach an epoch fixes its key list, and later ones are measured against
  // that list.
  if (!epoch_validators_.contains(epoch)) {
    // A faulty validator's handler is an honest one: its view counts too.
    auto& keys = epoch_validators_[epoch];
    for (const auto& validator : node.handler->state().consensus_config().validator_keys) {
      keys.push_back(validator.consensus_key);
    }
  }
  if (!is_honest(index)) return;
  // The walk below covers the whole chain, so it is done once per change of epoch and not after
  // each event.
  if (epoch == node.seen_epoch) return;
  node.seen_epoch = epoch;
  auto snapshot = node.db->snapshot();
  tarvel::SnapshotSchema schema(snapshot.get());
  auto hashes = schema.block_hashes_by_height();
  const std::uint64_t length = hashes.len();
  for (std::uint64_t h = 0; h < length; ++h) {
    const auto hash = *hashes.get(h);
    // The first honest node seen with a block at this height sets the reference for the others.
    auto [it, inserted] = blocks_by_height_.emplace(h, hash);
    if (!inserted && it->second != hash) violation(fmt::format("node {} committed another block at height {}", index, h));
    // The content is examined for the first block at a height alone: a later one with the same
    // hash holds the same transactions, and one with another hash has been reported.
    if (inserted) {
      std::set<tarvel_crypto::Hash> txs;
      std::uint64_t count = 0;
      auto listed = schema.block_transactions(tarvel::Height{h}).iter();
      while (auto tx = listed.next()) {
        ++count;
        if (!txs.insert(*tx).second) violation(fmt::format("node {} committed a block naming a transaction twice at height {}", index, h));
      }
      if (count > options_.config.txs_block_limit) {
        violation(fmt::format("node {} committed {} transactions at height {}, above txs_block_limit", index, count, h));
      }
    }
    // Only the newest block has its epoch compared on this pass.
    if (h + 1 == length) {
      if (auto block_epoch = schema.last_block().epoch()) {
        auto [e, fresh] = blocks_by_epoch_.emplace(block_epoch->value, hash);
        if (!fresh && e->second != hash) {
          violation(fmt::format("node {} committed another block in epoch {}", index, block_epoch->value));
        }
      }
    }
  }
  // Skip blocks share the map with normal ones, so a skip on one node and a normal block on
  // another in the same epoch count as a conflict.
  if (auto skip = schema.block_skip(); skip && skip->epoch()) {
    const auto hash = skip->object_hash();
    auto [e, fresh] = blocks_by_epoch_.emplace(skip->epoch()->value, hash);
    if (!fresh && e->second != hash) {
      violation(fmt::format("node {} committed another block in epoch {}", index, skip->epoch()->value));
    }
  }
}

std::string Simulation::describe() const {
  std::string text;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    // Read from the store, so the height is shown for stopped nodes too.
    text += fmt::format("node {}: height {}", i, committed_height(i));
    if (const auto* handler = nodes_[i]->handler.get()) {
      const auto& state = handler->state();
      text += fmt::format(", epoch {}, round {}, peers {}, requests {}{}", state.epoch().value, state.round().value,
                          state.peers().size(), state.requests().size(), handler->is_enabled() ? "" : ", paused");
    } else {
      text += ", stopped";
    }
    text += ", linked to";
    for (const auto& [a, b] : links_) {
      if (a == i || b == i) text += fmt::format(" {}", a == i ? b : a);
    }
    text += "\n";
  }
  return text;
}

void Simulation::violation(std::string text) {
  // A fault that repeats at every event is reported often enough by then.
  if (violations_.size() >= 1000) return;
  // The seed stands in front so that a failing run can be replayed from the report.
  violations_.push_back(fmt::format("seed {}: {}", options_.seed, std::move(text)));
}

}  // namespace tarvel_node_testing
