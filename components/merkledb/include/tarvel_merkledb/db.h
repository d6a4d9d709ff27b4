#pragma once
// The transaction model of the storage engine.
//
// A `Database` hands out immutable `Snapshot`s and `Fork`s and writes
// `Patch`es atomically. All changes are made in a fork: views record them in
// the fork's working patch; `Fork::flush` moves them into the fork's patch (the
// savepoint), `Fork::rollback` drops what was not flushed, and
// `Fork::into_patch` ends the fork, bringing the state aggregators up to date.
// A patch reads as a snapshot (its changes over the state it was made from)
// and is merged at most once.
//
// Threads: the database handle is shared by every thread. A fork, its views,
// their change sets and iterators belong to the thread that made the fork and
// take no lock. A patch owns its data and may move between threads.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tarvel_merkledb/error.h"
#include "tarvel_merkledb/keys.h"
#include "tarvel_merkledb/views/address.h"

namespace tarvel_merkledb {

// Unsigned lexicographic byte order, a key before its extensions; accepts
// byte vectors and spans alike.
struct BytesLess {
  using is_transparent = void;
  bool operator()(ByteSpan a, ByteSpan b) const noexcept;
  bool operator()(const Bytes& a, const Bytes& b) const noexcept { return (*this)(ByteSpan(a), ByteSpan(b)); }
  bool operator()(const Bytes& a, ByteSpan b) const noexcept { return (*this)(ByteSpan(a), b); }
  bool operator()(ByteSpan a, const Bytes& b) const noexcept { return (*this)(a, ByteSpan(b)); }
};
int compare_bytes(ByteSpan a, ByteSpan b) noexcept;
bool starts_with(ByteSpan bytes, ByteSpan prefix) noexcept;

// A key and value lent by an iterator: valid until the next call on it.
using IterEntry = std::pair<ByteSpan, ByteSpan>;

// A forward iterator over the rows of one index, keys without the identifier
// prefix, in ascending key order. Used by one thread.
class Iterator {
 public:
  Iterator() = default;
  Iterator(const Iterator&) = delete;
  Iterator& operator=(const Iterator&) = delete;
  virtual ~Iterator() = default;

  // The next row, or none at the end.
  virtual std::optional<IterEntry> next() = 0;
  // The row the next `next` returns, or none; moves past nothing it returns.
  virtual std::optional<IterEntry> peek() = 0;
};

// An iterator that yields nothing (phantom views, missing column families).
std::unique_ptr<Iterator> make_empty_iterator();

// A read-only state of the whole store. Immutable: reads see no later merge.
class Snapshot {
 public:
  Snapshot() = default;
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  virtual ~Snapshot() = default;

  // An owned copy of the value under `key` in the index at `address`, or none.
  virtual std::optional<Bytes> get(const ResolvedAddress& address, ByteSpan key) const = 0;
  // Whether a value is stored under `key`.
  virtual bool contains(const ResolvedAddress& address, ByteSpan key) const { return get(address, key).has_value(); }
  // The rows of the index from `from` on. Borrows this snapshot.
  virtual std::unique_ptr<Iterator> iter(const ResolvedAddress& address, ByteSpan from) const = 0;

 protected:
  Snapshot(Snapshot&&) noexcept = default;
  Snapshot& operator=(Snapshot&&) noexcept = default;
};

// The pending changes of one index.
class ViewChanges {
 public:
  // A put holds the value bytes (possibly empty); none is a delete.
  using Entries = std::map<Bytes, std::optional<Bytes>, BytesLess>;

  // A put gives its bytes, a delete gives an empty answer; no entry gives an
  // empty answer when cleared and no answer (outer none) otherwise.
  std::optional<std::optional<Bytes>> get(ByteSpan key) const;
  std::optional<bool> contains(ByteSpan key) const;
  // Drops every entry and sets the cleared flag; the namespace stays.
  void clear() {
    data.clear();
    cleared = true;
  }
  bool is_cleared() const noexcept { return cleared; }
  void set_aggregation(std::optional<std::string> ns) { namespace_name = std::move(ns); }

  void put(Bytes key, Bytes value) { data.insert_or_assign(std::move(key), std::optional<Bytes>(std::move(value))); }
  void remove(Bytes key) { data.insert_or_assign(std::move(key), std::optional<Bytes>()); }

  Entries data;
  std::optional<std::string> namespace_name;
  bool cleared = false;
};

using Changes = std::unordered_map<ResolvedAddress, ViewChanges>;

class Database;

// Hands out index identifiers for every fork and patch of one database, so
// that forks merged in any order never share an identifier. It remembers the
// identifiers given to names whose pool record is not merged yet, so two live
// forks registering one name agree on it (names in migration excepted, see
// `allocate`). Thread-safe.
class IndexIdAllocator {
 public:
  explicit IndexIdAllocator(std::uint64_t stored_count = 0) : high_(stored_count) {}
  IndexIdAllocator(const IndexIdAllocator&) = delete;
  IndexIdAllocator& operator=(const IndexIdAllocator&) = delete;

