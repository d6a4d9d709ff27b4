// A four-validator network prepared from an empty directory through the
// parser, as an operator would: the template, each validator's key file and
// configurations, and each node's configuration file; then every file
// written is checked.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config_support.h"
#include "file_support.h"
#include "parse_support.h"
#include "rocksdb_inspector.h"
#include "tarvel/blockchain/api_sender.h"
#include "tarvel/blockchain/blockchain.h"
#include "tarvel_cli/command/finalize.h"
#include "tarvel_cli/command/generate_config.h"
#include "tarvel_cli/command/generate_template.h"
#include "tarvel_cli/command/maintenance.h"
#include "tarvel_cli/command/run.h"
#include "tarvel_cli/config_manager.h"
#include "tarvel_builtin/runtime.h"
#include "tarvel_builtin_testing/toy_service.h"
#include "tarvel/blockchain/schema.h"
#include "tarvel_merkledb/record_values.h"
#include "tarvel_node/node/builder.h"
#include "tarvel_node/node/reactor.h"
#include "tarvel_merkledb/backends/rocksdb.h"
#include "tarvel_node/consensus/schema.h"
#include "tarvel_cli/io.h"
#include "tarvel_keys/keys.h"
#include "tarvel_testing/ports.h"
#include "tarvel_testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tarvel_cli_testing::read_file;
using tarvel_cli_testing::mode_of;
using tarvel_cli::config::NodeConfig;
using tarvel_cli::config::NodePrivateConfig;
using tarvel_cli::config::NodePublicConfig;
using tarvel_cli_testing::Parsed;
using tarvel_testing::free_port;

// Parses `words` as the command line would and executes the command. Rejected words throw from
// Parsed::command, a failed execution throws here, and gtest reports either as a failure of the
// test. Callers take the expected alternative out of the outcome with std::get, which throws too
// when the command answered with another one.
template <typename Command>
tarvel_cli::CommandOutcome run_words(const std::vector<std::string>& words) {
  Parsed<Command> parsed;
  auto outcome = parsed.command(words).execute();
  if (!outcome) throw std::runtime_error(outcome.error().debug_string());
  return std::move(*outcome);
}

// The tests also rely on this value in literal form: "--validators-count 4", the four rows of
// passphrase words, the starting order {0, 1, 2, 3} and the three signers asked of a block. Change
// them together.
constexpr std::size_t N = 4;

// The network, prepared in a fresh directory (the current one while the
// fixture lives) under umask 022.
class Network : public ::testing::Test {
 protected:
  // The umask and the current directory must be set before prepare(): the files are named by
  // relative paths throughout, and the modes checked later follow from 022. A fatal failure or an
  // exception in here makes gtest skip the test body but still run TearDown.
  void SetUp() override {
    previous_umask_ = ::umask(022);
    previous_dir_ = fs::current_path();
    fs::current_path(dir_.path());
    ::setenv("TARVEL_TEST_N0_PASS", "p0", 1);
    fs::create_directory("kdir");
    // Three ports for each node, twelve in all, are chosen before prepare() because they are
    // written into the configuration files.
    for (std::size_t i = 0; i < N; ++i) {
      peer_ports_[i] = free_port();
      public_ports_[i] = free_port();
      private_ports_[i] = free_port();
    }
    prepare();
  }
  // Runs before the fixture's members are destroyed, so the process has left the temporary
  // directory by the time `dir_` goes away.
  void TearDown() override {
    fs::current_path(previous_dir_);
    ::umask(previous_umask_);
  }

  static std::string node(std::size_t i) { return "n" + std::to_string(i); }
  std::string peer(std::size_t i) const { return "127.0.0.1:" + std::to_string(peer_ports_[i]); }

