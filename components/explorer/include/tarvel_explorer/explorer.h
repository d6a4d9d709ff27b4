#pragma once
// The explorer's read-only view of the ledger: the current height, one block
// with its header, precommits and transaction hashes, runs of blocks from the
// newest downwards, and one transaction, pooled or committed (then with its
// location, the proof of that location, its status and the block's median
// precommit time).
//
// A `BlockchainExplorer` wraps a core schema over whatever read access its
// caller holds and never writes; it owns and caches nothing. Its `BlockInfo`s
// cache their block's precommits and transaction hashes, each read at most
// once. An explorer and the views made through it are used by one thread at a
// time; HTTP handlers make one per request over a fresh snapshot. The core
// schema's invariants are trusted: each broken one stops the work at hand
// with `tarvel::panic` and a fixed text, and no partial record is returned.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tarvel/blockchain/block.h"
#include "tarvel/blockchain/schema.h"
#include "tarvel/helpers/types.h"
#include "tarvel/messages.h"
#include "tarvel/runtime/error.h"
#include "tarvel_crypto/crypto.h"
#include "tarvel_merkledb/db.h"
#include "tarvel_merkledb/indexes/proof_list.h"
#include "tarvel_proto/date_time.h"

namespace tarvel_explorer {

// The UTC text of an instant: year-month-day "T" hours:minutes:seconds, a
// fraction of 3, 6 or 9 digits only when the sub-second part is not zero
// (the fewest that show it exactly), then "Z". A leap second shows second 60;
// a year outside 0 to 9999 carries an explicit sign.
std::string utc_text(const tarvel_proto::DateTime& time);

// The median of the precommits' times: sorted ascending, the element at
// index count / 2 (the upper middle for an even count). No precommit gives
// the Unix epoch.
tarvel_proto::DateTime median_precommits_time(std::span<const tarvel::Verified<tarvel::Precommit>> precommits);

// The upper bound of a run of heights.
struct HeightBound {
  enum class Kind { Included, Excluded, Unbounded };

  Kind kind = Kind::Unbounded;
  tarvel::Height height{};

  static HeightBound included(tarvel::Height height) { return {Kind::Included, height}; }
  static HeightBound excluded(tarvel::Height height) { return {Kind::Excluded, height}; }
  static HeightBound unbounded() { return {Kind::Unbounded, {}}; }

  bool operator==(const HeightBound&) const = default;
};

// The exclusive end of a run whose upper bound is `bound` and whose highest
// existing height is `max`: h + 1 for an included h, h for an excluded h,
// max + 1 without a bound; never more than max + 1.
tarvel::Height end_height(HeightBound bound, tarvel::Height max);

// A transaction that is in a block.
struct CommittedTransaction {
  tarvel::Verified<tarvel::AnyTx> message;
  tarvel::TxLocation location;
  // The proof that the block's transaction list (whose object hash is the
  // header's `tx_hash`) holds the transaction's hash at its position.
  tarvel_merkledb::ListProof<tarvel_crypto::Hash> location_proof;
  tarvel::ExecutionStatus status;
  // The median precommit time of the block.
  tarvel_proto::DateTime time;
};

// A transaction still waiting in the pool.
struct InPoolTransaction {
  tarvel::Verified<tarvel::AnyTx> message;
};

struct TransactionInfo {
  std::variant<CommittedTransaction, InPoolTransaction> kind;

  bool is_in_pool() const { return std::holds_alternative<InPoolTransaction>(kind); }
  const tarvel::Verified<tarvel::AnyTx>& message() const&;
  const tarvel::Verified<tarvel::AnyTx>& message() && = delete;
};

// {"message", "location", "location_proof", "status", "time"}, messages as
// the hex of their signed bytes.
void to_json(nlohmann::ordered_json& json, const CommittedTransaction& value);
// The committed form with "type": "committed" first, its members beside it;
// or {"type": "in_pool", "message"}.
void to_json(nlohmann::ordered_json& json, const TransactionInfo& value);

template <tarvel_merkledb::RawAccess A>
class BlockInfo;
template <tarvel_merkledb::RawAccess A>
class Blocks;

// Instantiated for the same access types as the core schema.
template <tarvel_merkledb::RawAccess A>
class BlockchainExplorer {
 public:
  using CoreSchema = tarvel::CoreSchema<A>;

  // Wraps the schema; reads nothing.
  static BlockchainExplorer from_schema(CoreSchema schema) { return BlockchainExplorer(std::move(schema)); }

  const CoreSchema& schema() const& { return schema_; }
  const CoreSchema& schema() && = delete;