  // The identifier for a registration of `full_name` by a fork that reads
  // the stored count `count`: the one already given to that name, or the next
  // one, never below count + 1. A name in migration ("^" first) always gets
  // the next one.
  std::uint64_t allocate(ByteSpan full_name, std::uint64_t count);
  // Raises the high-water mark to at least `count`.
  void seed(std::uint64_t count);
  // The highest identifier handed out or seen stored.
  std::uint64_t high_water() const;
  // Called for every record a merge writes: drops the memory of `full_name`
  // (its record was put, with `id`, or deleted, without) and of any other
  // name that was given `id`.
  void forget(ByteSpan full_name, std::optional<std::uint64_t> id);

  // A snapshot of the database as it stands now, for operations that must
  // also see what other forks merged meanwhile; none once the database is
  // gone (or for an allocator that belongs to no database).
  std::unique_ptr<Snapshot> fresh_snapshot() const;
  void attach(const Database* database);
  void detach();

 private:
  mutable std::mutex source_mutex_;
  const Database* source_ = nullptr;
  mutable std::mutex mutex_;
  std::uint64_t high_;
  std::map<Bytes, std::uint64_t, BytesLess> pending_;
  std::unordered_map<std::uint64_t, Bytes> pending_names_;  // the same, by identifier
};

class Fork;
class NodeCache;

// The changes of a fork, ready to be written; readable as a snapshot.
class Patch final : public Snapshot {
 public:
  Patch(std::unique_ptr<Snapshot> snapshot, std::shared_ptr<IndexIdAllocator> ids)
      : snapshot_(std::move(snapshot)), ids_(std::move(ids)) {}
  Patch(Patch&&) noexcept = default;
  Patch& operator=(Patch&&) noexcept = default;

  std::optional<Bytes> get(const ResolvedAddress& address, ByteSpan key) const override;
  bool contains(const ResolvedAddress& address, ByteSpan key) const override;
  std::unique_ptr<Iterator> iter(const ResolvedAddress& address, ByteSpan from) const override;

  // The changes map; the snapshot and the bookkeeping are dropped.
  Changes into_changes() && { return std::move(changes_); }

  const Changes& changes() const& noexcept { return changes_; }
  // Refused on a temporary: the result points into this object.
  const Changes& changes() && = delete;
  Changes& changes() & noexcept { return changes_; }
  // The snapshot the patch was made over, held by the patch (`snapshot()`
  // elsewhere makes a new one that its caller owns).
  const Snapshot& held_snapshot() const& noexcept { return *snapshot_; }
  // Refused on a temporary: the result points into this object.
  const Snapshot& held_snapshot() && = delete;
  const std::shared_ptr<IndexIdAllocator>& id_allocator() const noexcept { return ids_; }

  // Merkelised indexes whose hashes go to the aggregator of a namespace.
  std::unordered_map<ResolvedAddress, std::string> changed_aggregated;
  // Names to remove from the default aggregator (migration flushes only).
  std::unordered_set<std::string> removed_aggregated;

 private:
  std::unique_ptr<Snapshot> snapshot_;
  Changes changes_;
  std::shared_ptr<IndexIdAllocator> ids_;
};

namespace detail {
// One index's unflushed changes with a plain (non-atomic) reference count:
// the working-patch slot counts 1, each read borrow 1 more.
struct ChangesCell {
  ViewChanges changes;
  std::size_t refs = 0;
};

class CellPtr {
 public:
  CellPtr() = default;
  static CellPtr make() { return CellPtr(new ChangesCell()); }
  CellPtr(const CellPtr& other) : cell_(other.cell_) {
    if (cell_) ++cell_->refs;
  }
  CellPtr(CellPtr&& other) noexcept : cell_(std::exchange(other.cell_, nullptr)) {}
  CellPtr& operator=(CellPtr other) noexcept {
    std::swap(cell_, other.cell_);
    return *this;
  }
  ~CellPtr() {
    if (cell_ && --cell_->refs == 0) delete cell_;
  }
  ChangesCell* get() const noexcept { return cell_; }
  explicit operator bool() const noexcept { return cell_ != nullptr; }

