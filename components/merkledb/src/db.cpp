/*
 * Layers pending changes over a stored snapshot and moves them step by step towards the database.
 * A fork lends out each index's changes through borrows, `flush` moves the returned changes into
 * the patch, and `into_patch` hands that patch over for merging. Reads on a patch ask its own
 * changes first and fall back to the snapshot, while iteration merges the two in key order. One
 * identifier allocator is shared by a database and its patches, so forks that create the same
 * index agree on its number. All borrows must have ended before a flush, which panics otherwise.
 */
#include "tarvel_merkledb/db.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "aggregation.h"
#include "tarvel_base/panic.h"
#include "tarvel_merkledb/node_cache.h"
#include "tarvel_merkledb/views.h"

namespace tarvel_merkledb {

// Orders by unsigned byte value, and a prefix comes before its extensions: {1, 2} < {1, 2, 0}. The
// merge in `ForkIter` and the map lookups need both sides sorted this way.
int compare_bytes(ByteSpan a, ByteSpan b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  // An empty span may carry a null pointer, which `memcmp` must not receive even for zero bytes.
  if (n != 0) {
    if (int c = std::memcmp(a.data(), b.data(), n); c != 0) return c;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

bool BytesLess::operator()(ByteSpan a, ByteSpan b) const noexcept { return compare_bytes(a, b) < 0; }

bool starts_with(ByteSpan bytes, ByteSpan prefix) noexcept {
  return bytes.size() >= prefix.size() &&
         (prefix.empty() || std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0);
}

// ---------------------------------------------------------------------------
// Iterators

namespace {

class EmptyIterator final : public Iterator {
 public:
  std::optional<IterEntry> next() override { return std::nullopt; }
  std::optional<IterEntry> peek() override { return std::nullopt; }
};

// A range of pending entries with a one-entry look-ahead.
class ChangeCursor {
 public:
  explicit ChangeCursor(ChangesRange range) : it_(range.first), end_(range.second) {}
  // The look-ahead entry, or null at the end.
  const ViewChanges::Entries::value_type* peek() const { return it_ == end_ ? nullptr : &*it_; }
  void consume() { ++it_; }

 private:
  ViewChanges::Entries::const_iterator it_, end_;
};

// The result only points into the map entry, so it lasts no longer than that entry. The caller
// must have ruled out a delete, since the optional value is dereferenced unchecked.
IterEntry entry_of(const ViewChanges::Entries::value_type& e) {
  return {ByteSpan(e.first), ByteSpan(*e.second)};
}

class ChangesIter final : public Iterator {
 public:
  explicit ChangesIter(ChangesRange range) : cursor_(range) {}
  std::optional<IterEntry> next() override {
    auto r = peek();
    if (r) cursor_.consume();
    return r;
  }
  // Deletes are skipped for good, even by a peek. The cursor therefore rests on the returned
  // entry, and `next` has exactly one entry to consume.
  std::optional<IterEntry> peek() override {
    while (const auto* e = cursor_.peek()) {
      if (e->second) return entry_of(*e);
      cursor_.consume();
    }
    return std::nullopt;
  }

 private:
  ChangeCursor cursor_;
};

class ForkIter final : public Iterator {
 public:
  ForkIter(std::unique_ptr<Iterator> lower, std::optional<ChangesRange> changes) : lower_(std::move(lower)) {
    if (changes) cursor_.emplace(*changes);
  }

  std::optional<IterEntry> next() override { return step(true); }
  std::optional<IterEntry> peek() override { return step(false); }

 private:
  // Merges two sorted streams, with the change winning on equal keys. With lower rows a, b, d and
  // changes b deleted, c = 1, the calls to `next` give a, then drop both b entries, then give c
  // and d.
  std::optional<IterEntry> step(bool advance) {
    for (;;) {
      const ViewChanges::Entries::value_type* change = cursor_ ? cursor_->peek() : nullptr;
      if (change == nullptr) return advance ? lower_->next() : lower_->peek();
      auto lower = lower_->peek();
      // An exhausted lower iterator counts as lying after the change, so the remaining changes
      // still come out as inserts.
      int order = lower ? compare_bytes(change->first, lower->first) : -1;
      if (order > 0) return advance ? lower_->next() : lower_->peek();
      if (!change->second) {
        // A delete: of a missing key (order < 0) or hiding the lower row.
        cursor_->consume();
        // The hidden row has to go together with its delete. Otherwise the next round would
        // compare it with a later change and return it. This happens on a peek too, because
        // neither entry can ever be returned.
        if (order == 0) lower_->next();
        continue;
      }
      // Replace or insert. Keep the lower row until `next` consumes the change.
      IterEntry out = entry_of(*change);
      if (advance) {
        if (order == 0) lower_->next();
        cursor_->consume();
      }
      return out;
    }
  }

  std::unique_ptr<Iterator> lower_;
  std::optional<ChangeCursor> cursor_;
};

}  // namespace

std::unique_ptr<Iterator> make_empty_iterator() { return std::make_unique<EmptyIterator>(); }

std::unique_ptr<Iterator> make_fork_iter(std::unique_ptr<Iterator> lower, std::optional<ChangesRange> changes) {
  return std::make_unique<ForkIter>(std::move(lower), changes);
}

std::unique_ptr<Iterator> make_changes_iter(ChangesRange changes) { return std::make_unique<ChangesIter>(changes); }

// Starts at the first key not less than `from`, so `from` need not exist, and an empty one selects
// the whole map.
ChangesRange changes_from(const ViewChanges& changes, ByteSpan from) {
  return {changes.data.lower_bound(from), changes.data.end()};
}

// ---------------------------------------------------------------------------
// ViewChanges

std::optional<std::optional<Bytes>> ViewChanges::get(ByteSpan key) const {
  // The two optionals give three answers: an outer null means this layer knows nothing and the one
  // below must be asked, an inner null means the key is deleted, and otherwise the value is there.
  auto it = data.find(key);
  if (it != data.end()) return it->second;
  // After a clear, a key without an entry is known to be absent, so the caller must not look
  // further down.
  if (cleared) return std::optional<Bytes>();
  return std::nullopt;
}

// Gives the same three-way answer as `get` without copying the value.
std::optional<bool> ViewChanges::contains(ByteSpan key) const {
  auto it = data.find(key);
  if (it != data.end()) return it->second.has_value();
  if (cleared) return false;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Identifier allocation

std::uint64_t IndexIdAllocator::allocate(ByteSpan full_name, std::uint64_t count) {
  // Numbers grow past both the highest one handed out and the caller's `count`: with `high_` at 5,
  // a count of 3 gives 6 and a count of 9 gives 10.
  std::lock_guard lock(mutex_);
  // A name in migration is never shared between forks: a migration flush
  // moves its identifier to the live name, and a fork still holding it under
  // the migrated name would later write into the live index.
  const bool shared = full_name.empty() || full_name[0] != '^';
  if (shared) {
    // A name that is still pending gets the number it was given before, so two forks creating the
    // same index do not diverge.
    if (auto it = pending_.find(full_name); it != pending_.end()) return it->second;
  }
  // Checked before adding one, as the sum would wrap round to zero and reuse numbers.
  if (high_ == UINT64_MAX || count == UINT64_MAX) tarvel::panic("Index identifiers are exhausted");
  const std::uint64_t id = std::max(high_, count) + 1;
  high_ = id;
  if (shared) {
    // The two maps are inverses of each other and must change together under the lock; `forget`
    // searches from either side.
    pending_.emplace(Bytes(full_name.begin(), full_name.end()), id);
    pending_names_.emplace(id, Bytes(full_name.begin(), full_name.end()));
  }
  return id;
}

void IndexIdAllocator::seed(std::uint64_t count) {
  std::lock_guard lock(mutex_);
  // Only ever raises the mark, so a stale count cannot bring back numbers already handed out.
  high_ = std::max(high_, count);
}

std::uint64_t IndexIdAllocator::high_water() const {
  std::lock_guard lock(mutex_);
  return high_;
}

// Clears a reservation by name and then by number, since the two may differ. If `full_name` was
// pending as 7 but is written with 9, both its own entry and that of the name holding 9 go.
void IndexIdAllocator::forget(ByteSpan full_name, std::optional<std::uint64_t> id) {
  std::lock_guard lock(mutex_);
  if (auto it = pending_.find(full_name); it != pending_.end()) {
    pending_names_.erase(it->second);
    pending_.erase(it);
  }
  if (!id) return;
  // The identifier now belongs to `full_name`, whatever name it was given for.
  if (auto it = pending_names_.find(*id); it != pending_names_.end()) {
    // This must come before the next erase, which destroys the name that `it->second` refers to.
    pending_.erase(it->second);
    pending_names_.erase(it);
  }
}

std::unique_ptr<Snapshot> IndexIdAllocator::fresh_snapshot() const {
  // The lock is held while the snapshot is taken, so `detach` waits for a running call to finish.
  // After it, callers get null.
  std::lock_guard lock(source_mutex_);
  return source_ != nullptr ? source_->snapshot() : nullptr;
}

void IndexIdAllocator::attach(const Database* database) {
  std::lock_guard lock(source_mutex_);
  source_ = database;
}

void IndexIdAllocator::detach() {
  std::lock_guard lock(source_mutex_);
  source_ = nullptr;
}

Database::Database() : ids_(std::make_shared<IndexIdAllocator>()), nodes_(std::make_shared<NodeCache>()) {
  // The allocator keeps a bare pointer to this database and uses it until `detach` clears it.
  ids_->attach(this);
}

Fork Database::fork_over_latest(Patch patch) const {
  // Compares the allocator's identity, because the identifiers inside the patch only have meaning
  // for the database whose allocator issued them.
  if (patch.id_allocator() != ids_) tarvel::panic("A patch can only move onto the database it was made from");
  Patch latest(snapshot(), ids_);
  // The aggregation records are taken out before `into_changes` consumes the patch.
  latest.changed_aggregated = std::move(patch.changed_aggregated);
  latest.removed_aggregated = std::move(patch.removed_aggregated);
  latest.changes() = std::move(patch).into_changes();
  return Fork(std::move(latest));
}

// Replaces the count stored under the empty key with the allocator's high-water mark, which also
// covers numbers given to other forks. A patch that does not set the count is left alone.
void Database::prepare_pool_rows(Changes& changes) const {
  auto it = changes.find(ResolvedAddress::system(kIndexesPoolName));
  if (it == changes.end()) return;
  auto count = it->second.data.find(ByteSpan());
  if (count == it->second.data.end() || !count->second) return;
  Bytes value(8);
  const std::uint64_t high = ids_->high_water();
  // Little-endian: 258 is stored as 2, 1 and six zero bytes.
  for (int i = 0; i < 8; ++i) value[i] = static_cast<std::uint8_t>(high >> (8 * i));
  count->second = std::move(value);
}

void Database::pool_rows_written(const Changes& changes) const {
  auto it = changes.find(ResolvedAddress::system(kIndexesPoolName));
  if (it == changes.end()) return;
  for (const auto& [key, value] : it->second.data) {
    // The empty key holds the count and is not an index name.
    if (key.empty()) continue;
    std::optional<std::uint64_t> id;
    if (value && value->size() >= 8) {
      id = 0;
      // Reads from the highest byte down, reversing the layout of `prepare_pool_rows`. A deleted
      // or shorter value leaves `id` null, and then only the name's reservation is dropped.
      for (int i = 7; i >= 0; --i) *id = (*id << 8) | (*value)[i];
    }
    ids_->forget(key, id);
  }
}

// ---------------------------------------------------------------------------
// Patch

std::optional<Bytes> Patch::get(const ResolvedAddress& address, ByteSpan key) const {
  // An engaged answer settles the read even if it holds a null, which means deleted or cleared.
  // Falling through in that case would bring the old row back.
  if (auto it = changes_.find(address); it != changes_.end()) {
    if (auto answer = it->second.get(key)) return std::move(*answer);
  }
  return snapshot_->get(address, key);
}

bool Patch::contains(const ResolvedAddress& address, ByteSpan key) const {
  if (auto it = changes_.find(address); it != changes_.end()) {
    if (auto answer = it->second.contains(key)) return *answer;
  }
  return snapshot_->contains(address, key);
}

std::unique_ptr<Iterator> Patch::iter(const ResolvedAddress& address, ByteSpan from) const {
  auto it = changes_.find(address);
  if (it == changes_.end()) return make_fork_iter(snapshot_->iter(address, from), std::nullopt);
  auto range = changes_from(it->second, from);
  // A cleared index hides every snapshot row, so only the changes are walked.
  if (it->second.is_cleared()) return make_changes_iter(range);
  return make_fork_iter(snapshot_->iter(address, from), range);
}

// ---------------------------------------------------------------------------
// Borrows

ChangesMut& ChangesMut::operator=(ChangesMut&& other) noexcept {
  if (this != &other) {
    // The changes held so far go home first. If they were overwritten instead, their slot would
    // stay empty and later borrows of that address would panic.
    give_back();
    working_ = other.working_;
    address_ = std::move(other.address_);
    cell_ = std::move(other.cell_);
    offered_ = std::move(other.offered_);
    kept_ = std::move(other.kept_);
  }
  return *this;
}

ChangesMut::~ChangesMut() { give_back(); }

void ChangesMut::give_back() {
  if (!cell_) return;
  auto it = working_->slots_.find(address_);
  if (it == working_->slots_.end()) {
    // Called from a destructor: this ends the process.
    tarvel::panic("insertion point for changes disappeared at " + debug_string(address_));
  }
  // Filling the slot is what ends the mutable borrow, as an empty slot marks one in progress.
  it->second = std::move(cell_);
  offered_.reset();
  // The read cache returns to the fork, where the next `take_view_changes` for this address picks
  // it up.
  if (kept_) working_->kept_.insert_or_assign(address_, std::move(kept_));
}

const ViewChanges* ChangesMut::as_ref() const {
  if (!cell_) tarvel::panic("changes are no longer held by this borrow");
  return &cell_.get()->changes;
}

ViewChanges* ChangesMut::as_mut() {
  if (!cell_ || cell_.get()->refs != 1) tarvel::panic("changes are not held exclusively by this borrow");
  return &cell_.get()->changes;
}

ChangesMut Fork::take_view_changes(const ResolvedAddress& address) {
  auto [it, inserted] = working_.slots_.try_emplace(address);
  if (inserted) it->second = detail::CellPtr::make();
  // Moving the cell out leaves an empty slot behind, so a second borrow of the address finds
  // nothing and panics below.
  detail::CellPtr cell = std::move(it->second);
  if (!cell) tarvel::panic("Multiple mutable borrows of an index at " + debug_string(address));
  if (cell.get()->refs != 1) {
    // Readers still share the cell. It goes back before the panic, or the slot would look mutably
    // borrowed.
    it->second = std::move(cell);
    tarvel::panic("Attempting to borrow " + debug_string(address) + " mutably while it's borrowed immutably");
  }
  std::unique_ptr<KeptReadCache> kept;
  if (auto found = working_.kept_.find(address); found != working_.kept_.end()) {
    kept = std::move(found->second);
    working_.kept_.erase(found);
  }
  return ChangesMut(&working_, address, std::move(cell), std::move(kept));
}

ChangesRef Fork::clone_view_changes(const ResolvedAddress& address) {
  auto [it, inserted] = working_.slots_.try_emplace(address);
  if (inserted) it->second = detail::CellPtr::make();
  if (!it->second) {
    tarvel::panic("Attempting to borrow " + debug_string(address) + " immutably while it's borrowed mutably");
  }
  // Shares the cell instead of emptying the slot, so several readers can coexist, and the raised
  // `refs` makes a mutable borrow fail.
  return ChangesRef(it->second);
}

// ---------------------------------------------------------------------------
// Fork

void Fork::check_unborrowed() const {
  // An empty slot means a mutable borrow is out, and a count other than one means readers remain.
  for (const auto& [address, cell] : working_.slots_) {
    if (!cell) tarvel::panic("changes are still mutably borrowed at address " + debug_string(address));
    if (cell.get()->refs != 1) {
      tarvel::panic("changes are still immutably borrowed at address " + debug_string(address));
    }
  }
}

void Fork::flush() {
  // Check every slot first, so that a stop leaves the fork as it was.
  check_unborrowed();
  // Migration flushes change the bookkeeping that earlier flushes left; the
  // slots moved below were already adjusted when the migration was flushed.
  for (auto& migration : std::exchange(working_.migration_flushes_, {})) {
    // Addresses recorded under the migrated namespace lose it, while those the migration replaced
    // are dropped altogether.
    for (auto& [address, ns] : patch_.changed_aggregated) {
      if (ns == migration.ns) ns.clear();
    }
    for (const auto& address : migration.replaced) patch_.changed_aggregated.erase(address);
    for (auto& name : migration.removed) patch_.removed_aggregated.insert(std::move(name));
  }
  auto old = std::move(working_.slots_);
  // A moved-from map has unspecified contents, so it is emptied explicitly before reuse.
  working_.slots_.clear();
  for (auto& [address, cell] : old) {
    ViewChanges& working = cell.get()->changes;
    if (working.namespace_name) {
      patch_.changed_aggregated.insert_or_assign(address, std::move(*working.namespace_name));
      working.namespace_name.reset();
    }
    ViewChanges& flushed = patch_.changes()[address];
    // The clear came before the entries in `working`, so anything flushed earlier for this address
    // is obsolete. In the other branches an earlier `cleared` flag stays set.
    if (working.is_cleared()) {
      flushed.data = std::move(working.data);
      flushed.cleared = true;
    } else if (flushed.data.empty()) {
      flushed.data = std::move(working.data);
    } else {
      // Move the entries' nodes across; keys and values are not copied.
      auto hint = flushed.data.begin();
      // Newer entries win: {a: 1, c: 3} merged with {b: 2, c: deleted} gives {a: 1, b: 2, c:
      // deleted}. Deletes are kept because they still have to hide snapshot rows.
      while (!working.data.empty()) {
        auto node = working.data.extract(working.data.begin());
        hint = flushed.data.lower_bound(node.key());
        if (hint != flushed.data.end() && compare_bytes(hint->first, node.key()) == 0) {
          hint->second = std::move(node.mapped());
        } else {
          hint = flushed.data.insert(hint, std::move(node));
        }
      }
    }
  }
}

Patch Fork::into_patch() && {
  // Aggregation needs the pending changes in the patch first, and the second flush collects what
  // it wrote itself.
  flush();
  detail::update_state_aggregators(*this);
  flush();
  return std::move(patch_);
}

}  // namespace tarvel_merkledb

namespace tarvel_merkledb {

std::expected<void, Error> check_database(Database& db) {
  constexpr std::uint8_t kVersion = 0;
  Fork fork = db.fork();
  {
    // The inner scope ends the view's borrow before `into_patch`, whose flush would otherwise
    // panic.
    View<Fork*> view(&fork, ResolvedAddress::system(kDbMetadataName));
    auto stored = view.get<std::uint8_t>(std::string_view("version"));
    if (stored) {
      // A matching version returns without merging, so the fork is simply dropped and nothing is
      // written.
      if (*stored == kVersion) return {};
      return std::unexpected(
          Error(fmt::format("Database version doesn't match: actual {}, expected {}", *stored, kVersion)));
    }
    view.put(std::string_view("version"), std::uint8_t{kVersion});
  }
  return db.merge(std::move(fork).into_patch());
}

}  // namespace tarvel_merkledb
