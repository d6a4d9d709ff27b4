/*
 * Runs localnet nodes as child processes and observes them from outside, through HTTP, the log
 * file, the exit status and finally the database. Starting a node turns its options into arguments
 * and sends its output to the log; stopping, killing and the liveness check all go through one
 * wait that reaps the child and remembers its status. The JSON helpers and the node view are built
 * on a single HTTP call that turns failure into nullopt, so they can be polled while a node
 * starts. The ledger is read straight from RocksDB, which locks its directory, so the node must
 * have exited first.
 */
#include "localnet/harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "http_client.h"
#include "tarvel/blockchain/schema.h"
#include "tarvel_merkledb/backends/rocksdb.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace localnet {

std::filesystem::path node_program() { return LOCALNET_NODE_PROGRAM; }

// Returns once the child is spawned, not once it serves, so callers have to poll before they rely
// on it.
NodeProcess::NodeProcess(NodeOptions options, std::filesystem::path log, std::string log_filter)
    : options_(std::move(options)), log_(std::move(log)) {
  std::vector<std::string> arguments = {node_program().string()};
  for (auto& a : to_arguments(options_)) arguments.push_back(std::move(a));
  std::vector<char*> argv;
  // These pointers refer into the strings of the vector above, which must not change until the
  // spawn is done.
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // Inherited settings are dropped so that the child sees one value for each variable. Two tests
    // are needed because the prefix with "=" does not match the longer name.
    if (!entry.starts_with("TARVEL_LOG=") && !entry.starts_with("TARVEL_LOG_STYLE=")) environment.emplace_back(entry);
  }
  environment.push_back("TARVEL_LOG=" +
                        (log_filter.empty() ? std::string("info,tarvel_node::events::network=trace") : log_filter));
  environment.push_back("TARVEL_LOG_STYLE=never");
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in order: stderr opens the log, then stdout duplicates it, so both share one
  // file offset and do not overwrite each other. Truncation gives a reused path a fresh log.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The program is taken as a path, with no search in PATH. Failure comes back as the return
  // value, not in errno.
  const int error = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " + arguments[0] + ": " + std::strerror(error));
}

NodeProcess::~NodeProcess() {
  if (running()) kill();
}

void NodeProcess::kill() {
  // Once the child is reaped its pid may belong to another process, so no signal may be sent then.
  if (status_) return;
  ::kill(pid_, SIGKILL);
  // Reaps the killed child, so that no zombie stays behind.
  wait_exit(std::chrono::minutes(1));
}

// Gives the exit code, or 128 plus the signal number: a child ended by SIGKILL, signal 9, gives
// 137. The result is kept because a child can be reaped only once. A bound of zero makes a single
// check.
std::optional<int> NodeProcess::wait_exit(std::chrono::milliseconds bound) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    // waitpid gives 0 while the child runs. A negative result ends the wait at once, with the same
    // nullopt as a timeout.
    if (done < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // A child's end gives no event a test thread can wait on portably.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Not a pure query: if the child has ended, this reaps it and stores its status.
bool NodeProcess::running() { return !wait_exit(std::chrono::milliseconds(0)).has_value(); }

std::string NodeProcess::log() const {
  std::ifstream in(log_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<HttpAnswer> http(std::uint16_t port, const std::string& method, const std::string& target,
                               std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  auto answer = tarvel_api::testing::http_request(port, method, target, std::move(headers), std::move(body));
  if (!answer) return std::nullopt;
  return HttpAnswer{answer->status, answer->header("Content-Type").value_or(""), std::move(answer->body)};
}

// No answer, a status other than 200 and a body that is not JSON all give nullopt.
std::optional<Json> get_json(std::uint16_t port, const std::string& target) {
  auto answer = http(port, "GET", target);
  if (!answer || answer->status != 200) return std::nullopt;
  try {
    return Json::parse(answer->body);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

// Unlike the GET helper, this passes on an answer of any status, so callers check it themselves.
std::optional<HttpAnswer> post_json(std::uint16_t port, const std::string& target, const std::string& body) {
  return http(port, "POST", target, {{"Content-Type", "application/json"}}, body);
}

// The two answers come from slightly different moments, but the height and the transaction counts
// belong to the same one. A missing field throws instead of giving nullopt.
std::optional<NodeView> view(std::uint16_t api_port) {
  const auto info = get_json(api_port, "/api/system/v1/info");
  const auto stats = get_json(api_port, "/api/system/v1/stats");
  if (!info || !stats) return std::nullopt;
  NodeView out;
  out.consensus_status = info->at("consensus_status").get<std::string>();
  for (const auto& peer : info->at("connected_peers")) out.peer_keys.push_back(peer.at("public_key").get<std::string>());
  // Sorted so that views can be compared whatever order the node lists its peers in.
  std::sort(out.peer_keys.begin(), out.peer_keys.end());
  out.height = stats->at("height").get<std::uint64_t>();
  out.tx_count = stats->at("tx_count").get<std::uint64_t>();
  out.tx_pool_size = stats->at("tx_pool_size").get<std::uint64_t>();
  return out;
}

// The check runs at least once, even with a bound of zero, and once more after the last sleep. A
// slow check can overrun the bound.
bool wait_until(const std::function<bool()>& check, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The processes report through polled endpoints only.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

LedgerView read_ledger(const std::filesystem::path& database) {
  tarvel_merkledb::DbOptions options;
  // A wrong path then throws instead of yielding a new, empty ledger.
  options.create_if_missing = false;
  auto opened = tarvel_merkledb::RocksDB::open(database, options);
  if (!opened) throw std::runtime_error("cannot open " + database.string() + ": " + opened.error().message());
  const auto db = tarvel_merkledb::RocksDB::into_shared(std::move(*opened));
  const auto snapshot = db->snapshot();
  // The schema works on a raw pointer, so the snapshot must outlive it and the iterator below.
  const tarvel::SnapshotSchema schema(snapshot.get());
  LedgerView out;
  auto hashes = schema.block_hashes_by_height().iter();
  while (auto hash = hashes.next()) out.block_hashes.push_back(hash->to_hex());
  out.transactions = schema.transactions_len();
  return out;
}

// A line counts once if it contains every part, in any order. An empty list of parts matches each
// line.
std::size_t count_lines(const std::string& log, const std::vector<std::string>& parts) {
  std::size_t count = 0;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    bool all = true;
    for (const auto& part : parts) all = all && line.find(part) != std::string::npos;
    if (all) ++count;
  }
  return count;
}

}  // namespace localnet
