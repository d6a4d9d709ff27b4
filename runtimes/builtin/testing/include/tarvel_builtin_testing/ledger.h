#pragma once
// Pieces of ledger tests over the service runtime: committing a block of
// given transactions, writing instance records as the dispatcher keeps
// them, and reading a call's outcome as text.

#include <string>
#include <vector>

#include "tarvel/blockchain/blockchain.h"
#include "tarvel/runtime/dispatcher/schema.h"
#include "tarvel/runtime/runtime.h"

namespace tarvel_builtin_testing {

// Executes one block of `txs` (proposed by validator 0, all of them handed
// over through an in-memory cache) and commits it; whether the commit
// succeeded.
[[nodiscard]] bool commit_block(tarvel::BlockchainMut& chain, const std::vector<tarvel::Verified<tarvel::AnyTx>>& txs);

// Writes `state` into the dispatcher's instance records of `fork`, as the
// dispatcher's own schema reads them.
void store_instance(tarvel_merkledb::Fork& fork, const tarvel::InstanceState& state);

// "ok", or the error's kind and description.
std::string outcome(const tarvel::CallResult& result);

}  // namespace tarvel_builtin_testing
