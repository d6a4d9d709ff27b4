// The consensus rounds and transaction intake of the node handler.

#include <algorithm>

#include <spdlog/spdlog.h>

#include "tarvel/blockchain/schema.h"
#include "tarvel_base/log.h"
#include "tarvel_base/quoted.h"
#include "tarvel_node/consensus/handler.h"
#include "tarvel_proto/date_time.h"

#include "handler_logger.h"

namespace tarvel_node {

namespace {

using tarvel::SnapshotSchema;

// How many messages of one validator `queued` holds at most: its three kinds
// of vote for every round of the window, in this epoch and the next.
constexpr std::size_t QUEUED_PER_VALIDATOR = 3 * 2 * (QUEUED_ROUNDS_WINDOW + 1);

// Holds copies of the fields that the filter needs from a vote or propose of any kind. Being
// copies, they stay valid after the message itself has been moved away.
struct MessageHeader {
  ValidatorId validator;
  Height epoch;
  Round round;
  PublicKey author;
};

// Works for any kind whose payload has `validator`, `epoch` and `round`; a new kind without them
// would not compile here. The validator id is what the message claims, and `handle_consensus`
// compares it with the author's key.
MessageHeader header_of(const Consensus& message) {
  return std::visit(
      [](const auto& m) {
        return MessageHeader{m.inner().validator, m.inner().epoch, m.inner().round, m.author()};
      },
      message.kind);
}

std::string debug_hash(const Hash& hash) { return tarvel_crypto::debug_string(hash); }
std::string debug_round(Round round) { return fmt::format("Round({})", round.value); }
std::string debug_height(Height height) { return fmt::format("Height({})", height.value); }

}  // namespace

// Returns the reason for refusing the list, or nullopt if it is acceptable. With a limit of 1000,
// a list of 1000 hashes passes and one of 1001 is refused; an empty list passes too. The size is
// tested first, so the set below never grows past the limit.
std::optional<std::string> refuse_block_transactions(std::span<const Hash> txs, const tarvel::ConsensusConfig& config) {
  if (txs.size() > config.txs_block_limit) {
    return fmt::format("{} transactions, above txs_block_limit = {}", txs.size(), config.txs_block_limit);
  }
  std::unordered_set<Hash> seen;
  seen.reserve(txs.size());
  for (const auto& tx : txs) {
    // `insert` reports false for a hash already in the set: the list A, B, A is refused at its
    // third entry.
    if (!seen.insert(tx).second) return fmt::format("transaction {} is named twice", tx.to_hex());
  }
  return std::nullopt;
}

// ---- Filtering ------------------------------------------------------------------

void NodeHandler::handle_consensus(Consensus message) {
  if (!is_enabled_) {
    handler_logger()->trace("Ignoring a consensus message {} because the node is disabled", debug_string(message));
    return;
  }
  // Taken before the message is moved into the queue or a handler, since the checks and the calls
  // below go on using it.
  const auto header = header_of(message);
  const auto& keys = state_.consensus_config().validator_keys;
  // The bound is tested before the index is used, because the id comes from the message. The
  // author must own the consensus key of the validator it claims to be, or it could vote in
  // another's name; a mismatch is dropped without a log line.
  if (header.validator.value >= keys.size() || keys[header.validator.value].consensus_key != header.author) return;

  const std::uint64_t e = header.epoch.value;
  const std::uint64_t epoch = state_.epoch().value;
  // Written as `e + 1 < epoch` because `epoch - 1` would wrap at epoch 0. With the node in epoch
  // 10, messages of epoch 8 and below or 12 and above are logged and dropped, epoch 9 is dropped
  // quietly by the next test, and 10 and 11 go on.
  if (e + 1 < epoch || e > epoch + 1) {
    handler_logger()->trace("Received consensus message from other height: msg.height={}, self.height={}", e, epoch);
  }
  if (e < epoch || e > epoch + 1) return;
  // Anything for the next epoch waits, whatever its round, while in this epoch only rounds above
  // the current one do. Messages of the current or an earlier round of this epoch are handled at
  // once, so late votes still count.
  if (e == epoch + 1 || header.round > state_.round()) {
    queue_ahead(std::move(message), header.validator, header.round);
    return;
  }

  handler_logger()->trace("Handle message={}", debug_string(message));
  std::visit(
      [&](auto&& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, Verified<Propose>>) {
          handle_propose(std::move(m));
        } else if constexpr (std::is_same_v<M, Verified<Prevote>>) {
          handle_prevote(std::move(m));
        } else {
          handle_precommit(std::move(m));
        }
      },
      std::move(message.kind));
}

