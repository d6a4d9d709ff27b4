/*
 * Drives the node one event at a time: each event changes the shared state, pool or storage, and
 * the answers leave as commands and peer messages through `outputs_`. Construction loads state and
 * pool from storage. `initialize` comes next, before any event, to restore the round, start the
 * timers and replay cached messages. `handle_event` then sorts events towards the message,
 * transaction and timeout handlers. Timers do not repeat by themselves: the handlers arm the next
 * one, and timers tied to an epoch or round carry it, so that late ones can be ignored.
 */
#include "tarvel_node/consensus/handler.h"

#include <algorithm>
#include <set>

#include <spdlog/spdlog.h>

#include "tarvel/blockchain/schema.h"
#include "tarvel_base/log.h"
#include "tarvel/helpers/user_agent.h"
#include "tarvel_base/quoted.h"
#include "tarvel_proto/date_time.h"

#include "handler_logger.h"

namespace tarvel_node {

namespace {

tarvel_proto::DateTime to_date_time(SystemTime time) {
  return tarvel_proto::DateTime::from_unix_nanos(
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count());
}

// "SystemTime { tv_sec: 1, tv_nsec: 2 }".
std::string debug_time(SystemTime time) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  auto sec = ns / 1'000'000'000;
  auto nsec = ns % 1'000'000'000;
  // Division rounds towards zero, so a time before 1970 leaves a negative remainder. For -1 ns
  // this turns 0 s and -1 ns into -1 s and 999,999,999 ns.
  if (nsec < 0) {
    nsec += 1'000'000'000;
    --sec;
  }
  return fmt::format("SystemTime {{ tv_sec: {}, tv_nsec: {} }}", sec, nsec);
}

// Reads the last block, the skip block, the configuration and the known peers from one snapshot,
// so they all describe the same moment. It runs inside the constructor's initializer list and can
// use only members that are already built.
State initial_state(const tarvel::BlockchainMut& blockchain, const std::string& external_address,
                    const SystemStateProvider& system_state, HandlerConfig config) {
  auto snapshot = blockchain.snapshot();
  tarvel::SnapshotSchema schema(snapshot.get());
  auto last_block = schema.last_block();
  auto last_skip = schema.block_skip();
  auto consensus_config = schema.consensus_config();
  handler_logger()->info("Creating a node with config: {}", tarvel::pretty_debug_string(consensus_config));
  auto connect =
      Connect::create(external_address, to_date_time(system_state.current_time()), tarvel::user_agent());
  std::unordered_map<PublicKey, Verified<Connect>> peers;
  auto entries = NodeSchema<const tarvel_merkledb::Snapshot*>(snapshot.get()).peers_cache().iter();
  while (auto entry = entries.next()) peers.insert_or_assign(PublicKey(entry->first), std::move(entry->second));
  return State(std::move(config), std::move(consensus_config), std::move(connect), std::move(peers), last_block,
               last_skip, system_state.current_time());
}

NodeRole role_of(const State& state) {
  const auto& validator = state.validator_state();
  return validator ? NodeRole::validator(validator->id) : NodeRole::auditor();
}

}  // namespace

// Only the part below one second is multiplied up to nanoseconds, which keeps that product small
// for any `ms`. 1500 ms becomes 1 s plus 500,000,000 ns.
SystemTime add_millis(SystemTime time, std::uint64_t ms) {
  return time + std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(ms / 1000)) +
         std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds((ms % 1000) * 1'000'000));
}

// Each round lasts a tenth of the first timeout longer than the one before. With 3000 ms, rounds 1
// to 4 start at 0, 3000, 6300 and 9900 ms after the epoch start. Rounds count from 1; a 0 would
// wrap in the first subtraction.
SystemTime round_start_time(SystemTime epoch_start, std::uint64_t first_round_timeout, Round round) {
  const std::uint64_t p = std::uint64_t{round.value} - 1;
  // Keeps the subtraction from wrapping in round 1, where `p` is 0.
  const std::uint64_t q = p == 0 ? 0 : p - 1;
  // Whole milliseconds only: a first timeout below 10 ms gives no increase.
  const std::uint64_t increase = first_round_timeout * 10 / 100;
  // One of two neighbouring numbers is even, so halving `p * q` loses nothing.
  return add_millis(epoch_start, p * first_round_timeout + ((p * q) >> 1) * increase);
}

