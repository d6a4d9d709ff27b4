#pragma once
// The blockchain's own storage layout: thirteen "core." indexes holding the
// blocks with their precommits, the transactions with their places, the
// results of failed calls, the persistent pool with its counters, the latest
// skip block and the consensus configuration.
//
// `CoreSchema` holds only its access and opens the indexes it needs in every
// operation, releasing them before it returns (a fork lends an index to one
// writable view at a time). Reads work over any access; writes need a
// `Fork*` and change only that fork. What cannot happen while the writers
// keep the layout's invariants stops the node (`tarvel::panic`). A schema
// over a fork is used by the fork's thread; over a snapshot, by any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tarvel/blockchain/block.h"
#include "tarvel/blockchain/config.h"
#include "tarvel/helpers/types.h"
#include "tarvel/messages.h"
#include "tarvel/proto/blockchain.h"
#include "tarvel/runtime/error.h"
#include "tarvel/runtime/types.h"
#include "tarvel_crypto/crypto.h"
#include "tarvel_merkledb/access/extensions.h"
#include "tarvel_merkledb/crypto_encodings.h"
#include "tarvel_merkledb/db.h"
#include "tarvel_merkledb/record_values.h"
#include "tarvel_merkledb/views.h"
#include "tarvel_proto/convert.h"

namespace tarvel {

// Where a committed transaction stands: its block's height and its 0-based
// position in that block.
struct TxLocation {
  Height block_height{};
  std::uint32_t position_in_block = 0;

  // Zero fields are left out: {0, 0} is no bytes.
  pb::tarvel::TxLocation to_pb() const;
  // Every message converts.
  static tarvel_proto::ConvertResult<TxLocation> from_pb(pb::tarvel::TxLocation message);

  bool operator==(const TxLocation&) const = default;
};

// {"block_height", "position_in_block"}.
void to_json(nlohmann::ordered_json& json, const TxLocation& value);

// The key of one call within a block: a service's hook before or after the
// transactions, or the transaction at a 0-based position. (The variants have
// no member initialisers so that the enclosing variant stays
// default-constructible; `CallInBlock{}` is `BeforeTransactions{0}`.)
struct CallInBlock {
  struct BeforeTransactions {
    InstanceId id;
    bool operator==(const BeforeTransactions&) const = default;
  };
  struct Transaction {
    std::uint32_t index;
    bool operator==(const Transaction&) const = default;
  };
  struct AfterTransactions {
    InstanceId id;
    bool operator==(const AfterTransactions&) const = default;
  };

  std::variant<BeforeTransactions, Transaction, AfterTransactions> kind{};

  static CallInBlock before_transactions(InstanceId id) { return CallInBlock{BeforeTransactions{id}}; }
  static CallInBlock transaction(std::uint32_t index) { return CallInBlock{Transaction{index}}; }
  static CallInBlock after_transactions(InstanceId id) { return CallInBlock{AfterTransactions{id}}; }

  // The set member is always written, also when it is 0.
  pb::tarvel::CallInBlock to_pb() const;
  // A message with no member set fails with "No variant specified for
  // `CallInBlock`".
  static tarvel_proto::ConvertResult<CallInBlock> from_pb(pb::tarvel::CallInBlock message);

  // The protocol-buffer bytes, which are also the key form; an encoder
  // failure stops with "Failed to serialize `BinaryValue` for CallInBlock".
  std::vector<std::uint8_t> to_bytes() const;
  // SHA-256 of `to_bytes`.
  tarvel_crypto::Hash object_hash() const;

  // "transaction #1" for `Transaction{0}` (1-based), "`before_transactions`
  // for service with ID 3", "`after_transactions` for service with ID 3".
  std::string to_string() const;

  bool operator==(const CallInBlock&) const = default;
};

// "Transaction { index: 0 }", "BeforeTransactions { id: 3 }", ...
std::string debug_string(const CallInBlock& call);
// {"type": "transaction", "index": 0}, {"type": "before_transactions", "id": 3}, ...
void to_json(nlohmann::ordered_json& json, const CallInBlock& value);

}  // namespace tarvel

// A call as an index key: its protocol-buffer bytes.
template <>
struct tarvel_merkledb::KeyCodec<tarvel::CallInBlock> : tarvel_merkledb::RecordKeyCodec<tarvel::CallInBlock> {};

