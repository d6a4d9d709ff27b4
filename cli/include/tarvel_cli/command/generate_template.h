#pragma once
// The `generate-template` command: writes the common configuration template
// that every validator of a network starts from, a `NodePublicConfig` with
// the default consensus parameters and the general section (validator count
// and supervisor mode), and neither validator keys nor an address.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "tarvel_cli/command.h"
#include "tarvel_supervisor/proto_structures.h"

namespace tarvel_cli {

class GenerateTemplate : public TarvelCommand {
 public:
  // The values the parser fills.
  struct Args {
    std::filesystem::path common_config;
    std::uint32_t validators_count = 0;
    tarvel_supervisor::Mode supervisor_mode = tarvel_supervisor::Mode::Simple;
  };

  // The positional "common-config" (a path), "--validators-count" (required,
  // an unsigned 32-bit decimal; the integer reader's message otherwise) and
  // "--supervisor-mode" ("simple", the default, or "decentralized"; the
  // mode's own message otherwise). Each option takes one value, once.
  static void add_options(CLI::App& app, Args& args);
  static GenerateTemplate from_args(Args args);
  static constexpr bool is_group() { return false; }

  Args args;

  // Saves the template (missing directories created, an existing file
  // replaced); fails with the save's error.
  std::expected<CommandOutcome, Error> execute() && override;
};

}  // namespace tarvel_cli