  // Runs the three preparation commands in the order they depend on each other: generate-config
  // reads the common template, and finalize reads the public files of all four nodes. That is why
  // there are two loops: the second may start only when the first has written every pub.toml.
  void prepare() {
    const auto written = std::get<tarvel_cli::TemplateWritten>(
        run_words<tarvel_cli::GenerateTemplate>({"t/common.toml", "--validators-count", "4"}));
    ASSERT_EQ(written.common_config_path, "t/common.toml");

    // One way of giving the passphrase per node: n0 through an environment variable, n1 inline, n2
    // with "-n", n3 inline with its key file placed in "kdir". The "pass:x" of n2 has no effect
    // beside "-n": passphrase(2) is empty, and the key file opens with it.
    const std::array<std::vector<std::string>, N> pass = {{
        {"--master-key-pass", "env:TARVEL_TEST_N0_PASS"},
        {"--master-key-pass", "pass:p1"},
        {"-n", "--master-key-pass", "pass:x"},
        {"--master-key-pass", "pass:p3", "--master-key-path", "kdir"},
    }};
    for (std::size_t i = 0; i < N; ++i) {
      std::vector<std::string> words = {"t/common.toml", node(i), "-a", peer(i)};
      words.insert(words.end(), pass[i].begin(), pass[i].end());
      // The returned paths are kept because key_file() and the checks of the written files need
      // the master key path each node reported.
      configs_[i] = std::get<tarvel_cli::ConfigsWritten>(run_words<tarvel_cli::GenerateConfig>(words));
    }

    for (std::size_t i = 0; i < N; ++i) {
      // The public files in another order each time, over two "-p".
      std::array<std::size_t, N> order = {0, 1, 2, 3};
      // For i = 1 the rotation gives 1, 2, 3, 0 and the reversal 0, 3, 2, 1; for i = 2 the order
      // is 2, 3, 0, 1; for i = 3 it is 2, 1, 0, 3. The finished files must still list the
      // validators in one common order.
      std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(i), order.end());
      if (i % 2 == 1) std::reverse(order.begin(), order.end());
      const auto pub = [&](std::size_t k) { return node(order[k]) + "/pub.toml"; };
      // The API address options stand between the two "-p" groups, so the parser has to gather
      // both groups into one list and must not take an address for a public file.
      const auto finalized = std::get<tarvel_cli::NodeConfigWritten>(run_words<tarvel_cli::Finalize>(
          {node(i) + "/sec.toml", node(i) + "/node.toml", "-p", pub(0), pub(1), "--public-api-address",
           "127.0.0.1:" + std::to_string(public_ports_[i]), "-p", pub(2), pub(3), "--private-api-address",
           "127.0.0.1:" + std::to_string(private_ports_[i])}));
      ASSERT_EQ(finalized.output_config_path, node(i) + "/node.toml");
    }
  }

  // The passphrase that opens node i's key file, matching the words passed in prepare().
  std::string passphrase(std::size_t i) const { return std::array<std::string, N>{"p0", "p1", "", "p3"}[i]; }
  // Joining with operator/ covers both kinds of stored path: "master.key.toml" becomes
  // "n0/master.key.toml", while n3's path is absolute and therefore replaces the "n3" on its left.
  fs::path key_file(std::size_t i) const { return fs::path(node(i)) / configs_[i].master_key_path; }
  NodePublicConfig pub(std::size_t i) const {
    return tarvel_cli::load_config_file<NodePublicConfig>(node(i) + "/pub.toml").value();
  }
  NodeConfig node_config(std::size_t i) const {
    return tarvel_cli::load_config_file<NodeConfig>(node(i) + "/node.toml").value();
  }

  tarvel_testing::TempDir dir_{"cli-network"};
  mode_t previous_umask_ = 0;
  fs::path previous_dir_;
  std::array<std::uint16_t, N> peer_ports_{}, public_ports_{}, private_ports_{};
  std::array<tarvel_cli::ConfigsWritten, N> configs_{};
};

