#pragma once
// The node's state machine, the only way in which blocks enter the database.
//
// `Blockchain` is the read side of the ledger: a cheap handle on the node's
// shared database, its service key pair and the transaction sender into the
// node. Every component that reads the ledger keeps a copy; copies share one
// database, one key pair and one channel, and may be used from any thread.
// Every read opens a snapshot of its own.
//
// `BlockchainMut` is the write side: the blockchain with the node's
// dispatcher. It executes proposals into block patches and commits them.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tarvel/blockchain/api_sender.h"
#include "tarvel/blockchain/block.h"
#include "tarvel/blockchain/tx_pool.h"
#include "tarvel/helpers/types.h"
#include "tarvel/messages.h"
#include "tarvel/runtime/dispatcher/dispatcher.h"
#include "tarvel/runtime/runtime.h"
#include "tarvel_crypto/crypto.h"
#include "tarvel_merkledb/db.h"

namespace tarvel {

class Blockchain {
 public:
  // `db` must not be null.
  Blockchain(std::shared_ptr<tarvel_merkledb::Database> db, tarvel_crypto::KeyPair service_keypair,
             ApiSender<Verified<AnyTx>> api_sender)
      : api_sender_(std::move(api_sender)),
        db_(std::move(db)),
        service_keypair_(std::make_shared<const tarvel_crypto::KeyPair>(std::move(service_keypair))) {}

  // The shared database handle.
  const std::shared_ptr<tarvel_merkledb::Database>& db() const noexcept { return db_; }
  // The node's service key pair, with which services sign the node's own
  // transactions.
  const tarvel_crypto::KeyPair& service_keypair() const noexcept { return *service_keypair_; }
  // The same key pair as a shared handle, for holders that outlive this
  // handle (service contexts, broadcasters): the secret is never copied.
  const std::shared_ptr<const tarvel_crypto::KeyPair>& shared_service_keypair() const noexcept {
    return service_keypair_;
  }
  // The transaction sender into the node.
  const ApiSender<Verified<AnyTx>>& sender() const noexcept { return api_sender_; }
  // A read-only snapshot of the database as it stands now.
  std::unique_ptr<tarvel_merkledb::Snapshot> snapshot() const { return db_->snapshot(); }

  // The hash of the latest block; the all-zero hash before the genesis block.
  tarvel_crypto::Hash last_hash() const;
  // The latest block; stops before the genesis block.
  Block last_block() const;
  // The number of transactions in the persistent pool.
  std::uint64_t pool_size() const;

  // The dispatcher's preliminary check of a transaction against `snapshot`:
  // its service exists and is active.
  static CallResult check_tx(const tarvel_merkledb::Snapshot& snapshot, const Verified<AnyTx>& transaction);
  // The same, remembering each service lookup in `cache`.
  static CallResult check_tx_with_cache(const tarvel_merkledb::Snapshot& snapshot,
                                        const Verified<AnyTx>& transaction, TxCheckCache& cache);

  // "Blockchain { api_sender: ApiSender(..), db: Database, service_keypair: ... }".
  std::string debug_string() const;

 private:
  ApiSender<Verified<AnyTx>> api_sender_;
  std::shared_ptr<tarvel_merkledb::Database> db_;
  std::shared_ptr<const tarvel_crypto::KeyPair> service_keypair_;
};


// The contents of a proposal that is a skip: no transaction, no service code.
struct SkipContents {
  bool operator==(const SkipContents&) const = default;
};
// A proposal's transactions in execution order (borrowed for the call that
// builds the block), or a skip.
using BlockContents = std::variant<std::span<const tarvel_crypto::Hash>, SkipContents>;

// What the consensus engine knows of the block to build.
struct BlockParams {
  ValidatorId proposer{};
  Height epoch{};
  BlockContents contents{};

  static BlockParams with_contents(BlockContents contents, ValidatorId proposer, Height epoch) {
    return BlockParams{proposer, epoch, contents};
  }
};

enum class BlockKind { Normal, Skip };
// "Normal", "Skip".
std::string_view debug_string(BlockKind kind);

// A built block not yet in the database: its changes, its hash and kind.
// `commit` consumes it; dropping it leaves no trace.
class BlockPatch {
 public:
  BlockPatch(BlockPatch&&) noexcept = default;
  BlockPatch& operator=(BlockPatch&&) noexcept = default;
  BlockPatch(const BlockPatch&) = delete;
  BlockPatch& operator=(const BlockPatch&) = delete;