// Does two separate things: it keeps the message if the limits allow, and it tells the state which
// round the validator has reached. The second happens even when the message is dropped, so a node
// far behind can still learn that it should jump.
void NodeHandler::queue_ahead(Consensus message, ValidatorId validator, Round round) {
  const auto header = header_of(message);
  handler_logger()->trace(
      "Received consensus message from future round: msg.height={}, msg.round={}, self.height={}, self.round={}",
      header.epoch.value, round.value, state_.epoch().value, state_.round().value);
  // A validator may sign messages for any round; keep only those that the
  // node can reach soon, and only so many per validator, so that a faulty
  // validator cannot grow the queue or the cost of replaying it.
  const std::uint64_t base = header.epoch == state_.epoch() ? state_.round().value : 0;
  // The window starts at the current round for this epoch and at 0 for the next. In round 5, this
  // epoch's messages are kept up to round 5 + QUEUED_ROUNDS_WINDOW, and the next epoch's up to
  // QUEUED_ROUNDS_WINDOW. The 64-bit sum cannot overflow a narrower round type.
  const bool in_window = std::uint64_t{round.value} <= base + QUEUED_ROUNDS_WINDOW;
  // Counts the validator's messages of both epochs together, by a walk over the whole queue; the
  // limit on each validator keeps that walk short.
  const auto held = std::count_if(state_.queued().begin(), state_.queued().end(),
                                  [&](const Consensus& q) { return header_of(q).validator == validator; });
  if (in_window && static_cast<std::size_t>(held) < QUEUED_PER_VALIDATOR) {
    state_.queue(std::move(message));
  } else {
    handler_logger()->trace("Dropping a consensus message too far ahead: validator={}, msg.round={}", validator.value,
                    round.value);
  }
  handler_logger()->trace("Trying to reach actual round.");
  if (auto target = state_.update_validator_round(validator, round)) {
    handler_logger()->trace("Scheduling jump to round.");
    // The jump is sent as a command and not made here, so the current handler finishes in the
    // round it started in. The epoch goes along because a commit may come first, and the
    // `JumpToRound` event is then ignored.
    send_internal(InternalCommand{InternalCommand::JumpToRound{state_.epoch(), *target}});
  }
}

// ---- Messages -------------------------------------------------------------------

void NodeHandler::handle_precommit(Verified<tarvel::Precommit> msg) {
  handler_logger()->trace("Handle precommit");
  // These are copied because `msg` is moved into the state below, while the requests and the
  // commit still need them.
  const auto author = msg.author();
  const Round round = msg.inner().round;
  const Hash propose_hash = msg.inner().propose_hash;
  const Hash block_hash = msg.inner().block_hash;
  const bool quorum = state_.add_precommit(std::move(msg));
  // A voter for a propose is the natural peer to ask for it when this node has not seen it.
  if (!state_.proposes().contains(propose_hash)) request(RequestData{RequestData::Propose{propose_hash}}, author);
  // Prevotes of a round above the lock could move the lock up, so they are fetched from the
  // validator that precommitted there.
  if (round > state_.locked_round()) request(RequestData{RequestData::Prevotes{round, propose_hash}}, author);
  // The commit is keyed on the block hash alone: the propose hash of this
  // precommit is its author's word, and a faulty validator may name any
  // propose beside an honest block hash.
  if (quorum) handle_majority_precommits(round, block_hash);
}