TEST_F(Network, EveryFileAsWritten) {
  EXPECT_EQ(read_file("t/common.toml"), tarvel_cli_testing::template_text(4));
  EXPECT_EQ(mode_of("t"), 0755u);
  EXPECT_EQ(mode_of("t/common.toml"), 0644u);

  // Filled from the decrypted key files and not from the pub.toml files, so the public files are
  // compared with keys they did not supply themselves.
  std::vector<tarvel::ValidatorKeys> validators;
  for (std::size_t i = 0; i < N; ++i) {
    SCOPED_TRACE(node(i));
    // Key paths: relative but for n3's directory, made absolute.
    const fs::path stored = i == 3 ? fs::canonical("kdir") / "master.key.toml" : fs::path("master.key.toml");
    EXPECT_EQ(configs_[i].master_key_path, stored);
    EXPECT_EQ(configs_[i].public_config_path, fs::path(node(i)) / "pub.toml");
    EXPECT_EQ(configs_[i].private_config_path, fs::path(node(i)) / "sec.toml");

    // Reading the file back with the passphrase shows that it was encrypted with the one the
    // operator gave. The ASSERT has to come before `keys` is dereferenced below.
    auto keys = tarvel_keys::read_keys_from_file(key_file(i), passphrase(i));
    ASSERT_TRUE(keys) << keys.error().message();
    const std::string consensus = keys->consensus_pk().to_hex();
    const std::string service = keys->service_pk().to_hex();
    validators.push_back(tarvel::ValidatorKeys{keys->consensus_pk(), keys->service_pk()});

    EXPECT_EQ(read_file(node(i) + "/pub.toml"), tarvel_cli_testing::pub_text(peer(i), consensus, service));
    EXPECT_EQ(read_file(node(i) + "/sec.toml"),
              tarvel_cli_testing::sec_body(consensus, peer(i), "0.0.0.0:" + std::to_string(peer_ports_[i]),
                                           stored.string()) +
                  tarvel_cli_testing::sec_tables(""));
    // Under umask 022 a file created with 0666 ends up as 0644 and a directory created with 0777
    // as 0755. The key file must be 0600, which the umask alone would not bring about.
    for (const char* name : {"/pub.toml", "/sec.toml", "/node.toml"}) EXPECT_EQ(mode_of(node(i) + name), 0644u);
    EXPECT_EQ(mode_of(key_file(i)), 0600u);
    EXPECT_EQ(mode_of(node(i)), 0755u);
  }
  // Finalized files list validators by ascending consensus key, whatever the order of the public
  // files, so the expected list is sorted the same way. The next loop needs the complete list,
  // hence a second pass over the nodes.
  std::sort(validators.begin(), validators.end(),
            [](const auto& a, const auto& b) { return a.consensus_key < b.consensus_key; });

  for (std::size_t i = 0; i < N; ++i) {
    SCOPED_TRACE(node(i));
    const NodeConfig config = node_config(i);
    EXPECT_EQ(config.public_config.consensus.validator_keys, validators);
    EXPECT_EQ(config.private_config.consensus_public_key, pub(i).validator_keys->consensus_key);

    // The exact file: the node's "sec.toml" with its API addresses and
    // peers, then the joined public part.
    std::string expected = "[private_config]\n" + read_file(node(i) + "/sec.toml");
    std::string peers;
    // Builds one peer block for each validator but the node itself, three in all, in the sorted
    // key order.
    for (const auto& keys : validators) {
      if (keys.consensus_key == config.private_config.consensus_public_key) continue;
      // Sorting lost the link between a key and its node number, so the number is searched for
      // again: j stops at the node whose pub.toml carries this consensus key, and peer(j) is its
      // address.
      std::size_t j = 0;
      while (pub(j).validator_keys->consensus_key != keys.consensus_key) ++j;
      peers += "\n[[private_config.connect_list.peers]]\naddress = \"" + peer(j) + "\"\npublic_key = \"" +
               keys.consensus_key.to_hex() + "\"\n";
    }
    // Replaces the first match in `expected`. The patterns begin with a newline and end with "]"
    // and a newline, so "[api]" cannot match inside "[api.server_restart]". A failed ASSERT leaves
    // only the lambda; the text then stays unchanged and the comparison with the file fails as
    // well.
    const auto replace = [&](const std::string& from, const std::string& to) {
      const auto at = expected.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      expected.replace(at, from.size(), to);
    };
    replace("\n[api]\n", "\n[private_config.api]\nprivate_api_address = \"127.0.0.1:" +
                             std::to_string(private_ports_[i]) + "\"\npublic_api_address = \"127.0.0.1:" +
                             std::to_string(public_ports_[i]) + "\"\n");
    replace("\n[api.server_restart]\n", "\n[private_config.api.server_restart]\n");
    // The empty list loses its header altogether, since each peer block brings its own
    // [[private_config.connect_list.peers]] header.
    replace("\n[connect_list]\npeers = []\n", peers);
    // The remaining tables keep their contents and only move under the private part: "[network]"
    // becomes "[private_config.network]".
    for (const char* table : {"database", "mempool.events_pool_capacity", "mempool.flush_pool_strategy", "network"}) {
      replace("\n[" + std::string(table) + "]\n", "\n[private_config." + std::string(table) + "]\n");
    }
    expected += "\n[public_config.consensus]\n" + tarvel_cli_testing::CONSENSUS_NUMBERS;
    for (const auto& keys : validators) {
      expected += "\n[[public_config.consensus.validator_keys]]\nconsensus_key = \"" + keys.consensus_key.to_hex() +
                  "\"\nservice_key = \"" + keys.service_key.to_hex() + "\"\n";
    }
    expected += "\n[public_config.general]\nsupervisor_mode = \"simple\"\nvalidators_count = 4\n";
    const std::string text = read_file(node(i) + "/node.toml");
    EXPECT_EQ(text, expected);

    // Read back and saved again, every file keeps its bytes.
    EXPECT_EQ(tarvel_cli::render_config_text(config).value(), text);
    EXPECT_EQ(tarvel_cli::render_config_text(pub(i)).value(), read_file(node(i) + "/pub.toml"));
    const auto sec = tarvel_cli::load_config_file<NodePrivateConfig>(node(i) + "/sec.toml").value();
    EXPECT_EQ(tarvel_cli::render_config_text(sec).value(), read_file(node(i) + "/sec.toml"));
  }
}

