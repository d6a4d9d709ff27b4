/*
 * Answers the explorer's HTTP requests from a storage snapshot and passes submitted transactions
 * on to the node. `wire_rest` binds every route: a GET builds a schema over the request's snapshot
 * and runs one plain function on it, which reads and returns a value or an API error. A submission
 * takes another path: it waits for room in the pool, is checked against the snapshot, and only
 * then is moved into the sender. The read functions keep no state between requests, so what they
 * return depends on the snapshot and the query alone.
 */
#include "tarvel_explorer_service/api.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "submission.h"
#include "tarvel_builtin/api.h"

#include <nlohmann/json.hpp>

namespace tarvel_explorer_service {

namespace mdb = tarvel_merkledb;
namespace api = tarvel_explorer::api;
using tarvel::Height;
using tarvel_api::Error;
using Explorer = tarvel_explorer::BlockchainExplorer<const mdb::Snapshot*>;
using Tx = tarvel::Verified<tarvel::AnyTx>;

void to_json(nlohmann::ordered_json& json, const CallStatusResponse& value) {
  // The held alternative is written bare, with no tag naming it, and replaces whatever `json`
  // held.
  std::visit([&json](const auto& reply) { json = nlohmann::ordered_json(reply); }, value.kind);
}

// Walks the chain backwards from the upper bound, so records come newest first, and reports the
// range of heights it covered. With the chain at height 10, no bounds, a count of 3 and no
// skipping, it collects 10, 9 and 8 and returns start 8 with `Height{10}.next()` as the end.
ApiResult<api::BlocksRange> ExplorerApi::blocks(const SnapshotSchema& schema, const api::BlocksQuery& query) {
  // Checked before storage is touched. A count equal to the limit passes.
  if (query.count > MAX_BLOCKS_PER_REQUEST) {
    return std::unexpected(Error::bad_request().title("Invalid block request").detail(
        fmt::format("Max block count per request exceeded ({})", MAX_BLOCKS_PER_REQUEST)));
  }
  const auto explorer = Explorer::from_schema(schema);
  const Height height = explorer.height();
  auto upper = tarvel_explorer::HeightBound::unbounded();
  Height upper_end = height;
  if (query.latest) {
    // A `latest` equal to the current height is accepted; a greater one is an error and is not
    // clamped, so the reported end never lies past the chain.
    if (*query.latest > height) {
      return std::unexpected(Error::not_found().title("Block not found").detail(
          fmt::format("Requested latest height {} is greater than the current blockchain height {}",
                      query.latest->value, height.value)));
    }
    upper = tarvel_explorer::HeightBound::included(*query.latest);
    upper_end = *query.latest;
  }

  auto run = explorer.blocks(query.earliest, upper);
  std::vector<api::BlockInfo> records;
  // Skipped empty blocks don't count towards `count`, so with `skip_empty_blocks` the walk can
  // visit far more blocks than it returns, down to the lower bound.
  while (records.size() < query.count) {
    auto block = run.next_back();
    if (!block) break;
    if (query.skip_empty_blocks && block->is_empty()) continue;
    records.push_back(api::BlockInfo::summary(*block, query));
  }

  // If the walk ran out of blocks before filling `count`, everything down to `earliest` was
  // examined, so the range starts there, or at 0 without one. If `count` was reached, nothing
  // below the last record was looked at, and the range starts at that record. A count of 0 gives
  // start 0 and no records.
  Height start = query.earliest.value_or(Height{0});
  if (records.size() >= query.count) start = records.empty() ? Height{0} : records.back().block.height;
  return api::BlocksRange::create(start, upper_end.next(), std::move(records));
}

ApiResult<api::BlockInfo> ExplorerApi::block(const SnapshotSchema& schema, const api::BlockQuery& query) {
  const auto explorer = Explorer::from_schema(schema);
  const auto block = explorer.block(query.height);
  // The error names both heights, so a client can tell how far ahead of the chain it asked.
  if (!block) {
    return std::unexpected(Error::not_found().title("Failed to get block info").detail(
        fmt::format("Requested block height ({}) exceeds the blockchain height ({})", query.height.value,
                    explorer.height().value)));
  }
  return api::BlockInfo::full(*block);
}

ApiResult<tarvel_explorer::TransactionInfo> ExplorerApi::transaction_info(const SnapshotSchema& schema,
                                                                          const api::TransactionQuery& query) {
  auto info = Explorer::from_schema(schema).transaction(query.hash);
  if (!info) {
    // The detail is itself a small JSON text inside the error, not a sentence like the other
    // details here.
    return std::unexpected(
        Error::not_found().title("Failed to get transaction info").detail(R"({"type":"unknown"})"));
  }
  return std::move(*info);
}

// Turns the hash into a block height and a position within that block, then shares `get_status`
// with the two service call endpoints. A hash without a recorded location stops here.
ApiResult<CallStatusResponse> ExplorerApi::transaction_status(const SnapshotSchema& schema,
                                                              const api::TransactionStatusQuery& query) {
  const auto location = schema.transactions_locations().get(query.hash);
  if (!location) {
    return std::unexpected(Error::not_found().title("Transaction not committed").detail(
        "Unknown transaction hash (" + query.hash.to_hex() + ")"));
  }
  return get_status(schema, location->block_height, tarvel::CallInBlock::transaction(location->position_in_block),
                    query.with_proof);
}

ApiResult<CallStatusResponse> ExplorerApi::get_status(const SnapshotSchema& schema, Height height,
                                                      const tarvel::CallInBlock& call, bool with_proof) {
  const auto records = schema.call_records(height);
  // Absent records mean there is no such block. This can't be left to the lookup of the call,
  // which needs the records of an existing block.
  if (!records) {
    return std::unexpected(Error::not_found().title("Block not found").detail(
        fmt::format("Block with height {} is not yet created", height.value)));
  }
  // The response holds either a proof or a plain status, never both; the caller's flag decides
  // which.
  if (with_proof) return CallStatusResponse{records->get_proof(call)};
  return CallStatusResponse{tarvel::ExecutionStatus{records->get(call)}};
}

namespace {

// The 400 answer for a submission that failed its checks: sending the same bytes again is not
// suggested, so there is no `Retry-After` as in `pool_full`.
Error refused(std::string_view text) {
  return Error::bad_request().title("Failed to add transaction to memory pool").detail(text);
}

// 503 with a hint to retry in a second.
Error pool_full(std::string_view text) {
  Error error = Error(503).title("Failed to add transaction to memory pool").detail(text);
  error.headers.append("Retry-After", "1");
  return error;
}

// The answer to a submission refused before any work on it.
Error refused_full_pool() { return pool_full(tarvel::SubmitError{tarvel::SubmitError::Kind::PoolFull}.message()); }

// The hand-off, a coroutine that owns what it sends, failing as the route
// answers.
boost::asio::awaitable<ApiResult<api::TransactionResponse>> submit(tarvel::ApiSender<Tx> sender,
                                                                   tarvel_crypto::Hash hash, Tx transaction) {
  // The hash is passed beside the transaction because the transaction is moved away, while the
  // response still needs the hash.
  auto sent = co_await submit_transaction(std::move(sender), hash, std::move(transaction));
  if (sent) co_return std::move(*sent);
  const auto text = sent.error().message();
  if (sent.error().kind == tarvel::SubmitError::Kind::PoolFull) {
    // Nothing reached the node: the client may send the same bytes again.
    co_return std::unexpected(pool_full(text));
  }
  // Other failures of the hand-off don't come from what the client sent, as the transaction
  // already passed its checks, so they answer as internal errors.
  co_return std::unexpected(Error::internal(text).title("Failed to add transaction"));
}

// Gives an early refusal the same awaitable type as `submit`. The error is taken by value because
// the body runs only when awaited, after the caller's locals are gone.
boost::asio::awaitable<ApiResult<api::TransactionResponse>> fail_now(Error error) {
  co_return std::unexpected(std::move(error));
}

}  // namespace

// Not a coroutine itself: the checks run during the call, and the returned awaitable owns all it
// needs. `snapshot` and `body` therefore only have to live until the call returns. Turning this
// into a coroutine would make callers keep both alive until it finishes.
boost::asio::awaitable<ApiResult<api::TransactionResponse>> ExplorerApi::add_transaction(
    const mdb::Snapshot& snapshot, tarvel::ApiSender<Tx> sender, const api::TransactionHex& body) {
  // Under overload most submissions are refused: refusing before the
  // signature check keeps that cheap.
  if (sender.refuses_submissions()) {
    return fail_now(refused_full_pool());
  }
  // Submissions checked on one thread share that thread's lookup cache while the height stays the
  // same. Undecodable input, a bad signature and a failed check all come back as text and get the
  // same 400 title.
  auto checked = checked_transaction(snapshot, body, StatusLookup::ThreadCache);
  if (!checked) return fail_now(refused(checked.error()));
  return submit(std::move(sender), checked->first, std::move(checked->second));
}

namespace {

// A plain function pointer, so static members of `ExplorerApi` and the free functions below can
// both be passed.
template <typename Q, typename R>
using Read = ApiResult<R> (*)(const SnapshotSchema&, const Q&);

// A GET endpoint over the request state's snapshot.
template <typename Q, typename R>
void get(tarvel_builtin::ServiceApiScope& scope, std::string name, Read<Q, R> read) {
  scope.endpoint(std::move(name),
                 [read](tarvel_builtin::ServiceApiState state, Q query) -> boost::asio::awaitable<ApiResult<R>> {
                   // `state` is a parameter held in the coroutine's frame, so the snapshot behind
                   // the schema lives until `read` has returned its value.
                   co_return read(SnapshotSchema(&state.held_snapshot()), query);
                 });
}

// Together with `before_transactions`, adapts a service id query to `get_status`; the two differ
// only in which call of the block they name.
ApiResult<CallStatusResponse> after_transactions(const SnapshotSchema& schema, const api::CallStatusQuery& query) {
  return ExplorerApi::get_status(schema, query.height, tarvel::CallInBlock::after_transactions(query.service_id),
                                 query.with_proof);
}

ApiResult<CallStatusResponse> before_transactions(const SnapshotSchema& schema, const api::CallStatusQuery& query) {
  return ExplorerApi::get_status(schema, query.height, tarvel::CallInBlock::before_transactions(query.service_id),
                                 query.with_proof);
}

}  // namespace

// Returns itself so that `wire_ws` can be chained on the same object.
ExplorerApi& ExplorerApi::wire_rest(tarvel_builtin::ServiceApiScope& scope) {
  get<api::BlocksQuery, api::BlocksRange>(scope, "v1/blocks", &ExplorerApi::blocks);
  get<api::BlockQuery, api::BlockInfo>(scope, "v1/block", &ExplorerApi::block);
  get<api::TransactionStatusQuery, CallStatusResponse>(scope, "v1/call_status/transaction",
                                                       &ExplorerApi::transaction_status);
  get<api::CallStatusQuery, CallStatusResponse>(scope, "v1/call_status/after_transactions", &after_transactions);
  get<api::CallStatusQuery, CallStatusResponse>(scope, "v1/call_status/before_transactions", &before_transactions);
  get<api::TransactionQuery, tarvel_explorer::TransactionInfo>(scope, "v1/transactions",
                                                                &ExplorerApi::transaction_info);
  // Shares its path with the GET above, which looks a transaction up. The handler keeps its own
  // sender and hands a copy to each submission, so it doesn't depend on this object staying alive.
  scope.endpoint_mut("v1/transactions",
                     [sender = blockchain_.sender()](tarvel_builtin::ServiceApiState state, api::TransactionHex body)
                         -> boost::asio::awaitable<ApiResult<api::TransactionResponse>> {
                       // A full pool keeps the submission waiting for room
                       // (bounded) before any work on its body.
                       if (!co_await sender.wait_for_room()) {
                         co_return std::unexpected(refused_full_pool());
                       }
                       // `state` and `body` stay in this frame across the await. The pool may fill
                       // again after the wait, which is why `add_transaction` asks the sender once
                       // more.
                       co_return co_await add_transaction(state.held_snapshot(), sender, body);
                     });
  return *this;
}

}  // namespace tarvel_explorer_service
