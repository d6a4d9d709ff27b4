#include "tarvel/blockchain/schema.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "tarvel_base/panic.h"

namespace tarvel {
namespace {

namespace mdb = tarvel_merkledb;

constexpr std::string_view kHeightBeforeGenesis =
    "An attempt to get the actual `height` during creating the genesis block.";
constexpr std::string_view kLastBlockBeforeGenesis =
    "An attempt to get the `last_block` during creating the genesis block.";
constexpr std::string_view kConfigAbsent = "Consensus configuration is absent";
constexpr std::string_view kAuxMissing = "BUG: Aux info is not saved for an error";
constexpr std::string_view kBlockMissing = "BUG: Block with a stored hash is missing from `blocks`";
constexpr std::string_view kPoolLenUnset = "BUG: Cannot lower the pool counter: it was never set";

// A counter lowered by `count`; a result below zero breaks the pool's
// invariant and stops instead of wrapping.
std::uint64_t lowered(std::optional<std::uint64_t> counter, std::uint64_t count) {
  const std::uint64_t value = counter.value_or(0);
  if (count > value) {
    panic("BUG: The pool counter (" + (counter ? std::to_string(value) : std::string("unset")) +
          ") is below the number of pooled transactions leaving it (" + std::to_string(count) + ")");
  }
  return value - count;
}

template <typename A>
std::vector<Verified<Precommit>> read_precommits(const CoreSchema<A>& schema, const tarvel_crypto::Hash& hash) {
  std::vector<Verified<Precommit>> out;
  auto list = schema.precommits(hash);
  auto values = list.iter();
  while (auto precommit = values.next()) out.push_back(std::move(*precommit));
  return out;
}

template <typename A>
std::optional<BlockProof> block_proof_at(const CoreSchema<A>& schema, Height height) {
  auto hash = schema.block_hashes_by_height().get(height.value);
  if (!hash) return std::nullopt;
  auto block = schema.blocks().get(*hash);
  if (!block) panic(kBlockMissing);
  return BlockProof::create(std::move(*block), read_precommits(schema, *hash));
}

}  // namespace

// ---- TxLocation -----------------------------------------------------------

pb::tarvel::TxLocation TxLocation::to_pb() const {
  pb::tarvel::TxLocation m;
  m.block_height = block_height.value;
  m.position_in_block = position_in_block;
  return m;
}

tarvel_proto::ConvertResult<TxLocation> TxLocation::from_pb(pb::tarvel::TxLocation message) {
  return TxLocation{Height{message.block_height}, message.position_in_block};
}

void to_json(nlohmann::ordered_json& json, const TxLocation& value) {
  json = nlohmann::ordered_json::object();
  json["block_height"] = value.block_height.value;
  json["position_in_block"] = value.position_in_block;
}

// ---- CallInBlock ----------------------------------------------------------

pb::tarvel::CallInBlock CallInBlock::to_pb() const {
  pb::tarvel::CallInBlock m;
  std::visit(
      [&m](const auto& call) {
        using T = std::decay_t<decltype(call)>;
        if constexpr (std::is_same_v<T, Transaction>) {
          m.call.emplace<pb::tarvel::CallInBlock::TRANSACTION>(call.index);
        } else if constexpr (std::is_same_v<T, BeforeTransactions>) {
          m.call.emplace<pb::tarvel::CallInBlock::BEFORE_TRANSACTIONS>(call.id);
        } else {
          m.call.emplace<pb::tarvel::CallInBlock::AFTER_TRANSACTIONS>(call.id);
        }
      },
      kind);
  return m;
}

tarvel_proto::ConvertResult<CallInBlock> CallInBlock::from_pb(pb::tarvel::CallInBlock message) {
  using Calls = pb::tarvel::CallInBlock;
  switch (message.call.index()) {
    case Calls::TRANSACTION: return transaction(std::get<Calls::TRANSACTION>(message.call));
    case Calls::BEFORE_TRANSACTIONS: return before_transactions(std::get<Calls::BEFORE_TRANSACTIONS>(message.call));
    case Calls::AFTER_TRANSACTIONS: return after_transactions(std::get<Calls::AFTER_TRANSACTIONS>(message.call));
    default: return std::unexpected(tarvel_proto::ConvertError("No variant specified for `CallInBlock`"));
  }
}

std::vector<std::uint8_t> CallInBlock::to_bytes() const { return mdb::to_bytes(*this); }

tarvel_crypto::Hash CallInBlock::object_hash() const { return tarvel_crypto::hash(to_bytes()); }

std::string CallInBlock::to_string() const {
  return std::visit(
      [](const auto& call) -> std::string {
        using T = std::decay_t<decltype(call)>;
        if constexpr (std::is_same_v<T, Transaction>) {
          return "transaction #" + std::to_string(std::uint64_t{call.index} + 1);
        } else if constexpr (std::is_same_v<T, BeforeTransactions>) {
          return "`before_transactions` for service with ID " + std::to_string(call.id);
        } else {
          return "`after_transactions` for service with ID " + std::to_string(call.id);
        }
      },
      kind);
}

std::string debug_string(const CallInBlock& value) {
  return std::visit(
      [](const auto& call) -> std::string {
        using T = std::decay_t<decltype(call)>;
        if constexpr (std::is_same_v<T, CallInBlock::Transaction>) {
          return "Transaction { index: " + std::to_string(call.index) + " }";
        } else if constexpr (std::is_same_v<T, CallInBlock::BeforeTransactions>) {
          return "BeforeTransactions { id: " + std::to_string(call.id) + " }";
        } else {
          return "AfterTransactions { id: " + std::to_string(call.id) + " }";
        }
      },
      value.kind);
}

void to_json(nlohmann::ordered_json& json, const CallInBlock& value) {
  json = nlohmann::ordered_json::object();
  std::visit(
      [&json](const auto& call) {
        using T = std::decay_t<decltype(call)>;
        if constexpr (std::is_same_v<T, CallInBlock::Transaction>) {
          json["type"] = "transaction";
          json["index"] = call.index;
        } else if constexpr (std::is_same_v<T, CallInBlock::BeforeTransactions>) {
          json["type"] = "before_transactions";
          json["id"] = call.id;
        } else {
          json["type"] = "after_transactions";
          json["id"] = call.id;
        }
      },
      value.kind);
}

// ---- CallRecords ----------------------------------------------------------

template <mdb::RawAccess A>
std::expected<void, ExecutionError> CallRecords<A>::get(const CallInBlock& call) const {
  auto error = errors.get(call);
  if (!error) return {};
  auto aux = errors_aux.get(call);
  if (!aux) panic(kAuxMissing);
  error->recombine_with_aux(std::move(*aux));
  return std::unexpected(std::move(*error));
}

template <mdb::RawAccess A>
CallProof<CallInBlock, ExecutionError> CallRecords<A>::get_proof(const CallInBlock& call) const {
  auto block_proof = block_proof_at(CoreSchema<A>(access), height);
  if (!block_proof) panic(kBlockMissing);
  auto aux = errors_aux.get(call);
  return CallProof<CallInBlock, ExecutionError>::create(std::move(*block_proof), errors.get_proof(call),
                                                        std::move(aux));
}

// ---- Reads ----------------------------------------------------------------

template <mdb::RawAccess A>
Height CoreSchema<A>::height() const {
  const auto len = block_hashes_by_height().len();
  if (len == 0) panic(kHeightBeforeGenesis);
  return Height{len - 1};
}

template <mdb::RawAccess A>
Height CoreSchema<A>::next_height() const {
  return Height{block_hashes_by_height().len()};
}

template <mdb::RawAccess A>
Block CoreSchema<A>::last_block() const {
  auto hash = block_hashes_by_height().last();
  if (!hash) panic(kLastBlockBeforeGenesis);
  auto block = blocks().get(*hash);
  if (!block) panic(kBlockMissing);
  return std::move(*block);
}

template <mdb::RawAccess A>
std::optional<BlockProof> CoreSchema<A>::block_and_precommits(Height height) const {
  return block_proof_at(*this, height);
}

template <mdb::RawAccess A>
std::optional<Block> CoreSchema<A>::block_skip() const {
  return block_skip_entry().get();
}

template <mdb::RawAccess A>
std::optional<BlockProof> CoreSchema<A>::block_skip_and_precommits() const {
  auto block = block_skip();
  if (!block) return std::nullopt;
  auto precommits = read_precommits(*this, block->object_hash());
  return BlockProof::create(std::move(*block), std::move(precommits));
}

template <mdb::RawAccess A>
ConsensusConfig CoreSchema<A>::consensus_config() const {
  auto config = consensus_config_entry().get();
  if (!config) panic(kConfigAbsent);
  return std::move(*config);
}

template <mdb::RawAccess A>
std::optional<ValidatorId> CoreSchema<A>::validator_id(const tarvel_crypto::PublicKey& service_key) const {
  const auto config = consensus_config();
  const auto& keys = config.validator_keys;
  const auto it = std::find_if(keys.begin(), keys.end(),
                               [&](const ValidatorKeys& entry) { return entry.service_key == service_key; });
  if (it == keys.end()) return std::nullopt;
  return ValidatorId{static_cast<std::uint16_t>(it - keys.begin())};
}

template <mdb::RawAccess A>
std::uint64_t CoreSchema<A>::transactions_len() const {
  return transactions_len_entry().get().value_or(0);
}

template <mdb::RawAccess A>
std::uint64_t CoreSchema<A>::transactions_pool_len() const {
  return transactions_pool_len_entry().get().value_or(0);
}

template <mdb::RawAccess A>
std::optional<CallRecords<A>> CoreSchema<A>::call_records(Height height) const {
  if (height.value >= block_hashes_by_height().len()) return std::nullopt;
  return CallRecords<A>{height, call_errors(height), call_errors_aux(height), access_};
}

template <mdb::RawAccess A>
std::optional<std::expected<void, ExecutionError>> CoreSchema<A>::transaction_result(
    const TxLocation& location) const {
  auto records = call_records(location.block_height);
  if (!records) return std::nullopt;
  if (block_transactions(location.block_height).len() <= location.position_in_block) return std::nullopt;
  return records->get(CallInBlock::transaction(location.position_in_block));
}

// ---- Writes ---------------------------------------------------------------

template <mdb::RawAccess A>
void CoreSchema<A>::add_transaction_into_pool(Verified<AnyTx> tx)
  requires kWritable
{
  const auto hash = tx.object_hash();
  bool pooled = false;
  {
    auto pool = transactions_pool();
    pooled = pool.contains(hash);
    if (!pooled) pool.insert(hash);
  }
  if (!pooled) {
    auto counter = transactions_pool_len_entry();
    counter.set(counter.get().value_or(0) + 1);
  }
  transactions().put(hash, std::move(tx));
}

template <mdb::RawAccess A>
void CoreSchema<A>::add_transactions_into_pool(std::span<const Verified<AnyTx>* const> txs)
  requires kWritable
{
  add_into_pool(txs, false);
}

template <mdb::RawAccess A>
void CoreSchema<A>::add_new_transactions_into_pool(std::span<const Verified<AnyTx>* const> txs)
  requires kWritable
{
  add_into_pool(txs, true);
}

template <mdb::RawAccess A>
void CoreSchema<A>::add_into_pool(std::span<const Verified<AnyTx>* const> txs, bool known_new)
  requires kWritable
{
  std::uint64_t added = 0;
  {
    auto pool = transactions_pool();
    auto bodies = transactions();
    for (const auto* tx : txs) {
      const auto hash = tx->object_hash();
      if (known_new || !pool.contains(hash)) {
        pool.insert(hash);
        ++added;
      }
      bodies.put(hash, *tx);
    }
  }
  if (added > 0) {
    auto counter = transactions_pool_len_entry();
    counter.set(counter.get().value_or(0) + added);
  }
}

template <mdb::RawAccess A>
std::expected<void, std::monostate> CoreSchema<A>::reject_transaction(const tarvel_crypto::Hash& hash)
  requires kWritable
{
  {
    auto pool = transactions_pool();
    if (!pool.contains(hash)) return std::unexpected(std::monostate{});
    pool.remove(hash);
  }
  transactions().remove(hash);
  auto counter = transactions_pool_len_entry();
  const auto value = counter.get();
  if (!value) panic(std::string(kPoolLenUnset));
  counter.set(lowered(value, 1));
  return {};
}

template <mdb::RawAccess A>
void CoreSchema<A>::commit_transaction(const tarvel_crypto::Hash& hash, Height height, Verified<AnyTx> tx)
  requires kWritable
{
  {
    auto bodies = transactions();
    if (!bodies.contains(hash)) bodies.put(hash, std::move(tx));
  }
  block_transactions(height).push(hash);
}

template <mdb::RawAccess A>
void CoreSchema<A>::update_transaction_count()
  requires kWritable
{
  const auto h = height();
  std::uint64_t left_pool = 0;
  std::uint64_t n = 0;
  {
    const auto list = block_transactions(h);
    n = list.len();
    auto pool = transactions_pool();
    auto hashes = list.iter();
    while (auto hash = hashes.next()) {
      if (pool.contains(*hash)) {
        pool.remove(*hash);
        ++left_pool;
      }
    }
  }
  {
    auto counter = transactions_len_entry();
    counter.set(counter.get().value_or(0) + n);
  }
  auto counter = transactions_pool_len_entry();
  counter.set(lowered(counter.get(), left_pool));
}

template <mdb::RawAccess A>
void CoreSchema<A>::save_error(Height height, const CallInBlock& call, ExecutionError error)
  requires kWritable
{
  auto aux = error.split_aux();
  call_errors(height).put(call, std::move(error));
  call_errors_aux(height).put(call, std::move(aux));
}

template <mdb::RawAccess A>
void CoreSchema<A>::store_block_skip(Block block)
  requires kWritable
{
  clear_block_skip();
  block_skip_entry().set(std::move(block));
}

template <mdb::RawAccess A>
void CoreSchema<A>::clear_block_skip()
  requires kWritable
{
  auto block = block_skip_entry().take();
  if (block) precommits(block->object_hash()).clear();
}

template struct CallRecords<mdb::Fork*>;
template struct CallRecords<mdb::ReadonlyFork>;
template struct CallRecords<const mdb::Snapshot*>;
template struct CallRecords<std::shared_ptr<const mdb::Snapshot>>;
template class CoreSchema<mdb::Fork*>;
template class CoreSchema<mdb::ReadonlyFork>;
template class CoreSchema<const mdb::Snapshot*>;
template class CoreSchema<std::shared_ptr<const mdb::Snapshot>>;

}  // namespace tarvel