 private:
  explicit CellPtr(ChangesCell* cell) : cell_(cell) { cell_->refs = 1; }
  ChangesCell* cell_ = nullptr;
};
}  // namespace detail

// What an index object learned about its rows and leaves with the fork for
// the next object opened on the same index through it (the merkelised map's
// branch nodes): only rows that the view shows at that moment, never changes
// of its own. It travels with the index's write borrow, so whoever borrows
// the index next either takes it up or drops it; a rollback of the fork or a
// migration flushed or rolled back in it drops every one.
class KeptReadCache {
 public:
  KeptReadCache() = default;
  KeptReadCache(const KeptReadCache&) = delete;
  KeptReadCache& operator=(const KeptReadCache&) = delete;
  virtual ~KeptReadCache() = default;
};

// The fork's table of unflushed changes, one slot per borrowed index.
class WorkingPatch {
 public:
  WorkingPatch() = default;
  WorkingPatch(const WorkingPatch&) = delete;
  WorkingPatch& operator=(const WorkingPatch&) = delete;
  WorkingPatch(WorkingPatch&&) noexcept = default;
  WorkingPatch& operator=(WorkingPatch&&) noexcept = default;

 private:
  friend class Fork;
  friend class ChangesMut;
  // An empty slot means a `ChangesMut` holds the changes.
  std::unordered_map<ResolvedAddress, detail::CellPtr> slots_;
  // What each unflushed migration flush does to the patch's aggregation
  // bookkeeping; the next `flush` applies it, `rollback` drops it.
  struct MigrationFlush {
    std::string ns;                         // its entries now go to the default aggregator
    std::vector<ResolvedAddress> replaced;  // leave the changed-aggregated map
    std::vector<std::string> removed;       // go to the removed-aggregated set
  };
  std::vector<MigrationFlush> migration_flushes_;
  // Read caches left by index objects, by index; none while borrowed.
  std::unordered_map<ResolvedAddress, std::unique_ptr<KeptReadCache>> kept_;
};

// The write borrow of one index's changes through a fork, held alone.
class ChangesMut {
 public:
  ChangesMut() = default;
  ChangesMut(const ChangesMut&) = delete;
  ChangesMut& operator=(const ChangesMut&) = delete;
  ChangesMut(ChangesMut&& other) noexcept = default;
  ChangesMut& operator=(ChangesMut&& other) noexcept;
  // Gives the changes back to the working patch; stops the process when the
  // working patch no longer has the slot (it was replaced meanwhile).
  ~ChangesMut();

  const ViewChanges* as_ref() const;
  ViewChanges* as_mut();

  // The read cache that the index's previous borrower left, if any: this
  // borrow's to take up (otherwise it is dropped with the borrow: whatever
  // the borrower writes may make it wrong).
  std::unique_ptr<KeptReadCache> take_kept() noexcept { return std::move(offered_); }
  // Leaves `cache` for the index's next borrower, once everything it knows
  // is in the changes; ignored when this borrow no longer holds them.
  void keep(std::unique_ptr<KeptReadCache> cache) noexcept {
    if (cell_) kept_ = std::move(cache);
  }

 private:
  friend class Fork;
  ChangesMut(WorkingPatch* working, ResolvedAddress address, detail::CellPtr cell,
             std::unique_ptr<KeptReadCache> kept)
      : working_(working), address_(std::move(address)), cell_(std::move(cell)), offered_(std::move(kept)) {}
  void give_back();

  WorkingPatch* working_ = nullptr;
  ResolvedAddress address_;
  detail::CellPtr cell_;
  // What the previous borrower left, and what this one leaves.
  std::unique_ptr<KeptReadCache> offered_;
  std::unique_ptr<KeptReadCache> kept_;
};

// The read borrow through a read-only fork, shared.
class ChangesRef {
 public:
  ChangesRef() = default;
  const ViewChanges* as_ref() const noexcept { return cell_ ? &cell_.get()->changes : nullptr; }
  ViewChanges* as_mut() noexcept { return nullptr; }

 private:
  friend class Fork;
  explicit ChangesRef(detail::CellPtr cell) : cell_(std::move(cell)) {}
  detail::CellPtr cell_;
};

// The change set of patch and snapshot accesses: nothing.
struct NoChanges {
  const ViewChanges* as_ref() const noexcept { return nullptr; }
  ViewChanges* as_mut() noexcept { return nullptr; }
};

class ReadonlyFork;

// The writable layer of changes over a snapshot. Owned by one thread; views
// hold a pointer to it and must not outlive it (nor see it moved).
class Fork {
 public:
  // A fork over `patch`: its changes stay visible and stay in it.
  explicit Fork(Patch patch) : patch_(std::move(patch)) {}
  Fork(Fork&&) noexcept = default;
  Fork& operator=(Fork&&) noexcept = default;

  // Moves every unflushed change into the patch: the savepoint. Requires that
  // no view of the fork is alive.
  void flush();
  // Drops every unflushed change.
  void rollback() {
    working_.slots_.clear();
    working_.migration_flushes_.clear();
    working_.kept_.clear();
  }
  // Flushes, updates the state aggregators, flushes again; ends the fork.
  Patch into_patch() &&;

