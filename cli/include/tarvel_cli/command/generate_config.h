#pragma once
// The `generate-config` command: creates one validator's identity from the
// common template: its master key file (a new random seed sealed with a
// passphrase chosen now), its public configuration "pub.toml" (the template
// with the node's two public keys and peer address) and its private one
// "sec.toml" (listen address, key path, default settings, no peers, the
// consensus public key).
//
// The key file is the first thing created and is never overwritten: it is
// created exclusively, so a file that appears at its path between the check
// and the creation is refused like one that was there before.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvel_async/socket_address.h"
#include "tarvel_cli/command.h"
#include "tarvel_cli/password.h"

namespace tarvel_cli {

// The port a peer address without one gets.
inline constexpr std::uint16_t DEFAULT_PEER_PORT = 6333;
// The master key file's name, below the output directory or the directory
// given for it.
inline constexpr std::string_view MASTER_KEY_FILE_NAME = "master.key.toml";

// Name resolution: the addresses of `host` (a name or a numeric address),
// each paired with `port`, in the resolver's order; an empty list when the
// name has none, or the resolver's error.
using Resolver =
    std::function<std::expected<std::vector<tarvel_async::SocketAddress>, Error>(const std::string& host, std::uint16_t port)>;

// The system's resolver (getaddrinfo for any family, stream sockets); its
// failure is "failed to lookup address information: " and the resolver's
// text. Blocking.
std::expected<std::vector<tarvel_async::SocketAddress>, Error> resolve_host(const std::string& host, std::uint16_t port);

class GenerateConfig : public TarvelCommand {
 public:
  // The values the parser fills.
  struct Args {
    std::filesystem::path common_config;
    std::filesystem::path output_dir;
    std::string peer_address;
    std::optional<tarvel_async::SocketAddress> listen_address;
    bool no_password = false;
    std::optional<PassInputMethod> master_key_pass;
    std::optional<std::filesystem::path> master_key_path;
  };

  // The positionals "common-config" and "output-dir" (paths),
  // "--peer-address"/"-a" (required, any text), "--listen-address"/"-l" (a
  // socket address; "invalid IP address syntax" otherwise),
  // "--no-password"/"-n" (a flag), "--master-key-pass" (a passphrase input
  // method; "Failed to parse passphrase input method" otherwise, its text
  // never shown) and "--master-key-path" (a directory). Each option takes one
  // value, once. The parser's own copy of a passphrase value is wiped once it
  // is read.
  static void add_options(CLI::App& app, Args& args);
  static GenerateConfig from_args(Args args);
  static constexpr bool is_group() { return false; }

  // The socket address a peer address text stands for: a socket address
  // literal as it is; otherwise the text split at its last ':' into a host
  // and a port, the host resolved and its first address taken. A text
  // without a valid port is tried once more with ":6333" appended (when
  // `default_port_appended` is false). A resolver failure is returned as it
  // is; no address at all is "No one IP address is related to the domain: "
  // and the text tried.
  static std::expected<tarvel_async::SocketAddress, Error> resolve_peer_address(std::string_view text,
                                                                              bool default_port_appended,
                                                                              const Resolver& resolve = resolve_host);

  Args args;
  // How the peer address is resolved when no listen address is given.
  Resolver resolver = resolve_host;

  // In this order, each failure ending the command (what was created before
  // it stays): load the template; make the key directory absolute (it must
  // exist); the listen address; the passphrase (none with `no_password`);
  // refuse an existing key file ("Failed to create secret key file. File
  // exists: " and the path); create the key file's directory and the key
  // file; save "pub.toml", then "sec.toml". The outcome carries the master
  // key path as stored in "sec.toml".
  std::expected<CommandOutcome, Error> execute() && override;
};

}  // namespace tarvel_cli
