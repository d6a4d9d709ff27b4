/*
 * Takes transactions into the node's pool and tracks them in two places: tx_cache_ in memory and
 * the persistent pool, whose hashes pool_keys_ mirrors. With the Immediate strategy add writes
 * straight to storage; otherwise transactions wait in the cache until flush merges them as one
 * patch. Writes go through a fork, and add, flush and remove_invalid change pool_keys_ only after
 * their merge has succeeded. load fills the mirror from storage, so it belongs before any call
 * that relies on pool_keys_.
 */
#include "tarvel_node/mempool/mempool.h"

#include <spdlog/spdlog.h>

#include "tarvel/blockchain/schema.h"
#include "tarvel_base/log.h"
#include "tarvel_base/panic.h"
#include "tarvel_base/quoted.h"

// The pool's lines are the handler's: it is the handler's intake that writes them.
#include "consensus/handler_logger.h"

namespace tarvel_node {

std::string HandleTxError::message() const {
  if (const auto* failed = std::get_if<FailedChecks>(&kind)) {
    return "Transaction failed preliminary checks: " + failed->error.message();
  }
  return "Transaction is already processed";
}

Mempool::Mempool(FlushPoolStrategy strategy, std::shared_ptr<tarvel::PoolAdmission> admission)
    : strategy_(std::move(strategy)), admission_(std::move(admission)) {}

void Mempool::load(const tarvel::BlockchainMut& blockchain) {
  auto snapshot = blockchain.snapshot();
  // The end() position is only a hint: it makes inserts cheap when hashes arrive in ascending
  // order, and a wrong hint costs time, not correctness.
  auto keys = tarvel::SnapshotSchema(snapshot.get()).transactions_pool().iter();
  while (auto hash = keys.next()) pool_keys_.insert(pool_keys_.end(), *hash);
}

std::expected<void, HandleTxError> Mempool::add(tarvel::BlockchainMut& blockchain, tarvel::Verified<tarvel::AnyTx> tx) {
  const tarvel_crypto::Hash hash = tx.object_hash();
  // Both duplicate lookups need only the hash, so a repeated transaction is refused before the
  // check is run.
  if (tx_cache_.contains_transaction(hash)) return std::unexpected(HandleTxError{HandleTxError::Duplicate{}});
  auto snapshot = blockchain.snapshot();
  if (tarvel::SnapshotSchema(snapshot.get()).transactions().contains(hash)) {
    return std::unexpected(HandleTxError{HandleTxError::Duplicate{}});
  }
  auto checked = tarvel::Blockchain::check_tx_with_cache(*snapshot, tx, tx_check_cache_);
  if (!checked) {
    mark_invalid(hash);
    return std::unexpected(HandleTxError{HandleTxError::FailedChecks{std::move(checked.error())}});
  }
  if (std::holds_alternative<FlushPoolStrategy::Immediate>(strategy_.kind)) {
    auto fork = blockchain.fork();
    tarvel::CoreSchema<tarvel_merkledb::Fork*>(&fork).add_transaction_into_pool(std::move(tx));
    if (auto merged = blockchain.merge(std::move(fork).into_patch()); !merged) {
      // The transaction is in no other store at this point, so a failed merge is fatal here, while
      // flush can put its entries back.
      tarvel::panic("Cannot add transaction to persistent pool: Error { message: " +
                    tarvel::quoted(merged.error().message()) + " }");
    }
    pool_keys_.insert(hash);
  } else {
    tx_cache_.insert(std::move(tx));
  }
  // Each refusal returns earlier, so the length is published only after a transaction was taken
  // in.
  publish_len();
  return {};
}

void Mempool::flush(tarvel::BlockchainMut& blockchain) {
  if (tx_cache_.entries.empty()) return;
  handler_logger()->trace("Flushing {} transactions from cache to persistent pool", tx_cache_.entries.size());
  auto taken = std::move(tx_cache_.entries);
  // A moved-from container holds unspecified contents; clear() makes it definitely empty before
  // anything is put back.
  tx_cache_.entries.clear();
  auto fork = blockchain.fork();
  {
    // These pointers lead into taken, which must not change until the schema call below has read
    // them.
    std::vector<const tarvel::Verified<tarvel::AnyTx>*> txs;
    txs.reserve(taken.size());
    for (const auto& [hash, tx] : taken) txs.push_back(&tx);
    // A cached transaction was neither stored nor pooled when it was taken,
    // and a commit takes its block's transactions out of the cache.
    tarvel::CoreSchema<tarvel_merkledb::Fork*>(&fork).add_new_transactions_into_pool(txs);
  }
  if (blockchain.merge(std::move(fork).into_patch())) {
    for (const auto& [hash, tx] : taken) pool_keys_.insert(hash);
  } else {
    handler_logger()->warn("Failed to flush transactions from cache to persistent pool.");
    // Clients hold these hashes: keep them for the next flush rather than
    // lose them.
    for (auto& [hash, tx] : taken) tx_cache_.entries.try_emplace(hash, std::move(tx));
  }
}

// Returns true when the hash is in neither store, and counts it as dropped; a known hash returns
// false and leaves the counter alone.
bool Mempool::drop_from_peer(const tarvel_crypto::Hash& hash) {
  if (tx_cache_.contains_transaction(hash) || pool_keys_.contains(hash)) return false;
  ++dropped_transactions_;
  return true;
}

void Mempool::forget_cached(std::span<const tarvel_crypto::Hash> txs) {
  for (const auto& tx : txs) tx_cache_.entries.erase(tx);
}

void Mempool::forget_stored(std::span<const tarvel_crypto::Hash> txs) {
  for (const auto& tx : txs) pool_keys_.erase(tx);
}

void Mempool::forget_checks() {
  invalid_txs_.clear();
  tx_check_cache_ = tarvel::TxCheckCache();
}

std::uint64_t Mempool::remove_invalid(tarvel::BlockchainMut& blockchain, ManagePool& manager) {
  auto snapshot = blockchain.snapshot();
  std::vector<tarvel_crypto::Hash> removed;
  {
    SnapshotPool pool = pool_over(*snapshot);
    removed = manager.remove_transactions(pool, *snapshot);
  }
  // The length comes from the snapshot taken before the removals, so it does not reflect the merge
  // below.
  const std::uint64_t pool_length = tarvel::SnapshotSchema(snapshot.get()).transactions_pool_len();
  if (removed.empty()) return pool_length;
  handler_logger()->info("Removing {} transactions from pool", removed.size());
  auto fork = blockchain.fork();
  {
    tarvel::CoreSchema<tarvel_merkledb::Fork*> schema(&fork);
    for (const auto& hash : removed) {
      // Erasing a hash the cache does not hold does nothing, so the removed hashes need no sorting
      // by store.
      tx_cache_.entries.erase(hash);
      (void)schema.reject_transaction(hash);
    }
  }
  if (auto merged = blockchain.merge(std::move(fork).into_patch()); !merged) {
    tarvel::panic("Cannot save changes to transaction pool: Error { message: " +
                  tarvel::quoted(merged.error().message()) + " }");
  }
  for (const auto& hash : removed) pool_keys_.erase(hash);
  return pool_length;
}

// Returns the drops since the last report, or nullopt if there were none. With 7 dropped and 4
// reported it returns 3 and sets the reported mark to 7, so an immediate second call returns
// nullopt.
std::optional<std::uint64_t> Mempool::take_dropped_report() {
  if (dropped_transactions_ <= dropped_reported_) return std::nullopt;
  const std::uint64_t since = dropped_transactions_ - dropped_reported_;
  dropped_reported_ = dropped_transactions_;
  return since;
}

void Mempool::publish_len() { admission_->set_pooled(len()); }

}  // namespace tarvel_node
