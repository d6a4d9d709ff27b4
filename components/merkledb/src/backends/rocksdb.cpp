#include "tarvel_merkledb/backends/rocksdb.h"

#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include <array>
#include <atomic>
#include <cstring>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "tarvel_base/panic.h"
#include "tarvel_merkledb/node_cache.h"

#if defined(__SANITIZE_THREAD__)
extern "C" {
void __tsan_ignore_thread_begin();
void __tsan_ignore_thread_end();
}
#endif

namespace tarvel_merkledb {

namespace {

rocksdb::Slice slice(ByteSpan bytes) {
  return rocksdb::Slice(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}
ByteSpan span(const rocksdb::Slice& s) {
  return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// A reader-writer lock in 8 shards: a reader locks the shard of its thread, a
// writer (rare: column family creation) all 8 in order.
class ShardedLock {
 public:
  static constexpr std::size_t kShards = 8;

  class Shared {
   public:
    explicit Shared(const ShardedLock& lock) : mutex_(&lock.shards_[shard_of_thread()].mutex) {
      try {
        mutex_->lock_shared();
      } catch (const std::system_error&) {
        throw StorageError("Couldn't get read lock to DB");
      }
    }
    ~Shared() { mutex_->unlock_shared(); }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

   private:
    std::shared_mutex* mutex_;
  };

  class Exclusive {
   public:
    explicit Exclusive(const ShardedLock& lock) : lock_(&lock) {
      std::size_t taken = 0;
      try {
        for (; taken < kShards; ++taken) lock_->shards_[taken].mutex.lock();
      } catch (const std::system_error&) {
        while (taken-- > 0) lock_->shards_[taken].mutex.unlock();
        throw StorageError("Couldn't get write lock to DB");
      }
    }
    ~Exclusive() {
      for (std::size_t i = kShards; i-- > 0;) lock_->shards_[i].mutex.unlock();
    }
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;

   private:
    const ShardedLock* lock_;
  };

 private:
  // Threads take shards round-robin in the order they first read.
  static std::size_t shard_of_thread() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
    return shard;
  }

  struct alignas(64) Shard {
    mutable std::shared_mutex mutex;
  };
  mutable std::array<Shard, kShards> shards_;
};

// Hides RocksDB's own memory accesses on this thread from ThreadSanitizer
// while it lives; does nothing in other builds. RocksDB comes from the
// distribution, built without TSan, which therefore sees the memcpy that
// copies a written row into the memtable but not the release store that
// then publishes the row, and takes every read of the row on another thread
// for a race. Often it no longer knows where the copy came from, which
// leaves a suppression nothing to name. Wrap only calls in which RocksDB
// touches nothing of the caller's but what this thread built for it alone
// (a write batch): buffers another thread could change stay checked where
// they are handed over.
class UncheckedByThreadSanitizer {
 public:
  UncheckedByThreadSanitizer() {
#if defined(__SANITIZE_THREAD__)
    __tsan_ignore_thread_begin();
#endif
  }
  ~UncheckedByThreadSanitizer() {
#if defined(__SANITIZE_THREAD__)
    __tsan_ignore_thread_end();
#endif
  }
  UncheckedByThreadSanitizer(const UncheckedByThreadSanitizer&) = delete;
  UncheckedByThreadSanitizer& operator=(const UncheckedByThreadSanitizer&) = delete;
};

// The 8-byte prefix incremented as a big-endian number, with carry.
Bytes increment_prefix(Bytes prefix) {
  for (std::size_t i = prefix.size(); i-- > 0;) {
    if (++prefix[i] != 0) break;
  }
  return prefix;
}

}  // namespace

struct RocksDB::Handle {
  ~Handle() {
    for (auto& [name, cf] : families) db->DestroyColumnFamilyHandle(cf);
    families.clear();
    db.reset();
  }

  // Null when missing. Requires the lock (shared or exclusive).
  rocksdb::ColumnFamilyHandle* find(const std::string& name) const {
    auto it = families.find(name);
    return it == families.end() ? nullptr : it->second;
  }

  std::unique_ptr<rocksdb::DB> db;
  std::unordered_map<std::string, rocksdb::ColumnFamilyHandle*> families;
  ShardedLock lock;
  // What every column family is opened or created with.
  rocksdb::ColumnFamilyOptions family_options;
};

namespace {

// Rows of one index at a snapshot. The returned slices point into the
// RocksDB iterator's current row, which stays put until the following call.
class RocksDBIterator final : public Iterator {
 public:
  RocksDBIterator(std::unique_ptr<rocksdb::Iterator> it, std::optional<Bytes> prefix)
      : it_(std::move(it)), prefix_(std::move(prefix)) {}

  std::optional<IterEntry> next() override {
    auto entry = current();
    if (entry) pending_ = false;
    return entry;
  }
  std::optional<IterEntry> peek() override { return current(); }