  const tarvel_crypto::Hash& block_hash() const noexcept { return block_hash_; }
  BlockKind kind() const noexcept { return kind_; }

 private:
  friend class BlockchainMut;
  BlockPatch(tarvel_merkledb::Patch patch, tarvel_crypto::Hash block_hash, BlockKind kind)
      : patch_(std::move(patch)), block_hash_(block_hash), kind_(kind) {}

  tarvel_merkledb::Patch patch_;
  tarvel_crypto::Hash block_hash_;
  BlockKind kind_;
};

struct GenesisConfig;

// The write side of the ledger: the only way in which blocks enter the
// database. One per node, made by the blockchain builder and then used only
// by the thread that builds and commits blocks (the node's event loop).
class BlockchainMut {
 public:
  BlockchainMut(Blockchain blockchain, Dispatcher dispatcher)
      : blockchain_(std::move(blockchain)), dispatcher_(std::move(dispatcher)) {}
  BlockchainMut(BlockchainMut&&) noexcept = default;
  BlockchainMut& operator=(BlockchainMut&&) noexcept = default;
  BlockchainMut(const BlockchainMut&) = delete;
  BlockchainMut& operator=(const BlockchainMut&) = delete;

  // The read side.
  const Blockchain& as_ref() const noexcept { return blockchain_; }
  std::unique_ptr<tarvel_merkledb::Snapshot> snapshot() const { return blockchain_.snapshot(); }
  // A new fork over the current database.
  tarvel_merkledb::Fork fork() const { return blockchain_.db()->fork(); }
  // The database's ordinary merge: one atomic write, not forced to disk.
  std::expected<void, tarvel_merkledb::Error> merge(tarvel_merkledb::Patch patch) {
    return blockchain_.db()->merge(std::move(patch));
  }

  // Executes the proposal into a block patch: for a skip, `create_skip_patch`;
  // otherwise the block hooks around the transactions (looked up in `cache`,
  // then in "core.transactions"), every failed call recorded, the header
  // built and the block stored in the patch. Writes nothing to the database.
  // An unknown transaction stops with "BUG: Cannot find transaction {} in
  // database".
  BlockPatch create_patch(const BlockParams& params, const TransactionCache& cache);

  // Appends the precommits under the block hash and, for a normal block,
  // lets the dispatcher finish the block and notify the runtimes, then
  // updates the counters and the pool; all in one atomic write over the
  // database as it stands now (pool writes merged since `create_patch`
  // included). On a failed write nothing is stored and the error returned.
  // `also`, when set, changes the final fork just before that write, so the
  // caller's own bookkeeping lands together with the block or not at all.
  std::expected<void, tarvel_merkledb::Error> commit(
      BlockPatch patch, std::vector<Verified<Precommit>> precommits,
      const std::function<void(tarvel_merkledb::Fork&)>& also = {});

  // The header of the block built in `fork`: the roots of the height's
  // transactions and errors, the stored skip block cleared, the state hash
  // after `into_patch`, the proposer and epoch headers.
  std::pair<tarvel_merkledb::Patch, Block> create_block_header(tarvel_merkledb::Fork fork, const BlockParams& params,
                                                               Height height,
                                                               std::span<const tarvel_crypto::Hash> tx_hashes) const;

  // The skip block over the latest block, stored as "core.block_skip" in a
  // new fork. Stops before the genesis block.
  BlockPatch create_skip_patch(const BlockParams& params) const;

  // Writes block 0 and everything before it in one merge; every failure
  // stops the node and leaves the database untouched. For the builder.
  void create_genesis_block(GenesisConfig config);

 private:
  friend class BlockchainBuilder;

  // The body of a normal block over `fork`.
  BlockPatch execute_block(tarvel_merkledb::Fork fork, const BlockParams& params,
                           std::span<const tarvel_crypto::Hash> tx_hashes, const TransactionCache& cache);
  void execute_transaction(tarvel_merkledb::Fork& fork, const tarvel_crypto::Hash& hash, Height height,
                           std::uint32_t position, const TransactionCache& cache);

  Blockchain blockchain_;
  Dispatcher dispatcher_;
};

}  // namespace tarvel
