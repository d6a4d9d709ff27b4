// The real `vask` binary and scripts/localnet.sh: command line, exit
// statuses, and a one-validator network run end to end.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <chrono>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "process.h"
#include "program_support.h"
#include "tarvel_builtin/service.h"
#include "tarvel_crypto/crypto.h"
#include "tarvel_merkledb/access.h"
#include "tarvel_merkledb/backends/rocksdb.h"
#include "tarvel_proto/base64.h"
#include "tarvel_testing/async.h"
#include "tarvel_testing/postgres.h"
#include "tarvel_testing/temp_dir.h"
#include "vask/schema.h"
#include "vask/service.h"

namespace vask {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Json = nlohmann::json;
using testing::Child;
using testing::get_json;
using testing::request;
using testing::run_to_end;
using testing::within;
using tarvel_testing::free_port;

// Runs the built binary, or the localnet script, as a child process and judges it by exit status,
// captured output, HTTP answers and the files left behind. `Network` runs the preparing commands
// in its constructor, after which a test can start a node with `run_args` and poll its ports until
// it serves or has ended. Requests go to the public or the private port, and the node is stopped
// by a signal. The end-to-end test then opens the database directly to read what was stored, which
// has to wait until the node has exited.
const std::string VASK = VASK_BINARY;

// A seed made of one repeated byte gives the same key pair on every run, so text derived from it
// can be compared with a constant; different bytes give different pairs.
tarvel_crypto::KeyPair key_of_seed(std::uint8_t byte) {
  std::array<std::uint8_t, tarvel_crypto::SEED_LENGTH> bytes;
  bytes.fill(byte);
  return tarvel_crypto::KeyPair::from_seed(tarvel_crypto::Seed(bytes));
}

// A prepared one-validator network in `dir`: its files and ports.
struct Network {
  fs::path dir;
  // The ports are picked once for each Network, before the constructor's body writes them into the
  // configuration, so the node and the test's requests agree on them.
  std::uint16_t peer = free_port();
  std::uint16_t public_api = free_port();
  std::uint16_t private_api = free_port();
  fs::path node_config() const { return dir / "n" / "node.toml"; }

  Network(const fs::path& dir, const std::string& mode) : dir(dir) {
    const std::string d = dir.string();
    const std::string peer_address = "127.0.0.1:" + std::to_string(peer);
    // The order matters, as each command reads what an earlier one wrote: the template
    // common.toml, from it pub.toml and sec.toml, and from those node.toml, which `run` takes.
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {VASK, "generate-template", d + "/common.toml", "--validators-count", "1", "--supervisor-mode", mode},
             {VASK, "generate-config", d + "/common.toml", d + "/n", "-a", peer_address, "-l", peer_address,
              "--master-key-pass", "pass:secret"},
             {VASK, "finalize", d + "/n/sec.toml", d + "/n/node.toml", "-p", d + "/n/pub.toml",
              "--public-api-address", "127.0.0.1:" + std::to_string(public_api), "--private-api-address",
              "127.0.0.1:" + std::to_string(private_api)},
         }) {
      auto done = run_to_end(argv, dir, "prepare");
      // A constructor can't use the ASSERT macros, which return from the function, so a failed
      // command is recorded and the next one is still run. `argv[1]` is the command's name.
      EXPECT_EQ(done.status, 0) << argv[1] << done.err;
      EXPECT_EQ(done.out, "") << argv[1];
    }
  }

  std::vector<std::string> run_args(std::uint16_t pg_port) const {
    // Tests change this list in place: index 5 is the database path, and "pass:secret" is looked
    // up by its value. Keep both in step when arguments are added or moved.
    return {VASK,           "run",        "-c",       node_config().string(),      "-d", (dir / "db").string(),
            "--master-key-pass", "pass:secret", "--host", "127.0.0.1", "--port", std::to_string(pg_port)};
  }
};

