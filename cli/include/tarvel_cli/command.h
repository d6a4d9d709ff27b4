#pragma once
// The command interface: each command is a record of parsed options;
// executing it consumes it and says what was done (`CommandOutcome`) or
// fails with an `Error`. Commands print nothing of their own on success.
//
// Every command record holds the values the parser fills, its `Args`, and
// offers the parser three operations: a static `add_options(CLI::App&,
// Args&)` that declares its options, about text and version and binds them
// to an `Args`; a static `from_args(Args)` that makes the record holding
// them (values are checked while parsing, so it cannot fail); and a static
// `is_group()`. `use_help_flags` gives an app the
// short help on "-h" and the long one on "--help".

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tarvel_async/socket_address.h"
#include "tarvel_cli/config.h"
#include "tarvel_cli/error.h"
#include "tarvel_cli/password.h"
#include "tarvel_keys/keys.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace tarvel_cli {

// What `run` hands to node assembly; the receiver owns it.
struct RunParams {
  // As loaded, with the command line's overrides.
  config::NodeConfig node_config;
  tarvel_keys::Keys keys;
  // The values as given; neither is checked or opened here.
  std::filesystem::path db_path;
  std::filesystem::path node_config_path;
};

// What `maintenance` does to a stopped node's database.
struct ClearCache {
  bool operator==(const ClearCache&) const = default;
};
struct RestartMigration {
  std::string service_name;
  bool operator==(const RestartMigration&) const = default;
};
using MaintenanceAction = std::variant<ClearCache, RestartMigration>;

// The five outcomes, one per command. Paths are as the command used them.
struct TemplateWritten {
  std::filesystem::path common_config_path;
};
struct ConfigsWritten {
  std::filesystem::path public_config_path;
  std::filesystem::path private_config_path;
  std::filesystem::path master_key_path;
};
struct NodeConfigWritten {
  std::filesystem::path output_config_path;
};
struct ReadyToRun {
  std::unique_ptr<RunParams> params;
};
struct MaintenanceDone {
  std::filesystem::path node_config_path;
  std::filesystem::path db_path;
  MaintenanceAction action;
};
using CommandOutcome = std::variant<TemplateWritten, ConfigsWritten, NodeConfigWritten, ReadyToRun, MaintenanceDone>;

// The one line the program writes to standard error after a preparing
// command or `maintenance` succeeded, naming what it wrote (the commands
// themselves print nothing, and standard output stays clean for scripts);
// none for `run`.
std::optional<std::string> outcome_summary(const CommandOutcome& outcome);

class TarvelCommand {
 public:
  virtual ~TarvelCommand() = default;
  // Consumes the command.
  virtual std::expected<CommandOutcome, Error> execute() && = 0;
};

// Gives `app` (and the subcommands added to it afterwards) "-h" for the
// short help and "--help" for the long one, which shows the long help
// texts given with `set_long_help` in place of the short ones.
void use_help_flags(CLI::App& app);
// The text `option` shows in the long help; requires `use_help_flags` on
// its app first.
void set_long_help(CLI::App& app, const CLI::Option* option, std::string text);

// An option `name` taking one socket address literal (IPv4 with a port, or
// a bracketed IPv6 address with a port) into `slot`; "invalid IP address
// syntax" otherwise. One value, the last one counting.
CLI::Option* add_socket_address_option(CLI::App& app, const std::string& name, std::optional<tarvel_async::SocketAddress>& slot,
                                       const std::string& help);
// "--public-api-address" and "--private-api-address", socket addresses as
// above, with their long help texts.
void add_api_address_options(CLI::App& app, std::optional<tarvel_async::SocketAddress>& public_api,
                             std::optional<tarvel_async::SocketAddress>& private_api);
// The long help of "--master-key-pass": the methods it takes.
inline constexpr std::string_view PASSPHRASE_OPTION_HELP =
    "Passphrase entry method for master key.\n\nPossible values are: `stdin`, `env{:ENV_VAR_NAME}`, "
    "`pass:PASSWORD`. Default Value is `stdin`. If `ENV_VAR_NAME` is not specified `$TARVEL_MASTER_PASS` "
    "is used by default.";
// The option "--master-key-pass", one passphrase input method into `slot`;
// "Failed to parse passphrase input method" otherwise, the value never
// shown. The parser's own copy of the value is wiped as it is read. Its long
// help lists the methods.
CLI::Option* add_passphrase_option(CLI::App& app, std::optional<PassInputMethod>& slot);

}  // namespace tarvel_cli