// The role moves on by one validator with each round and each epoch. With 4 validators in epoch
// 10, round 1 gives validator 3 and round 2 gives validator 0. The count must not be zero.
ValidatorId leader_of(Height epoch, Round round, std::size_t validators_count) {
  const std::uint64_t sum = epoch.value + std::uint64_t{round.value};
  return ValidatorId{static_cast<std::uint16_t>(sum % validators_count)};
}

// Members are built in the order the class declares them, not in the order of this list.
// `persist_`, `mempool_` and `state_` rely on that: they read `blockchain_` and `system_state_`,
// and `mempool_` reads `config` before `state_` takes it over.
NodeHandler::NodeHandler(tarvel::BlockchainMut blockchain, std::string external_address,
                         std::shared_ptr<HandlerOutputs> outputs, std::shared_ptr<const SystemStateProvider> system_state,
                         HandlerConfig config, SharedNodeState api_state, std::shared_ptr<ConfigManager> config_manager,
                         std::unique_ptr<ManagePool> pool_manager)
    : api_state_(std::move(api_state)),
      blockchain_(std::move(blockchain)),
      system_state_(std::move(system_state)),
      outputs_(std::move(outputs)),
      config_manager_(std::move(config_manager)),
      pool_manager_(std::move(pool_manager)),
      persist_(blockchain_),
      mempool_(config.mempool.flush_pool_strategy,
               config.pool_admission ? config.pool_admission
                                     : std::make_shared<tarvel::PoolAdmission>(config.mempool.tx_pool_capacity)),
      state_(initial_state(blockchain_, external_address, *system_state_, std::move(config))) {
  // The stored pool is loaded first, so that the length published below includes it.
  mempool_.load(blockchain_);
  mempool_.set_validators_count(state_.validators_count());
  mempool_.publish_len();
  node_role_ = role_of(state_);
  api_state_.set_node_role(node_role_);
  is_enabled_ = api_state_.is_enabled();
}