 private:
  // The row that `next` would return, moving to it when the last one was
  // already returned.
  std::optional<IterEntry> current() {
    if (finished_) return std::nullopt;
    if (!pending_) {
      it_->Next();
      pending_ = true;
    }
    if (!it_->Valid()) {
      if (!it_->status().ok()) throw StorageError(it_->status().ToString());
      return std::nullopt;
    }
    ByteSpan key = span(it_->key());
    if (prefix_) {
      if (key.size() < 8) tarvel::panic("Row key shorter than the 8-byte index prefix");
      if (std::memcmp(key.data(), prefix_->data(), 8) != 0) {
        finished_ = true;
        return std::nullopt;
      }
      key = key.subspan(8);
    }
    return IterEntry(key, span(it_->value()));
  }

  std::unique_ptr<rocksdb::Iterator> it_;
  std::optional<Bytes> prefix_;
  bool pending_ = true;  // the iterator's current row is not returned yet
  bool finished_ = false;
};

class RocksDBSnapshot final : public Snapshot {
 public:
  RocksDBSnapshot(std::shared_ptr<RocksDB::Handle> handle, std::shared_ptr<NodeCache> nodes)
      : handle_(std::move(handle)), nodes_(std::move(nodes)), snapshot_(handle_->db->GetSnapshot()) {}
  ~RocksDBSnapshot() override { handle_->db->ReleaseSnapshot(snapshot_); }

  std::optional<Bytes> get(const ResolvedAddress& address, ByteSpan key) const override {
    const bool cacheable = NodeCache::holds(address, key);
    const std::uint64_t at = snapshot_->GetSequenceNumber();
    if (cacheable) {
      if (auto cached = nodes_->get(at, address, key)) return cached;
    }
    ShardedLock::Shared lock(handle_->lock);
    auto* cf = handle_->find(address.name);
    if (cf == nullptr) return std::nullopt;
    rocksdb::ReadOptions options;
    options.snapshot = snapshot_;
    rocksdb::PinnableSlice value;
    rocksdb::Status status;
    if (address.id) {
      Bytes row = address.keyed(key);
      status = handle_->db->Get(options, cf, slice(row), &value);
    } else {
      status = handle_->db->Get(options, cf, slice(key), &value);
    }
    if (status.IsNotFound()) return std::nullopt;
    if (!status.ok()) throw StorageError(status.ToString());
    if (cacheable) nodes_->fill(at, address, key, span(value));
    return Bytes(value.data(), value.data() + value.size());
  }

  std::unique_ptr<Iterator> iter(const ResolvedAddress& address, ByteSpan from) const override {
    std::unique_ptr<rocksdb::Iterator> it;
    std::optional<Bytes> prefix;
    {
      ShardedLock::Shared lock(handle_->lock);
      auto* cf = handle_->find(address.name);
      // A missing family holds nothing; reading "default" instead would show
      // the rows of an index that is legally named so.
      if (cf == nullptr) return make_empty_iterator();
      rocksdb::ReadOptions options;
      options.snapshot = snapshot_;
      it.reset(handle_->db->NewIterator(options, cf));
      if (address.id) {
        prefix = ResolvedAddress::id_prefix(*address.id);
        Bytes start = address.keyed(from);
        it->Seek(slice(start));
      } else {
        it->Seek(slice(from));
      }
    }
    return std::make_unique<RocksDBIterator>(std::move(it), std::move(prefix));
  }

 private:
  // Declared first: released last, after the RocksDB snapshot.
  std::shared_ptr<RocksDB::Handle> handle_;
  std::shared_ptr<NodeCache> nodes_;
  const rocksdb::Snapshot* snapshot_;
};

}  // namespace

RocksDB::RocksDB(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}

RocksDB::~RocksDB() { detach_from_allocator(); }

std::expected<std::unique_ptr<RocksDB>, Error> RocksDB::open(const std::filesystem::path& path,
                                                             const DbOptions& options) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(Error(fmt::format("Failed to create RocksDB directory: `{}`.", ec.message())));

  auto handle = std::make_shared<Handle>();
  const rocksdb::Options db_options = to_rocksdb_options(options, make_block_cache());
  handle->family_options = rocksdb::ColumnFamilyOptions(db_options);
  std::vector<std::string> names;
  rocksdb::DB* raw = nullptr;
  rocksdb::Status status = rocksdb::DB::ListColumnFamilies(rocksdb::DBOptions(), path.string(), &names);
  if (!status.ok()) {
    status = rocksdb::DB::Open(db_options, path.string(), &raw);
    if (!status.ok()) return std::unexpected(Error(status.ToString()));
    handle->db.reset(raw);
    handle->families.emplace(rocksdb::kDefaultColumnFamilyName, handle->db->DefaultColumnFamily());
  } else {
    std::vector<rocksdb::ColumnFamilyDescriptor> descriptors;
    // Existing families get the same options as new ones: they decide only
    // how files are read and written, never what a row holds.
    for (const auto& name : names) descriptors.emplace_back(name, handle->family_options);
    std::vector<rocksdb::ColumnFamilyHandle*> handles;
    status = rocksdb::DB::Open(rocksdb::DBOptions(db_options), path.string(), descriptors, &handles, &raw);
    if (!status.ok()) return std::unexpected(Error(status.ToString()));
    handle->db.reset(raw);
    for (std::size_t i = 0; i < names.size(); ++i) handle->families.emplace(names[i], handles[i]);
  }

