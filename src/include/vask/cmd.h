#pragma once
// The program's command line: the framework's five commands under the name
// "vask", with the application's own `run`, which adds the PostgreSQL
// server's `--host` and `--port` and fills `POOL` before the node is made.
//
// Parsing and executing happen on the start-up thread, before any node or
// HTTP worker exists.

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <variant>

#include "tarvel_cli/command.h"
#include "tarvel_cli/command/finalize.h"
#include "tarvel_cli/command/generate_config.h"
#include "tarvel_cli/command/generate_template.h"
#include "tarvel_cli/command/maintenance.h"
#include "tarvel_cli/command/run.h"

namespace vask {

using tarvel_cli::CommandOutcome;

// The application's commands: executing one consumes it.
class VaskCommand {
 public:
  virtual ~VaskCommand() = default;
  virtual std::expected<CommandOutcome, tarvel_cli::Error> execute() && = 0;
};

// `run` with the PostgreSQL server's address.
class Run final : public VaskCommand {
 public:
  struct Args {
    tarvel_cli::Run::Args run;
    std::string host;
    std::uint16_t port = 0;
  };

  // The framework's `run` options, the about text "Run the node with
  // provided node configuration", then "--host" (any text) and "--port" (an
  // unsigned 16-bit decimal; the integer reader's text otherwise), both
  // required, long only, one value, no help text.
  static void add_options(CLI::App& app, Args& args);
  static Run from_args(Args args);

  Args args;

  // Executes the framework's `run`; on success makes the pool for
  // `host`:`port` (which connects nothing yet) and stores it in `POOL`
  // before handing the run parameters on. A failure leaves `POOL` empty.
  std::expected<CommandOutcome, tarvel_cli::Error> execute() && override;
};

// The parsed command line.
class Command final : public VaskCommand {
 public:
  using Variant = std::variant<tarvel_cli::GenerateTemplate, tarvel_cli::GenerateConfig, tarvel_cli::Finalize, Run,
                               tarvel_cli::Maintenance>;

  explicit Command(Variant command) : command(std::move(command)) {}

  // Parses `argv` with the command tree. Help, version, a missing
  // subcommand (which shows the help) and parse errors are answered on `out`
  // or `err`, and give the process's exit status instead of a command.
  static std::expected<Command, int> parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err);
  // `parse` of the process's arguments on the standard streams; ends the
  // process with the parser's status when no command results.
  static Command from_args(int argc, char** argv);

  Variant command;

  // Runs the chosen command and returns its outcome or error unchanged.
  std::expected<CommandOutcome, tarvel_cli::Error> execute() && override;
};

}  // namespace vask
