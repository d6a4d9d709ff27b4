#pragma once
// The scripted data migrations running on this node.
//
// Each script runs on a worker thread of its own, named after the script, in
// a fork of the shared database handle; it writes only the migration
// namespace of its service and merges its changes itself when it succeeds.
// The worker and the dispatcher share only the migration's abort flag
// (`AbortHandle`) and the outcome the worker leaves when it ends.
//
// `Migrations` is owned by the dispatcher and touched only by the thread that
// commits blocks. Dropping a `MigrationThread` sets the abort flag and
// detaches the worker, which then ends without merging.

#include <expected>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tarvel/runtime/migrations.h"
#include "tarvel/runtime/types.h"
#include "tarvel_crypto/crypto.h"
#include "tarvel_merkledb/db.h"
#include "tarvel_merkledb/migration.h"

namespace tarvel {

// What a worker ends with: the migration hash or the script's error.
using MigrationOutcome = std::expected<tarvel_crypto::Hash, MigrationScriptError>;

// The join handle of one worker thread and the dispatcher's side of its
// abort flag.
class MigrationThread {
 public:
  MigrationThread(std::thread thread, tarvel_merkledb::AbortHandle abort, std::future<MigrationOutcome> outcome)
      : thread_(std::move(thread)), abort_(std::move(abort)), outcome_(std::move(outcome)) {}
  MigrationThread(MigrationThread&& other) noexcept
      : thread_(std::move(other.thread_)), abort_(std::move(other.abort_)), outcome_(std::move(other.outcome_)) {
    other.abort_.reset();
  }
  MigrationThread& operator=(MigrationThread&&) = delete;
  MigrationThread(const MigrationThread&) = delete;
  MigrationThread& operator=(const MigrationThread&) = delete;
  // Unjoined: drops the abort handle (setting the flag), then detaches.
  ~MigrationThread();

  // Whether the script has returned and its helper is gone; the worker may
  // still be logging.
  bool is_finished() const { return abort_->is_finished(); }

  // Waits for the worker and gives its status: the hash, the script's text,
  // or the text of an exception the script threw. A storage error of the
  // engine is rethrown; a storage outcome (aborted, merge failed) stops.
  MigrationStatus join() &&;

 private:
  std::thread thread_;
  std::optional<tarvel_merkledb::AbortHandle> abort_;
  std::future<MigrationOutcome> outcome_;
};

class Migrations {
 public:
  explicit Migrations(std::shared_ptr<tarvel_merkledb::Database> db) : db_(std::move(db)) {}
  Migrations(Migrations&&) noexcept = default;
  Migrations& operator=(Migrations&&) noexcept = default;

  // The shared database handle the workers fork.
  const std::shared_ptr<tarvel_merkledb::Database>& db() const noexcept { return db_; }

  // Runs `script` for `instance_spec` on a new worker thread named after it
  // and registers the thread under the service's name once the worker has
  // made its helper; a thread registered under that name is dropped.
  // Stops when the thread cannot be spawned or ends before its helper exists.
  void start(MigrationScript script, InstanceSpec instance_spec, Version data_version);
  // Takes the service's thread out of the registry.
  std::optional<MigrationThread> take(std::string_view service_name);
  // Takes out every thread whose script has finished, by service name.
  std::vector<std::pair<std::string, MigrationThread>> take_finished();
  bool contains(std::string_view service_name) const { return threads_.find(service_name) != threads_.end(); }

  // Logs a worker's outcome.
  static void report_result(const MigrationOutcome& outcome, const std::string& script_name,
                            const InstanceSpec& instance_spec);

 private:
  std::shared_ptr<tarvel_merkledb::Database> db_;
  std::map<std::string, MigrationThread, std::less<>> threads_;
};

// The Linux thread name for a script: at most 15 bytes, cut at a character
// boundary.
std::string thread_name_for(std::string_view script_name);

}  // namespace tarvel
