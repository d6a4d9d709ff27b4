#pragma once
// The `maintenance` command: changes a stopped node's database in place.
// `clear-cache` empties the consensus messages the node replays when it
// starts; `restart-migration` discards this node's local run of a service's
// data migration (its unflushed data and scratchpad, then its stored
// result), so that the migration runs again. Either action is one fork
// written back with a synchronous merge: all of it or nothing.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "tarvel_cli/command.h"

namespace tarvel_cli {

class Maintenance : public TarvelCommand {
 public:
  // The values the parser fills.
  struct Args {
    std::filesystem::path node_config;
    std::filesystem::path db_path;
    std::optional<MaintenanceAction> action;
    // The parser's copy of the "service-name" positional.
    std::string service_name;
  };

  // "--node-config"/"-c" and "--db-path"/"-d" (required paths), then the
  // action as a subcommand, "clear-cache" or "restart-migration" with the
  // positional "service-name". Without an action the parser answers with the
  // command's help (through the app's final callback, which this sets).
  static void add_options(CLI::App& app, Args& args);
  // Requires a parsed action.
  static Maintenance from_args(Args args);
  static constexpr bool is_group() { return true; }

  Args args;

  // Loads the node configuration file (only its database options are used)
  // before opening the database, which must exist: a path without one fails
  // with "No database at <path>" and creates nothing. Fails with the load's
  // error, that one, the storage
  // engine's (a database held open elsewhere, a refused version, a failed
  // write), or, for a service name that is empty or holds a character other
  // than letters, digits, "_" and "-", the engine's invalid-name error with
  // nothing written.
  std::expected<CommandOutcome, Error> execute() && override;
};

}  // namespace tarvel_cli
