/*
 * Keeps each state of the store as an immutable map of shared tables, so a snapshot copies a
 * pointer and a merge leaves earlier readers undisturbed. A merge builds the next map from the
 * patch, publishes it and raises the generation under one mutex; a snapshot takes both under the
 * same mutex, so they belong together. Point reads try the node cache by generation for the keys
 * it holds, then the table. Iteration walks one table from a prefixed start key.
 */
#include "tarvel_merkledb_testing/memory_db.h"

#include <gtest/gtest.h>

#include "tarvel_merkledb/node_cache.h"

namespace tarvel_merkledb_testing {

using namespace tarvel_merkledb;

namespace {

// Walks the rows of one index in a sorted table and hands out keys without the identifier's bytes.
// It shares ownership of the table, so its map iterator stays valid after later merges and after
// the snapshot is gone.
class TableIterator final : public Iterator {
 public:
  TableIterator(std::shared_ptr<const MemoryDatabase::Table> table, Bytes prefix, ByteSpan from)
      : table_(std::move(table)), prefix_(std::move(prefix)) {
    Bytes start = prefix_;
    // With identifier 1 and `from` 41 the walk starts at 01 00 00 00 00 00 00 00 41; an empty
    // `from` starts at the first row under the prefix.
    start.insert(start.end(), from.begin(), from.end());
    it_ = table_->lower_bound(start);
  }
  std::optional<IterEntry> next() override {
    auto entry = peek();
    if (entry) ++it_;
    return entry;
  }
  std::optional<IterEntry> peek() override {
    if (finished_ || it_ == table_->end()) return std::nullopt;
    // Rows are sorted, so the first key without the prefix ends this index for good. An empty
    // prefix matches each key, and the walk then runs to the end of the table.
    if (!tarvel_merkledb::starts_with(it_->first, prefix_)) {
      finished_ = true;
      return std::nullopt;
    }
    return IterEntry(ByteSpan(it_->first).subspan(prefix_.size()), ByteSpan(it_->second));
  }

 private:
  std::shared_ptr<const MemoryDatabase::Table> table_;
  Bytes prefix_;
  MemoryDatabase::Table::const_iterator it_;
  bool finished_ = false;
};

class MemorySnapshot final : public Snapshot {
 public:
  MemorySnapshot(std::shared_ptr<const MemoryDatabase::Tables> tables, std::uint64_t generation,
                 std::shared_ptr<NodeCache> nodes)
      : tables_(std::move(tables)), generation_(generation), nodes_(std::move(nodes)) {}

  std::optional<Bytes> get(const ResolvedAddress& address, ByteSpan key) const override {
    const bool cacheable = NodeCache::holds(address, key);
    if (cacheable) {
      if (auto cached = nodes_->get(generation_, address, key)) return cached;
    }
    auto table = tables_->find(address.name);
    if (table == tables_->end()) return std::nullopt;
    auto row = table->second->find(address.keyed(key));
    if (row == table->second->end()) return std::nullopt;
    // Only rows that were found reach the cache; a missing table or row has already returned
    // above.
    if (cacheable) nodes_->fill(generation_, address, key, row->second);
    return row->second;
  }
  std::unique_ptr<Iterator> iter(const ResolvedAddress& address, ByteSpan from) const override {
    auto table = tables_->find(address.name);
    if (table == tables_->end()) return make_empty_iterator();
    Bytes prefix = address.id ? ResolvedAddress::id_prefix(*address.id) : Bytes();
    return std::make_unique<TableIterator>(table->second, std::move(prefix), from);
  }

 private:
  std::shared_ptr<const MemoryDatabase::Tables> tables_;
  std::uint64_t generation_;
  std::shared_ptr<NodeCache> nodes_;
};

}  // namespace

MemoryDatabase::MemoryDatabase() : tables_(std::make_shared<const Tables>()) { node_cache().apply({}, generation_); }

// Copies the pointer under the lock, so that `rows` can read that state with the lock released.
std::shared_ptr<const MemoryDatabase::Tables> MemoryDatabase::state() const {
  std::lock_guard lock(mutex_);
  return tables_;
}

std::unique_ptr<Snapshot> MemoryDatabase::snapshot() const {
  std::lock_guard lock(mutex_);
  return std::make_unique<MemorySnapshot>(tables_, generation_, shared_node_cache());
}

std::expected<void, Error> MemoryDatabase::merge(Patch patch) {
  Changes changes = std::move(patch).into_changes();
  std::lock_guard lock(mutex_);
  prepare_pool_rows(changes);
  // Copies the pointers, not the tables. A table is duplicated only when the patch names it, so
  // the rest stay shared with older snapshots.
  auto tables = std::make_shared<Tables>(*tables_);
  for (auto& [address, view_changes] : changes) {
    // For a new name `operator[]` inserts a null pointer, which the next line turns into an empty
    // table.
    auto& slot = (*tables)[address.name];
    auto table = slot ? std::make_shared<Table>(*slot) : std::make_shared<Table>();
    if (view_changes.is_cleared()) {
      if (address.id) {
        const Bytes prefix = ResolvedAddress::id_prefix(*address.id);
        for (auto it = table->lower_bound(prefix); it != table->end() && starts_with(it->first, prefix);) {
          it = table->erase(it);
        }
      } else {
        table->clear();
      }
    }
    // Values are copied and not moved out, because `changes` is read again by the node cache and
    // by `pool_rows_written` below.
    for (auto& [key, value] : view_changes.data) {
      Bytes row = address.keyed(key);
      if (value) {
        (*table)[std::move(row)] = *value;
      } else {
        table->erase(row);
      }
    }
    // Storing the table back inside the loop lets a second identifier under the same name build on
    // these rows.
    slot = std::move(table);
  }
  tables_ = std::move(tables);
  node_cache().apply(changes, ++generation_);
  pool_rows_written(changes);
  return {};
}

std::expected<void, Error> MemoryDatabase::merge_sync(Patch patch) { return merge(std::move(patch)); }

std::vector<std::string> MemoryDatabase::table_names() const {
  std::vector<std::string> names;
  for (const auto& [name, table] : *state()) names.push_back(name);
  return names;
}

MemoryDatabase::Table MemoryDatabase::rows(const std::string& table) const {
  auto tables = state();
  auto it = tables->find(table);
  return it == tables->end() ? Table() : *it->second;
}

// ADD_FAILURE marks the test as failed without leaving it, so each method still has to return an
// empty answer.
std::optional<Bytes> FailingSnapshot::get(const ResolvedAddress& address, ByteSpan) const {
  ADD_FAILURE() << "snapshot read: get at " << debug_string(address);
  return std::nullopt;
}

bool FailingSnapshot::contains(const ResolvedAddress& address, ByteSpan) const {
  ADD_FAILURE() << "snapshot read: contains at " << debug_string(address);
  return false;
}

std::unique_ptr<Iterator> FailingSnapshot::iter(const ResolvedAddress& address, ByteSpan) const {
  ADD_FAILURE() << "snapshot read: iter at " << debug_string(address);
  return make_empty_iterator();
}

}  // namespace tarvel_merkledb_testing