// Counts the vote, asks the voter for whatever this node lacks, and acts on a majority only if the
// propose is complete. A majority that comes too early is not lost: `handle_full_propose` looks
// for it again once the last transaction is in.
void NodeHandler::handle_prevote(Verified<Prevote> msg) {
  handler_logger()->trace("Handle prevote");
  const auto author = msg.author();
  const Round round = msg.inner().round;
  const Round locked_round = msg.inner().locked_round;
  const Hash propose_hash = msg.inner().propose_hash;
  const bool quorum = state_.add_prevote(std::move(msg));
  bool available = false;
  if (auto it = state_.proposes().find(propose_hash); it == state_.proposes().end()) {
    request(RequestData{RequestData::Propose{propose_hash}}, author);
  } else if (it->second.has_unknown_txs()) {
    request(RequestData{RequestData::ProposeTransactions{propose_hash}}, author);
  } else {
    available = true;
  }
  // The voter says it is locked in a later round than this node, so the prevotes behind that lock
  // are requested from it. They let this node move its own lock up.
  if (locked_round > state_.locked_round()) {
    request(RequestData{RequestData::Prevotes{locked_round, propose_hash}}, author);
  }
  // Without the complete propose there is nothing to execute, so the majority waits in the counted
  // votes.
  if (quorum && available) handle_majority_prevotes(round, propose_hash);
}

// Checks the propose before it touches the state: its own consistency, the block it builds on, its
// leader and its transaction list. A failed check logs an error and drops it, so no request is
// sent for its transactions.
void NodeHandler::handle_propose(Verified<Propose> msg) {
  const auto& propose = msg.inner();
  if (propose.skip && !propose.transactions.empty()) {
    handler_logger()->error("Received no-op propose with non-empty transaction list: {}", debug_string(msg));
    return;
  }
  if (propose.prev_hash != state_.last_hash()) {
    handler_logger()->error("Received propose with wrong last_block_hash msg={}", debug_string(msg));
    return;
  }
  // The leader follows from epoch and round alone, so each node with the same validators expects
  // the same one.
  const auto leader = leader_of(state_.epoch(), propose.round, state_.validators_count());
  if (propose.validator != leader) {
    handler_logger()->error("Wrong propose leader detected: actual={}, expected={}", propose.validator.value, leader.value);
    return;
  }
  if (auto refused = refuse_block_transactions(propose.transactions, state_.consensus_config())) {
    handler_logger()->error("Received propose with an impossible transaction list ({}): {}", *refused, debug_string(msg));
    return;
  }
  handler_logger()->trace("Handle propose");
  // `propose` refers into `msg`, which `add_propose` takes over; whatever is needed afterwards is
  // copied out first.
  const Round round = propose.round;
  const auto author = msg.author();
  const Hash hash = msg.object_hash();
  const std::string debug = debug_string(msg);
  bool complete = false;
  {
    // The inner block closes the snapshot before the propose is voted on or executed, which may
    // write to the storage.
    auto snapshot = blockchain_.snapshot();
    SnapshotSchema schema(snapshot.get());
    auto added = state_.add_propose(std::move(msg), mempool_, schema.transactions(), schema.transactions_pool());
    if (!added) {
      handler_logger()->warn("{}, msg={}", added.error().message(), debug);
      return;
    }
    complete = !(*added)->has_unknown_txs();
  }
  std::unordered_set<PublicKey> known;
  // The propose has arrived, so its request ends here. The peers gathered in that request are
  // kept, because they may also supply the transactions. If nothing was requested, `extract` gives
  // an empty handle and `known` stays empty.
  if (auto node = state_.mutable_requests().extract(RequestData{RequestData::Propose{hash}})) {
    known = std::move(node.mapped().known_peers);
  }
  if (complete) {
    handle_full_propose(hash, round);
    return;
  }
  handler_logger()->trace("REQUEST TRANSACTIONS");
  const RequestData wanted{RequestData::ProposeTransactions{hash}};
  // The author is asked first, since it built the propose from these transactions.
  request(wanted, author);
  std::vector<PublicKey> others(known.begin(), known.end());
  // Sorted so that the order of requests does not depend on the hash set's iteration order.
  std::sort(others.begin(), others.end());
  for (const auto& peer : others) request(wanted, peer);
}

// ---- Votes ----------------------------------------------------------------------

