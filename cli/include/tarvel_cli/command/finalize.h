#pragma once
// The `finalize` command: joins a node's private configuration ("sec.toml")
// with the public configurations ("pub.toml") of all validators into the
// node configuration file that `run` starts from. It checks that every
// public configuration came from one template (equal consensus and general
// sections), names its node's keys, repeats no consensus key, and that
// their number is the template's validator count. It writes one file and
// nothing before every check has passed.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tarvel_async/socket_address.h"
#include "tarvel_cli/command.h"

namespace tarvel_cli {

class Finalize : public TarvelCommand {
 public:
  // The values the parser fills.
  struct Args {
    std::filesystem::path private_config_path;
    std::filesystem::path output_config_path;
    std::vector<std::filesystem::path> public_configs;
    std::optional<tarvel_async::SocketAddress> public_api_address;
    std::optional<tarvel_async::SocketAddress> private_api_address;
    std::optional<std::string> public_allow_origin;
    std::optional<std::string> private_allow_origin;
  };

  // The positionals "private-config-path" and "output-config-path",
  // "--public-configs"/"-p" (one or more paths, repeatable; the values of
  // every occurrence join in order), "--public-api-address" and
  // "--private-api-address" (socket addresses; "invalid IP address syntax"
  // otherwise), "--public-allow-origin" and "--private-allow-origin" (texts,
  // read at execution).
  static void add_options(CLI::App& app, Args& args);
  static Finalize from_args(Args args);
  static constexpr bool is_group() { return false; }

  Args args;

  // Loads the private configuration, then each public one in order; reads
  // the allowed origins (public, then private); checks the public
  // configurations against the first; checks the count; requires the
  // address of every validator that becomes a peer ("Expected address in
  // public config: " and its multi-line debug text); then saves. The output
  // lists the validators in ascending order of consensus key and every one
  // but this node as a peer, in the same order.
  std::expected<CommandOutcome, Error> execute() && override;
};

}  // namespace tarvel_cli
