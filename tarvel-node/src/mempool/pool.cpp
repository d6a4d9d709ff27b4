/*
 * Chooses pool transactions for a block and finds those that no longer pass the check. Both
 * methods walk the pool one item at a time with a check cache of their own. remove_transactions
 * also remembers, in checked_against_, the services hash under which a full walk was finished, and
 * skips the work while that hash stays the same.
 */
#include "tarvel_node/mempool/pool.h"

#include <spdlog/spdlog.h>

#include "tarvel/blockchain/blockchain.h"
#include "tarvel_base/log.h"
#include "tarvel/runtime/dispatcher/schema.h"

namespace tarvel_node {

namespace {
const std::shared_ptr<spdlog::logger>& pool_logger() {
  return tarvel::target_logger<"tarvel_node::pool">();
}
}  // namespace

std::optional<std::vector<tarvel_crypto::Hash>> StandardPoolManager::propose_block(const SnapshotPool& pool,
                                                                                   const ProposeContext& context) {
  tarvel::TxCheckCache cache;
  const std::size_t limit = context.consensus_config.txs_block_limit;
  std::vector<tarvel_crypto::Hash> kept;
  auto walk = pool.transactions();
  // Failing transactions are passed over without using up the limit; a limit of 0 gives an empty
  // list.
  while (kept.size() < limit) {
    auto item = walk->next();
    if (!item) break;
    if (tarvel::Blockchain::check_tx_with_cache(context.snapshot, item->transaction(), cache)) {
      kept.push_back(item->hash);
    }
  }
  return kept;
}

std::vector<tarvel_crypto::Hash> StandardPoolManager::remove_transactions(const SnapshotPool& pool,
                                                                          const tarvel_merkledb::Snapshot& snapshot) {
  const auto services = tarvel::for_dispatcher(snapshot).instances_hash();
  if (checked_against_ == services) return {};
  tarvel::TxCheckCache cache;
  std::vector<tarvel_crypto::Hash> taken;
  auto walk = pool.transactions();
  bool whole = false;
  // With no removal_limit the walk runs to the end of the pool. With a limit of 2 and exactly two
  // bad transactions, the loop stops before next() can report the end, so whole stays false and
  // the following call walks again.
  while (!removal_limit || taken.size() < *removal_limit) {
    auto item = walk->next();
    if (!item) {
      whole = true;
      break;
    }
    auto checked = tarvel::Blockchain::check_tx_with_cache(snapshot, item->transaction(), cache);
    if (checked) continue;
    pool_logger()->trace("Removing transaction {} from pool, since it is incorrect: {}",
                    tarvel_crypto::debug_string(item->hash), checked.error().message());
    taken.push_back(item->hash);
  }
  // The caller drops what was taken; what stays was found valid.
  if (whole) {
    checked_against_ = services;
  } else {
    checked_against_.reset();
  }
  return taken;
}

}  // namespace tarvel_node