// `run` through the parser gives every node its keys and configuration.
TEST_F(Network, RunYieldsEachNodesParameters) {
  for (std::size_t i = 0; i < N; ++i) {
    SCOPED_TRACE(node(i));
    std::vector<std::string> words = {"-c", node(i) + "/node.toml", "-d", node(i) + "/db", "--master-key-pass"};
    // For n2 this makes "pass:", an inline passphrase that is empty, so no prompt appears.
    words.push_back(i == 0 ? "env:TARVEL_TEST_N0_PASS" : "pass:" + passphrase(i));
    auto outcome = run_words<tarvel_cli::Run>(words);
    // Run does not start a node here; it hands back the parameters for one, which are moved out of
    // the outcome.
    auto params = std::move(*std::get<tarvel_cli::ReadyToRun>(outcome).params);
    EXPECT_EQ(params.keys.consensus_pk(), pub(i).validator_keys->consensus_key);
    EXPECT_EQ(params.keys.service_pk(), pub(i).validator_keys->service_key);
    EXPECT_EQ(params.node_config, node_config(i));
    EXPECT_EQ(params.db_path, node(i) + "/db");
    EXPECT_EQ(params.node_config_path, node(i) + "/node.toml");
    // The conversion consumes params.node_config, so the comparison with the file's configuration
    // has to come before it. The peer count is 3 because a node does not list itself.
    const tarvel_node::NodeConfig converted = tarvel_cli::config::into_node_config(std::move(params.node_config));
    EXPECT_EQ(converted.consensus, node_config(i).public_config.consensus);
    EXPECT_EQ(converted.connect_list.peers.size(), N - 1);
  }
}