bool NodeHandler::check_propose_and_broadcast_prevote(Round round, const Hash& propose_hash) {
  // The result says whether the prevotes for this propose in this round form a majority, so the
  // caller can go straight on to `handle_majority_prevotes`. Callers must hold the propose
  // already.
  auto it = state_.proposes().find(propose_hash);
  if (it == state_.proposes().end()) {
    tarvel::panic(fmt::format("BUG: We're attempting to send a prevote, but don't have a propose; this should never "
                              "occur. Round: {}, propose hash: {}, height: {}",
                              debug_round(round), debug_hash(propose_hash), debug_height(state_.epoch())));
  }
  if (!it->second.is_valid) {
    handler_logger()->warn("Denying sending a prevote for a propose which contains incorrect transactions");
    // No vote is signed, but the votes of others may still form a majority. Reporting that lets a
    // caller reach `handle_majority_prevotes`, which panics over a majority for an invalid
    // propose.
    return state_.has_majority_prevotes(round, propose_hash);
  }
  return broadcast_prevote(round, propose_hash);
}

// Counts the vote locally, stores it, and only then sends it. Once a peer can have seen the vote,
// a restarted node finds it in the cache and does not sign a different one for the same round.
bool NodeHandler::broadcast_prevote(Round round, const Hash& propose_hash) {
  const auto& validator = state_.validator_state();
  if (!validator) tarvel::panic("called broadcast_prevote in Auditor node.");
  // The vote carries the current lock round, which is what makes receivers with a lower lock ask
  // for the prevotes behind it.
  auto prevote = sign(Prevote{validator->id, state_.epoch(), round, propose_hash, state_.locked_round()});
  const bool quorum = state_.add_prevote(prevote);
  auto& propose = state_.mutable_proposes().at(propose_hash);
  // The flag keeps the propose from being stored again when the node prevotes for it in several
  // rounds. It is written ahead of the vote that refers to it.
  if (!propose.is_saved) {
    save_to_cache(round, Message{Consensus{propose.propose}}, "Cannot save foreign `Propose` to message cache");
    propose.is_saved = true;
  }
  save_to_cache(round, Message{Consensus{prevote}}, "Cannot save `Prevote` to message cache");
  handler_logger()->trace("Broadcast prevote: {}", debug_string(prevote));
  broadcast(prevote.raw());
  return quorum;
}

// The counterpart of the prevote check, but without a result: `handle_majority_prevotes` asks the
// state for a precommit majority itself.
void NodeHandler::check_propose_and_broadcast_precommit(Round round, const Hash& propose_hash,
                                                        const Hash& block_hash) {
  auto it = state_.proposes().find(propose_hash);
  if (it == state_.proposes().end()) {
    tarvel::panic(fmt::format("BUG: We're attempting to send a precommit, but don't have a propose; this should "
                              "never occur. Round: {}, propose hash: {}, height: {}",
                              debug_round(round), debug_hash(propose_hash), debug_height(state_.epoch())));
  }
  if (!it->second.is_valid) {
    handler_logger()->warn("Denying sending a precommit for a propose which contains incorrect transactions");
    return;
  }
  broadcast_precommit(round, propose_hash, block_hash);
}

// Needs the block hash, so the propose must have been executed first. As with prevotes, the vote
// is counted and stored before it is sent.
void NodeHandler::broadcast_precommit(Round round, const Hash& propose_hash, const Hash& block_hash) {
  const auto& validator = state_.validator_state();
  if (!validator) tarvel::panic("called broadcast_precommit in Auditor node.");
  // The node's current time goes into the precommit as nanoseconds since the Unix epoch, and is
  // signed along with the hashes.
  auto precommit = sign(tarvel::Precommit{validator->id, state_.epoch(), round, propose_hash, block_hash,
                                          tarvel_proto::DateTime::from_unix_nanos(
                                              std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  now().time_since_epoch())
                                                  .count())});
  state_.add_precommit(precommit);
  save_to_cache(round, Message{Consensus{precommit}}, "Cannot save `Precommit` to message cache");
  handler_logger()->trace("Broadcast precommit: {}", debug_string(precommit));
  broadcast(precommit.raw());
}