void NodeHandler::initialize() {
  handler_logger()->info("Start listening address={}", system_state_->listen_address().to_string());

  const PublicKey own = state_.our_connect_message().author();
  // A set names a peer once even if it is both remembered from earlier and on the connect list,
  // and it gives a fixed order of connecting.
  std::set<PublicKey> keys;
  for (const auto& [key, connect] : state_.peers()) keys.insert(connect.author());
  for (const auto& info : state_.connect_list().peers()) keys.insert(info.public_key);
  // The node may appear in either source and must not connect to itself.
  keys.erase(own);
  for (const auto& key : keys) {
    connect(key);
    handler_logger()->info("Trying to connect with peer {}", tarvel_crypto::debug_string(key));
  }

  // Round times are counted from here, so this has to come before the first timer. After a restart
  // they start over from now: resuming in round 4 with a first timeout of 3000 ms, the round ends
  // 13,800 ms from now.
  state_.set_height_start_time(now());
  // The validators and this node's role, for the system API from the start.
  api_state_.update_node_state(state_, mempool_);

  // The messages are copied out so that the snapshot can be closed before the replay, which writes
  // to the same storage.
  std::vector<Message> cached;
  {
    auto snapshot = blockchain_.snapshot();
    NodeSchema<const tarvel_merkledb::Snapshot*> schema(snapshot.get());
    Round round = schema.consensus_round();
    auto values = schema.consensus_messages_cache().iter();
    while (auto message = values.next()) cached.push_back(std::move(*message));
    // The stored round can be below a round this node already voted in (a
    // lock's prevotes are stored under the lock's round): resume no lower
    // than its own cached votes, so that it never votes again in a round it
    // voted in before the restart.
    for (const auto& message : cached) {
      const auto* consensus = std::get_if<Consensus>(&message.kind);
      if (!consensus || message.as_raw().author != own) continue;
      // If the stored round is 3 and the node had already voted in round 5, it resumes in round 5.
      std::visit([&](const auto& m) { round = std::max(round, m.inner().round); }, consensus->kind);
    }
    state_.set_round(round);
  }
  handler_logger()->info("Jump to round {}", state_.round().value);

  // Armed after the round is restored, because the timer carries that round.
  add_round_timeout();
  add_status_timeout();
  add_peer_exchange_timeout();
  add_update_api_state_timeout();
  if (std::holds_alternative<FlushPoolStrategy::Timeout>(mempool_.strategy().kind)) add_flush_pool_timeout();
  // A leader that resumes in a later round arms no propose timer here.
  if (is_leader() && state_.round() == Round::first()) add_propose_timeout();

  // The node's own votes count before anything is replayed: replaying in
  // list order could otherwise reach a round before its own vote of that
  // round and sign a new one (with another lock round), which the own vote
  // then contradicts.
  for (const auto& message : cached) {
    const auto* consensus = std::get_if<Consensus>(&message.kind);
    if (!consensus || message.as_raw().author != own) continue;
    if (const auto* prevote = std::get_if<Verified<Prevote>>(&consensus->kind)) {
      // These votes go straight into the state and skip the filter in `handle_consensus`, so the
      // epoch is compared here. Adding them directly also sends no requests to peers.
      if (prevote->inner().epoch == state_.epoch()) state_.add_prevote(*prevote);
    } else if (const auto* precommit = std::get_if<Verified<tarvel::Precommit>>(&consensus->kind)) {
      if (precommit->inner().epoch == state_.epoch()) state_.add_precommit(*precommit);
    }
  }
  // From here on a cached message takes the same path as one from the network.
  for (auto& message : cached) handle_message(std::move(message));
  // Comes last because it can lock only on proposes that the replay has put into the state.
  restore_lock();
}

void NodeHandler::restore_lock() {
  // The replay locks only on a propose whose transactions are all known, but
  // they may have been only in the transaction cache when the node stopped.
  // A lock needs no execution: it is taken back from the node's own
  // precommits and from the cached prevotes of a lock, so that the node never
  // prevotes against a propose it precommitted before the restart.
  std::optional<std::pair<Round, Hash>> lock;
  // Keeps the candidate of the highest round; in a tie the first one stays. A propose the state
  // does not hold is passed over, since a lock on it could not be voted for.
  auto consider = [&](Round round, const Hash& propose_hash) {
    if (!state_.proposes().contains(propose_hash)) return;
    if (!lock || round > lock->first) lock = std::pair{round, propose_hash};
  };
  if (const auto& validator = state_.validator_state()) {
    for (const auto& [round, precommit] : validator->our_precommits) {
      if (precommit.inner().epoch == state_.epoch()) consider(round, precommit.inner().propose_hash);
    }
  }
  // The key is the pair of round and propose hash, and the votes of all validators count. With a
  // majority count of 3, two prevotes are no proof of a lock.
  for (const auto& [key, votes] : state_.prevote_votes()) {
    if (votes.count >= state_.majority_count()) consider(key.first, key.second);
  }
  // The replay may already have locked in this round or a later one, and a lock must not move
  // back.
  if (!lock || lock->first <= state_.locked_round()) return;
  handler_logger()->info("Restored the lock on propose {} of round {}", tarvel_crypto::debug_string(lock->second),
                 lock->first.value);
  state_.lock(lock->first, lock->second);
}

