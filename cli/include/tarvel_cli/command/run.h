#pragma once
// The `run` command: loads the node configuration file, applies the API
// address overrides, asks for the master key passphrase (only once the file
// has loaded), reads the node's keys from the master key file and hands
// everything over as `RunParams`. It writes nothing.

#include <filesystem>
#include <optional>
#include <string>

#include "tarvel_async/socket_address.h"
#include "tarvel_cli/command.h"
#include "tarvel_cli/password.h"

namespace tarvel_cli {

class Run : public TarvelCommand {
 public:
  // The values the parser fills.
  struct Args {
    std::filesystem::path node_config;
    std::filesystem::path db_path;
    std::optional<tarvel_async::SocketAddress> public_api_address;
    std::optional<tarvel_async::SocketAddress> private_api_address;
    std::optional<PassInputMethod> master_key_pass;
  };

  // "--node-config"/"-c" and "--db-path"/"-d" (required paths),
  // "--public-api-address" and "--private-api-address" (socket addresses;
  // "invalid IP address syntax" otherwise), "--master-key-pass" (a
  // passphrase input method; "Failed to parse passphrase input method"
  // otherwise, its text never shown). Each takes one value, once. The
  // parser's own copy of a passphrase value is wiped once it is read. The
  // help ends with the logger's environment variables.
  static void add_options(CLI::App& app, Args& args);
  static Run from_args(Args args);
  static constexpr bool is_group() { return false; }

  Args args;

  // Fails with the load's error, the passphrase's, or "Could not read
  // master_key_path from file" above the key reader's error. A relative
  // master key path is taken from the directory part of `node_config` as
  // given (none for a bare name: the current directory).
  std::expected<CommandOutcome, Error> execute() && override;
};

// Overwrites, in the process's own argument vector, the passphrase of every
// "--master-key-pass" value given inline ("pass..."), so that it no longer
// shows in the process's command line. Call it once the parser is done.
void wipe_passphrase_arguments(int argc, char** argv);

}  // namespace tarvel_cli
