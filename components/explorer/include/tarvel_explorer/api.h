#pragma once
// The records of the explorer's REST interface: the request records its
// endpoints read from query strings and JSON bodies, and the reply records
// they write.
//
// Request records are read through the record-reading module with its fixed
// texts ("missing field `count`", "duplicate field `hash`", "Invalid hex",
// ...): unknown members are ignored, absent booleans are false, and a JSON
// body may also give a record as an array of its members' values. The
// readers check form only; limits on values are the endpoints'. Reply
// records are written with their members in a fixed order, an absent
// optional member left out rather than written as null. All are plain
// values; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tarvel/blockchain/block.h"
#include "tarvel/helpers/types.h"
#include "tarvel/messages.h"
#include "tarvel/runtime/types.h"
#include "tarvel_crypto/crypto.h"
#include "tarvel_explorer/explorer.h"
#include "tarvel_proto/date_time.h"
#include "tarvel_records/records.h"

namespace tarvel_explorer::api {

// ---- Requests -----------------------------------------------------------------

// A page of blocks, newest first.
struct BlocksQuery {
  // The most blocks to return.
  std::uint64_t count = 0;
  // The highest height to return; the latest block when absent.
  std::optional<tarvel::Height> latest;
  // The lowest height to return; 0 when absent.
  std::optional<tarvel::Height> earliest;
  bool skip_empty_blocks = false;
  bool add_blocks_time = false;
  bool add_precommits = false;

  bool operator==(const BlocksQuery&) const = default;
};

struct BlockQuery {
  tarvel::Height height;

  bool operator==(const BlockQuery&) const = default;
};

struct TransactionQuery {
  tarvel_crypto::Hash hash;

  static TransactionQuery create(tarvel_crypto::Hash hash) { return TransactionQuery{hash}; }

  bool operator==(const TransactionQuery&) const = default;
};

struct TransactionStatusQuery {
  tarvel_crypto::Hash hash;
  bool with_proof = false;

  bool operator==(const TransactionStatusQuery&) const = default;
};

// The status of one service's hook in one block.
struct CallStatusQuery {
  tarvel::Height height;
  tarvel::InstanceId service_id = 0;
  bool with_proof = false;

  bool operator==(const CallStatusQuery&) const = default;
};

// A submitted transaction: the hex of a signed message's bytes, decoded by
// the endpoint.
struct TransactionHex {
  std::string tx_body;

  bool operator==(const TransactionHex&) const = default;
};

// Which committed transactions a subscriber wants: those of one service,
// optionally of one method.
struct TransactionFilter {
  tarvel::InstanceId instance_id = 0;
  std::optional<std::uint32_t> method_id;

  bool operator==(const TransactionFilter&) const = default;
  // By instance id, then method id, none first.
  auto operator<=>(const TransactionFilter&) const = default;
};

tarvel_records::Result<BlocksQuery> read_value(const tarvel_records::Node& node, std::type_identity<BlocksQuery>);
tarvel_records::Result<BlockQuery> read_value(const tarvel_records::Node& node, std::type_identity<BlockQuery>);
tarvel_records::Result<TransactionQuery> read_value(const tarvel_records::Node& node,
                                                    std::type_identity<TransactionQuery>);
tarvel_records::Result<TransactionStatusQuery> read_value(const tarvel_records::Node& node,
                                                          std::type_identity<TransactionStatusQuery>);
tarvel_records::Result<CallStatusQuery> read_value(const tarvel_records::Node& node,
                                                   std::type_identity<CallStatusQuery>);
tarvel_records::Result<TransactionHex> read_value(const tarvel_records::Node& node,
                                                  std::type_identity<TransactionHex>);
tarvel_records::Result<TransactionFilter> read_value(const tarvel_records::Node& node,
                                                     std::type_identity<TransactionFilter>);

// ---- Replies ------------------------------------------------------------------

// One transaction of a block: its hash and what it calls.
struct TxInfo {
  tarvel_crypto::Hash tx_hash;
  tarvel::CallInfo call_info;

  bool operator==(const TxInfo&) const = default;
};

// A block as the REST interface shows it: the header, and the optional
// precommits, transaction summaries and median precommit time.
struct BlockInfo {
  tarvel::Block block;
  std::optional<std::vector<tarvel::Verified<tarvel::Precommit>>> precommits;
  std::optional<std::vector<TxInfo>> txs;
  std::optional<tarvel_proto::DateTime> time;

  // Everything: the header, all precommits, a summary of each transaction
  // in block order (each read through `committed_transaction`) and the
  // median precommit time.
  template <tarvel_merkledb::RawAccess A>
  static BlockInfo full(const tarvel_explorer::BlockInfo<A>& block);
  // The form of block listings: the header, the median precommit time only
  // when `add_blocks_time`, the precommits only when `add_precommits`
  // (read once for both), never the transactions.
  template <tarvel_merkledb::RawAccess A>
  static BlockInfo summary(const tarvel_explorer::BlockInfo<A>& block, const BlocksQuery& query);
};

// A half-open run of heights, start included.
struct HeightRange {
  tarvel::Height start;
  tarvel::Height end;

  bool operator==(const HeightRange&) const = default;
};

// A page of blocks with the run of heights it covers.
struct BlocksRange {
  HeightRange range;
  std::vector<BlockInfo> blocks;

  static BlocksRange create(tarvel::Height start, tarvel::Height end, std::vector<BlockInfo> blocks) {
    return BlocksRange{HeightRange{start, end}, std::move(blocks)};
  }
};

// The reply to a submitted transaction.
struct TransactionResponse {
  tarvel_crypto::Hash tx_hash;

  static TransactionResponse create(tarvel_crypto::Hash tx_hash) { return TransactionResponse{tx_hash}; }

  bool operator==(const TransactionResponse&) const = default;
};

// {"tx_hash", "call_info"}.
void to_json(nlohmann::ordered_json& json, const TxInfo& value);
// The header's members flattened, then "precommits", "txs" and "time", each
// only when present.
void to_json(nlohmann::ordered_json& json, const BlockInfo& value);
// {"start", "end"}.
void to_json(nlohmann::ordered_json& json, const HeightRange& value);
// {"range", "blocks"}.
void to_json(nlohmann::ordered_json& json, const BlocksRange& value);
// {"tx_hash"}.
void to_json(nlohmann::ordered_json& json, const TransactionResponse& value);

template <tarvel_merkledb::RawAccess A>
BlockInfo BlockInfo::full(const tarvel_explorer::BlockInfo<A>& block) {
  const auto& precommits = block.precommits();
  std::vector<TxInfo> txs;
  txs.reserve(block.len());
  for (const auto& hash : block.transaction_hashes()) {
    const auto committed = block.explorer().committed_transaction(hash, std::nullopt);
    txs.push_back(TxInfo{hash, committed.message.inner().call_info});
  }
  return BlockInfo{block.header(), precommits, std::move(txs), median_precommits_time(precommits)};
}

template <tarvel_merkledb::RawAccess A>
BlockInfo BlockInfo::summary(const tarvel_explorer::BlockInfo<A>& block, const BlocksQuery& query) {
  BlockInfo out{block.header(), std::nullopt, std::nullopt, std::nullopt};
  if (query.add_blocks_time) out.time = median_precommits_time(block.precommits());
  if (query.add_precommits) out.precommits = block.precommits();
  return out;
}

}  // namespace tarvel_explorer::api