// Returns true only for the shutdown request, which tells the caller to stop. The `return`
// statements inside the nested visitors leave only those visitors, so a stale event still ends in
// false.
bool NodeHandler::handle_event(Event event) {
  return std::visit(
      [&](auto&& e) -> bool {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, PeerEvent>) {
          std::visit(
              [&](auto&& p) {
                using P = std::decay_t<decltype(p)>;
                if constexpr (std::is_same_v<P, PeerEvent::MessageReceived>) {
                  // Raw messages are not acted on here. They are sent out to be verified, and a
                  // verified message arrives later through the internal events below.
                  send_internal(InternalCommand{InternalCommand::VerifyMessage{std::move(p.raw)}});
                } else if constexpr (std::is_same_v<P, PeerEvent::PeerConnected>) {
                  handler_logger()->info("Received Connect message from peer: {}", debug_string(p.addr));
                  // Done before `handle_connect`, which takes over the message that the author's
                  // key is read from.
                  state_.add_connection(p.connect.author(), p.addr);
                  // The system API shows a peer as soon as it is connected,
                  // not at the next periodic refresh.
                  api_state_.update_node_state(state_, mempool_);
                  handle_connect(std::move(p.connect));
                } else if constexpr (std::is_same_v<P, PeerEvent::PeerDisconnected>) {
                  // Logged only if there was a peer to remove.
                  if (remove_peer_with_addr(p.key)) {
                    handler_logger()->info("Disconnected from: {}", tarvel_crypto::debug_string(p.key));
                  }
                } else {
                  handler_logger()->info("Could not connect to: {}", tarvel_crypto::debug_string(p.key));
                  remove_peer_with_addr(p.key);
                }
              },
              std::move(e.kind));
          return false;
        } else if constexpr (std::is_same_v<E, Verified<tarvel::AnyTx>>) {
          receive_tx(std::move(e), TxSource::Api);
          return false;
        } else if constexpr (std::is_same_v<E, ApiRequest>) {
          if (auto* add = std::get_if<ApiRequest::AddPeer>(&e.kind)) {
            handler_logger()->info("Send Connect message to {}", tarvel::escaped(add->info.address));
            // The peer joins the list before the node contacts it, and the full list is then
            // stored, not just the new entry. Without a config manager the change lasts only until
            // the node stops.
            state_.add_peer_to_connect_list(add->info);
            connect(add->info.public_key);
            if (config_manager_) config_manager_->store_connect_list(ConnectListConfig{state_.connect_list().peers()});
          } else if (auto* enabled = std::get_if<ApiRequest::SetConsensusEnabled>(&e.kind)) {
            const char* word = enabled->enabled ? "enabled" : "disabled";
            if (enabled->enabled != is_enabled_) {
              is_enabled_ = enabled->enabled;
              api_state_.set_enabled(is_enabled_);
              handler_logger()->info("The node is {} now", word);
              // A disabled node ignores consensus messages and may have fallen behind, so it asks
              // for the next block instead of waiting for votes.
              if (is_enabled_) request_next_block();
            } else {
              handler_logger()->info("Node is already {}", word);
            }
          } else {
            handler_logger()->info("Shutting down node handler");
            // Transactions still held only in memory are written out before the node stops.
            mempool_.flush(blockchain_);
            return true;
          }
          return false;
        } else {
          std::visit(
              [&](auto&& i) {
                using I = std::decay_t<decltype(i)>;
                if constexpr (std::is_same_v<I, InternalEvent::JumpToRound>) {
                  handler_logger()->trace("Handle new round");
                  // By the time the jump arrives, a commit may have changed the epoch or a timeout
                  // may have reached the round; going back would let the node vote in an old
                  // round.
                  if (i.height != state_.epoch() || i.round <= state_.round()) return;
                  handler_logger()->info("Jump to a new round = {}", i.round.value);
                  // The round is set first because both calls below read it from the state.
                  state_.set_round(i.round);
                  add_round_timeout();
                  process_new_round();
                } else if constexpr (std::is_same_v<I, InternalEvent::Timeout>) {
                  handle_timeout(std::move(i.timeout));
                } else {
                  handle_message(std::move(i.message));
                }
              },
              std::move(e.kind));
          return false;
        }
      },
      std::move(event.kind));
}

