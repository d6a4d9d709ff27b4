#pragma once
// The explorer's REST endpoints, served on the public server under
// /api/explorer/: pages of blocks, one block, one transaction, the result of
// a transaction or of a service's block hook (optionally with its proof),
// and the submission of signed transactions.
//
// The handlers are plain functions over the core schema of the request's
// snapshot; each request reads one snapshot of its own and shares nothing
// with other requests. Only the submission keeps state between requests:
// each HTTP worker thread has its own cache of the dispatcher's service
// lookups, renewed whenever the ledger's height moves (and when it grows
// past `CHECK_CACHE_CAPACITY` lookups), so it needs no lock. The websocket
// hub checks without a cache, on a fresh snapshot.

#include <cstddef>
#include <expected>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "tarvel/blockchain/api_sender.h"
#include "tarvel/blockchain/block.h"
#include "tarvel/blockchain/blockchain.h"
#include "tarvel/blockchain/schema.h"
#include "tarvel/messages.h"
#include "tarvel/runtime/error.h"
#include "tarvel/runtime/runtime.h"
#include "tarvel_api/error.h"
#include "tarvel_explorer/api.h"
#include "tarvel_explorer/explorer.h"
#include "tarvel_merkledb/db.h"

namespace tarvel_builtin {
class ServiceApiScope;
}  // namespace tarvel_builtin

namespace tarvel_explorer_service {

class SharedStateRef;

using tarvel::SnapshotSchema;

// The most blocks one page may ask for.
inline constexpr std::uint64_t MAX_BLOCKS_PER_REQUEST = 1000;

// The most service lookups a worker's check cache keeps before it starts
// over. The cache remembers unknown instance ids too, which clients choose
// freely; without a bound it would grow for as long as the chain stalls.
inline constexpr std::size_t CHECK_CACHE_CAPACITY = 1024;

// The reply of the call-status endpoints, written without a tag: the call's
// status, or the proof of its result.
struct CallStatusResponse {
  std::variant<tarvel::ExecutionStatus, tarvel::CallProof<tarvel::CallInBlock, tarvel::ExecutionError>> kind;
};

void to_json(nlohmann::ordered_json& json, const CallStatusResponse& value);

using tarvel_api::ApiResult;

// The REST side of the explorer service.
class ExplorerApi {
 public:
  explicit ExplorerApi(tarvel::Blockchain blockchain) : blockchain_(std::move(blockchain)) {}

  // Registers, in order, GET "v1/blocks", "v1/block",
  // "v1/call_status/transaction", "v1/call_status/after_transactions",
  // "v1/call_status/before_transactions", "v1/transactions" and POST
  // "v1/transactions" on `scope`. Each request reads the snapshot of its
  // request state; the submission keeps its own copy of the node's sender.
  ExplorerApi& wire_rest(tarvel_builtin::ServiceApiScope& scope);
  // Registers, in order, the websocket routes GET "v1/blocks/subscribe",
  // "v1/transactions/subscribe" and "v1/ws" on `scope`; each connection
  // request starts the hub of `shared_state` if none runs.
  ExplorerApi& wire_ws(const SharedStateRef& shared_state, tarvel_builtin::ServiceApiScope& scope);

  // "v1/blocks": up to `count` blocks from `latest` (or the tip) down to
  // `earliest` (or 0), newest first, empty ones left out when asked. 400
  // "Invalid block request" above `MAX_BLOCKS_PER_REQUEST`; 404 "Block not
  // found" for a `latest` above the tip. Reads no block past the one that
  // fills the page.
  static ApiResult<tarvel_explorer::api::BlocksRange> blocks(const SnapshotSchema& schema,
                                                             const tarvel_explorer::api::BlocksQuery& query);
  // "v1/block": the full form of one block; 404 "Failed to get block info"
  // above the tip.
  static ApiResult<tarvel_explorer::api::BlockInfo> block(const SnapshotSchema& schema,
                                                          const tarvel_explorer::api::BlockQuery& query);
  // "v1/transactions" (GET): the transaction, pooled or committed; 404
  // "Failed to get transaction info" when unknown.
  static ApiResult<tarvel_explorer::TransactionInfo> transaction_info(
      const SnapshotSchema& schema, const tarvel_explorer::api::TransactionQuery& query);
  // "v1/call_status/transaction": the result of a committed transaction;
  // 404 "Transaction not committed" for a hash without a location.
  static ApiResult<CallStatusResponse> transaction_status(
      const SnapshotSchema& schema, const tarvel_explorer::api::TransactionStatusQuery& query);
  // The result of one call in the block at `height` (success when the call
  // never ran), or its proof; 404 "Block not found" without a block there.
  static ApiResult<CallStatusResponse> get_status(const SnapshotSchema& schema, tarvel::Height height,
                                                  const tarvel::CallInBlock& call, bool with_proof);
  // POST "v1/transactions": decodes, hashes, verifies and checks the
  // transaction at once (against `snapshot`, which is not used afterwards);
  // a failure there is 400 "Failed to add transaction to memory pool" and
  // nothing is sent. The returned operation then hands the transaction to
  // the node and gives its hash, or 500 "Failed to add transaction" when the
  // node no longer listens.
  static boost::asio::awaitable<ApiResult<tarvel_explorer::api::TransactionResponse>> add_transaction(
      const tarvel_merkledb::Snapshot& snapshot, tarvel::ApiSender<tarvel::Verified<tarvel::AnyTx>> sender,
      const tarvel_explorer::api::TransactionHex& body);

 private:
  tarvel::Blockchain blockchain_;
};

// The dispatcher's check of `transaction` through this thread's cache: the
// cache starts over when the snapshot's height differs from the one it was
// started at, or when it holds `CHECK_CACHE_CAPACITY` lookups.
tarvel::CallResult check_with_thread_cache(const tarvel_merkledb::Snapshot& snapshot,
                                           const tarvel::Verified<tarvel::AnyTx>& transaction);

}  // namespace tarvel_explorer_service
