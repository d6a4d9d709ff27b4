#pragma once
// A database that stops writing at a chosen merge: it delegates to a
// `MemoryDatabase` until its merge number `fail_at` (counted from 1), which
// writes nothing and fails, as does every merge after it while `stopped`; the
// node behind it sees its store die there. `resume` lets writes through again
// (a store that fails once). The inner database outlives the wrapper, so a
// test can restart a node on exactly what was written.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "tarvel_merkledb/db.h"
#include "tarvel_merkledb_testing/memory_db.h"

namespace tarvel_node_testing {

class FailingDatabase final : public tarvel_merkledb::Database {
 public:
  explicit FailingDatabase(std::shared_ptr<tarvel_merkledb_testing::MemoryDatabase> inner) : inner_(std::move(inner)) {}
  ~FailingDatabase() override { detach_from_allocator(); }

  std::unique_ptr<tarvel_merkledb::Snapshot> snapshot() const override { return inner_->snapshot(); }
  std::expected<void, tarvel_merkledb::Error> merge(tarvel_merkledb::Patch patch) override {
    return forward(std::move(patch));
  }
  std::expected<void, tarvel_merkledb::Error> merge_sync(tarvel_merkledb::Patch patch) override {
    return forward(std::move(patch));
  }

  // The next merge to fail is the `n`th from now (1 = the very next one).
  void fail_in(std::uint64_t n) {
    std::lock_guard lock(mutex_);
    fail_at_ = merges_ + n;
  }
  void resume() {
    std::lock_guard lock(mutex_);
    fail_at_.reset();
    stopped_ = false;
  }
  bool stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
  }
  std::uint64_t merges() const {
    std::lock_guard lock(mutex_);
    return merges_;
  }

 private:
  std::expected<void, tarvel_merkledb::Error> forward(tarvel_merkledb::Patch patch) {
    std::lock_guard lock(mutex_);
    ++merges_;
    if (fail_at_ && merges_ >= *fail_at_) stopped_ = true;
    if (stopped_) return std::unexpected(tarvel_merkledb::Error("database stopped at merge " + std::to_string(merges_)));
    // Index identifiers of the patch come from this wrapper's allocator; the
    // inner database writes the pool's count from its own, so it learns ours
    // first, and ours forgets the names once they are written.
    inner_->id_allocator()->seed(id_allocator()->high_water());
    tarvel_merkledb::Changes pool_rows;
    const auto pool = tarvel_merkledb::ResolvedAddress::system(tarvel_merkledb::kIndexesPoolName);
    if (auto it = patch.changes().find(pool); it != patch.changes().end()) pool_rows.emplace(it->first, it->second);
    auto merged = inner_->merge(std::move(patch));
    if (merged) pool_rows_written(pool_rows);
    return merged;
  }

  std::shared_ptr<tarvel_merkledb_testing::MemoryDatabase> inner_;
  mutable std::mutex mutex_;
  std::uint64_t merges_ = 0;
  std::optional<std::uint64_t> fail_at_;
  bool stopped_ = false;
};

}  // namespace tarvel_node_testing