void NodeHandler::handle_timeout(TimeoutKind timeout) {
  std::visit(
      [&](auto&& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, TimeoutKind::Status>) {
          // The commit that ended the old epoch has armed a new status timer, so dropping this one
          // leaves a single chain of them.
          if (t.epoch != state_.epoch()) return;
          broadcast_status();
          add_status_timeout();
        } else if constexpr (std::is_same_v<T, TimeoutKind::Round>) {
          // A jump or a commit has its own round timer armed. Without this test the old one would
          // cut the new round short.
          if (t.epoch != state_.epoch() || t.round != state_.round()) return;
          handler_logger()->warn("ROUND TIMEOUT epoch={}, round={}", t.epoch.value, t.round.value);
          state_.set_round(state_.round().next());
          add_round_timeout();
          process_new_round();
        } else if constexpr (std::is_same_v<T, TimeoutKind::Request>) {
          handle_request_timeout(t.data, t.peer);
        } else if constexpr (std::is_same_v<T, TimeoutKind::Propose>) {
          handle_propose_timeout(t.epoch, t.round);
        } else if constexpr (std::is_same_v<T, TimeoutKind::UpdateApiState>) {
          api_state_.update_node_state(state_, mempool_);
          node_role_ = role_of(state_);
          add_update_api_state_timeout();
        } else if constexpr (std::is_same_v<T, TimeoutKind::PeerExchange>) {
          exchange_peers();
          add_peer_exchange_timeout();
        } else if constexpr (std::is_same_v<T, TimeoutKind::Gossip>) {
          // Cleared before the flush, so that gossip collected from now on can arm the timer
          // again.
          gossip_armed_ = false;
          flush_gossip();
        } else {
          mempool_.flush(blockchain_);
          // Only a strategy with a timeout keeps the flushes going.
          if (std::holds_alternative<FlushPoolStrategy::Timeout>(mempool_.strategy().kind)) add_flush_pool_timeout();
        }
      },
      std::move(timeout.kind));
}

void NodeHandler::handle_propose_timeout(Height epoch, Round round) {
  // A locked node makes no new propose; it repeats its vote for the locked one when a round
  // begins.
  if (epoch != state_.epoch() || round != state_.round() || state_.locked_propose()) return;
  // A vote in this round means that it already has a propose. This also covers the slower timer
  // that fires after an expedited one has done the work.
  if (!state_.validator_state() || state_.have_prevote(round)) return;
  handler_logger()->info("LEADER: cache = {}", mempool_.tx_cache().entries.size());

  std::optional<std::vector<Hash>> chosen;
  {
    // The view of the pool reads from the snapshot, so both live in this block and are gone before
    // the state changes.
    auto snapshot = blockchain_.snapshot();
    SnapshotPool pool = mempool_.pool_over(*snapshot);
    chosen = pool_manager_->propose_block(pool,
                                          ProposeContext{state_.consensus_config(), state_.epoch(), *snapshot, round});
  }
  Propose propose{state_.validator_state()->id, state_.epoch(), round, state_.last_hash(), {}, false};
  if (chosen) {
    propose.transactions = std::move(*chosen);
  } else {
    // No choice at all gives a skip propose. That differs from an empty choice, which proposes an
    // ordinary block without transactions.
    propose.skip = true;
  }
  auto signed_propose = sign(std::move(propose));
  // Peers should hold what they are asked to vote for.
  flush_gossip();
  handler_logger()->trace("Broadcast propose: {}", debug_string(signed_propose));
  broadcast(signed_propose.raw());
  // The next time the pool fills up, an early timer may be added again.
  expedited_propose_allowed_ = true;
  const Hash hash = state_.add_self_propose(std::move(signed_propose), persist_);
  // The node's own vote can complete the majority. In a network of one validator, proposing,
  // locking and committing all happen within this call.
  if (check_propose_and_broadcast_prevote(round, hash)) handle_majority_prevotes(round, hash);
}

