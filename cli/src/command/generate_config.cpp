/*
 * Creates a node's master key and writes its public and private configuration from a shared
 * template. execute first deals with the template, the key location, the listen address and the
 * passphrase, then creates the key file, and writes the two configurations last because they
 * contain the new public keys. resolve_peer_address serves only to find the family and port of a
 * default listen address; the configurations keep the peer address as it was typed. The lookup is
 * passed to it as a parameter, and resolve_host performs one through the system resolver.
 */
#include "tarvel_cli/command/generate_config.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include <CLI/CLI.hpp>

#include "tarvel_cli/io.h"
#include "tarvel_keys/keys.h"
#include "tarvel_records/records.h"
#include "tarvel_records/utf8.h"

namespace tarvel_cli {
namespace {

namespace fs = std::filesystem;

// The unspecified address of `address`'s family, with its port.
tarvel_async::SocketAddress unspecified_like(const tarvel_async::SocketAddress& address) {
  const bool v6 = address.ip.find(':') != std::string::npos;
  return tarvel_async::SocketAddress{v6 ? "::" : "0.0.0.0", address.port};
}

// Operating system errors keep their code, so they are reported like other system errors; the rest
// carry over only their message.
Error keys_error(const tarvel_keys::Error& error) {
  return error.is_os() ? Error::os(error.code()) : Error(error.message());
}

Error file_exists(const fs::path& path) {
  return Error("Failed to create secret key file. File exists: " + tarvel_records::utf8::decode_lossy(path.native()));
}

}  // namespace

// The lookup is for the host alone, and the given port is attached to each address found. Asking
// for stream sockets keeps getaddrinfo from listing an address once per socket type.
std::expected<std::vector<tarvel_async::SocketAddress>, Error> resolve_host(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (status != 0) {
    // For EAI_SYSTEM the real cause is in errno, so it has to be read before another call can
    // overwrite it.
    if (status == EAI_SYSTEM) return std::unexpected(Error::last_os());
    return std::unexpected(Error(std::string("failed to lookup address information: ") + ::gai_strerror(status)));
  }
  // The list is owned only after the status check, since a failed lookup gives nothing to free.
  // From here on it is released on every way out, including an exception from the vector.
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  std::vector<tarvel_async::SocketAddress> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (entry->ai_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr, text, sizeof text);
    } else if (entry->ai_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr, text, sizeof text);
    } else {
      // Entries of other families are dropped, so a successful lookup can still return an empty
      // vector. resolve_peer_address checks for that before it takes the first element.
      continue;
    }
    addresses.push_back(tarvel_async::SocketAddress{text, port});
  }
  return addresses;
}

void GenerateConfig::add_options(CLI::App& app, Args& args) {
  app.description("Generate public and private configs of the node");
  app.set_version_flag("-V,--version", "1.0.0");
  use_help_flags(app);
  app.add_option("common-config", args.common_config, "Path to node configuration template file")->required();
  app.add_option("output-dir", args.output_dir,
                 "Path to a directory where public and private node configuration files will be saved")
      ->required();
  auto* peer = app.add_option("-a,--peer-address", args.peer_address,
                              "External IPv4/IPv6 address or domain name of the node used for communications "
                              "between nodes")
                   ->required()
                   ->take_last();
  set_long_help(app, peer,
                "External IPv4/IPv6 address or domain name of the node used for communications between nodes.\n\nIf "
                "no port is provided, the default Tarvel port 6333 is used.");
  auto* listen = add_socket_address_option(app, "-l,--listen-address", args.listen_address,
                                           "Listen IP address of the node used for communications between nodes");
  set_long_help(app, listen,
                "Listen IP address of the node used for communications between nodes.\n\nIf not provided it combined "
                "from all-zeros (0.0.0.0) IP address and the port number of the `peer-address`.");
  app.add_flag("-n,--no-password", args.no_password, "Don't prompt for passwords when generating private keys");
  add_passphrase_option(app, args.master_key_pass);
  app.add_option("--master-key-path", "Path to the master key file. If empty, file will be placed to <output_dir>")
      ->expected(1)
      ->take_last()
      ->each([&args](const std::string& text) { args.master_key_path = text; });
}

GenerateConfig GenerateConfig::from_args(Args args) {
  GenerateConfig command;
  command.args = std::move(args);
  return command;
}

