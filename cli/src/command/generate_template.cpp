/*
 * Writes the template that the nodes of a network share: a default consensus configuration plus
 * the validator count and supervisor mode taken from the command line. Both values are parsed and
 * stored while the options are being checked, so execute only assembles and saves them.
 */
#include "tarvel_cli/command/generate_template.h"

#include <utility>

#include <CLI/CLI.hpp>

#include "tarvel_cli/io.h"
#include "tarvel_records/records.h"

namespace tarvel_cli {

void GenerateTemplate::add_options(CLI::App& app, Args& args) {
  app.description("Generate common part of the nodes configuration");
  app.set_version_flag("-V,--version", "1.0.0");
  use_help_flags(app);
  app.add_option("common-config", args.common_config, "Path to a node configuration template file")->required();
  app.add_option("--validators-count", "Number of validators in the network")
      ->required()
      ->expected(1)
      ->take_last()
      ->check(CLI::Validator(
          [&args](std::string& text) -> std::string {
            auto count = tarvel_records::parse_integer<std::uint32_t>(text);
            if (!count) return count.error();
            args.validators_count = *count;
            return {};
          },
          "UINT32"));
  // default_str only sets the text shown in the help. When the option is left out, supervisor_mode
  // keeps the initial value it has in Args, so the two must be kept in agreement.
  app.add_option("--supervisor-mode",
                 "Supervisor service mode. Possible options are \"simple\" and \"decentralized\"")
      ->expected(1)
      ->take_last()
      ->default_str("simple")
      ->check(CLI::Validator(
          [&args](std::string& text) -> std::string {
            auto mode = tarvel_supervisor::mode_from_str(text);
            if (!mode) return mode.error().message();
            args.supervisor_mode = *mode;
            return {};
          },
          "MODE"));
}

GenerateTemplate GenerateTemplate::from_args(Args args) {
  GenerateTemplate command;
  command.args = std::move(args);
  return command;
}

std::expected<CommandOutcome, Error> GenerateTemplate::execute() && {
  config::NodePublicConfig common;
  common.consensus = tarvel::ConsensusConfig{};
  // Validator keys and address stay unset here, since they differ from node to node; the command
  // that generates a node's configuration fills them in.
  common.general = config::GeneralConfig{args.validators_count, args.supervisor_mode};
  auto saved = save_config_file(common, args.common_config);
  if (!saved) return std::unexpected(std::move(saved.error()));
  return TemplateWritten{std::move(args.common_config)};
}

}  // namespace tarvel_cli