  // The height of the latest committed block.
  tarvel::Height height() const { return schema_.height(); }
  // The block at `height`, or none above the latest one.
  std::optional<BlockInfo<A>> block(tarvel::Height height) const;
  // The blocks from `start` (height 0 when none) up to the end given by
  // `end_height(end, height())`; an end below the start gives an empty run.
  Blocks<A> blocks(std::optional<tarvel::Height> start, HeightBound end) const;
  // The transaction under `hash`: none when unknown; pooled when the pool
  // holds it (the pool is asked before any location); else committed.
  std::optional<TransactionInfo> transaction(const tarvel_crypto::Hash& hash) const;
  // The committed transaction under `hash`. `message`, when given, is used
  // instead of a second read. Stops with "Location not found for
  // transaction hash " and the hash's debug form when the transaction has
  // no location, and with "BUG: Cannot find transaction in database" when
  // no message is given and none is stored.
  CommittedTransaction committed_transaction(const tarvel_crypto::Hash& hash,
                                             std::optional<tarvel::Verified<tarvel::AnyTx>> message) const;

 private:
  explicit BlockchainExplorer(CoreSchema schema) : schema_(std::move(schema)) {}

  CoreSchema schema_;
};

// One block read through an explorer: its header, and its precommits and
// transaction hashes read on first use and kept.
template <tarvel_merkledb::RawAccess A>
class BlockInfo {
 public:
  // Reads the hash at `height` of "core.block_hashes_by_height" and the block
  // under it. Stops with "Block not found, height: Height(7)" when there is
  // no hash, with "Block not found, hash: " and the hash's debug form when
  // there is no block.
  BlockInfo(BlockchainExplorer<A> explorer, tarvel::Height height);

  const tarvel::Block& header() const& { return header_; }
  const tarvel::Block& header() && = delete;
  tarvel::Height height() const { return header_.height; }
  std::uint32_t len() const { return header_.tx_count; }
  // True exactly when the block holds no transaction.
  bool is_empty() const { return header_.tx_count == 0; }
  const BlockchainExplorer<A>& explorer() const& { return explorer_; }
  const BlockchainExplorer<A>& explorer() && = delete;

  // The block's precommits in stored order; read on the first call only.
  const std::vector<tarvel::Verified<tarvel::Precommit>>& precommits() const&;
  const std::vector<tarvel::Verified<tarvel::Precommit>>& precommits() && = delete;
  // The block's transaction hashes in block order; read on the first call
  // only.
  const std::vector<tarvel_crypto::Hash>& transaction_hashes() const&;
  const std::vector<tarvel_crypto::Hash>& transaction_hashes() && = delete;

 private:
  tarvel::Block header_;
  BlockchainExplorer<A> explorer_;
  mutable std::optional<std::vector<tarvel::Verified<tarvel::Precommit>>> precommits_;
  mutable std::optional<std::vector<tarvel_crypto::Hash>> transaction_hashes_;
};

// A run of heights [low, high), read one block at a time from the back
// (newest first); a block is read only when it is taken.
template <tarvel_merkledb::RawAccess A>
class Blocks {
 public:
  // Requires `low <= high`.
  Blocks(BlockchainExplorer<A> explorer, tarvel::Height low, tarvel::Height high)
      : explorer_(std::move(explorer)), low_(low), high_(high) {}

  // The block at the highest height not yet taken, or none when the run is
  // exhausted.
  std::optional<BlockInfo<A>> next_back();
  // The exact number of blocks left.
  std::uint64_t size_hint() const { return high_.value - low_.value; }

 private:
  BlockchainExplorer<A> explorer_;
  tarvel::Height low_;
  tarvel::Height high_;
};

extern template class BlockchainExplorer<tarvel_merkledb::Fork*>;
extern template class BlockchainExplorer<tarvel_merkledb::ReadonlyFork>;
extern template class BlockchainExplorer<const tarvel_merkledb::Snapshot*>;
extern template class BlockchainExplorer<std::shared_ptr<const tarvel_merkledb::Snapshot>>;
extern template class BlockInfo<tarvel_merkledb::Fork*>;
extern template class BlockInfo<tarvel_merkledb::ReadonlyFork>;
extern template class BlockInfo<const tarvel_merkledb::Snapshot*>;
extern template class BlockInfo<std::shared_ptr<const tarvel_merkledb::Snapshot>>;
extern template class Blocks<tarvel_merkledb::Fork*>;
extern template class Blocks<tarvel_merkledb::ReadonlyFork>;
extern template class Blocks<const tarvel_merkledb::Snapshot*>;
extern template class Blocks<std::shared_ptr<const tarvel_merkledb::Snapshot>>;

}  // namespace tarvel_explorer