// Returns false once a block has been committed: the epoch has then changed, and the caller must
// stop working with its old rounds and hashes. True means that the epoch goes on, also when there
// was nothing to do.
bool NodeHandler::handle_majority_prevotes(Round prevote_round, const Hash& propose_hash) {
  state_.mutable_requests().erase(RequestData{RequestData::Prevotes{prevote_round, propose_hash}});
  // A lock never moves down or is retaken in its own round, so an older majority changes nothing.
  if (state_.locked_round() >= prevote_round) return true;
  auto it = state_.proposes().find(propose_hash);
  if (it == state_.proposes().end()) return true;
  // A lock restored after a restart may name a propose whose transactions
  // are still being fetched: it is kept, but executing and precommitting
  // wait until `handle_full_propose` comes back here.
  if (it->second.has_unknown_txs()) return true;
  if (!it->second.is_valid) {
    tarvel::panic(
        "handle_majority_prevotes: propose contains invalid transaction(s). Either a node's implementation is "
        "incorrect or validators majority works incorrectly");
  }
  handler_logger()->trace("MAKE LOCK {} {}", debug_round(prevote_round), debug_hash(propose_hash));
  // Carries the majority forward from its round to the current one. With a majority in round 2 and
  // the node in round 4, it locks in round 2, then prevotes for the same propose in 3 and 4 where
  // it has not voted, and raises the lock in each round where that gives a majority.
  for (Round r = prevote_round; r <= state_.round(); r = r.next()) {
    if (state_.validator_state() && !state_.have_prevote(r)) check_propose_and_broadcast_prevote(r, propose_hash);
    if (!state_.has_majority_prevotes(r, propose_hash)) continue;
    auto& propose = state_.mutable_proposes().at(propose_hash);
    if (!propose.is_saved) {
      save_to_cache(r, Message{Consensus{propose.propose}}, "Cannot save foreign `Propose` to message cache");
      propose.is_saved = true;
    }
    // The prevotes that justify a lock in round r are those of round r: after
    // a restart they restore the lock at the round it was taken.
    const auto prevotes = state_.prevotes(r, propose_hash);
    // The prevotes are stored before the lock is taken in memory, so a lock that leads to a
    // precommit has its proof on disk.
    persist_.persist_changes(
        [&](NodeSchema<tarvel_merkledb::Fork*>& schema) { schema.save_prevotes(r, prevotes); },
        "Cannot save consensus messages");
    // The first round is above the old lock and each pass goes one higher, so this holds only if
    // something else moved the lock in between.
    if (state_.locked_round() >= r) tarvel::panic("Incorrect lock");
    state_.lock(r, propose_hash);
    // An auditor locks but does not precommit. A validator with incompatible prevotes keeps the
    // lock and withholds its precommit as well.
    if (state_.validator_state() && !state_.have_incompatible_prevotes()) {
      // The first pass runs the transactions; later rounds get the stored hash back from
      // `execute`.
      const Hash block_hash = execute(propose_hash);
      check_propose_and_broadcast_precommit(r, propose_hash, block_hash);
      // Returning at once matters: after the commit, `r` and `propose_hash` belong to a finished
      // epoch.
      if (state_.has_majority_precommits(r, block_hash)) return handle_majority_precommits(r, block_hash);
    }
    state_.mutable_requests().erase(RequestData{RequestData::Prevotes{r, propose_hash}});
  }
  return true;
}

