#pragma once
// Data migrations as the storage engine sees them.
//
// A migration of a service instance (its namespace) runs on a thread of its
// own with its own fork (`MigrationHelper`), writing indexes in migration
// ("^ns." records) and scratchpad indexes. `finish` merges them together with
// the namespace's state aggregator, whose hash is the migration's hash, unless
// the migration was aborted through the `AbortHandle` the dispatcher keeps.
// Later a block's fork makes the migration final (`flush_migration`) or
// discards it (`rollback_migration`).
//
// `finish` and the dropping of either handle share one mutex: once a drop has
// returned, the migration has either been merged already or never will be.

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "tarvel_merkledb/db.h"
#include "tarvel_merkledb/hash.h"

namespace tarvel_merkledb {

// Whether a migration was aborted.
class AbortMigration {
 public:
  virtual ~AbortMigration() = default;
  virtual bool is_aborted() const = 0;
};

// A migration that is never aborted.
class NeverAborted final : public AbortMigration {
 public:
  bool is_aborted() const override { return false; }
};

// One of the two handles on a migration's shared abort flag. Dropping either
// sets the flag. Thread-safe.
class AbortHandle final : public AbortMigration {
 public:
  AbortHandle(AbortHandle&& other) noexcept : shared_(std::move(other.shared_)) {}
  AbortHandle& operator=(AbortHandle&&) = delete;
  AbortHandle(const AbortHandle&) = delete;
  ~AbortHandle() override;

  bool is_aborted() const override { return shared_->aborted.load(); }
  // True once this is the only handle left (the migration thread has ended).
  bool is_finished() const { return shared_->holders.load() == 1; }

 private:
  friend class MigrationHelper;
  struct Shared {
    std::atomic<bool> aborted{false};
    std::atomic<int> holders{0};
    std::mutex merging;
  };
  explicit AbortHandle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) { ++shared_->holders; }

  std::shared_ptr<Shared> shared_;
};

// Why finishing a migration failed.
struct MigrationError {
  enum class Kind { Aborted, MergeFailure };
  Kind kind = Kind::Aborted;
  std::optional<Error> error;

  // "Migration was aborted" or "Failed to merge migration changes to the
  // database: " + the storage error.
  std::string message() const;
};

class MigrationHelper {
 public:
  // Forks the database for the migration of `ns` (stops on an invalid name
  // component) and returns the helper with the dispatcher's handle.
  static std::pair<MigrationHelper, AbortHandle> with_handle(std::shared_ptr<Database> db, std::string_view ns);

  MigrationHelper(MigrationHelper&&) noexcept = default;
  MigrationHelper& operator=(MigrationHelper&&) noexcept = default;

  Fork& fork();
  const std::string& namespace_name() const noexcept { return ns_; }
  const std::shared_ptr<Database>& database() const noexcept { return db_; }

  // Turns the fork into a patch, takes the namespace aggregator's hash and,
  // unless aborted, merges the patch (without sync). Drops the helper's
  // handle in every case.
  std::expected<Hash, MigrationError> finish() &&;

 private:
  MigrationHelper(std::shared_ptr<Database> db, AbortHandle abort, Fork fork, std::string ns)
      : db_(std::move(db)), abort_(std::move(abort)), fork_(std::move(fork)), ns_(std::move(ns)) {}

  std::shared_ptr<Database> db_;
  std::optional<AbortHandle> abort_;
  std::optional<Fork> fork_;
  std::string ns_;
};

// The temporary indexes of a migration: the "__scratchpad__" group members
// whose group key begins with the namespace and ".".
class Scratchpad {
 public:
  Scratchpad(Fork& fork, std::string ns) : fork_(&fork), ns_(std::move(ns)) {}
  // The group address whose fully qualified name prefixes every member.
  static IndexAddress group_address(std::string_view ns);
  // Removes the members' records and clears their rows, including members
  // merged after this fork was made.
  void clear();

 private:
  Fork* fork_;
  std::string ns_;
};

// Makes the migration of `ns` final in `fork`, then removes its scratchpad.
void flush_migration(Fork& fork, std::string_view ns);
// Discards the migration of `ns` in `fork`, then removes its scratchpad.
void rollback_migration(Fork& fork, std::string_view ns);

}  // namespace tarvel_merkledb