TEST(Program, CommandLine) {
  tarvel_testing::TempDir dir("vask-cli");
  auto bare = run_to_end({VASK}, dir.path(), "bare");
  EXPECT_EQ(bare.status, 0);
  EXPECT_THAT(bare.out, HasSubstr("Vask backend"));
  EXPECT_THAT(bare.out, HasSubstr("generate-template"));

  // `run`'s help says whose --host and --port they are, and how to filter
  // the log.
  auto help = run_to_end({VASK, "run", "--help"}, dir.path(), "help");
  EXPECT_EQ(help.status, 0);
  // The pattern allows any number of spaces between the columns, so a change in the help's
  // alignment doesn't fail the test.
  EXPECT_THAT(help.out, ::testing::ContainsRegex("--host TEXT REQUIRED +Host name or address of the PostgreSQL server"));
  EXPECT_THAT(help.out, ::testing::ContainsRegex("--port [:A-Z]+ REQUIRED +Port of that PostgreSQL server"));
  EXPECT_THAT(help.out, HasSubstr("Example: TARVEL_LOG=info,tarvel_node::events::network=debug"));

  auto version = run_to_end({VASK, "run", "--version"}, dir.path(), "version");
  EXPECT_EQ(version.status, 0);
  EXPECT_THAT(version.out, HasSubstr("1.0.0"));

  struct Case {
    std::vector<std::string> tail;
    std::string message;
  };
  // 65536 is one more than a 16-bit port can hold. The equals sign in `--port=-1` makes -1 the
  // option's value; as a separate word it could be taken for an option.
  const Case refused[] = {
      {{"--port", "1"}, "--host"},
      {{"--host", "h", "--port", "65536"}, "number too large to fit in target type"},
      {{"--host", "h", "--port=-1"}, "invalid digit found in string"},
      {{"--host", "h", "--port", "abc"}, "invalid digit found in string"},
  };
  for (const auto& c : refused) {
    // Everything else that `run` needs is given, so the refusal can only concern the host or the
    // port.
    std::vector<std::string> argv = {VASK, "run", "-c", "node.toml", "-d", "db"};
    argv.insert(argv.end(), c.tail.begin(), c.tail.end());
    auto done = run_to_end(argv, dir.path(), "refused");
    EXPECT_NE(done.status, 0) << c.message;
    // Status 1 is what a command returns when it fails while running, as in `ExitStatuses`; a
    // command line that can't be parsed must be told apart from that.
    EXPECT_NE(done.status, 1) << c.message;
    EXPECT_THAT(done.err, HasSubstr(c.message));
    EXPECT_FALSE(fs::exists(dir.path() / "db"));
  }
}

TEST(Program, ExitStatuses) {
  tarvel_testing::TempDir dir("vask-exit");
  // The preparing commands end with 0 and touch no database.
  Network network(dir.path(), "simple");
  EXPECT_FALSE(fs::exists(dir.path() / "db"));

  auto missing = run_to_end({VASK, "run", "-c", "missing.toml", "-d", (dir.path() / "db").string(), "--host",
                             "127.0.0.1", "--port", "1"},
                            dir.path(), "missing");
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, StartsWith("Error: "));
  EXPECT_THAT(missing.err, HasSubstr("loading config from missing.toml"));
  // Leaving out the first letter matches the word with either a capital or a small p. The
  // configuration has to be read before a passphrase is asked for.
  EXPECT_THAT(missing.err + missing.out, Not(HasSubstr("assphrase")));
  EXPECT_FALSE(fs::exists(dir.path() / "db"));

  // A database directory that is a file cannot be opened; the pool, made
  // before, never connected to the server (which listens here, silent).
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // Port 0 in the zeroed address lets the kernel choose; `getsockname` reads the number that is
  // later passed as --port.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  socklen_t length = sizeof(address);
  ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
  ASSERT_EQ(::listen(server, 8), 0);
  // An ordinary file stands where the database directory should be. The stream is closed before
  // the program starts, so the text is on disk by then.
  const auto blocked = dir.path() / "blocked";
  { std::ofstream(blocked) << "not a database"; }
  auto args = network.run_args(ntohs(address.sin_port));
  // Index 5 is the value of `-d` in the list from `run_args`.
  args[5] = blocked.string();
  auto unopenable = run_to_end(args, dir.path(), "unopenable");
  EXPECT_EQ(unopenable.status, 1) << unopenable.err;
  EXPECT_THAT(unopenable.err, StartsWith("Error: "));
  // The socket doesn't block, so `accept` fails with EAGAIN when no client is queued. A connection
  // made by the finished program would still be in the queue, so looking only now misses nothing.
  EXPECT_LT(::accept(server, nullptr, nullptr), 0);
  EXPECT_EQ(errno, EAGAIN);
  ::close(server);
}