// Returns false if the block was committed, and true if the commit has to wait or no named propose
// gives this block. The block hash is what the majority agreed on; the propose is only the way to
// rebuild it.
bool NodeHandler::handle_majority_precommits(Round round, const Hash& block_hash) {
  // This node executed a propose to that block itself.
  if (state_.blocks().contains(block_hash)) {
    commit(block_hash, state_.precommits(round, block_hash), round);
    return false;
  }
  // Otherwise the proposes that the counted precommits name, the node's own
  // precommit first: each is waited for, or executed until one gives the
  // block. One that gives another block is its namers' fault, not a reason
  // to stop.
  std::vector<Hash> named;
  // The node's own precommit names a propose that it executed itself, so trying that one first is
  // most likely to succeed.
  if (const auto& validator = state_.validator_state()) {
    const auto own = validator->our_precommits.find(round);
    if (own != validator->our_precommits.end() && own->second.inner().block_hash == block_hash) {
      named.push_back(own->second.inner().propose_hash);
    }
  }
  for (const auto& precommit : state_.precommits(round, block_hash)) {
    const Hash& p = precommit.inner().propose_hash;
    // Keeps the first mention of each propose. If the node named B and the others A, B, A, the
    // list is B, A.
    if (std::find(named.begin(), named.end(), p) == named.end()) named.push_back(p);
  }
  for (const Hash& propose_hash : named) {
    auto it = state_.proposes().find(propose_hash);
    if (it == state_.proposes().end() || it->second.has_unknown_txs()) {
      // Remembers which block the propose has to give and the round of its precommits. The record
      // is keyed by propose, so a later majority for the same one replaces it.
      state_.mutable_precommitted_unknown_proposes().insert_or_assign(propose_hash, std::pair{round, block_hash});
    }
    // An unknown propose has been requested by the precommit handling;
    // `handle_full_propose` finishes the commit.
    if (it == state_.proposes().end()) continue;
    if (it->second.has_unknown_txs()) {
      // The propose is held but not complete, so its transactions are requested from its author.
      // The loop goes on, since another named propose may be ready now.
      request(RequestData{RequestData::ProposeTransactions{propose_hash}}, it->second.propose.author());
      continue;
    }
    if (!it->second.is_valid) {
      log_wrong_precommits(round, propose_hash, block_hash, std::nullopt);
      continue;
    }
    const Hash executed = execute(propose_hash);
    // Only a propose that gives exactly the agreed block may be committed; otherwise this node's
    // chain would part from the majority's.
    if (executed == block_hash) {
      commit(block_hash, state_.precommits(round, block_hash), round);
      return false;
    }
    log_wrong_precommits(round, propose_hash, block_hash, executed);
  }
  return true;
}

// Lists the validators whose precommits tie this block to this propose, leaving out those that
// named another one. An absent `executed` means that the propose was never run because it is
// invalid.
void NodeHandler::log_wrong_precommits(Round round, const Hash& propose_hash, const Hash& block_hash,
                                       const std::optional<Hash>& executed) const {
  std::string authors;
  for (const auto& precommit : state_.precommits(round, block_hash)) {
    if (precommit.inner().propose_hash != propose_hash) continue;
    // The separator comes before all but the first id, so validators 1 and 3 give "1, 3".
    authors += (authors.empty() ? "" : ", ") + std::to_string(precommit.inner().validator.value);
  }
  handler_logger()->error(
      "Ignoring precommits of validators [{}] in round {} for block {}: the propose {} they name {}", authors,
      round.value, debug_hash(block_hash), debug_hash(propose_hash),
      executed ? "executes to block " + debug_hash(*executed) : std::string("contains invalid transaction(s)"));
}

// Resumes whatever was waiting for the propose's transactions: the node's own prevote, then
// majorities of prevotes already counted, then a commit already agreed. Returns false if one of
// them committed a block.
bool NodeHandler::handle_full_propose(const Hash& propose_hash, Round propose_round) {
  // Only a validator without a lock votes here; a locked one repeats its prevote for the locked
  // propose in `process_new_round`.
  if (state_.locked_round() == Round{} && state_.validator_state() && !state_.have_prevote(propose_round)) {
    check_propose_and_broadcast_prevote(propose_round, propose_hash);
  }
  // Starts above the lock, but not below the propose's own round. Locked in round 2 with a propose
  // of round 4 and the node in round 5, it looks at rounds 4 and 5.
  for (Round r = std::max(state_.locked_round().next(), propose_round); r <= state_.round(); r = r.next()) {
    if (state_.has_majority_prevotes(r, propose_hash) && !handle_majority_prevotes(r, propose_hash)) return false;
  }
  // Taking the record out makes this a single attempt: a propose that proves invalid or gives
  // another block is not tried again from here.
  auto record = state_.mutable_precommitted_unknown_proposes().extract(propose_hash);
  if (!record) return true;
  // The pair is copied out of the record, so both values stay valid while `commit` resets the
  // state.
  const auto [round, block_hash] = record.mapped();
  if (!state_.proposes().at(propose_hash).is_valid) {
    log_wrong_precommits(round, propose_hash, block_hash, std::nullopt);
    return true;
  }
  // This path is open to auditors too, which execute a propose only once a majority has
  // precommitted.
  const Hash executed = execute(propose_hash);
  if (executed != block_hash) {
    log_wrong_precommits(round, propose_hash, block_hash, executed);
    return true;
  }
  commit(block_hash, state_.precommits(round, block_hash), propose_round);
  return false;
}

