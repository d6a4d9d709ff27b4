/*
 * Runs each migration script on its own thread and carries its outcome back to the thread that
 * started it. start waits only until the worker hands over an abort handle, then files the thread
 * in threads_ under the service name, where it stays until take or take_finished moves it out to
 * be joined. Two promises link the sides: one delivers the abort handle early, the other the
 * outcome or the exception that ended the script. join turns a script's own failure into a
 * MigrationStatus, while a storage failure panics or is rethrown.
 */
#include "tarvel/runtime/dispatcher/migrations.h"

#include <pthread.h>

#include <system_error>

#include <fmt/format.h>

#include "tarvel_base/panic.h"
#include "log.h"
#include "tarvel/runtime/error.h"
#include "tarvel_base/quoted.h"
#include "tarvel_merkledb/error.h"

namespace tarvel {
namespace {

namespace mdb = tarvel_merkledb;

// The worker thread's body. Every exception stays on the thread: one thrown
// by the script (or by the storage engine) becomes the thread's outcome, and
// the block thread decides what it means when it joins.
void run_script(MigrationScript script, InstanceSpec instance_spec, Version data_version,
                std::shared_ptr<mdb::Database> db, std::promise<mdb::AbortHandle> abort_sender,
                std::promise<MigrationOutcome> outcome_sender) {
  try {
    const std::string script_name = script.name();
    const std::string thread_name = thread_name_for(script_name);
    pthread_setname_np(pthread_self(), thread_name.c_str());
    dispatcher_log().info("Starting migration script {} for service {}", tarvel::quoted(script_name), instance_spec.to_string());
    // Lives outside the block so that the context and its helper are destroyed before the outcome
    // is logged and published.
    MigrationOutcome outcome;
    {
      auto [helper, abort] = mdb::MigrationHelper::with_handle(std::move(db), instance_spec.name);
      // Sent before the script runs because start is blocked on it; sent later, it would hold up
      // the caller for the whole script.
      abort_sender.set_value(std::move(abort));
      MigrationContext context{std::move(helper), instance_spec, std::move(data_version)};
      if (auto done = std::move(script).execute(context); !done) {
        outcome = std::unexpected(std::move(done.error()));
      } else if (auto hash = std::move(context.helper).finish(); hash) {
        outcome = *hash;
      } else {
        outcome = std::unexpected(MigrationScriptError::storage(std::move(hash.error())));
      }
    }
    Migrations::report_result(outcome, script_name, instance_spec);
    outcome_sender.set_value(std::move(outcome));
  } catch (...) {
    outcome_sender.set_exception(std::current_exception());
  }
}

}  // namespace

// Linux limits a thread name to 15 bytes plus the terminator. A longer name is cut there, then
// stepped back so that no UTF-8 character is split: with 14 ASCII bytes and then a two-byte
// character, byte 15 is a continuation byte, so end drops to 14.
std::string thread_name_for(std::string_view script_name) {
  constexpr std::size_t kMaxBytes = 15;
  if (script_name.size() <= kMaxBytes) return std::string(script_name);
  std::size_t end = kMaxBytes;
  while (end > 0 && (static_cast<unsigned char>(script_name[end]) & 0xC0) == 0x80) --end;
  return std::string(script_name.substr(0, end));
}

// A thread still joinable must be detached, since destroying a joinable std::thread terminates the
// process.
MigrationThread::~MigrationThread() {
  abort_.reset();
  if (thread_.joinable()) thread_.detach();
}

MigrationStatus MigrationThread::join() && {
  thread_.join();
  // Stays empty if get() throws, which is how the code below tells an escaped exception from an
  // outcome the script returned.
  std::optional<MigrationOutcome> outcome;
  MigrationStatus status;
  try {
    outcome.emplace(outcome_.get());
  } catch (const mdb::StorageError&) {
    abort_.reset();
    throw;
  } catch (...) {
    status.result = std::unexpected(ExecutionError::from_panic(std::current_exception()).description);
  }
  abort_.reset();
  if (!outcome) return status;
  if (*outcome) {
    status.result = **outcome;
  } else if (outcome->error().is_storage()) {
    panic("Migration terminated with database error: " + outcome->error().message());
  } else {
    status.result = std::unexpected(outcome->error().message());
  }
  return status;
}

void Migrations::start(MigrationScript script, InstanceSpec instance_spec, Version data_version) {
  std::promise<mdb::AbortHandle> abort_sender;
  auto abort_receiver = abort_sender.get_future();
  std::promise<MigrationOutcome> outcome_sender;
  auto outcome = outcome_sender.get_future();
  // Copied now because instance_spec is moved into the thread, while the map key is needed
  // afterwards.
  std::string name = instance_spec.name;
  std::thread thread;
  try {
    thread = std::thread(run_script, std::move(script), std::move(instance_spec), std::move(data_version), db_,
                         std::move(abort_sender), std::move(outcome_sender));
  } catch (const std::system_error&) {
    panic("Cannot spawn thread for migration script");
  }
  std::optional<mdb::AbortHandle> abort;
  try {
    // If the worker throws before sending the handle, its promise is destroyed unset and get()
    // throws future_error. The outcome promise already holds the cause by then.
    abort.emplace(abort_receiver.get());
  } catch (const std::future_error&) {
    // The worker ended before its helper existed; its outcome says why.
    thread.join();
    std::string reason;
    try {
      (void)outcome.get();
    } catch (...) {
      reason = ExecutionError::from_panic(std::current_exception()).description;
    }
    panic("Migration script thread ended before it could start the migration: " + reason);
  }
  // emplace keeps an existing entry, so an old thread for this service is erased first; its
  // destructor drops the abort handle and detaches it.
  threads_.erase(name);
  threads_.emplace(std::move(name), MigrationThread(std::move(thread), std::move(*abort), std::move(outcome)));
}

std::optional<MigrationThread> Migrations::take(std::string_view service_name) {
  const auto it = threads_.find(service_name);
  if (it == threads_.end()) return std::nullopt;
  std::optional<MigrationThread> out(std::move(it->second));
  threads_.erase(it);
  return out;
}

// Moves out finished threads without joining them, which is left to the caller, and leaves running
// ones in the map.
std::vector<std::pair<std::string, MigrationThread>> Migrations::take_finished() {
  std::vector<std::pair<std::string, MigrationThread>> out;
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (!it->second.is_finished()) {
      ++it;
      continue;
    }
    out.emplace_back(it->first, std::move(it->second));
    it = threads_.erase(it);
  }
  return out;
}

void Migrations::report_result(const MigrationOutcome& outcome, const std::string& script_name,
                               const InstanceSpec& instance_spec) {
  if (outcome) {
    dispatcher_log().info("Successfully finished migration script {} for service {} with hash {}", tarvel::quoted(script_name),
               instance_spec.to_string(), tarvel_crypto::debug_string(*outcome));
    return;
  }
  const auto* storage = std::get_if<mdb::MigrationError>(&outcome.error().error);
  if (!storage) {
    dispatcher_log().error("Migration script {} for {} has failed: {}", tarvel::quoted(script_name), instance_spec.to_string(),
                outcome.error().message());
  } else if (storage->kind == mdb::MigrationError::Kind::Aborted) {
    dispatcher_log().info("Migration script {} for {} was aborted", tarvel::quoted(script_name), instance_spec.debug_string());
  } else {
    dispatcher_log().error("DB error during running migration script {} for {}: {}", tarvel::quoted(script_name),
                instance_spec.debug_string(), storage->error ? storage->error->message() : storage->message());
  }
}

}  // namespace tarvel
