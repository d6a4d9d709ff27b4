/*
 * Prepares a node start without starting it: execute loads the configuration, applies command-line
 * overrides, obtains the passphrase, unlocks the master key and hands everything over as
 * ReadyToRun. The passphrase is kept for as short a time as possible, which dictates the order of
 * the steps around it. wipe_passphrase_arguments is a separate step that masks a passphrase given
 * directly in the process arguments.
 */
#include "tarvel_cli/command/run.h"

#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include <CLI/CLI.hpp>

#include "tarvel_cli/io.h"

namespace tarvel_cli {
namespace {

constexpr std::string_view PASS_OPTION = "--master-key-pass";

// What the node's logger reads from the environment.
constexpr std::string_view LOG_FILTER_HELP =
    "Logging (to standard error):\n"
    "  TARVEL_LOG        the level filter: a comma-separated list of a default level and target=level\n"
    "                    entries; levels are error, warn, info, debug, trace and off, and a target covers\n"
    "                    the targets below it. Without TARVEL_LOG only errors are written.\n"
    "                    Example: TARVEL_LOG=info,tarvel_node::events::network=debug\n"
    "  TARVEL_LOG_STYLE  colour: auto (the default), always or never";

}  // namespace

void Run::add_options(CLI::App& app, Args& args) {
  app.description("Run the node with provided node config");
  app.set_version_flag("-V,--version", "1.0.0");
  use_help_flags(app);
  app.add_option("-c,--node-config", args.node_config, "Path to a node configuration file")->required();
  app.add_option("-d,--db-path", args.db_path, "Path to a database directory")->required();
  add_api_address_options(app, args.public_api_address, args.private_api_address);
  auto* pass = add_passphrase_option(app, args.master_key_pass);
  set_long_help(app, pass,
                std::string(PASSPHRASE_OPTION_HELP) +
                    " With `env`, the variable is read once and then removed from the node's environment (its "
                    "value overwritten with zeros first).");
  app.footer(std::string(LOG_FILTER_HELP));
}

Run Run::from_args(Args args) {
  Run run;
  run.args = std::move(args);
  return run;
}

std::expected<CommandOutcome, Error> Run::execute() && {
  auto loaded = load_config_file<config::NodeConfig>(args.node_config);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // An address from the command line overrides the file only when it was given; otherwise the
  // configured value stays.
  if (args.public_api_address) loaded->private_config.api.public_api_address = std::move(args.public_api_address);
  if (args.private_api_address) loaded->private_config.api.private_api_address = std::move(args.private_api_address);

  PassInputMethod method = args.master_key_pass ? std::move(*args.master_key_pass) : PassInputMethod();
  args.master_key_pass.reset();
  // The variable's name has to be fetched before get_passphrase, which consumes the method.
  const auto variable = method.environment_variable();
  auto passphrase = std::move(method).get_passphrase(PassphrasePurpose::Unlock);
  // Read once: the running node's environment no longer holds it.
  if (variable) remove_from_environment(*variable);
  // The result is tested only after the environment has been cleaned, so the variable is removed
  // even when obtaining the passphrase failed.
  if (!passphrase) return std::unexpected(std::move(passphrase.error()));

  std::filesystem::path key_path = loaded->private_config.master_key_path;
  // A relative key path is taken from the directory of the node configuration, not from the
  // working directory: "cfg/node.toml" with key file "key.toml" gives "cfg/key.toml".
  if (!key_path.is_absolute()) key_path = args.node_config.parent_path() / key_path;
  auto keys = tarvel_keys::read_keys_from_file(key_path, passphrase->as_bytes());
  *passphrase = Passphrase();
  if (!keys) {
    Error cause = keys.error().is_os() ? Error::os(keys.error().code()) : Error(keys.error().message());
    return std::unexpected(std::move(cause).context("Could not read master_key_path from file"));
  }
  return ReadyToRun{std::make_unique<RunParams>(
      RunParams{std::move(*loaded), std::move(*keys), std::move(args.db_path), std::move(args.node_config)})};
}

// Overwrites argv in place, so it must run after the arguments have been parsed and copied. Both
// spellings are handled: the value as the next argument and the value after an equals sign.
void wipe_passphrase_arguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    char* value = nullptr;
    const std::string_view arg(argv[i]);
    if (arg == PASS_OPTION && i + 1 < argc) {
      // Advancing i skips the value, so it is not examined as an option itself.
      value = argv[++i];
    } else if (arg.starts_with(PASS_OPTION) && arg.size() > PASS_OPTION.size() && arg[PASS_OPTION.size()] == '=') {
      // The length and '=' tests above keep other options that merely begin with the same text
      // from matching.
      value = argv[i] + PASS_OPTION.size() + 1;
    }
    // Only values starting with "pass" are masked; others, such as one naming an environment
    // variable, stay readable. "pass:abc" becomes "pass****": the colon is covered too, and the
    // length does not change.
    if (value == nullptr || std::strncmp(value, "pass", 4) != 0) continue;
    // Keep the method's name; the passphrase after it becomes stars.
    for (char* c = value + 4; *c != '\0'; ++c) *c = '*';
  }
}

}  // namespace tarvel_cli