// Runs the propose's transactions on top of the stored chain and returns the hash of the resulting
// block. The patch is kept in the state for `commit`, and nothing is written to the storage yet.
Hash NodeHandler::execute(const Hash& propose_hash) {
  auto it = state_.mutable_proposes().find(propose_hash);
  if (it == state_.mutable_proposes().end()) tarvel::panic("BUG: execute asked for a propose the state does not hold: " + propose_hash.to_hex());
  // The hash is kept with the propose, so repeated calls in later rounds cost only the lookup.
  if (it->second.block_hash) return *it->second.block_hash;
  const auto& propose = it->second.propose.inner();
  const std::vector<Hash> txs = propose.transactions;
  // A skip propose makes a block without transactions. Otherwise the span only points at `txs`,
  // which has to outlive `create_patch`.
  tarvel::BlockContents contents = propose.skip ? tarvel::BlockContents{tarvel::SkipContents{}}
                                                : tarvel::BlockContents{std::span<const Hash>(txs)};
  // The cache is passed along because a transaction may not have been flushed to the stored pool
  // yet.
  auto patch = blockchain_.create_patch(tarvel::BlockParams::with_contents(contents, propose.validator, propose.epoch),
                                        mempool_.tx_cache());
  const Hash block_hash = patch.block_hash();
  state_.add_block(std::move(patch), txs, propose.validator, propose.epoch);
  it->second.block_hash = block_hash;
  return block_hash;
}

// ---- Commit and rounds ----------------------------------------------------------

void NodeHandler::commit(const Hash& block_hash, std::vector<Verified<tarvel::Precommit>> precommits,
                         std::optional<Round> round) {
  // The block leaves the state together with its patch, so it can be committed once; a second call
  // for the same hash panics.
  auto node = state_.mutable_blocks().extract(block_hash);
  if (!node) tarvel::panic("Cannot retrieve block for commit");
  BlockState block = std::move(node.mapped());
  handler_logger()->trace("COMMIT {} {}", tarvel::debug_string(block.kind), debug_hash(block_hash));
  mempool_.forget_cached(block.txs);

  // The message cache is emptied in the same write as the block: a crash
  // between two writes would restart the node in this epoch with its votes
  // forgotten, free to sign conflicting ones.
  const auto kind = block.kind;
  auto committed = blockchain_.commit(std::move(block.patch), std::move(precommits),
                                      [](tarvel_merkledb::Fork& fork) { clear_consensus_messages_cache(fork); });
  // A node that cannot store an agreed block cannot follow the chain any further, so it stops.
  if (!committed) {
    tarvel::panic("Cannot commit block: Error { message: " + tarvel::quoted(committed.error().message()) + " }");
  }

  // The commit took the block's transactions out of the stored pool.
  mempool_.forget_stored(block.txs);

  const Height next_epoch = block.epoch.next();
  // A skip block only moves the epoch on. It records no new block in the state, leaves the
  // configuration as it was, and the plugins are not called.
  if (kind == tarvel::BlockKind::Skip) {
    state_.new_epoch(next_epoch, now());
  } else {
    {
      // Read from a new snapshot, since the block just written may have changed the configuration.
      // The state gets it before the next epoch begins, so that epoch starts with the right
      // validators.
      auto snapshot = blockchain_.snapshot();
      state_.update_config(SnapshotSchema(snapshot.get()).consensus_config());
    }
    state_.new_epoch(next_epoch, now());
    state_.record_commit(block_hash);
    mempool_.forget_checks();
    auto snapshot = blockchain_.snapshot();
    for (auto& plugin : plugins_) plugin->after_commit(*snapshot);
  }

  const std::uint64_t pool_length = mempool_.remove_invalid(blockchain_, *pool_manager_);
  // A commit may change the validators, and with them each one's share.
  mempool_.set_validators_count(state_.validators_count());
  mempool_.publish_len();
  if (const auto dropped = mempool_.take_dropped_report()) {
    handler_logger()->warn("The pool was full: {} transactions from peers dropped since the last commit", *dropped);
  }

  handler_logger()->info("COMMIT ====== epoch={}, height={}, proposer={}, round={}, committed={}, pool={}, hash={}",
                 state_.epoch().value, state_.height().value, block.proposer_id.value,
                 round ? std::to_string(round->value) : std::string("?"), block.txs.size(), pool_length,
                 block_hash.to_hex());

  broadcast_status();
  // New timers are needed because the old ones carry the finished epoch and are ignored when they
  // fire.
  add_status_timeout();
  add_round_timeout();
  if (is_leader()) add_propose_timeout();

  // The queue is emptied before the replay, so messages that are still too early can be queued
  // again without being met twice in this loop. If one of them leads to another commit, the rest
  // are judged against the epoch that follows it.
  auto queued = state_.take_queued();
  for (auto& message : queued) handle_consensus(std::move(message));
}