  // Makes the migration of `ns` final in this fork / discards it. A
  // migration flush is an unflushed change like any other: the next `flush`
  // makes it part of the patch, `rollback` undoes it whole.
  void flush_migration(std::string_view ns);
  void rollback_migration(std::string_view ns);

  ReadonlyFork readonly();
  const Patch& patch() const& noexcept { return patch_; }
  // Refused on a temporary: the result points into this object.
  const Patch& patch() && = delete;
  Patch& patch() & noexcept { return patch_; }
  const std::shared_ptr<IndexIdAllocator>& id_allocator() const noexcept { return patch_.id_allocator(); }

  // The borrows behind views (stop on conflicting borrows).
  ChangesMut take_view_changes(const ResolvedAddress& address);
  ChangesRef clone_view_changes(const ResolvedAddress& address);

 private:
  // Stops when a view of the fork is alive (the stops of `flush`).
  void check_unborrowed() const;

  Patch patch_;
  WorkingPatch working_;
};

// The read-only wrapper of a fork: reads what the fork reads, never writes.
class ReadonlyFork {
 public:
  explicit ReadonlyFork(Fork& fork) noexcept : fork_(&fork) {}
  Fork& fork() const noexcept { return *fork_; }
  bool operator==(const ReadonlyFork&) const = default;

 private:
  Fork* fork_;
};

inline ReadonlyFork Fork::readonly() { return ReadonlyFork(*this); }

// A storage backend. Shared between threads through `std::shared_ptr`; every
// operation may be called from any thread at the same time.
class Database {
 public:
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  virtual ~Database() { detach_from_allocator(); }

  // A snapshot of the current state.
  virtual std::unique_ptr<Snapshot> snapshot() const = 0;
  // A fork over a new snapshot, sharing this database's identifier allocator.
  Fork fork() const { return Fork(Patch(snapshot(), ids_)); }
  // Writes every change of the patch in one atomic step; the patch is
  // consumed either way. `merge_sync` also waits until the write is durable.
  virtual std::expected<void, Error> merge(Patch patch) = 0;
  virtual std::expected<void, Error> merge_sync(Patch patch) = 0;
  // A fork holding the changes of `patch` over a new snapshot of this
  // database: rows merged since the patch's own snapshot show through where
  // the patch changed nothing, and index registrations merged meanwhile are
  // seen, so the fork registers no name twice. For a writer whose patch was
  // made before other writes to rows it does not touch were merged. `patch`
  // must come from this database; another's stops the program.
  Fork fork_over_latest(Patch patch) const;

  const std::shared_ptr<IndexIdAllocator>& id_allocator() const noexcept { return ids_; }
  // The committed branch nodes that this database's snapshots share.
  NodeCache& node_cache() const noexcept { return *nodes_; }

 protected:
  Database();
  // Backends' snapshots keep the cache alive as they keep the store.
  const std::shared_ptr<NodeCache>& shared_node_cache() const noexcept { return nodes_; }
  // Backends call this first in their destructor: no fresh snapshot is taken
  // from a database being torn down.
  void detach_from_allocator() { ids_->detach(); }
  // Backends call these under the mutex they hold across building and writing
  // one batch: the first replaces the pool's count row (if the changes carry
  // one) by the allocator's high-water mark, the second forgets the names
  // whose records were written.
  void prepare_pool_rows(Changes& changes) const;
  void pool_rows_written(const Changes& changes) const;

 private:
  std::shared_ptr<IndexIdAllocator> ids_;
  std::shared_ptr<NodeCache> nodes_;
};

// The format check run when a database is opened: writes version 0 into
// "__DB_METADATA__" when absent; a stored version other than 0 gives
// "Database version doesn't match: actual {}, expected 0".
std::expected<void, Error> check_database(Database& db);

// The merged iterators. `ForkIter` merges a lower iterator with a range of
// pending changes (a pending change wins on equal keys; deletes hide rows);
// `ChangesIter` yields the puts of a range alone. The range must stay
// unchanged while the iterator lives.
using ChangesRange = std::pair<ViewChanges::Entries::const_iterator, ViewChanges::Entries::const_iterator>;
std::unique_ptr<Iterator> make_fork_iter(std::unique_ptr<Iterator> lower, std::optional<ChangesRange> changes);
std::unique_ptr<Iterator> make_changes_iter(ChangesRange changes);
// The range of entries whose keys are at least `from`.
ChangesRange changes_from(const ViewChanges& changes, ByteSpan from);

// The pool's own address (bare keys) and the database metadata view.
inline constexpr std::string_view kIndexesPoolName = "__INDEXES_POOL__";
inline constexpr std::string_view kDbMetadataName = "__DB_METADATA__";

}  // namespace tarvel_merkledb