// A node given its passphrase in the environment keeps it there no longer
// than it takes to open the key file: /proc/<pid>/environ, which shows the
// memory the process started with, no longer holds it once the node serves.
TEST(Program, AnEnvironmentPassphraseLeavesTheNodesEnvironment) {
  tarvel_testing::TempDir dir("vask-env-pass");
  Network network(dir.path(), "simple");
  auto args = network.run_args(free_port());
  // The value after --master-key-pass is replaced by "env", which makes the node take its
  // passphrase from the variable set below.
  const auto pass = std::find(args.begin(), args.end(), "pass:secret");
  ASSERT_NE(pass, args.end());
  *pass = "env";
  Child node(args, dir.path(), "node", {{"TARVEL_MASTER_PASS", "secret"}});
  ASSERT_TRUE(within(std::chrono::seconds(60), [&] {
    // Also stops when the node has exited, so a failed start is reported at once with its error
    // output instead of after 60 seconds. The assertion that follows tells the two cases apart.
    return request(network.public_api, "GET", "/api/services/supervisor/services").has_value() || !node.running();
  }));
  ASSERT_TRUE(node.running()) << node.err();
  // The entries are separated by NUL bytes, so the file is read whole as binary and not line by
  // line.
  std::ifstream file("/proc/" + std::to_string(node.pid()) + "/environ", std::ios::binary);
  const std::string environment((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The name must still be there: it proves that the right memory was read and that only the value
  // was wiped.
  EXPECT_THAT(environment, HasSubstr("TARVEL_MASTER_PASS="));
  EXPECT_THAT(environment, Not(HasSubstr("TARVEL_MASTER_PASS=secret")));
  // Looks for the value alone as well, in case it remains elsewhere in the block without its name.
  EXPECT_THAT(environment, Not(HasSubstr("secret")));
}

// A preparing command says on standard error, in one line, what it wrote;
// standard output stays empty for scripts.
TEST(Program, PreparingCommandsNameWhatTheyWroteOnStandardError) {
  tarvel_testing::TempDir dir("vask-summary");
  const std::string d = dir.path().string();
  struct Step {
    std::vector<std::string> argv;
    std::string line;
  };
  // Each step uses files written by the ones before it, so the order can't be changed.
  const std::vector<Step> steps = {
      {{VASK, "generate-template", d + "/common.toml", "--validators-count", "1"},
       "Wrote the network template " + d + "/common.toml\n"},
      {{VASK, "generate-config", d + "/common.toml", d + "/n", "-a", "127.0.0.1:6333", "--master-key-pass",
        "pass:secret"},
       "Wrote the public configuration " + d + "/n/pub.toml (to share with the other validators), the secret "
       "configuration " + d + "/n/sec.toml and the master key " + d + "/n/master.key.toml (to keep on this machine)\n"},
      {{VASK, "finalize", d + "/n/sec.toml", d + "/n/node.toml", "-p", d + "/n/pub.toml"},
       "Wrote the node configuration " + d + "/n/node.toml\n"},
  };
  for (const auto& step : steps) {
    auto done = run_to_end(step.argv, dir.path(), "prepare");
    EXPECT_EQ(done.status, 0) << step.argv[1] << done.err;
    EXPECT_EQ(done.out, "") << step.argv[1];
    // The whole of standard error is compared, so an additional line, such as a log message, fails
    // the test too.
    EXPECT_EQ(done.err, step.line) << step.argv[1];
  }

  // `maintenance` on a database that exists, and on a mistyped path, which
  // fails and creates nothing.
  ASSERT_TRUE(tarvel_merkledb::RocksDB::open(dir.path() / "db", tarvel_merkledb::DbOptions{}));
  // The database created above was a temporary object, gone by the end of its statement. RocksDB
  // lets only one process hold a database open, so it must be released before the child opens it.
  auto cleared = run_to_end({VASK, "maintenance", "-c", d + "/n/node.toml", "-d", d + "/db", "clear-cache"},
                            dir.path(), "maintenance");
  EXPECT_EQ(cleared.status, 0) << cleared.err;
  EXPECT_EQ(cleared.out, "");
  EXPECT_EQ(cleared.err, "Cleared the consensus messages cache in the database " + d + "/db\n");
  // The path ends in "bd" instead of "db". A command that created missing directories would report
  // success on an empty database and hide the typing error.
  auto mistyped = run_to_end(
      {VASK, "maintenance", "-c", d + "/n/node.toml", "-d", d + "/bd", "restart-migration", "explorer"}, dir.path(),
      "mistyped");
  EXPECT_EQ(mistyped.status, 1);
  EXPECT_THAT(mistyped.err, StartsWith("Error: No database at " + d + "/bd: there is no such directory"));
  EXPECT_FALSE(fs::exists(dir.path() / "bd"));
}

// The supervisor's public list of artifacts and instances.
struct Services {
  Json json;
  std::optional<Json> instance(const std::string& name) const {
    // `get_json` gives null when the request fails, so a poll may call this before the server
    // answers and simply finds nothing.
    if (!json.is_object()) return std::nullopt;
    for (const auto& state : json["services"]) {
      if (state["spec"]["name"] == name) return state;
    }
    return std::nullopt;
  }
};

std::string config_base64(const std::vector<tarvel_crypto::PublicKey>& admins) {
  // The configuration is serialised to its binary form and then written as base64, the form in
  // which the supervisor's JSON requests carry it, both when starting the service and when
  // changing it.
  return tarvel_proto::ProtobufBase64::encode(tarvel_merkledb::to_bytes(Config{admins}));
}

TEST(Program, OneValidatorEndToEnd) {
  tarvel_testing::TempDir dir("vask-e2e");
  Network network(dir.path(), "simple");
  Child node(network.run_args(free_port()), dir.path(), "node");
  const auto pub = network.public_api;
  const auto priv = network.private_api;

  // The registry's artifact serves its one source file.
  std::optional<tarvel_api::testing::ClientResponse> sources;
  // The answer is kept outside the lambda for the checks below. It stays empty if the node exits
  // first, and the next assertion then prints the node's error output.
  ASSERT_TRUE(within(std::chrono::seconds(60), [&] {
    sources = request(pub, "GET", "/api/runtimes/builtin/proto-sources?type=artifact&name=vask&version=1.0.0");
    return sources.has_value() || !node.running();
  }));
  ASSERT_TRUE(sources) << node.err();
  ASSERT_EQ(sources->status, 200) << sources->body;
  auto files = Json::parse(sources->body);
  ASSERT_EQ(files.size(), 1u) << sources->body;
  EXPECT_EQ(files[0]["name"], "service.proto");
  // Only the length of the served text is compared, so an edit that changes the size of
  // service.proto needs this number changed with it.
  EXPECT_EQ(files[0]["content"].get<std::string>().size(), 1061u);
  // The private server starts on its own and may come up after the public one.
  ASSERT_TRUE(within(std::chrono::seconds(60), [&] {
    return request(priv, "GET", "/api/services/supervisor/supervisor-config").has_value() || !node.running();
  }));
  ASSERT_TRUE(node.running()) << node.err();

  // Genesis: the supervisor and the explorer run, "vask" is deployed only.
  Services genesis{get_json(pub, "/api/services/supervisor/services")};
  ASSERT_TRUE(genesis.json.is_object());
  auto supervisor = genesis.instance("supervisor");
  auto explorer = genesis.instance("explorer");
  ASSERT_TRUE(supervisor && explorer) << genesis.json.dump();
  // The ids are fixed at genesis: 0 for the supervisor and 2 for the explorer. The registry has
  // none yet; its id is read from the list after it has been started.
  EXPECT_EQ((*supervisor)["spec"]["id"], 0);
  EXPECT_EQ((*explorer)["spec"]["id"], 2);
  EXPECT_EQ((*supervisor)["status"], (Json{{"type", "active"}})) << supervisor->dump();
  EXPECT_EQ((*explorer)["status"], (Json{{"type", "active"}}));
  EXPECT_FALSE(genesis.instance("vask"));
  // Being listed among the artifacts means that the code is available; the check before it shows
  // that no instance runs yet.
  EXPECT_THAT(genesis.json["artifacts"].dump(), HasSubstr("\"vask\""));

  // The validator starts the registry through the supervisor.
  const auto a = key_of_seed(0x00);
  const auto b = key_of_seed(0x01);
  // The README's request starts this very instance.
  EXPECT_EQ(config_base64({a.public_key()}), "EiIKIDtqJ7zOtqQtYqOo0CpvDXNlMhV3HeJDpjrASKGLWdop");
  // The braces decide the JSON type: a list of pairs that begin with a string becomes an object,
  // and one more level around it makes an array. "changes" is thus an array with one object, whose
  // single key is "start_service".
  const Json start = {
      {"actual_from", 0},
      {"configuration_number", 0},
      {"changes",
       {{{"start_service",
          {{"artifact", {{"runtime_id", 0}, {"name", "vask"}, {"version", "1.0.0"}}},
           {"name", "vask"},
           {"config", config_base64({a.public_key()})}}}}}},
  };
  auto proposed = request(priv, "POST", "/api/services/supervisor/propose-config", start.dump());
  ASSERT_TRUE(proposed);
  // A 200 says only that the proposal was taken in. The instance appears once the change has been
  // carried out, hence the polling that follows.
  ASSERT_EQ(proposed->status, 200) << proposed->body;
  std::optional<Json> registry;
  ASSERT_TRUE(within(std::chrono::seconds(60), [&] {
    // The list is fetched anew on each attempt, and `registry` stays empty until "vask" is in it.
    registry = Services{get_json(pub, "/api/services/supervisor/services")}.instance("vask");
    return registry.has_value();
  }));
  // A transaction is addressed to an instance by number, so the id that the network assigned has
  // to be known before B's call can be built and signed.
  const auto id = (*registry)["spec"]["id"].get<tarvel::InstanceId>();

  // B registers through the explorer.
  auto add_user = tarvel_builtin::generic_call(b, id, tarvel::MethodDescriptor{"", method::ADD_USER},
                                               tarvel_merkledb::to_bytes(NewUser{"b", b.public_key(), "e"}));
  // The signed transaction is sent as the hex text of its raw bytes.
  auto submitted = request(pub, "POST", "/api/explorer/v1/transactions",
                           Json{{"tx_body", add_user.raw().to_hex()}}.dump());
  ASSERT_TRUE(submitted);
  ASSERT_EQ(submitted->status, 200) << submitted->body;
  // The hash is computed here from the same signed message, so the transaction can be looked up
  // without relying on what the POST returned.
  const auto hash = add_user.object_hash().to_hex();
  Json committed;
  ASSERT_TRUE(within(std::chrono::seconds(60), [&] {
    committed = get_json(pub, "/api/explorer/v1/transactions?hash=" + hash);
    // "committed" means only that the transaction is in a block, and a failed one would be there
    // too. Its result stands separately in the status checked below.
    return committed.is_object() && committed["type"] == "committed";
  }));
  EXPECT_EQ(committed["status"]["type"], "success") << committed.dump();

  // A later proposal replaces the administrators through `apply_config`.
  const Json replace = {
      {"actual_from", 0},
      {"configuration_number", 1},
      {"changes", {{{"service", {{"instance_id", id}, {"params", config_base64({b.public_key()})}}}}}},
  };
  // This proposal names configuration number 1, because starting the service used number 0; the
  // supervisor counts each change that is carried out.
  auto replaced = request(priv, "POST", "/api/services/supervisor/propose-config", replace.dump());
  ASSERT_TRUE(replaced);
  ASSERT_EQ(replaced->status, 200) << replaced->body;
  ASSERT_TRUE(within(std::chrono::seconds(60), [&] {
    // Begins at 0 and is 2 once both proposals have been applied. The type is checked first
    // because a failed request gives null, which can't be read as a number.
    auto number = get_json(priv, "/api/services/supervisor/configuration-number");
    return number.is_number() && number.get<std::uint64_t>() == 2;
  }));

  // The node must end cleanly with status 0, and it must have ended before the database is opened
  // below, as RocksDB doesn't share one between processes.
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait(), 0) << node.err();

  // What the ledger holds now.
  auto db = tarvel_merkledb::RocksDB::open(dir.path() / "db", tarvel_merkledb::DbOptions{});
  ASSERT_TRUE(db) << db.error().message();
  // The schema reads through a plain pointer to this snapshot, so the snapshot has to stay alive
  // for as long as the schema is used.
  auto snapshot = (*db)->snapshot();
  const auto schema =
      open_schema(tarvel_merkledb::Prefixed<const tarvel_merkledb::Snapshot*>("vask", snapshot.get()));
  auto config = schema.config.get();
  ASSERT_TRUE(config);
  // A was the only administrator at the start. Finding B alone shows that the second configuration
  // replaced the list and wasn't added to it.
  EXPECT_EQ(config->admins, std::vector<tarvel_crypto::PublicKey>{b.public_key()});
  // Users are keyed by their public key, so B's transaction must have stored its record under B's
  // own key.
  auto user = schema.users.get(b.public_key());
  ASSERT_TRUE(user);
  EXPECT_EQ(user->name, "b");
}

TEST(Program, DecentralizedModeReachesTheSupervisor) {
  tarvel_testing::TempDir dir("vask-mode");
  // The mode is given only to generate-template. To be seen in the node's answer it has to pass
  // through all three preparing commands and into genesis.
  Network network(dir.path(), "decentralized");
  Child node(network.run_args(free_port()), dir.path(), "node");
  Json config;
  ASSERT_TRUE(within(std::chrono::seconds(60), [&] {
    config = get_json(network.private_api, "/api/services/supervisor/supervisor-config");
    return config.is_object() || !node.running();
  }));
  // If the node exits early, `config` is still null and this comparison fails, showing the node's
  // error output.
  EXPECT_EQ(config, (Json{{"mode", "decentralized"}})) << node.err();
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait(), 0) << node.err();
}

