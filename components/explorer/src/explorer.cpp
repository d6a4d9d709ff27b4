/*
 * Implements the read-only ledger view and the texts of its records. Lookups by height go through
 * `BlockchainExplorer::block`, which turns away heights above the latest before a `BlockInfo` is
 * built, or through `blocks`, which fixes a half-open range that `Blocks` then walks downwards.
 * Lookups by hash start in `transaction`, which separates pooled from committed and hands the
 * message it has read to `committed_transaction`. Each `BlockInfo` and `Blocks` holds an explorer
 * of its own, and only they change after construction: one fills its caches, the other lowers its
 * upper end.
 */
#include "tarvel_explorer/explorer.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarvel_base/panic.h"

namespace tarvel_explorer {

namespace mdb = tarvel_merkledb;
using tarvel::Height;
using tarvel_crypto::Hash;

std::string utc_text(const tarvel_proto::DateTime& time) {
  const auto date = time.date();
  const auto second_of_day = time.second_of_day();
  // Inside a leap second the nanoseconds run past one second: the second
  // before it shows as 60.
  const bool leap = time.nanos >= 1'000'000'000;
  // For example, second of day 86399 with 1'500'000'000 nanoseconds leaves 500'000'000 and makes
  // the second 59 + 1, which gives "23:59:60.500". The extra second is not carried into the
  // minutes.
  const std::uint32_t nanos = leap ? time.nanos - 1'000'000'000 : time.nanos;
  const unsigned second = second_of_day % 60 + (leap ? 1 : 0);

  std::string out;
  // The sign is written apart from the digits so that the padding counts digits only: year -5
  // gives "-0005", year 33 gives "0033" and year 10000 gives "+10000".
  if (date.year < 0) {
    out = fmt::format("-{:04}", -date.year);
  } else if (date.year > 9999) {
    out = fmt::format("+{}", date.year);
  } else {
    out = fmt::format("{:04}", date.year);
  }
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", date.month, date.day, second_of_day / 3600,
                     second_of_day / 60 % 60, second);
  if (nanos != 0) {
    // The coarser test comes first, because a multiple of a million is also a multiple of a
    // thousand. 500'000'000 gives ".500", 1'500'000 gives ".001500" and 1 gives ".000000001".
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += 'Z';
  return out;
}

tarvel_proto::DateTime median_precommits_time(std::span<const tarvel::Verified<tarvel::Precommit>> precommits) {
  // Without this return, `middle` below would be the end iterator and could not be dereferenced.
  if (precommits.empty()) return tarvel_proto::DateTime{};
  std::vector<tarvel_proto::DateTime> times;
  times.reserve(precommits.size());
  for (const auto& precommit : precommits) times.push_back(precommit.inner().time);
  const auto middle = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
  // Puts at `middle` the value a full sort would put there, leaving the rest only partitioned.
  // Times 40, 10, 30, 20 give index 2 and so 30. The work is done on a copy, so the precommits
  // keep their order.
  std::nth_element(times.begin(), middle, times.end());
  return *middle;
}

Height end_height(HeightBound bound, Height max) {
  // With a `max` of 10 the limit is 11. Included 7 gives 8 and excluded 7 gives 7, while included
  // 10, excluded 50 and no bound all give 11.
  const Height limit = max.next();
  switch (bound.kind) {
    // Compared before adding, so that the highest height does not wrap.
    case HeightBound::Kind::Included: return bound.height < max ? bound.height.next() : limit;
    case HeightBound::Kind::Excluded: return std::min(bound.height, limit);
    case HeightBound::Kind::Unbounded: break;
  }
  return limit;
}

const tarvel::Verified<tarvel::AnyTx>& TransactionInfo::message() const& {
  // Works because both alternatives name their field `message`. The lambda's explicit return type
  // matters: without it the lambda would return a copy, and the reference handed out would dangle.
  return std::visit([](const auto& form) -> const tarvel::Verified<tarvel::AnyTx>& { return form.message; }, kind);
}

namespace {

// Adds members without resetting the object, so that the `TransactionInfo` form can put "type"
// ahead of them. The caller must have made `json` an object.
void write_committed(nlohmann::ordered_json& json, const CommittedTransaction& value) {
  json["message"] = value.message.raw().to_hex();
  json["location"] = nlohmann::ordered_json(value.location);
  json["location_proof"] = nlohmann::ordered_json(value.location_proof);
  json["status"] = nlohmann::ordered_json(value.status);
  json["time"] = utc_text(value.time);
}

}  // namespace

void to_json(nlohmann::ordered_json& json, const CommittedTransaction& value) {
  json = nlohmann::ordered_json::object();
  write_committed(json, value);
}

void to_json(nlohmann::ordered_json& json, const TransactionInfo& value) {
  json = nlohmann::ordered_json::object();
  if (const auto* committed = std::get_if<CommittedTransaction>(&value.kind)) {
    json["type"] = "committed";
    write_committed(json, *committed);
  } else {
    json["type"] = "in_pool";
    json["message"] = value.message().raw().to_hex();
  }
}

// ---- BlockchainExplorer ------------------------------------------------------

template <mdb::RawAccess A>
std::optional<BlockInfo<A>> BlockchainExplorer<A>::block(Height height) const {
  // `this->` is needed because the parameter hides the method of the same name. The latest height
  // itself passes: with a latest height of 10, asking for 10 reads a block and asking for 11 gives
  // none.
  if (height > this->height()) return std::nullopt;
  return BlockInfo<A>(*this, height);
}

template <mdb::RawAccess A>
Blocks<A> BlockchainExplorer<A>::blocks(std::optional<Height> start, HeightBound end) const {
  const Height low = start.value_or(Height{0});
  // Raising the end to at least `low` keeps the `low <= high` that `Blocks` requires; otherwise
  // its unsigned `size_hint` would wrap and `next_back` would step past `low`. A start of 20 on a
  // ledger of height 10 has its end raised from 11 to 20, which is an empty run.
  const Height high = std::max(low, end_height(end, height()));
  return Blocks<A>(*this, low, high);
}

template <mdb::RawAccess A>
std::optional<TransactionInfo> BlockchainExplorer<A>::transaction(const Hash& hash) const {
  auto message = schema_.transactions().get(hash);
  if (!message) return std::nullopt;
  // Has to come before the committed path, which panics when a transaction has no location.
  if (schema_.transactions_pool().contains(hash)) {
    return TransactionInfo{InPoolTransaction{std::move(*message)}};
  }
  return TransactionInfo{committed_transaction(hash, std::move(message))};
}

template <mdb::RawAccess A>
CommittedTransaction BlockchainExplorer<A>::committed_transaction(
    const Hash& hash, std::optional<tarvel::Verified<tarvel::AnyTx>> message) const {
  // The order of the reads decides which broken invariant is reported first.
  const auto location = schema_.transactions_locations().get(hash);
  // An unknown hash stops here as well, so a caller that is not sure the transaction is committed
  // should go through `transaction`, which returns none instead.
  if (!location) tarvel::panic("Location not found for transaction hash " + tarvel_crypto::debug_string(hash));

  auto location_proof = schema_.block_transactions(location->block_height)
                            .get_proof(static_cast<std::uint64_t>(location->position_in_block));

  // Only the precommits are used, as the source of the block's time.
  const auto block = schema_.block_and_precommits(location->block_height);
  if (!block) tarvel::panic("BUG: Cannot find block of a committed transaction in database");
  const auto time = median_precommits_time(block->precommits);

  auto result = schema_.transaction_result(*location);
  if (!result) tarvel::panic("BUG: Cannot find result of a committed transaction in database");

  // Reached with no message only when a caller passed none; `transaction` passes the one it has
  // already read.
  if (!message) {
    message = schema_.transactions().get(hash);
    if (!message) tarvel::panic("BUG: Cannot find transaction in database");
  }
  return CommittedTransaction{std::move(*message), *location, std::move(location_proof),
                              tarvel::ExecutionStatus{std::move(*result)}, time};
}

// ---- BlockInfo ---------------------------------------------------------------

template <mdb::RawAccess A>
BlockInfo<A>::BlockInfo(BlockchainExplorer<A> explorer, Height height) : explorer_(std::move(explorer)) {
  // Taken from the member, since the parameter has been moved from by now.
  const auto& schema = explorer_.schema();
  // Blocks are stored by hash, so a height is resolved in two steps: height to hash, then hash to
  // block.
  const auto hash = schema.block_hashes_by_height().get(height.value);
  if (!hash) tarvel::panic("Block not found, height: " + tarvel::debug_string(height));
  auto block = schema.blocks().get(*hash);
  if (!block) tarvel::panic("Block not found, hash: " + tarvel_crypto::debug_string(*hash));
  header_ = std::move(*block);
}

template <mdb::RawAccess A>
const std::vector<tarvel::Verified<tarvel::Precommit>>& BlockInfo<A>::precommits() const& {
  // The test is whether a list was stored, not whether it has entries, so an empty result is kept
  // too. The cache is filled in a const method without a lock, which relies on one thread using
  // the view at a time.
  if (!precommits_) {
    std::vector<tarvel::Verified<tarvel::Precommit>> list;
    // Precommits are found by the block's hash, computed from the header, whereas the transaction
    // hashes below are found by its height.
    auto values = explorer_.schema().precommits(header_.object_hash()).iter();
    while (auto precommit = values.next()) list.push_back(std::move(*precommit));
    // Stored only when complete: if the iteration throws, the cache stays empty and the next call
    // reads again.
    precommits_ = std::move(list);
  }
  return *precommits_;
}

template <mdb::RawAccess A>
const std::vector<Hash>& BlockInfo<A>::transaction_hashes() const& {
  if (!transaction_hashes_) {
    std::vector<Hash> list;
    // The header's count only sizes the allocation; the number of hashes returned comes from the
    // stored list.
    list.reserve(header_.tx_count);
    auto values = explorer_.schema().block_transactions(header_.height).iter();
    while (auto hash = values.next()) list.push_back(*hash);
    transaction_hashes_ = std::move(list);
  }
  return *transaction_hashes_;
}

// ---- Blocks ------------------------------------------------------------------

template <mdb::RawAccess A>
std::optional<BlockInfo<A>> Blocks<A>::next_back() {
  if (low_ == high_) return std::nullopt;
  // `high_` is exclusive, so it is lowered first and then names the block to read. A run [3, 5)
  // gives 4, then 3, then none. The check above ensures there is a height below `high_` to step
  // to.
  high_ = high_.previous();
  return BlockInfo<A>(explorer_, high_);
}

// These instantiations answer the header's `extern template` lines. The three classes return one
// another, so a new access type has to be added for all three, here and in the header.
template class BlockchainExplorer<mdb::Fork*>;
template class BlockchainExplorer<mdb::ReadonlyFork>;
template class BlockchainExplorer<const mdb::Snapshot*>;
template class BlockchainExplorer<std::shared_ptr<const mdb::Snapshot>>;
template class BlockInfo<mdb::Fork*>;
template class BlockInfo<mdb::ReadonlyFork>;
template class BlockInfo<const mdb::Snapshot*>;
template class BlockInfo<std::shared_ptr<const mdb::Snapshot>>;
template class Blocks<mdb::Fork*>;
template class Blocks<mdb::ReadonlyFork>;
template class Blocks<const mdb::Snapshot*>;
template class Blocks<std::shared_ptr<const mdb::Snapshot>>;

}  // namespace tarvel_explorer
