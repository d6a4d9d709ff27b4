/*
 * Turns the program's arguments into one `Command` and carries it out. `Command::parse` lets the
 * options write into a local `AllArgs`, then moves the chosen subcommand's slot into the command;
 * `from_args` wraps it for the process and exits when there is nothing to run. `Command::execute`
 * consumes the command it holds. For `run`, that also sets the shared `POOL`, before the caller
 * creates the node.
 */
#include "vask/cmd.h"

#include <cstdlib>
#include <iostream>
#include <memory>
#include <utility>

#include <CLI/CLI.hpp>

#include "tarvel_records/records.h"
#include "vask/pool.h"

namespace vask {

namespace {

// The parser's slots for every subcommand's values.
struct AllArgs {
  tarvel_cli::GenerateTemplate::Args generate_template;
  tarvel_cli::GenerateConfig::Args generate_config;
  tarvel_cli::Finalize::Args finalize;
  Run::Args run;
  tarvel_cli::Maintenance::Args maintenance;
};

// Each command's options set its description and version flag too.
template <typename C>
CLI::App* add_command(CLI::App& app, const std::string& name, typename C::Args& args) {
  CLI::App* command = app.add_subcommand(name);
  C::add_options(*command, args);
  return command;
}

}  // namespace

void Run::add_options(CLI::App& app, Args& args) {
  tarvel_cli::Run::add_options(app, args.run);
  app.description("Run the node with provided node configuration");
  app.add_option("--host", args.host,
                 "Host name or address of the PostgreSQL server that keeps the registry's files (not an address "
                 "of the node)")
      ->required()
      ->expected(1);
  // Bound to no variable: the validator itself stores the port through the captured `args`. In
  // CLI11 an empty string from a validator means success and other text is the error shown.
  app.add_option("--port", "Port of that PostgreSQL server")
      ->required()
      ->expected(1)
      ->check(CLI::Validator(
          [&args](std::string& text) -> std::string {
            // Parsing as 16 bits refuses 65536 instead of wrapping it to 0.
            auto port = tarvel_records::parse_integer<std::uint16_t>(text);
            if (!port) return port.error();
            args.port = *port;
            return {};
          },
          "PORT"));
}

Run Run::from_args(Args args) {
  Run run;
  run.args = std::move(args);
  return run;
}

std::expected<CommandOutcome, tarvel_cli::Error> Run::execute() && {
  // Moves only the `run` member out, so `host` and `port` are still intact below. On failure
  // `POOL` stays untouched.
  auto outcome = tarvel_cli::Run::from_args(std::move(args.run)).execute();
  if (!outcome) return outcome;
  POOL.set(std::make_unique<Pool>(PgSettings::from_environment(std::move(args.host), args.port)));
  return outcome;
}

std::expected<Command, int> Command::parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  // Must outlive `app.parse`, since the options hold references into it.
  AllArgs args;
  CLI::App app("Vask backend", "vask");
  tarvel_cli::use_help_flags(app);
  app.require_subcommand(0, 1);
  auto* generate_template =
      add_command<tarvel_cli::GenerateTemplate>(app, "generate-template", args.generate_template);
  auto* generate_config = add_command<tarvel_cli::GenerateConfig>(app, "generate-config", args.generate_config);
  auto* finalize = add_command<tarvel_cli::Finalize>(app, "finalize", args.finalize);
  auto* run = add_command<Run>(app, "run", args.run);
  auto* maintenance = add_command<tarvel_cli::Maintenance>(app, "maintenance", args.maintenance);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // CLI11 reports a help request as a `ParseError` too; `exit` prints the text and returns 0 for
    // it, nonzero for real errors.
    return std::unexpected(app.exit(error, out, err));
  }
  if (generate_template->parsed()) {
    return Command(tarvel_cli::GenerateTemplate::from_args(std::move(args.generate_template)));
  }
  if (generate_config->parsed()) return Command(tarvel_cli::GenerateConfig::from_args(std::move(args.generate_config)));
  if (finalize->parsed()) return Command(tarvel_cli::Finalize::from_args(std::move(args.finalize)));
  if (run->parsed()) return Command(Run::from_args(std::move(args.run)));
  if (maintenance->parsed()) return Command(tarvel_cli::Maintenance::from_args(std::move(args.maintenance)));
  // No subcommand: the help instead of anything else.
  out << app.help();
  return std::unexpected(0);
}

Command Command::from_args(int argc, char** argv) {
  auto command = parse(argc, argv, std::cout, std::cerr);
  if (!command) {
    std::cout.flush();
    std::exit(command.error());
  }
  // Has to follow `parse`, which still needs the arguments as typed.
  tarvel_cli::wipe_passphrase_arguments(argc, argv);
  return std::move(*command);
}

std::expected<CommandOutcome, tarvel_cli::Error> Command::execute() && {
  // `execute` is callable on rvalues only, hence the move of both the variant and the chosen
  // alternative.
  return std::visit([](auto&& chosen) { return std::move(chosen).execute(); }, std::move(command));
}

}  // namespace vask
