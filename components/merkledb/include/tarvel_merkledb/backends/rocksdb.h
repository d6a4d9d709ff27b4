#pragma once
// The RocksDB backend of the storage engine.
//
// One column family per index name; the rows of an index with identifier are
// prefixed by the identifier's 8 little-endian bytes, those of the engine's
// system views use bare keys. Each patch is written as one atomic write batch.
// The database and its table of column families sit behind one reader-writer
// lock, exclusive only while a column family is created. Every operation may
// be called from any thread; snapshots keep the database open while they live.

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>

#include "tarvel_merkledb/db.h"
#include "tarvel_merkledb/options.h"

namespace tarvel_merkledb {

class RocksDB final : public Database {
 public:
  // Opens (or, when allowed, creates) the database in `path`, creating the
  // directory first, and checks its format version. Errors carry RocksDB's
  // text, "Failed to create RocksDB directory: `...`." or the version text.
  static std::expected<std::unique_ptr<RocksDB>, Error> open(const std::filesystem::path& path,
                                                             const DbOptions& options);
  // The shared handle the node keeps.
  static std::shared_ptr<Database> into_shared(std::unique_ptr<RocksDB> db) {
    return std::shared_ptr<Database>(std::move(db));
  }

  ~RocksDB() override;

  std::unique_ptr<Snapshot> snapshot() const override;
  std::expected<void, Error> merge(Patch patch) override;
  std::expected<void, Error> merge_sync(Patch patch) override;

  struct Handle;

 private:
  explicit RocksDB(std::shared_ptr<Handle> handle);
  std::expected<void, Error> do_merge(Patch patch, bool sync);

  std::shared_ptr<Handle> handle_;
  // Held across building and writing a batch, so that the pool's count row
  // always carries the allocator's high-water mark at the time of the write.
  std::mutex merge_mutex_;
};

}  // namespace tarvel_merkledb