// scripts/localnet.sh with the built binary, in a temporary state folder.
TEST(LocalnetScript, RunsTheNodeWithItsOwnPostgresAndStopsBothOnSigint) {
  tarvel_testing::TempDir dir("vask-localnet");
  const auto state = dir.path() / "state";
  // Declared after `dir` and so destroyed before it: the link at state/pg must still exist when
  // the cluster it points to is looked up and removed.
  const testing::LinkedClusterRemover cluster(state / "pg");
  const std::map<std::string, std::string> env = {
      {"VASK_BIN", VASK},
      {"VASK_PUBLIC_API_PORT", std::to_string(free_port())},
      {"VASK_PRIVATE_API_PORT", std::to_string(free_port())},
      {"VASK_PEER_PORT", std::to_string(free_port())},
      {"VASK_PG_PORT", std::to_string(free_port())},
  };
  // Read back from the map, so the test asks the very port that the script was given.
  const auto public_port = static_cast<std::uint16_t>(std::stoi(env.at("VASK_PUBLIC_API_PORT")));
  // The password isn't in the string: it comes from the file that the script writes, so a
  // connection also shows that this file is usable.
  const std::string conninfo = "host=127.0.0.1 port=" + env.at("VASK_PG_PORT") +
                               " user=zov dbname=zov connect_timeout=5 passfile=" + (state / "pgpass").string();
  // Tells three states apart: "0" when the server is up and the table exists but is empty, another
  // number when it holds rows, and nothing when the connection or the query fails.
  auto tables = [&]() -> std::optional<std::string> {
    try {
      tarvel_testing::PostgresConnection connection(conninfo);
      return connection.query("SELECT count(*) FROM vask.files")[0][0];
    } catch (const tarvel_testing::PostgresError&) {
      return std::nullopt;
    }
  };
  std::string first_key;
  // Both runs use the same folder and ports. The second therefore also shows that the first
  // released its ports and left a state that can be started again.
  for (int run = 0; run < 2; ++run) {
    Child script({"/bin/bash", LOCALNET_SCRIPT, state.string()}, dir.path(), "localnet" + std::to_string(run), env);
    ASSERT_TRUE(within(std::chrono::seconds(60), [&] {
      return request(public_port, "GET", "/api/services/supervisor/services").has_value() || !script.running();
    })) << script.err();
    ASSERT_TRUE(script.running()) << script.err();
    EXPECT_EQ(tables(), "0");
    // Masking with `all` leaves only the nine read, write and execute bits. Exactly 0600 is
    // expected: a password file open to others is ignored by PostgreSQL's client library.
    EXPECT_EQ(fs::status(state / "pgpass").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(state / "master.pass").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    std::ifstream pub(state / "node" / "pub.toml");
    std::string key((std::istreambuf_iterator<char>(pub)), std::istreambuf_iterator<char>());
    if (run == 0) first_key = key;
    // A rerun reuses the folder: the same node, nothing prepared again.
    EXPECT_EQ(key, first_key);

    // The signal goes to the script's process alone, not to its whole session, so the script
    // itself has to stop the node and PostgreSQL.
    script.signal(SIGINT);
    EXPECT_EQ(script.wait(), 0) << script.err();
    // No answer from the database after the script has ended means that PostgreSQL was stopped
    // with it.
    EXPECT_EQ(tables(), std::nullopt);
    // Both sides are truth values: the word must appear in the first run, which creates the files,
    // and must be absent from the second, which reuses them.
    EXPECT_EQ(script.err().find("preparing") != std::string::npos, run == 0) << script.err();
  }
}

}  // namespace
}  // namespace vask
