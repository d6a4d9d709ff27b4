#pragma once
// Test doubles of the storage backend.
//
// `MemoryDatabase` keeps the store's layout in memory: one table per column
// family name, rows of an address with identifier keyed by the identifier's 8
// little-endian bytes then the key, bare keys without one; a table is created
// at merge for every address of a patch, even with no changes; a cleared
// index loses exactly its own rows before the patch's puts of that index.
// Snapshots are immutable (copy-on-write tables); `merge` is thread-safe.
//
// `FailingSnapshot` fails the test on any call: it proves which paths never
// read the layer below.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarvel_merkledb/db.h"

namespace tarvel_merkledb_testing {

using tarvel_merkledb::Bytes;
using tarvel_merkledb::ByteSpan;

class MemoryDatabase final : public tarvel_merkledb::Database {
 public:
  using Table = std::map<Bytes, Bytes, tarvel_merkledb::BytesLess>;
  using Tables = std::map<std::string, std::shared_ptr<const Table>>;

  MemoryDatabase();
  ~MemoryDatabase() override { detach_from_allocator(); }

  std::unique_ptr<tarvel_merkledb::Snapshot> snapshot() const override;
  std::expected<void, tarvel_merkledb::Error> merge(tarvel_merkledb::Patch patch) override;
  std::expected<void, tarvel_merkledb::Error> merge_sync(tarvel_merkledb::Patch patch) override;

  // Test inspection: the table names and a table's raw rows.
  std::vector<std::string> table_names() const;
  Table rows(const std::string& table) const;

 private:
  std::shared_ptr<const Tables> state() const;

  mutable std::mutex mutex_;
  std::shared_ptr<const Tables> tables_;
  // Counts merges: the sequence number of each state, for the node cache.
  std::uint64_t generation_ = 0;
};

// A snapshot that fails the running test on every call.
class FailingSnapshot final : public tarvel_merkledb::Snapshot {
 public:
  std::optional<Bytes> get(const tarvel_merkledb::ResolvedAddress& address, ByteSpan key) const override;
  bool contains(const tarvel_merkledb::ResolvedAddress& address, ByteSpan key) const override;
  std::unique_ptr<tarvel_merkledb::Iterator> iter(const tarvel_merkledb::ResolvedAddress& address,
                                                  ByteSpan from) const override;
};

}  // namespace tarvel_merkledb_testing
