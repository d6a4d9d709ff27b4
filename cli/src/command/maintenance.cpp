/*
 * Performs one repair action on the database of a stopped node: clearing the consensus message
 * cache or restarting a service's migration. The subcommand callbacks choose the action during
 * option parsing, and execute relies on one having been chosen. It loads the node configuration
 * for the storage options, makes sure that a database is there, applies the action to a fork and
 * merges the result as a single patch.
 */
#include "tarvel_cli/command/maintenance.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include <CLI/CLI.hpp>

#include "tarvel/runtime/dispatcher/schema.h"
#include "tarvel_cli/io.h"
#include "tarvel_merkledb/access/error.h"
#include "tarvel_merkledb/backends/rocksdb.h"
#include "tarvel_merkledb/migration.h"
#include "tarvel_merkledb/validation.h"
#include "tarvel_records/utf8.h"
#include "tarvel_node/consensus/schema.h"

namespace tarvel_cli {
namespace {

// The storage engine's own check of a migration namespace, as a value: the
// engine stops the program on a name it is handed that fails it.
std::expected<void, Error> check_service_name(const std::string& name) {
  // The empty name is tested first so that it gets its own message and not the one about invalid
  // characters.
  if (name.empty()) return std::unexpected(Error(tarvel_merkledb::AccessErrorKind::empty_name().message()));
  if (!tarvel_merkledb::is_valid_index_name_component(name)) {
    return std::unexpected(
        Error(tarvel_merkledb::AccessErrorKind::invalid_chars(name, tarvel_merkledb::kAllowedComponentChars).message()));
  }
  return {};
}

// Whether `path` holds a database: a directory with the storage engine's
// CURRENT file. Checked before opening, which would otherwise create the
// directory.
std::expected<void, Error> check_database_present(const std::filesystem::path& path) {
  // The overloads with an error code are used so that nothing is thrown. A path that cannot be
  // examined, for example for lack of permission, counts as not present and gets the same error
  // message.
  std::error_code ec;
  const bool directory = std::filesystem::is_directory(path, ec);
  const bool current = directory && std::filesystem::is_regular_file(path / "CURRENT", ec);
  if (current) return {};
  return std::unexpected(Error("No database at " + tarvel_records::utf8::decode_lossy(path.native()) +
                               (directory ? ": the directory holds no database" : ": there is no such directory") +
                               " (check --db-path: maintenance works on the database of a stopped node)"));
}

}  // namespace

void Maintenance::add_options(CLI::App& app, Args& args) {
  app.description("Perform different maintenance actions");
  app.set_version_flag("-V,--version", "1.0.0");
  use_help_flags(app);
  app.add_option("-c,--node-config", args.node_config, "Path to a node configuration file")->required();
  app.add_option("-d,--db-path", args.db_path, "Path to a database directory")->required();
  // The `App*` stays valid: CLI11 keeps its subcommands at fixed addresses.
  CLI::App* self = &app;
  // Zero subcommands are allowed here on purpose: CLI11 would otherwise report a missing
  // subcommand, while the callback below shows the help instead. It also means that parsing cannot
  // succeed with no action set.
  app.require_subcommand(0, 1);
  app.callback([self] {
    if (self->get_subcommands().empty()) throw CLI::CallForHelp();
  });

  CLI::App* clear = app.add_subcommand("clear-cache", "Clear consensus messages cache");
  clear->group("Available maintenance actions");
  clear->set_version_flag("-V,--version", "1.0.0");
  use_help_flags(*clear);
  // CLI11 runs this callback once the subcommand has been parsed. It holds a reference to args,
  // which must therefore live until parsing is finished.
  clear->callback([&args] { args.action = ClearCache{}; });

  CLI::App* restart = app.add_subcommand("restart-migration", "Restart migration script");
  restart->group("Available maintenance actions");
  restart->set_version_flag("-V,--version", "1.0.0");
  use_help_flags(*restart);
  restart
      ->add_option("service-name", args.service_name,
                   "Name of the service for migration restart, e.g. \"explorer\" or \"my-service\"")
      ->required();
  // By the time the callback runs, service_name has been filled in, and the action takes its own
  // copy of it.
  restart->callback([&args] { args.action = RestartMigration{args.service_name}; });
}

Maintenance Maintenance::from_args(Args args) {
  Maintenance command;
  command.args = std::move(args);
  return command;
}

std::expected<CommandOutcome, Error> Maintenance::execute() && {
  auto loaded = load_config_file<config::NodeConfig>(args.node_config);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (auto present = check_database_present(args.db_path); !present) return std::unexpected(std::move(present.error()));
  // The actions change an existing database; a mistyped path must not get
  // a new, empty one.
  tarvel_merkledb::DbOptions options = loaded->private_config.database;
  options.create_if_missing = false;
  auto db = tarvel_merkledb::RocksDB::open(args.db_path, options);
  if (!db) return std::unexpected(Error(db.error().message()));

  // Both actions work on this fork, and their changes are handed to the database only by
  // merge_sync. Returning early, as for an invalid service name, leaves the stored data as it was.
  tarvel_merkledb::Fork fork = (*db)->fork();
  // value() throws if no action was set, so execute must follow a successful parse. The pointer
  // refers into args.action, which is why the action is moved out only in the return statement.
  if (const auto* restart = std::get_if<RestartMigration>(&args.action.value())) {
    if (auto valid = check_service_name(restart->service_name); !valid) return std::unexpected(std::move(valid.error()));
    // The rollback and the removal of the local result go through the same fork, so they reach the
    // database together in one patch.
    tarvel_merkledb::rollback_migration(fork, restart->service_name);
    tarvel::remove_local_migration_result(fork, restart->service_name);
  } else {
    tarvel_node::clear_consensus_messages_cache(fork);
  }
  if (auto merged = (*db)->merge_sync(std::move(fork).into_patch()); !merged) {
    return std::unexpected(Error(merged.error().message()));
  }
  // Gives up the database handle before the outcome is built, so that this command no longer holds
  // the database when success is reported.
  db->reset();
  return MaintenanceDone{std::move(args.node_config), std::move(args.db_path), std::move(args.action).value()};
}

}  // namespace tarvel_cli