// Serves both live messages and the replay in `initialize`. The last branch of each visitor takes
// whatever type is left, so a new message type needs a branch of its own above it.
void NodeHandler::handle_message(Message message) {
  std::visit(
      [&](auto&& group) {
        using G = std::decay_t<decltype(group)>;
        if constexpr (std::is_same_v<G, Service>) {
          std::visit(
              [&](auto&& m) {
                using M = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<M, Verified<tarvel::AnyTx>>) {
                  receive_tx(std::move(m), TxSource::Peer);
                } else if constexpr (std::is_same_v<M, Verified<Connect>>) {
                  handle_connect(std::move(m));
                } else {
                  handle_status(m);
                }
              },
              std::move(group.kind));
        } else if constexpr (std::is_same_v<G, Consensus>) {
          handle_consensus(std::move(group));
        } else if constexpr (std::is_same_v<G, Responses>) {
          handle_response(group);
        } else {
          handle_request(group);
        }
      },
      std::move(message.kind));
}

void NodeHandler::receive_tx(Verified<tarvel::AnyTx> tx, TxSource source) {
  const bool submitted = source == TxSource::Api;
  if (submitted) handler_logger()->trace("Handle incoming transaction");
  // Taken before the move, since the drop test and the log lines need it.
  const Hash hash = tx.object_hash();
  // A full pool takes from peers only what a propose or the block being
  // collected waits for; a submission holds its place already.
  if (!submitted && mempool_.is_full() && !is_awaited(hash) && mempool_.drop_from_peer(hash)) {
    handler_logger()->debug("Dropped transaction {} from a peer: the pool is full ({} dropped so far)",
                    tarvel_crypto::debug_string(hash), mempool_.dropped_transactions());
    return;
  }
  const std::string debug = debug_string(tx);
  // Peers gossip what they accept themselves: only submissions are sent on.
  std::optional<tarvel::SignedMessage> raw;
  // Copied only for a submission, because `handle_tx` takes over the transaction before it is
  // known whether it will be passed on.
  if (submitted) raw = tx.raw();
  auto handled = handle_tx(std::move(tx));
  // A submission's place is now taken by the pool, or free again.
  if (submitted) mempool_.release_submission();
  if (handled) {
    // Only accepted transactions are spread to peers.
    if (raw) gossip(*raw);
  } else if (submitted) {
    handler_logger()->warn("Failed to process transaction {} received via `ApiSender`: {}", debug,
                   handled.error().message());
  } else {
    handler_logger()->warn("Failed to process transaction {} (hash = `{}`): {}", debug, tarvel_crypto::debug_string(hash),
                   handled.error().message());
  }
}

// ---- Outputs and timers -------------------------------------------------------

void NodeHandler::connect(const PublicKey& key) { send_to_peer(key, state_.our_connect_message().raw()); }

void NodeHandler::send_to_peer(const PublicKey& key, tarvel::SignedMessage message) {
  outputs_->send_peer_request(PeerRequest{PeerRequest::SendMessage{key, std::move(message)}});
}

