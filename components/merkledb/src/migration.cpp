#include "tarvel_merkledb/migration.h"

#include "tarvel_base/panic.h"
#include "tarvel_merkledb/validation.h"
#include "tarvel_merkledb/views/pool.h"
#include "tarvel_merkledb/views/system_schema.h"

namespace tarvel_merkledb {

namespace {
constexpr std::string_view kScratchpadName = "__scratchpad__";

Bytes migration_prefix(std::string_view ns) {
  Bytes prefix{'^'};
  prefix.insert(prefix.end(), ns.begin(), ns.end());
  prefix.push_back('.');
  return prefix;
}
}  // namespace

AbortHandle::~AbortHandle() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->merging);
    shared_->aborted.store(true);
  }
  --shared_->holders;
}

std::string MigrationError::message() const {
  if (kind == Kind::Aborted) return "Migration was aborted";
  return "Failed to merge migration changes to the database: " + (error ? error->message() : std::string());
}

std::pair<MigrationHelper, AbortHandle> MigrationHelper::with_handle(std::shared_ptr<Database> db,
                                                                     std::string_view ns) {
  assert_valid_name_component(ns);
  Fork fork = db->fork();
  auto shared = std::make_shared<AbortHandle::Shared>();
  AbortHandle theirs(shared);
  MigrationHelper helper(std::move(db), AbortHandle(std::move(shared)), std::move(fork), std::string(ns));
  return {std::move(helper), std::move(theirs)};
}

Fork& MigrationHelper::fork() {
  if (!fork_) tarvel::panic("BUG: the migration's fork was already taken");
  return *fork_;
}

std::expected<Hash, MigrationError> MigrationHelper::finish() && {
  if (!fork_) tarvel::panic("BUG: the migration's fork was already taken");
  Patch patch = std::move(*fork_).into_patch();
  fork_.reset();
  Hash hash;
  {
    auto aggregator = get_state_aggregator(static_cast<const Snapshot*>(&patch), ns_);
    hash = aggregator.object_hash();
  }
  std::expected<Hash, MigrationError> result = hash;
  {
    // Held from the check through the merge: a concurrent drop of the other
    // handle waits, so after it the merge has happened or never will.
    std::lock_guard lock(abort_->shared_->merging);
    if (abort_->is_aborted()) {
      result = std::unexpected(MigrationError{MigrationError::Kind::Aborted, std::nullopt});
    } else if (auto merged = db_->merge(std::move(patch)); !merged) {
      result = std::unexpected(MigrationError{MigrationError::Kind::MergeFailure, merged.error()});
    }
  }
  abort_.reset();
  return result;
}

void Fork::flush_migration(std::string_view ns) {
  assert_valid_name_component(ns);
  // Everything below goes into the working patch, so that `rollback` undoes
  // the migration flush together with the fork's other unflushed changes.
  check_unborrowed();
  // Rows of whole indexes move or go below: no read cache stays true.
  working_.kept_.clear();
  WorkingPatch::MigrationFlush recorded{std::string(ns), {}, {}};
  for (auto& [address, cell] : working_.slots_) {
    auto& pending_ns = cell.get()->changes.namespace_name;
    if (pending_ns && *pending_ns == ns) pending_ns->clear();
  }
  {
    auto migrated = get_state_aggregator(this, ns);
    std::vector<std::pair<std::string, Hash>> entries;
    auto it = migrated.iter();
    while (auto entry = it.next()) entries.push_back(std::move(*entry));
    {
      auto live = get_state_aggregator(this, "");
      for (auto& [name, hash] : entries) live.put(name, hash);
    }
    migrated.clear();
  }
  std::vector<std::pair<ResolvedAddress, bool>> replaced;
  {
    IndexesPool pool(*this);
    replaced = pool.flush_migration(ns);
  }
  for (auto& [address, flag] : replaced) {
    {
      // The merge deletes every stored row of the replaced index, which is
      // hashed no more.
      View<Fork*> old(this, address);
      old.clear();
      old.set_or_forget_aggregation(std::nullopt);
    }
    if (flag) recorded.removed.push_back(address.name);
    recorded.replaced.push_back(std::move(address));
  }
  working_.migration_flushes_.push_back(std::move(recorded));
  // Nor do those the objects opened above left.
  working_.kept_.clear();
}

void Fork::rollback_migration(std::string_view ns) {
  assert_valid_name_component(ns);
  flush();
  {
    auto migrated = get_state_aggregator(this, ns);
    migrated.clear();
  }
  std::vector<ResolvedAddress> dropped;
  {
    IndexesPool pool(*this);
    dropped = pool.rollback_migration(ns);
    // A migration merged after this fork was made left records the fork
    // cannot see; delete them too, or a later migration would find them.
    if (auto current = id_allocator()->fresh_snapshot()) pool.remove_current(*current, migration_prefix(ns));
  }
  for (const auto& address : dropped) {
    patch_.changed_aggregated.erase(address);
    patch_.changes().erase(address);
  }
  // The dropped indexes' rows are gone: no read cache of theirs stays true.
  working_.kept_.clear();
}

IndexAddress Scratchpad::group_address(std::string_view ns) {
  const Bytes ns_name = IndexAddress("").prepend_name(ns).fully_qualified_name();
  return IndexAddress(std::string(kScratchpadName)).append_key(ByteSpan(ns_name)).append_key(std::string_view("."));
}

void Scratchpad::clear() {
  const IndexAddress group = group_address(ns_);
  std::vector<ResolvedAddress> members;
  {
    IndexesPool pool(*fork_);
    members = pool.remove_indexes(group);
    if (auto current = fork_->id_allocator()->fresh_snapshot()) {
      for (auto& [key, record] : pool.remove_current(*current, group.fully_qualified_name())) {
        members.emplace_back(std::string(kScratchpadName), record.identifier);
      }
    }
  }
  for (const auto& address : members) View<Fork*>(fork_, address).clear();
}

void flush_migration(Fork& fork, std::string_view ns) {
  fork.flush_migration(ns);
  Scratchpad(fork, std::string(ns)).clear();
}

void rollback_migration(Fork& fork, std::string_view ns) {
  fork.rollback_migration(ns);
  Scratchpad(fork, std::string(ns)).clear();
}

}  // namespace tarvel_merkledb
