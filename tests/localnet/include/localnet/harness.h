#pragma once
// Running the localnet program: validator processes with their logs, their
// system API read and posted to over loopback, bounded waits on what they
// report, and their databases read once they have stopped. Used by the
// localnet tests and the localnet benchmark, from one thread.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "localnet/network.h"
#include "tarvel_testing/ports.h"

namespace localnet {

using Json = nlohmann::ordered_json;

using tarvel_testing::free_port_range;

// The node program, as the build placed it.
std::filesystem::path node_program();

// One run of the node program; killed with SIGKILL when destroyed still
// running.
class NodeProcess {
 public:
  // Starts the program with `options`; its standard output and error go to
  // `log`. TARVEL_LOG is "info" plus the network part's trace lines unless
  // `log_filter` says otherwise.
  NodeProcess(NodeOptions options, std::filesystem::path log, std::string log_filter = "");
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;
  ~NodeProcess();

  const NodeOptions& options() const { return options_; }
  pid_t pid() const { return pid_; }
  std::uint16_t api_port() const { return localnet::api_port(options_.network, options_.index); }

  // SIGKILL, then reaps the process.
  void kill();
  // The exit status once the process has ended within `bound`; none when it
  // still runs. A death by signal is 128 + the signal.
  std::optional<int> wait_exit(std::chrono::milliseconds bound);
  bool running();
  // The whole log so far.
  std::string log() const;

 private:
  NodeOptions options_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// An answer of the node's HTTP server.
struct HttpAnswer {
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

// One request on a fresh loopback connection; none when nothing answers.
std::optional<HttpAnswer> http(std::uint16_t port, const std::string& method, const std::string& target,
                               std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = "");
// GET of a JSON answer with status 200; none otherwise.
std::optional<Json> get_json(std::uint16_t port, const std::string& target);
// POST of a JSON body; the answer.
std::optional<HttpAnswer> post_json(std::uint16_t port, const std::string& target, const std::string& body);

// What "v1/info" and "v1/stats" report.
struct NodeView {
  std::string consensus_status;
  // The connected peers' keys, in hex, sorted.
  std::vector<std::string> peer_keys;
  std::uint64_t height = 0;
  std::uint64_t tx_count = 0;
  std::uint64_t tx_pool_size = 0;
};
std::optional<NodeView> view(std::uint16_t api_port);

// Asks `check` every 100 ms until it holds or `bound` has passed; whether
// it held. The waits of the tests are bounded this way and never assert a
// speed.
bool wait_until(const std::function<bool()>& check, std::chrono::milliseconds bound);

// The bound of each wait in the tests: a minute, which only a very busy
// machine comes near. Under a sanitizer, whose build is unoptimised and whose
// checks slow every node, ten minutes: under ThreadSanitizer on a loaded
// machine four validators took 40 s to commit their first block.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr std::chrono::milliseconds WAIT_BOUND{std::chrono::minutes(10)};
#else
inline constexpr std::chrono::milliseconds WAIT_BOUND{std::chrono::minutes(1)};
#endif

// What a stopped node's database holds.
struct LedgerView {
  std::vector<std::string> block_hashes;  // by height, hex
  std::uint64_t transactions = 0;         // committed
};
LedgerView read_ledger(const std::filesystem::path& database);

// How many lines of `log` contain every one of `parts`.
std::size_t count_lines(const std::string& log, const std::vector<std::string>& parts);

}  // namespace localnet
