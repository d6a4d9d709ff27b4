#pragma once
// The pool manager: which pooled transactions go into this node's own
// propose, and which are dropped from the pool after a commit.

#include <cstddef>
#include <optional>
#include <vector>

#include "tarvel/blockchain/config.h"
#include "tarvel/blockchain/tx_pool.h"
#include "tarvel/helpers/types.h"
#include "tarvel_crypto/crypto.h"
#include "tarvel_merkledb/db.h"

namespace tarvel_node {

// The persistent pool of a snapshot together with the node's cache.
using SnapshotPool = tarvel::PersistentPool<const tarvel_merkledb::Snapshot*>;

// What the leader gives `propose_block`.
struct ProposeContext {
  tarvel::ConsensusConfig consensus_config;
  tarvel::Height epoch;
  // The view `pool` was built over.
  const tarvel_merkledb::Snapshot& snapshot;
  tarvel::Round round;
};

// Called from the node's event loop only.
class ManagePool {
 public:
  virtual ~ManagePool() = default;
  // The transactions of the node's own propose, in order; none asks for a
  // skip block.
  virtual std::optional<std::vector<tarvel_crypto::Hash>> propose_block(const SnapshotPool& pool,
                                                                        const ProposeContext& context) = 0;
  // The transactions to drop from the pool after a commit.
  virtual std::vector<tarvel_crypto::Hash> remove_transactions(const SnapshotPool& pool,
                                                               const tarvel_merkledb::Snapshot& snapshot) = 0;
};

// Proposes the first valid pooled transactions up to the block limit and
// drops at most `removal_limit` invalid ones per commit.
//
// A pooled transaction fails its check only through the status of the
// service it calls, and every transaction enters the pool checked against
// the state of the last commit. So once a walk has checked the whole pool,
// later commits that leave every service's state as it was have nothing to
// drop, and the pool is not read again: reading every pooled transaction on
// each commit made a full pool slow every block down.
class StandardPoolManager final : public ManagePool {
 public:
  static constexpr std::size_t DEFAULT_REMOVAL_LIMIT = 100;

  StandardPoolManager() = default;
  explicit StandardPoolManager(std::optional<std::size_t> removal_limit) : removal_limit(removal_limit) {}

  std::optional<std::vector<tarvel_crypto::Hash>> propose_block(const SnapshotPool& pool,
                                                                const ProposeContext& context) override;
  std::vector<tarvel_crypto::Hash> remove_transactions(const SnapshotPool& pool,
                                                       const tarvel_merkledb::Snapshot& snapshot) override;

  // None: no limit.
  std::optional<std::size_t> removal_limit = DEFAULT_REMOVAL_LIMIT;

 private:
  // The services' states the whole pool was last found valid against; none
  // before the first full walk and after a walk cut short by the limit.
  std::optional<tarvel_crypto::Hash> checked_against_;
};

}  // namespace tarvel_node