// Each node is assembled from its converted configuration, its keys and a
// genesis of the file's consensus section with the toy service, and all four
// run on loopback: a toy transaction sent to n0 is committed by every node
// with the precommits of at least three validators, and each node stops
// through its shutdown handle with success. Then n0's cache is cleared
// through the parser.
TEST_F(Network, NodesRunAndCommit) {
  using tarvel_builtin_testing::ToyService;
  const auto artifact = tarvel_builtin_testing::ToyFactory().artifact_id();
  // What the test keeps of each node while its thread runs. The array never changes size, so the
  // reference captured by a thread stays valid; `outcome` is written by that thread and may be
  // read only after the join.
  struct Running {
    std::shared_ptr<tarvel_node::TaskRuntime> runtime;
    std::optional<tarvel::Blockchain> blockchain;
    std::optional<tarvel_node::ShutdownHandle> shutdown;
    std::optional<tarvel::ApiSender<tarvel::Verified<tarvel::AnyTx>>> transactions;
    std::thread thread;
    tarvel_node::RunOutcome outcome;
  };
  std::array<Running, N> nodes;
  std::optional<tarvel_keys::Keys> n0_keys;
  for (std::size_t i = 0; i < N; ++i) {
    std::vector<std::string> words = {"-c", node(i) + "/node.toml", "-d", node(i) + "/db", "--master-key-pass"};
    words.push_back(i == 0 ? "env:TARVEL_TEST_N0_PASS" : "pass:" + passphrase(i));
    auto params = std::move(*std::get<tarvel_cli::ReadyToRun>(run_words<tarvel_cli::Run>(words)).params);
    // Copied before the builder takes the keys: they sign the transaction below and, if the cache
    // is empty, a consensus message.
    if (i == 0) n0_keys = params.keys;
    auto db = tarvel_merkledb::RocksDB::into_shared(
        tarvel_merkledb::RocksDB::open(params.db_path, params.node_config.private_config.database).value());
    // A copy, because the genesis needs the consensus section while the configuration itself is
    // moved into the builder. All four nodes read the same section from their files and so build
    // the same genesis.
    const tarvel::ConsensusConfig consensus = params.node_config.public_config.consensus;
    auto genesis = tarvel::GenesisConfigBuilder(consensus)
                       .with_artifact(artifact)
                       .with_instance(tarvel::InstanceInitParams::create(
                           ToyService::DEFAULT_INSTANCE_ID, std::string(ToyService::DEFAULT_INSTANCE_NAME), artifact))
                       .build();
    nodes[i].runtime = std::make_shared<tarvel_node::TaskRuntime>(2, 2);
    // Only node_config and keys are moved out of `params` here; the path in node_config_path is
    // still intact when the config manager is made from it further down.
    auto built = tarvel_node::NodeBuilder(std::move(db), tarvel_cli::config::into_node_config(std::move(params.node_config)),
                                          std::move(params.keys), nodes[i].runtime)
                     .with_genesis_config(std::move(genesis))
                     .with_runtime_fn([](const tarvel_node::NodeChannel& channel) {
                       auto runtime = tarvel_builtin::ServiceRuntime::builder()
                                          .with_factory(tarvel_builtin_testing::ToyFactory())
                                          .build(channel.endpoints_sender());
                       return tarvel::RuntimeInstance(0, std::move(runtime));
                     })
                     .with_config_manager(std::make_shared<tarvel_cli::DefaultConfigManager>(params.node_config_path))
                     .build();
    // The handles must be taken now, since the node itself is moved into its thread a few lines
    // below.
    nodes[i].blockchain = built.blockchain();
    nodes[i].shutdown = built.shutdown_handle();
    if (i == 0) nodes[i].transactions = built.channel.api_sender();
    // The closure refers to the array element and not to `i`, which changes while the thread runs.
    // It is mutable so that the node it owns can be moved on into run_node.
    nodes[i].thread = std::thread([&running = nodes[i], node = std::move(built)]() mutable {
      running.outcome = tarvel_node::run_node(*running.runtime, std::move(node));
    });
  }

  // Signed with n0's service key, though any node may commit it. Its hash is what every ledger is
  // searched for.
  const auto tx = tarvel::Verified<tarvel::AnyTx>::from_value(
      tarvel::AnyTx{tarvel::CallInfo{ToyService::DEFAULT_INSTANCE_ID, 0},
                    tarvel_merkledb::to_bytes(tarvel_builtin_testing::Increment{1})},
      n0_keys->service_pk(), n0_keys->service.secret_key());
  const tarvel_crypto::Hash hash = tx.object_hash();
  EXPECT_TRUE((nodes[0].transactions->try_send(tx)).has_value());
  nodes[0].transactions.reset();

  // Committed by all four (the ledgers are polled: they signal nothing).
  const auto committed_everywhere = [&] {
    // Takes a new snapshot at each poll, because a snapshot is a fixed view and would not show
    // blocks committed after it was taken.
    return std::all_of(nodes.begin(), nodes.end(), [&](const Running& running) {
      auto snapshot = running.blockchain->snapshot();
      return tarvel::SnapshotSchema(snapshot.get())
          .transactions_locations()
          .contains(hash);
    });
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool committed = false;
  // The ledgers are looked at before the clock, so a commit seen on the last round still counts.
  // After 30 seconds the loop gives up with `committed` false.
  while (!(committed = committed_everywhere()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(committed);
  // Skipped when the transaction did not arrive, as its location could not be read. The test goes
  // on to the shutdown either way: leaving with threads still joinable would terminate the whole
  // process.
  for (std::size_t i = 0; committed && i < N; ++i) {
    SCOPED_TRACE(node(i));
    auto snapshot = nodes[i].blockchain->snapshot();
    tarvel::SnapshotSchema schema(snapshot.get());
    // Goes from the transaction to its block's height, from the height to the block hash, and from
    // the hash to the precommits stored for that block.
    const auto location = schema.transactions_locations().get(hash).value();
    const auto block_hash = schema.block_hashes_by_height().get(location.block_height.value).value();
    std::set<std::uint16_t> signers;
    auto precommits = schema.precommits(block_hash);
    auto it = precommits.iter();
    while (auto precommit = it.next()) signers.insert(precommit->inner().validator.value);
    // The set counts each validator once. Three is the smallest number above two thirds of four: 3
    // * 3 = 9 exceeds 2 * 4 = 8, while 2 * 3 = 6 does not.
    EXPECT_GE(signers.size(), 3u);
  }

  // shutdown() is a coroutine, so it is spawned on the node's own runtime instead of being awaited
  // on this thread. All four are asked to stop before the first join.
  for (auto& running : nodes) {
    auto handle = std::make_shared<tarvel_node::ShutdownHandle>(std::move(*running.shutdown));
    running.runtime->spawn([handle]() -> boost::asio::awaitable<void> {
      (void)co_await std::move(*handle).shutdown();
    });
  }
  for (std::size_t i = 0; i < N; ++i) {
    nodes[i].thread.join();
    EXPECT_TRUE(nodes[i].outcome) << node(i) << ": " << tarvel_node::debug_string(nodes[i].outcome);
  }
  // Lets go of the ledgers before "n0/db" is opened again; RocksDB locks a database directory, and
  // a second open would fail.
  for (auto& running : nodes) running.blockchain.reset();

  // n0 is stopped: its consensus cache can be cleared (filled first when the
  // run left it empty).
  {
    // Opened in a block of its own so that the database is closed again before the maintenance
    // command opens it.
    auto db = tarvel_merkledb::RocksDB::open("n0/db", tarvel_merkledb::DbOptions{}).value();
    tarvel_merkledb::Fork fork = db->fork();
    tarvel_node::NodeSchema<tarvel_merkledb::Fork*> schema(&fork);
    // Without a cached message the later check for zero would prove nothing. The prevote is
    // written through the schema into the fork and reaches the database only with merge_sync; the
    // fork is moved away there, so the schema must not be used afterwards.
    if (schema.consensus_messages_cache().len() == 0) {
      auto prevote = tarvel::Verified<tarvel_node::Prevote>::from_value(
          tarvel_node::Prevote{tarvel::ValidatorId{0}, tarvel::Height{1}, tarvel::Round{1}, {}, tarvel::Round{}},
          n0_keys->consensus_pk(), n0_keys->consensus_sk());
      schema.save_message(schema.consensus_round(), tarvel_node::Message{tarvel_node::Consensus{prevote}});
      ASSERT_TRUE(db->merge_sync(std::move(fork).into_patch()));
    }
  }
  // Returns the whole result instead of throwing as run_words does, since some of these runs are
  // meant to fail. Each call needs a fresh Parsed, because building the command moves the
  // arguments out.
  const auto maintenance = [](std::vector<std::string> action) {
    Parsed<tarvel_cli::Maintenance> parsed;
    std::vector<std::string> words = {"-c", "n0/node.toml", "-d", "n0/db"};
    words.insert(words.end(), action.begin(), action.end());
    return parsed.command(words).execute();
  };
  // Opens the database for this one look and closes it on return, so it does not stand in the way
  // of the next command.
  const auto cached = [] {
    auto db = tarvel_merkledb::RocksDB::open("n0/db", tarvel_merkledb::DbOptions{}).value();
    auto snapshot = db->snapshot();
    return tarvel_node::NodeSchema<const tarvel_merkledb::Snapshot*>(snapshot.get()).consensus_messages_cache().len();
  };
  auto cleared = maintenance({"clear-cache"});
  ASSERT_TRUE(cleared) << cleared.error().debug_string();
  const auto& done = std::get<tarvel_cli::MaintenanceDone>(*cleared);
  EXPECT_EQ(done.node_config_path, "n0/node.toml");
  EXPECT_EQ(done.db_path, "n0/db");
  EXPECT_EQ(done.action, tarvel_cli::MaintenanceAction(tarvel_cli::ClearCache{}));
  EXPECT_EQ(cached(), 0u);

  // A refused name changes no row; a service that never migrated is fine;
  // a database held open elsewhere is the storage engine's error.
  const auto rows = tarvel_merkledb::test::dump("n0/db");
  auto refused = maintenance({"restart-migration", "my.service"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().debug_string(), "Invalid characters used in name (my.service). Use a-zA-Z0-9 and _-");
  EXPECT_EQ(tarvel_merkledb::test::dump("n0/db"), rows);
  auto restarted = maintenance({"restart-migration", "explorer"});
  ASSERT_TRUE(restarted) << restarted.error().debug_string();
  EXPECT_EQ(std::get<tarvel_cli::MaintenanceDone>(*restarted).action,
            tarvel_cli::MaintenanceAction(tarvel_cli::RestartMigration{"explorer"}));
  // `held` stays open to the end of the test, which makes the last command run into RocksDB's
  // lock. Only the word "lock" is looked for, as the rest of the message is the engine's.
  auto held = tarvel_merkledb::RocksDB::open("n0/db", tarvel_merkledb::DbOptions{});
  ASSERT_TRUE(held);
  auto failed = maintenance({"clear-cache"});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().top_line().find("lock"), std::string::npos) << failed.error().top_line();
}

}  // namespace
