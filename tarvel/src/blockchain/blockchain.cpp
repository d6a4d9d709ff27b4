/*
 * Answers queries from a fresh snapshot and builds blocks as patches that reach the database only
 * on merge. create_patch either executes transactions over a fork or makes a skip block, and
 * returns the patch with the block's hash and kind. commit later places that patch over the latest
 * database state, adds the precommits and merges. Genesis uses the same execution path at height
 * 0, but prepares the services first and merges by itself. Forks and patches are handed from step
 * to step by move, so each step sees the writes of the one before.
 */
#include "tarvel/blockchain/blockchain.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "tarvel/blockchain/config.h"
#include "tarvel/blockchain/schema.h"
#include "tarvel_base/log.h"
#include "tarvel_base/panic.h"
#include "tarvel_base/quoted.h"
#include "tarvel_merkledb/hash.h"
#include "tarvel_merkledb/views/system_schema.h"
#include "tarvel/runtime/dispatcher/dispatcher.h"

namespace tarvel {

namespace mdb = tarvel_merkledb;

// With no blocks stored this is the zero hash, which therefore becomes the prev_hash of the
// genesis block.
tarvel_crypto::Hash Blockchain::last_hash() const {
  const auto snapshot = db_->snapshot();
  return SnapshotSchema(snapshot.get()).block_hashes_by_height().last().value_or(
      tarvel_crypto::Hash::zero());
}

Block Blockchain::last_block() const {
  const auto snapshot = db_->snapshot();
  return SnapshotSchema(snapshot.get()).last_block();
}

std::uint64_t Blockchain::pool_size() const {
  const auto snapshot = db_->snapshot();
  return SnapshotSchema(snapshot.get()).transactions_pool_len();
}

CallResult Blockchain::check_tx(const mdb::Snapshot& snapshot, const Verified<AnyTx>& transaction) {
  return Dispatcher::check_tx(snapshot, transaction);
}

CallResult Blockchain::check_tx_with_cache(const mdb::Snapshot& snapshot, const Verified<AnyTx>& transaction,
                                           TxCheckCache& cache) {
  return Dispatcher::check_tx(snapshot, transaction, &cache);
}

std::string Blockchain::debug_string() const {
  return "Blockchain { api_sender: " + api_sender_.debug_string() +
         ", db: Database, service_keypair: " + tarvel_crypto::debug_string(*service_keypair_) + " }";
}


namespace {

spdlog::logger& log() {
  return *target_logger<"tarvel::blockchain">();
}

}  // namespace

std::string_view debug_string(BlockKind kind) { return kind == BlockKind::Normal ? "Normal" : "Skip"; }

// Writes nothing to the database: the result takes effect only once it is passed to commit.
BlockPatch BlockchainMut::create_patch(const BlockParams& params, const TransactionCache& cache) {
  if (std::holds_alternative<SkipContents>(params.contents)) return create_skip_patch(params);
  return execute_block(fork(), params, std::get<std::span<const tarvel_crypto::Hash>>(params.contents), cache);
}

BlockPatch BlockchainMut::execute_block(mdb::Fork fork, const BlockParams& params,
                                        std::span<const tarvel_crypto::Hash> tx_hashes,
                                        const TransactionCache& cache) {
  // The number of stored blocks, read without registering anything.
  const Height height{CoreSchema<mdb::ReadonlyFork>(fork.readonly()).block_hashes_by_height().len()};

  // The height equals the number of stored blocks: with blocks 0 to 2 stored, the new one gets
  // height 3. Height 0 is genesis, where create_genesis_block has already run the
  // after-transactions hooks, so both hook steps are skipped here.
  if (height.value != 0) {
    for (auto& [call, error] : dispatcher_.before_transactions(fork)) {
      CoreSchema<mdb::Fork*>(&fork).save_error(height, call, std::move(error));
    }
    // Keeps the saved errors when a later hook rolls back before any flush
    // (a block without transactions whose first after-hook fails).
    fork.flush();
  }

  // The index in tx_hashes serves as the transaction's position in its location record and in the
  // key of a saved error.
  for (std::size_t position = 0; position < tx_hashes.size(); ++position) {
    execute_transaction(fork, tx_hashes[position], height, static_cast<std::uint32_t>(position), cache);
  }

  // Hook errors must be saved before the header is built, because error_hash is computed from the
  // saved errors.
  if (height.value != 0) {
    for (auto& [call, error] : dispatcher_.after_transactions(fork)) {
      CoreSchema<mdb::Fork*>(&fork).save_error(height, call, std::move(error));
    }
  }

  auto [patch, block] = create_block_header(std::move(fork), params, height, tx_hashes);
  if (log().should_log(spdlog::level::trace)) log().trace("Executing {}", debug_string(block));
  const auto block_hash = block.object_hash();

  // The block can be stored only now: its hash depends on the finished header, and that header
  // contains a state hash taken before this write.
  mdb::Fork with_block(std::move(patch));
  {
    CoreSchema<mdb::Fork*> schema(&with_block);
    schema.block_hashes_by_height().push(block_hash);
    schema.blocks().put(block_hash, block);
  }
  return BlockPatch(std::move(with_block).into_patch(), block_hash, BlockKind::Normal);
}

// Looks in the cache first and then in the stored transactions; a hash found in neither is a
// panic. A transaction that fails is still committed and given a location, with its error saved
// beside it.
void BlockchainMut::execute_transaction(mdb::Fork& fork, const tarvel_crypto::Hash& hash, Height height,
                                        std::uint32_t position, const TransactionCache& cache) {
  auto transaction = cache.get_transaction(hash);
  if (!transaction) transaction = CoreSchema<mdb::ReadonlyFork>(fork.readonly()).transactions().get(hash);
  if (!transaction) {
    panic(fmt::format("BUG: Cannot find transaction {} in database", tarvel_crypto::debug_string(hash)));
  }
  // Earlier writes are flushed first, so that a rollback during execution does not take them
  // along.
  fork.flush();
  auto result = dispatcher_.execute(fork, hash, position, *transaction);
  {
    CoreSchema<mdb::Fork*> schema(&fork);
    if (!result) schema.save_error(height, CallInBlock::transaction(position), std::move(result.error()));
    schema.commit_transaction(hash, height, std::move(*transaction));
    schema.transactions_locations().put(hash, TxLocation{height, position});
  }
  fork.flush();
}

// Consumes the fork and returns its patch with the finished header. The error and transaction
// hashes are read while the fork is still open, the state hash from the patch made of it.
std::pair<mdb::Patch, Block> BlockchainMut::create_block_header(mdb::Fork fork, const BlockParams& params,
                                                                Height height,
                                                                std::span<const tarvel_crypto::Hash> tx_hashes) const {
  Block block;
  block.height = height;
  block.tx_count = static_cast<std::uint32_t>(tx_hashes.size());
  // The database's latest block is still the parent.
  block.prev_hash = blockchain_.last_hash();
  {
    const CoreSchema<mdb::ReadonlyFork> read(fork.readonly());
    block.error_hash = read.call_errors(height).object_hash();
    block.tx_hash = read.block_transactions(height).object_hash();
  }
  // Has to happen before the fork becomes a patch, so that the removal travels with the new block.
  CoreSchema<mdb::Fork*>(&fork).clear_block_skip();
  auto patch = std::move(fork).into_patch();
  // Taken from the patch, so it reflects the execution results; the block record and the
  // precommits are written later and cannot influence it.
  block.state_hash = mdb::SystemSchema<const mdb::Snapshot*>(&patch).state_hash();
  block.add_header<ProposerId>(params.proposer);
  block.add_epoch(params.epoch);
  return {std::move(patch), std::move(block)};
}

// A skip block repeats the height and state hash of the last block. After block 7 it also has
// height 7, with no transactions and the hash of block 7 as prev_hash.
BlockPatch BlockchainMut::create_skip_patch(const BlockParams& params) const {
  const Block last = blockchain_.last_block();
  Block block;
  block.height = last.height;
  block.tx_count = 0;
  block.prev_hash = last.object_hash();
  block.tx_hash = mdb::empty_list_hash();
  block.state_hash = last.state_hash;
  block.error_hash = mdb::empty_map_hash();
  block.add_header<ProposerId>(params.proposer);
  block.add_epoch(params.epoch);
  block.set_skip();
  // Comes after the last header is set, since headers are part of the hash, and before the block
  // is moved into the store.
  const auto block_hash = block.object_hash();

  auto fork = blockchain_.db()->fork();
  CoreSchema<mdb::Fork*>(&fork).store_block_skip(std::move(block));
  return BlockPatch(std::move(fork).into_patch(), block_hash, BlockKind::Skip);
}

// Only the patch's data is moved out at the start; its hash and kind are still read below. The
// also callback runs on the last fork before the merge, so its writes land together with the block
// or not at all. A merge error goes back to the caller.
std::expected<void, mdb::Error> BlockchainMut::commit(BlockPatch patch, std::vector<Verified<Precommit>> precommits,
                                                     const std::function<void(mdb::Fork&)>& also) {
  const auto& db = blockchain_.db();
  // Over the database as it stands now: pool writes merged since the block
  // was built are seen, so the counters below are computed from them and
  // no index the pool registered meanwhile is registered again.
  auto fork = db->fork_over_latest(std::move(patch.patch_));
  {
    auto stored = CoreSchema<mdb::Fork*>(&fork).precommits(patch.block_hash_);
    for (auto& precommit : precommits) stored.push(std::move(precommit));
  }
  // No transactions ran for a skip block, so the dispatcher's commit step and the transaction
  // count are left out.
  if (patch.kind_ == BlockKind::Skip) {
    if (also) also(fork);
    return db->merge(std::move(fork).into_patch());
  }

  mdb::Fork counted(dispatcher_.commit_block_and_notify_runtimes(std::move(fork)));
  CoreSchema<mdb::Fork*>(&counted).update_transaction_count();
  if (also) also(counted);
  return db->merge(std::move(counted).into_patch());
}

// Panics on any failure, as there is no earlier state to continue from. Nothing is merged until
// the whole block is built.
void BlockchainMut::create_genesis_block(GenesisConfig config) {
  if (auto valid = config.consensus_config.validate(); !valid) {
    panic("Invalid consensus config: " + tarvel::quoted(valid.error().message()));
  }
  // Every step works on a fork of the previous step's patch; the database
  // receives everything in the one merge at the end.
  auto fork = blockchain_.db()->fork();
  {
    // The config is written first, so the artifact, service and hook steps below work on a fork
    // that already holds it.
    CoreSchema<mdb::Fork*> schema(&fork);
    schema.consensus_config_entry().set(config.consensus_config);
    schema.transactions_pool().clear();
  }
  for (auto& spec : config.artifacts) {
    dispatcher_.add_builtin_artifact(fork, std::move(spec.artifact), std::move(spec.payload));
  }
  for (auto& instance : config.builtin_instances) {
    auto added = dispatcher_.add_builtin_service(fork, instance.instance_spec, std::move(instance.constructor));
    if (!added) panic("Unable to add a builtin service: " + added.error().debug_string());
  }
  mdb::Fork hooks(dispatcher_.start_builtin_instances(std::move(fork)));

  // The after-transactions hooks of the started services, then their
  // pending changes made current; no before-transactions hooks at genesis.
  const auto errors = dispatcher_.after_transactions(hooks);
  // In later blocks a hook error is saved and the block goes on; here a single one is fatal. All
  // of them are collected first, so the message names every failed call.
  if (!errors.empty()) {
    std::string list;
    for (const auto& [call, error] : errors) {
      if (!list.empty()) list += ", ";
      list += "(" + debug_string(call) + ", " + error.debug_string() + ")";
    }
    panic("`after_transactions` failed for at least one service, errors: [" + list + "]");
  }
  mdb::Fork block_fork(dispatcher_.commit_block(std::move(hooks)));

  const InMemoryTxCache no_transactions;
  // The genesis header therefore carries proposer 0 and epoch 0.
  const auto params = BlockParams::with_contents(std::span<const tarvel_crypto::Hash>(), ValidatorId{0}, Height{0});
  auto block = execute_block(std::move(block_fork), params, {}, no_transactions);
  // Must come before the merge, which moves the patch away.
  dispatcher_.notify_runtimes_about_commit(block.patch_);
  if (auto merged = merge(std::move(block.patch_)); !merged) {
    panic("Cannot write the genesis block: " + merged.error().message());
  }
  log().info("GENESIS_BLOCK ====== hash={}", blockchain_.last_hash().to_hex());
}

}  // namespace tarvel