namespace tarvel {

namespace core_index {
inline constexpr std::string_view BLOCKS = "core.blocks";
inline constexpr std::string_view BLOCK_HASHES_BY_HEIGHT = "core.block_hashes_by_height";
inline constexpr std::string_view BLOCK_TRANSACTIONS = "core.block_transactions";
inline constexpr std::string_view CALL_ERRORS = "core.call_errors";
inline constexpr std::string_view CALL_ERRORS_AUX = "core.call_errors_aux";
inline constexpr std::string_view CONSENSUS_CONFIG = "core.consensus_config";
inline constexpr std::string_view PRECOMMITS = "core.precommits";
inline constexpr std::string_view TRANSACTIONS = "core.transactions";
inline constexpr std::string_view TRANSACTIONS_LOCATIONS = "core.transactions_locations";
inline constexpr std::string_view TRANSACTIONS_POOL = "core.transactions_pool";
inline constexpr std::string_view TRANSACTIONS_POOL_LEN = "core.transactions_pool_len";
inline constexpr std::string_view TRANSACTIONS_LEN = "core.transactions_len";
inline constexpr std::string_view BLOCK_SKIP = "core.block_skip";
}  // namespace core_index

// The call results of one block: its height, its call-error map and the
// descriptions and backtraces kept beside it, and the access they came from
// (to read the block and its precommits for proofs).
template <tarvel_merkledb::RawAccess A>
struct CallRecords {
  using Errors = tarvel_merkledb::ProofMapIndex<A, CallInBlock, ExecutionError>;
  using ErrorsAux = tarvel_merkledb::MapIndex<A, CallInBlock, ExecutionErrorAux>;

  Height height{};
  Errors errors;
  ErrorsAux errors_aux;
  A access;

  // Success when no error is stored for `call`, else the error with its
  // description and backtrace. Stops with "BUG: Aux info is not saved for
  // an error" when the error has no aux entry.
  std::expected<void, ExecutionError> get(const CallInBlock& call) const;
  // The block with its precommits and the map proof of `call`'s entry; the
  // description and backtrace only when the call failed.
  CallProof<CallInBlock, ExecutionError> get_proof(const CallInBlock& call) const;
};

// Instantiated for `Fork*`, `ReadonlyFork`, `const Snapshot*` and
// `std::shared_ptr<const Snapshot>`; the writing operations exist for `Fork*`
// only.
template <tarvel_merkledb::RawAccess A>
class CoreSchema {
 public:
  static constexpr bool kWritable = std::is_same_v<A, tarvel_merkledb::Fork*>;

  // Opens nothing.
  explicit CoreSchema(A access) : access_(std::move(access)) {}

  // ---- The indexes -------------------------------------------------------
  auto blocks() const { return tarvel_merkledb::get_map<tarvel_crypto::Hash, Block>(access_, core_index::BLOCKS); }
  auto block_hashes_by_height() const {
    return tarvel_merkledb::get_list<tarvel_crypto::Hash>(access_, core_index::BLOCK_HASHES_BY_HEIGHT);
  }
  auto block_transactions(Height height) const {
    return tarvel_merkledb::get_proof_list<tarvel_crypto::Hash>(
        access_, tarvel_merkledb::IndexAddress::from_key(core_index::BLOCK_TRANSACTIONS, height.value));
  }
  auto call_errors(Height height) const {
    return tarvel_merkledb::get_proof_map<CallInBlock, ExecutionError>(
        access_, tarvel_merkledb::IndexAddress::from_key(core_index::CALL_ERRORS, height.value));
  }
  auto call_errors_aux(Height height) const {
    return tarvel_merkledb::get_map<CallInBlock, ExecutionErrorAux>(
        access_, tarvel_merkledb::IndexAddress::from_key(core_index::CALL_ERRORS_AUX, height.value));
  }
  auto consensus_config_entry() const {
    return tarvel_merkledb::get_proof_entry<ConsensusConfig>(access_, core_index::CONSENSUS_CONFIG);
  }
  auto precommits(const tarvel_crypto::Hash& block_hash) const {
    return tarvel_merkledb::get_list<Verified<Precommit>>(
        access_, tarvel_merkledb::IndexAddress::from_key(core_index::PRECOMMITS, block_hash));
  }
  auto transactions() const {
    return tarvel_merkledb::get_map<tarvel_crypto::Hash, Verified<AnyTx>>(access_, core_index::TRANSACTIONS);
  }
  auto transactions_locations() const {
    return tarvel_merkledb::get_map<tarvel_crypto::Hash, TxLocation>(access_, core_index::TRANSACTIONS_LOCATIONS);
  }
  auto transactions_pool() const {
    return tarvel_merkledb::get_key_set<tarvel_crypto::Hash>(access_, core_index::TRANSACTIONS_POOL);
  }
  auto transactions_pool_len_entry() const {
    return tarvel_merkledb::get_entry<std::uint64_t>(access_, core_index::TRANSACTIONS_POOL_LEN);
  }
  auto transactions_len_entry() const {
    return tarvel_merkledb::get_entry<std::uint64_t>(access_, core_index::TRANSACTIONS_LEN);
  }
  auto block_skip_entry() const { return tarvel_merkledb::get_entry<Block>(access_, core_index::BLOCK_SKIP); }