  std::unique_ptr<RocksDB> db(new RocksDB(std::move(handle)));
  // The empty cache is right for the state just opened.
  db->node_cache().apply({}, db->handle_->db->GetLatestSequenceNumber());
  // Seed the identifier allocator from the stored count before anything
  // registers an index.
  {
    auto snapshot = db->snapshot();
    auto count = snapshot->get(ResolvedAddress::system(kIndexesPoolName), {});
    if (count && count->size() >= 8) {
      std::uint64_t value = 0;
      for (int i = 7; i >= 0; --i) value = (value << 8) | (*count)[i];
      db->id_allocator()->seed(value);
    }
  }
  if (auto checked = check_database(*db); !checked) return std::unexpected(checked.error());
  return db;
}

std::unique_ptr<Snapshot> RocksDB::snapshot() const {
  ShardedLock::Shared lock(handle_->lock);
  return std::make_unique<RocksDBSnapshot>(handle_, shared_node_cache());
}

std::expected<void, Error> RocksDB::merge(Patch patch) { return do_merge(std::move(patch), false); }
std::expected<void, Error> RocksDB::merge_sync(Patch patch) { return do_merge(std::move(patch), true); }

std::expected<void, Error> RocksDB::do_merge(Patch patch, bool sync) {
  Changes changes = std::move(patch).into_changes();
  std::lock_guard merge_lock(merge_mutex_);
  prepare_pool_rows(changes);

  rocksdb::WriteBatch batch;
  Bytes row;
  row.reserve(1024);
  for (auto& [address, view_changes] : changes) {
    rocksdb::ColumnFamilyHandle* cf = nullptr;
    {
      ShardedLock::Shared lock(handle_->lock);
      cf = handle_->find(address.name);
    }
    if (cf == nullptr) {
      // Look again under the exclusive lock: another merge may have created it.
      ShardedLock::Exclusive lock(handle_->lock);
      if (handle_->find(address.name) == nullptr) {
        rocksdb::ColumnFamilyHandle* created = nullptr;
        auto status = handle_->db->CreateColumnFamily(handle_->family_options, address.name, &created);
        if (!status.ok()) return std::unexpected(Error(status.ToString()));
        handle_->families.emplace(address.name, created);
      }
    }
    ShardedLock::Shared lock(handle_->lock);
    cf = handle_->find(address.name);
    rocksdb::Status status;
    if (view_changes.is_cleared()) {
      if (address.id) {
        Bytes from = ResolvedAddress::id_prefix(*address.id);
        Bytes to = increment_prefix(from);
        status = batch.DeleteRange(cf, slice(from), slice(to));
      } else {
        // The last row of the live database, not of the patch's snapshot.
        std::unique_ptr<rocksdb::Iterator> it(handle_->db->NewIterator(rocksdb::ReadOptions(), cf));
        it->SeekToLast();
        if (it->Valid()) {
          std::string last = it->key().ToString();
          if (last.size() < 1024) {
            status = batch.DeleteRange(cf, rocksdb::Slice(), rocksdb::Slice(std::string(1024, '\xFF')));
          } else {
            status = batch.DeleteRange(cf, rocksdb::Slice(), rocksdb::Slice(last));
            if (status.ok()) status = batch.Delete(cf, rocksdb::Slice(last));
          }
        } else if (!it->status().ok()) {
          return std::unexpected(Error(it->status().ToString()));
        }
      }
      if (!status.ok()) return std::unexpected(Error(status.ToString()));
    }
    row.clear();
    if (address.id) {
      Bytes prefix = ResolvedAddress::id_prefix(*address.id);
      row.assign(prefix.begin(), prefix.end());
    }
    const std::size_t prefix_size = row.size();
    for (const auto& [key, value] : view_changes.data) {
      row.resize(prefix_size);
      row.insert(row.end(), key.begin(), key.end());
      status = value ? batch.Put(cf, slice(row), slice(*value)) : batch.Delete(cf, slice(row));
      if (!status.ok()) return std::unexpected(Error(status.ToString()));
    }
  }

  rocksdb::WriteOptions options;
  options.sync = sync;
  {
    ShardedLock::Shared lock(handle_->lock);
    rocksdb::Status status;
    {
      // The batch is this thread's own: the rows were copied into it above.
      UncheckedByThreadSanitizer unchecked;
      status = handle_->db->Write(options, &batch);
    }
    if (!status.ok()) return std::unexpected(Error(status.ToString()));
    // Still under the merge lock: no other write comes between.
    node_cache().apply(changes, handle_->db->GetLatestSequenceNumber());
  }
  pool_rows_written(changes);
  return {};
}

}  // namespace tarvel_merkledb