// Tries a literal address with port first, then a host name with port. For "node" there is no
// colon, so the function calls itself with "node:6333", which splits into host "node" and port
// 6333 for the lookup. An IPv4 literal without a port takes the same detour and is accepted as a
// literal on the second pass, with no lookup.
std::expected<tarvel_async::SocketAddress, Error> GenerateConfig::resolve_peer_address(std::string_view text,
                                                                                     bool default_port_appended,
                                                                                     const Resolver& resolve) {
  if (auto literal = tarvel_async::SocketAddress::parse(text)) return std::move(*literal);
  const auto colon = text.rfind(':');
  std::optional<std::uint16_t> port;
  if (colon != std::string_view::npos) {
    if (auto parsed = tarvel_records::parse_integer<std::uint16_t>(text.substr(colon + 1))) port = *parsed;
  }
  if (!port) {
    // The flag limits the recursion to one step. A caller that passes true from the start gets an
    // error for a text without a usable port instead of the default port.
    if (!default_port_appended) {
      return resolve_peer_address(std::string(text) + ":" + std::to_string(DEFAULT_PEER_PORT), true, resolve);
    }
    return std::unexpected(Error(colon == std::string_view::npos ? "invalid socket address" : "invalid port value"));
  }
  auto addresses = resolve(std::string(text.substr(0, colon)), *port);
  if (!addresses) return std::unexpected(std::move(addresses.error()));
  if (addresses->empty()) {
    return std::unexpected(Error("No one IP address is related to the domain: " + std::string(text)));
  }
  // Only the first address is used, so the order given by the lookup decides between IPv4 and IPv6
  // when a host has both.
  return std::move(addresses->front());
}

std::expected<CommandOutcome, Error> GenerateConfig::execute() && {
  auto common = load_config_file<config::NodePublicConfig>(args.common_config);
  if (!common) return std::unexpected(std::move(common.error()));

  const fs::path public_path = args.output_dir / "pub.toml";
  const fs::path private_path = args.output_dir / "sec.toml";

  fs::path stored_key_path;
  // canonical yields an absolute path with links resolved and fails if the directory does not
  // exist, so a custom key directory must be created beforehand. Without the option the path stays
  // empty and becomes just the file name below.
  if (args.master_key_path) {
    std::error_code ec;
    stored_key_path = fs::canonical(*args.master_key_path, ec);
    if (ec) return std::unexpected(Error::os(ec));
  }
  stored_key_path /= MASTER_KEY_FILE_NAME;

  tarvel_async::SocketAddress listen;
  // With an explicit listen address the peer address is not resolved at all, so the command then
  // works for a domain name that cannot be looked up yet.
  if (args.listen_address) {
    listen = *args.listen_address;
  } else {
    auto resolved = resolve_peer_address(args.peer_address, false, resolver);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    listen = unspecified_like(*resolved);
  }

  Passphrase passphrase;
  {
    // A moved-from optional still holds a value, hence the explicit reset. With --no-password no
    // input method runs and the passphrase stays as default-constructed.
    std::optional<PassInputMethod> method = std::move(args.master_key_pass);
    args.master_key_pass.reset();
    if (!args.no_password) {
      PassInputMethod chosen = method ? std::move(*method) : PassInputMethod();
      auto given = std::move(chosen).get_passphrase(PassphrasePurpose::Create);
      if (!given) return std::unexpected(std::move(given.error()));
      passphrase = std::move(*given);
    }
  }

  // Joining with an absolute right-hand side discards the left one. A custom key directory
  // therefore wins over output_dir, while the bare file name ends up inside output_dir.
  const fs::path key_path = args.output_dir / stored_key_path;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as an existing file too. The
  // check precedes directory creation and key generation; other errors in reading the status are
  // left for those steps to report.
  if (fs::symlink_status(key_path, ec).type() != fs::file_type::not_found && !ec) {
    return std::unexpected(file_exists(key_path));
  }
  if (key_path.has_parent_path()) {
    fs::create_directories(key_path.parent_path(), ec);
    if (ec) return std::unexpected(Error::os(ec));
  }
  auto keys = tarvel_keys::generate_keys(key_path, passphrase.as_bytes());
  // Replaced before the result is examined, so that the passphrase is dropped on the failure path
  // as well.
  passphrase = Passphrase();
  if (!keys) {
    // The creation is exclusive and follows no link, so a file or link that
    // appeared since the check is refused here.
    if (keys.error().is_os() && (keys.error().code() == std::errc::file_exists ||
                                 keys.error().code() == std::errc::too_many_symbolic_link_levels)) {
      return std::unexpected(file_exists(key_path));
    }
    return std::unexpected(keys_error(keys.error()));
  }

  config::NodePublicConfig public_config = std::move(*common);
  public_config.validator_keys = tarvel::ValidatorKeys{keys->consensus_pk(), keys->service_pk()};
  // The text goes in as typed, without the default port or a resolved IP address, so a domain name
  // stays a domain name in the files.
  public_config.address = args.peer_address;
  if (auto saved = save_config_file(public_config, public_path); !saved) return std::unexpected(std::move(saved.error()));

  config::NodePrivateConfig private_config;
  private_config.listen_address = std::move(listen);
  private_config.external_address = args.peer_address;
  // This is the stored form, not key_path: without a custom directory it is only a file name. The
  // run command resolves a relative path against the directory of the node configuration, so the
  // key file must stay beside that file when it is moved.
  private_config.master_key_path = stored_key_path;
  private_config.consensus_public_key = keys->consensus_pk();
  if (auto saved = save_config_file(private_config, private_path); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  return ConfigsWritten{public_path, private_path, std::move(stored_key_path)};
}

}  // namespace tarvel_cli