  // ---- Reads -------------------------------------------------------------
  // The latest stored block's height; stops before the genesis block.
  Height height() const;
  // The height the next block will have: 0 before the genesis block.
  Height next_height() const;
  // The latest stored block; stops before the genesis block.
  Block last_block() const;
  // The block at `height` with its precommits, or none past the chain.
  std::optional<BlockProof> block_and_precommits(Height height) const;
  std::optional<Block> block_skip() const;
  // The stored skip block with the precommits stored under its hash.
  std::optional<BlockProof> block_skip_and_precommits() const;
  // Stops with "Consensus configuration is absent" before the genesis block.
  ConsensusConfig consensus_config() const;
  // The position of the first validator with this service key.
  std::optional<ValidatorId> validator_id(const tarvel_crypto::PublicKey& service_key) const;
  // The counters; 0 when never set.
  std::uint64_t transactions_len() const;
  std::uint64_t transactions_pool_len() const;
  // None for a height without a stored block (a skip block has none).
  std::optional<CallRecords<A>> call_records(Height height) const;
  // None past the chain or past the block's transactions; else success or
  // the transaction's error with its description and backtrace.
  std::optional<std::expected<void, ExecutionError>> transaction_result(const TxLocation& location) const;

  // ---- Writes ------------------------------------------------------------
  // Pools the transaction and stores its body; a hash already pooled is not
  // counted again.
  void add_transaction_into_pool(Verified<AnyTx> tx)
    requires kWritable;
  // `add_transaction_into_pool` of each transaction in order, the pool
  // counter read and written once.
  void add_transactions_into_pool(std::span<const Verified<AnyTx>* const> txs)
    requires kWritable;
  // `add_transactions_into_pool` of transactions the caller knows to be
  // neither pooled nor committed (the node's cache of new ones): the pool is
  // not looked up per transaction.
  void add_new_transactions_into_pool(std::span<const Verified<AnyTx>* const> txs)
    requires kWritable;
  // Takes a pooled hash out of the pool with its body and lowers the pool
  // counter. A hash that is not pooled changes nothing and gives the
  // failure (a committed body stays).
  std::expected<void, std::monostate> reject_transaction(const tarvel_crypto::Hash& hash)
    requires kWritable;
  // Stores the body unless present, then appends the hash to the block's
  // transactions.
  void commit_transaction(const tarvel_crypto::Hash& hash, Height height, Verified<AnyTx> tx)
    requires kWritable;
  // After a block's commit: adds its transactions to the committed count,
  // takes its pooled hashes out of the pool and lowers the pool counter.
  void update_transaction_count()
    requires kWritable;
  // Stores the error without its description and backtrace, and those
  // beside it; replaces an earlier save under the same key.
  void save_error(Height height, const CallInBlock& call, ExecutionError error)
    requires kWritable;
  // Removes the stored skip block and its precommits, then stores `block`.
  void store_block_skip(Block block)
    requires kWritable;
  // Removes the stored skip block, if any, and its precommits.
  void clear_block_skip()
    requires kWritable;

 private:
  // The loop of both bulk adds; `known_new` skips the pool lookup.
  void add_into_pool(std::span<const Verified<AnyTx>* const> txs, bool known_new)
    requires kWritable;

  A access_;
};

extern template struct CallRecords<tarvel_merkledb::Fork*>;
extern template struct CallRecords<tarvel_merkledb::ReadonlyFork>;
extern template struct CallRecords<const tarvel_merkledb::Snapshot*>;
extern template struct CallRecords<std::shared_ptr<const tarvel_merkledb::Snapshot>>;
extern template class CoreSchema<tarvel_merkledb::Fork*>;
extern template class CoreSchema<tarvel_merkledb::ReadonlyFork>;
extern template class CoreSchema<const tarvel_merkledb::Snapshot*>;
extern template class CoreSchema<std::shared_ptr<const tarvel_merkledb::Snapshot>>;

// The core schema over a snapshot: what readers outside a block's
// execution hold.
using SnapshotSchema = CoreSchema<const tarvel_merkledb::Snapshot*>;

}  // namespace tarvel