// Sends to known peers that the connect list allows, one message each. Sorting the keys makes the
// order independent of how the peer map stores them.
void NodeHandler::broadcast(const tarvel::SignedMessage& message) {
  const auto list = state_.connect_list();
  std::vector<PublicKey> keys;
  for (const auto& [key, connect] : state_.peers()) {
    if (list.is_peer_allowed(key)) keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  for (const auto& key : keys) send_to_peer(key, message);
}

void NodeHandler::send_internal(InternalCommand command) { outputs_->send_internal(std::move(command)); }

// An auditor has no validator id and so never leads a round.
bool NodeHandler::is_leader_of(Round round) const {
  const auto& validator = state_.validator_state();
  return validator && validator->id == leader_of(state_.epoch(), round, state_.validators_count());
}

bool NodeHandler::is_leader() const { return is_leader_of(state_.round()); }

// Looks first at the block being collected, then at the missing transactions of each held propose.
// Such a transaction has to be let in even when the pool is full, or the node could not finish
// that block or propose.
bool NodeHandler::is_awaited(const Hash& tx) const {
  if (state_.incomplete_block() && state_.incomplete_block()->unknown_txs.contains(tx)) return true;
  return std::any_of(state_.proposes().begin(), state_.proposes().end(),
                     [&](const auto& entry) { return entry.second.unknown_txs.contains(tx); });
}

// The current round ends when the next one starts. That time is counted from the start of the
// epoch and not from now, so a late timer does not push later rounds back.
void NodeHandler::add_round_timeout() {
  const auto time =
      round_start_time(state_.height_start_time(), state_.consensus_config().first_round_timeout, state_.round().next());
  handler_logger()->trace("ADD ROUND TIMEOUT: time={}, height={}, round={}", debug_time(time), state_.epoch().value,
                  state_.round().value);
  send_internal(
      InternalCommand{InternalCommand::Timeout{time, TimeoutKind{TimeoutKind::Round{state_.epoch(), state_.round()}}}});
}

void NodeHandler::add_propose_timeout() {
  const auto& config = state_.consensus_config();
  const std::uint64_t size = mempool_.len();
  // With a threshold of 100, a pool of 99 transactions waits the maximum delay and one of 100 the
  // minimum. The delay runs from the start of the round.
  const std::uint64_t delay =
      size < config.propose_timeout_threshold ? config.max_propose_timeout : config.min_propose_timeout;
  const auto time = add_millis(round_start_time(state_.height_start_time(), config.first_round_timeout, state_.round()), delay);
  handler_logger()->trace("ADD PROPOSE TIMEOUT: time={}, height={}, round={}", debug_time(time), state_.epoch().value,
                  state_.round().value);
  send_internal(
      InternalCommand{InternalCommand::Timeout{time, TimeoutKind{TimeoutKind::Propose{state_.epoch(), state_.round()}}}});
}

// Counted from now, and tied to the epoch so that a commit can replace it.
void NodeHandler::add_status_timeout() {
  send_internal(InternalCommand{InternalCommand::Timeout{
      add_millis(now(), state_.consensus_config().status_timeout), TimeoutKind{TimeoutKind::Status{state_.epoch()}}}});
}

// Carries no epoch and so goes on across commits. It is armed at the start and then by its own
// handler, which keeps a single chain going.
void NodeHandler::add_peer_exchange_timeout() {
  handler_logger()->trace("ADD PEER EXCHANGE TIMEOUT");
  send_internal(InternalCommand{InternalCommand::Timeout{add_millis(now(), state_.consensus_config().peers_timeout),
                                                         TimeoutKind{TimeoutKind::PeerExchange{}}}});
}

void NodeHandler::add_update_api_state_timeout() {
  send_internal(InternalCommand{InternalCommand::Timeout{add_millis(now(), api_state_.state_update_timeout()),
                                                         TimeoutKind{TimeoutKind::UpdateApiState{}}}});
}

void NodeHandler::add_flush_pool_timeout() {
  // Null for a strategy without a timeout, in which case nothing is armed.
  const auto* strategy = std::get_if<FlushPoolStrategy::Timeout>(&mempool_.strategy().kind);
  if (!strategy) return;
  send_internal(InternalCommand{
      InternalCommand::Timeout{add_millis(now(), strategy->timeout), TimeoutKind{TimeoutKind::FlushPool{}}}});
}

// Stores a message under its round for the replay after a restart; `commit` empties the cache
// again. The lambda refers to this call's arguments, so it has to run before the call returns.
void NodeHandler::save_to_cache(Round round, Message message, std::string_view error_text) {
  persist_.persist_changes([&](NodeSchema<tarvel_merkledb::Fork*>& schema) { schema.save_message(round, message); },
                           error_text);
}

}  // namespace tarvel_node