// Expects the new round to be set already. A locked validator votes for its locked propose again
// instead of making a new one, even when it is the leader.
void NodeHandler::process_new_round() {
  if (state_.validator_state()) {
    if (state_.locked_propose()) {
      // Copied because a majority may lead to a commit, which replaces the state that holds the
      // original.
      const Hash locked = *state_.locked_propose();
      if (check_propose_and_broadcast_prevote(state_.round(), locked)) handle_majority_prevotes(state_.round(), locked);
    } else if (is_leader()) {
      add_propose_timeout();
    }
  }
  // Messages for the round just reached are handled now, and those still ahead go back into the
  // queue.
  auto queued = state_.take_queued();
  for (auto& message : queued) handle_consensus(std::move(message));
}

// ---- Transactions ---------------------------------------------------------------

std::expected<void, HandleTxError> NodeHandler::handle_tx(Verified<tarvel::AnyTx> tx) {
  const Hash hash = tx.object_hash();
  auto result = mempool_.add(blockchain_, std::move(tx));
  // A duplicate changes nothing, so it ends here. Other errors go on, because even a rejected
  // transaction may be the one a propose is waiting for.
  if (!result && std::holds_alternative<HandleTxError::Duplicate>(result.error().kind)) return result;

  // When the pool reaches the threshold, the leader need not wait out the long delay. With a
  // threshold of 100, the 100th transaction adds a timer with the short delay. The flag stops each
  // further transaction from adding one more, until the next propose sets it again.
  if (is_leader() && state_.round() != Round{} && expedited_propose_allowed_ &&
      mempool_.len() >= state_.consensus_config().propose_timeout_threshold) {
    handler_logger()->info("Add expedited propose timeout");
    add_propose_timeout();
    expedited_propose_allowed_ = false;
  }

  bool go_on = true;
  for (const auto& [propose_hash, round] : state_.check_incomplete_proposes(hash, mempool_)) {
    state_.mutable_requests().erase(RequestData{RequestData::ProposeTransactions{propose_hash}});
    // After a commit the remaining proposes belong to a finished epoch and are not handled, but
    // their requests are still removed.
    if (go_on) go_on = handle_full_propose(propose_hash, round);
  }

  // The transaction may also belong to a block that is being collected from peers. It is crossed
  // off, and the last one missing starts `handle_full_block`.
  if (state_.incomplete_block() && state_.incomplete_block()->unknown_txs.contains(hash)) {
    if (mempool_.invalid_txs().contains(hash)) tarvel::panic("Received a block with transaction known as invalid");
    state_.mutable_incomplete_block()->unknown_txs.erase(hash);
    if (state_.incomplete_block()->unknown_txs.empty()) {
      state_.mutable_requests().erase(RequestData{RequestData::BlockTransactions{}});
      handle_full_block();
    }
  }
  // The caller gets the pool's verdict, whatever the proposes and the block made of the
  // transaction.
  return result;
}

}  // namespace tarvel_node
