/*
 * Drives a chain directly from a test, by building and committing blocks and by writing instance
 * records without going through a deployment.
 */
#include "tarvel_builtin_testing/ledger.h"

#include <span>
#include <utility>

#include "tarvel/blockchain/tx_pool.h"
#include "tarvel_merkledb/access/extensions.h"

namespace tarvel_builtin_testing {

namespace mdb = tarvel_merkledb;

// The vector fixes the order of transactions in the block, while the map only supplies their
// bodies by hash. A transaction listed twice appears twice among the hashes but once in the map.
bool commit_block(tarvel::BlockchainMut& chain, const std::vector<tarvel::Verified<tarvel::AnyTx>>& txs) {
  tarvel::InMemoryTxCache::Map pending;
  std::vector<tarvel_crypto::Hash> hashes;
  for (const auto& tx : txs) {
    hashes.push_back(tx.object_hash());
    pending.emplace(tx.object_hash(), tx);
  }
  auto patch = chain.create_patch(
      tarvel::BlockParams::with_contents(std::span<const tarvel_crypto::Hash>(hashes), tarvel::ValidatorId{0},
                                         tarvel::Height{1}),
      tarvel::InMemoryTxCache(std::move(pending)));
  return chain.commit(std::move(patch), {}).has_value();
}

// Writes two records that must agree: the state under the service name, and the name under the
// numeric id. With only the first, a lookup that starts from the id would not find the service.
void store_instance(mdb::Fork& fork, const tarvel::InstanceState& state) {
  tarvel::Schema<mdb::Fork*>(&fork).instances().put(state.spec.name, state);
  mdb::get_map<tarvel::InstanceId, std::string>(&fork, mdb::IndexAddress(tarvel::INSTANCE_IDS))
      .put(state.spec.id, state.spec.name);
}

std::string outcome(const tarvel::CallResult& result) {
  return result ? "ok" : result.error().kind.to_string() + " " + result.error().description;
}

}  // namespace tarvel_builtin_testing
