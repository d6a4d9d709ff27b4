// The `finalize` command: its options, the node configuration it writes,
// and each of its checks with its exact message, none of which leaves an
// output file.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config_support.h"
#include "parse_support.h"
#include "tarvel_cli/command/finalize.h"
#include "tarvel_cli/io.h"
#include "tarvel_testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tarvel_api::AllowOrigin;
using tarvel_async::SocketAddress;
using tarvel_cli::Finalize;
using tarvel_cli::config::NodeConfig;
using tarvel_cli::config::NodePublicConfig;
using tarvel_cli_testing::pk;
using tarvel_supervisor::Mode;
using ParsedFinalize = tarvel_cli_testing::Parsed<Finalize>;

// These tests drive the finalize command from its command line to the file it writes. The first
// ones parse arguments and look at the resulting options. The others use a fixture that saves one
// private and several public configurations in a temporary directory, builds a command over chosen
// files and executes it. Successful runs are judged by loading the written node file back; failing
// ones by the error text and by the absence of that file.
TEST(FinalizeOptions, Values) {
  ParsedFinalize p;
  const Finalize command = p.command({"n0/sec.toml", "n0/node.toml", "-p", "a/pub.toml", "b/pub.toml", "--public-api-address",
                                      "127.0.0.1:8000", "--private-api-address", "[::1]:8001", "--public-allow-origin",
                                      "*", "--private-allow-origin", "a, b", "-p", "c/pub.toml"});
  EXPECT_EQ(command.args.private_config_path, "n0/sec.toml");
  EXPECT_EQ(command.args.output_config_path, "n0/node.toml");
  // One -p takes several paths and may be repeated: "a b" and a later "c" give three entries in
  // the order typed.
  EXPECT_EQ(command.args.public_configs, (std::vector<fs::path>{"a/pub.toml", "b/pub.toml", "c/pub.toml"}));
  EXPECT_EQ(command.args.public_api_address, (SocketAddress{"127.0.0.1", 8000}));
  EXPECT_EQ(command.args.private_api_address, (SocketAddress{"::1", 8001}));
  EXPECT_EQ(command.args.public_allow_origin, "*");
  // Origins stay raw text at this stage. Splitting at commas and rejecting an empty list happen on
  // execution, as ApiOptionsAndOrigins and FailuresWriteNothing show.
  EXPECT_EQ(command.args.private_allow_origin, "a, b");

  ParsedFinalize q;
  const Finalize bare = q.command({"sec.toml", "node.toml"});
  // Leaving out the public configurations is no parse error; executing such a command is what
  // fails, with "Expected at least one config".
  EXPECT_TRUE(bare.args.public_configs.empty());
  EXPECT_FALSE(bare.args.public_api_address);
  EXPECT_FALSE(bare.args.public_allow_origin);
  EXPECT_FALSE(Finalize::is_group());

  for (const std::string option : {"--public-api-address", "--private-api-address"}) {
    ParsedFinalize r;
    // API addresses must be numeric, so a host name is refused during parsing, before any file is
    // touched.
    const std::string message = r.parse({"s", "o", option, "localhost:80"});
    EXPECT_NE(message.find("invalid IP address syntax"), std::string::npos) << message;
  }
}

TEST(FinalizeOptions, HelpAndVersion) {
  ParsedFinalize p;
  const std::string help = p.answer({"--help"});
  EXPECT_NE(help.find("Generate final node configuration using public configs of other nodes in the network"),
            std::string::npos)
      << help;
  EXPECT_NE(help.find("Private API is used by node administrators for node monitoring and control."),
            std::string::npos);
  EXPECT_NE(help.find("Cross-origin resource sharing options for responses returned by public API handlers"),
            std::string::npos);
  ParsedFinalize q;
  EXPECT_EQ(q.answer({"--version"}), "1.0.0");
}

// Keys with chosen first bytes: 0x0f..., 0x3b... (K, this node), 0x50...,
// 0xa0....
const std::string KEY_0F = "0f" + std::string(62, '1');
const std::string KEY_50 = "50" + std::string(62, '2');
// A first byte above 0x7f tells unsigned from signed ordering: compared as signed bytes, a0 would
// come before 0f instead of last. Each of these keys is 2 + 62 = 64 hex digits, which makes 32
// bytes.
const std::string KEY_A0 = "a0" + std::string(62, '3');
// All the public files below share this service key. The join still succeeds, so uniqueness is
// demanded of consensus keys and not of service keys.
const std::string SERVICE = std::string(64, '4');

// Changes just the keys and the address. The consensus and general sections stay those of
// public_config(), with 4 validators in Simple mode, so files made here agree with each other as
// finalize demands.
NodePublicConfig pub(const std::string& key_hex, const std::string& address) {
  NodePublicConfig config = tarvel_cli_testing::public_config();
  config.validator_keys = tarvel::ValidatorKeys{pk(key_hex), pk(SERVICE)};
  config.address = address;
  return config;
}

// A directory with this node's "sec.toml" (key K, with peers, API addresses
// and origins that finalize drops) and the public files of four validators.
class FinalizeCommand : public ::testing::Test {
 protected:
  // If a save fails here, the fatal failure keeps GoogleTest from running the test body. The peer,
  // addresses and origin set below differ from anything a test expects in the output, so a value
  // that leaks through from "sec.toml" shows up.
  void SetUp() override {
    auto sec = tarvel_cli_testing::private_config();
    sec.connect_list.peers = {{"1.2.3.4:5", pk(KEY_50)}};
    sec.api.public_api_address = SocketAddress{"0.0.0.0", 1};
    sec.api.private_api_address = SocketAddress{"0.0.0.0", 2};
    sec.api.public_allow_origin = AllowOrigin::any();
    sec.thread_pool_size = 3;
    ASSERT_TRUE(tarvel_cli::save_config_file(sec, path("sec.toml")));
    save(pub(KEY_A0, "10.0.0.1:6333"), "a0.toml");
    save(pub(KEY_0F, "10.0.0.2:6333"), "0f.toml");
    // This file carries K, the consensus key that "sec.toml" names as its own, so it stands for
    // the node being finalized.
    save(pub(tarvel_cli_testing::K_HEX, "10.0.0.5"), "own.toml");
    save(pub(KEY_50, "host.example:7000"), "50.toml");
  }

  fs::path path(const std::string& name) const { return dir_.path() / name; }
  void save(const NodePublicConfig& config, const std::string& name) const {
    ASSERT_TRUE(tarvel_cli::save_config_file(config, path(name)));
  }

  // The output goes into "out", a directory the fixture does not create, so a successful run also
  // depends on the command making it.
  Finalize command(const std::vector<std::string>& pubs) const {
    Finalize c;
    c.args.private_config_path = path("sec.toml");
    c.args.output_config_path = path("out/node.toml");
    for (const auto& name : pubs) c.args.public_configs.push_back(path(name));
    return c;
  }

  // The message of a failing command; the output file must not exist.
  std::string failure(Finalize c) const {
    auto outcome = std::move(c).execute();
    // The check assumes that no command has succeeded earlier in the same test, since a file left
    // by that run would make it fail. Don't mix successful runs and this helper in one test.
    EXPECT_FALSE(fs::exists(path("out/node.toml")));
    // This text matches none of the expected messages, so an unexpected success fails the
    // comparison in the caller.
    if (outcome) return "<succeeded>";
    return outcome.error().debug_string();
  }

  // Loads the file from disk, so the tests see what was saved and can be read again, not a record
  // held in memory.
  NodeConfig output() const { return tarvel_cli::load_config_file<NodeConfig>(path("out/node.toml")).value(); }

  // GoogleTest builds a new fixture object for each test, so each has its own directory and files
  // such as "slower.toml" stay within one test.
  tarvel_testing::TempDir dir_{"cli-finalize"};
};

TEST_F(FinalizeCommand, JoinsInKeyOrder) {
  const std::vector<std::vector<std::string>> orders = {
      {"a0.toml", "0f.toml", "own.toml", "50.toml"},
      {"own.toml", "50.toml", "a0.toml", "0f.toml"},
      {"50.toml", "own.toml", "0f.toml", "a0.toml"},
  };
  // The first round's result becomes the reference for the later ones, which proves that the order
  // of the files has no influence. Its exact content is then checked once, after the loop.
  std::optional<NodeConfig> first;
  for (const auto& order : orders) {
    // Later rounds run with the node file of the previous round in place, so an existing output
    // must be overwritten and not refused.
    auto outcome = command(order).execute();
    ASSERT_TRUE(outcome) << outcome.error().debug_string();
    EXPECT_EQ(std::get<tarvel_cli::NodeConfigWritten>(*outcome).output_config_path, path("out/node.toml"));
    const NodeConfig node = output();
    if (!first) first = node;
    EXPECT_EQ(node, *first);
  }
  const NodeConfig& node = *first;
  std::vector<std::string> validators;
  for (const auto& keys : node.public_config.consensus.validator_keys) validators.push_back(keys.consensus_key.to_hex());
  EXPECT_EQ(validators, (std::vector<std::string>{KEY_0F, tarvel_cli_testing::K_HEX, KEY_50, KEY_A0}));
  EXPECT_EQ(node.private_config.connect_list.peers,
            (std::vector<tarvel_node::ConnectInfo>{{"10.0.0.2:6333", pk(KEY_0F)},
                                                   {"host.example:7000", pk(KEY_50)},
                                                   {"10.0.0.1:6333", pk(KEY_A0)}}));
  EXPECT_FALSE(node.public_config.validator_keys);
  EXPECT_FALSE(node.public_config.address);
  EXPECT_EQ(node.public_config.general, (tarvel_cli::config::GeneralConfig{4, Mode::Simple}));
  // Without the options, no API address and no origins, whatever "sec.toml"
  // held; its other fields stay.
  EXPECT_FALSE(node.private_config.api.public_api_address);
  EXPECT_FALSE(node.private_config.api.private_api_address);
  EXPECT_FALSE(node.private_config.api.public_allow_origin);
  // Together with the listen address below, this stands for the private fields that finalize
  // passes through unchanged.
  EXPECT_EQ(node.private_config.thread_pool_size, std::optional<std::uint8_t>(3));
  EXPECT_EQ(node.private_config.listen_address, (SocketAddress{"0.0.0.0", 6333}));
}

TEST_F(FinalizeCommand, ApiOptionsAndOrigins) {
  Finalize c = command({"own.toml", "0f.toml", "50.toml", "a0.toml"});
  c.args.public_api_address = SocketAddress{"127.0.0.1", 8000};
  c.args.private_api_address = SocketAddress{"127.0.0.1", 8001};
  c.args.public_allow_origin = "*";
  // Split at the commas this gives " a", " ", "b " and "". Trimming the pieces and dropping the
  // empty ones leaves the whitelist a, b.
  c.args.private_allow_origin = " a, ,b ,";
  ASSERT_TRUE(std::move(c).execute());
  const auto api = output().private_config.api;
  EXPECT_EQ(api.public_api_address, (SocketAddress{"127.0.0.1", 8000}));
  EXPECT_EQ(api.private_api_address, (SocketAddress{"127.0.0.1", 8001}));
  EXPECT_EQ(api.public_allow_origin, AllowOrigin::any());
  EXPECT_EQ(api.private_allow_origin, AllowOrigin::whitelist({"a", "b"}));
}

TEST_F(FinalizeCommand, NetworkOfOne) {
  NodePublicConfig alone = pub(tarvel_cli_testing::K_HEX, "10.0.0.5");
  // The count has to equal the number of public files given, so a network of one needs 1 here
  // instead of the default 4.
  alone.general.validators_count = 1;
  alone.address.reset();  // its own address is not needed
  save(alone, "alone.toml");
  ASSERT_TRUE(command({"alone.toml"}).execute());
  const NodeConfig node = output();
  ASSERT_EQ(node.public_config.consensus.validator_keys.size(), 1u);
  EXPECT_TRUE(node.private_config.connect_list.peers.empty());
}

TEST_F(FinalizeCommand, FailuresWriteNothing) {
  NodePublicConfig template_config;
  // The template has the same general values as the other files and the same default consensus.
  // The section comparison therefore passes, and the missing keys are what the command reports.
  template_config.general = {4, Mode::Simple};
  save(template_config, "template.toml");
  NodePublicConfig no_address = pub(KEY_50, "");
  // The address is removed altogether, because an empty string would still count as a present
  // address.
  no_address.address.reset();
  save(no_address, "no-address.toml");

  struct Case {
    std::vector<std::string> pubs;
    std::string message;
    std::string public_origin = {};
  };
  // The rows also fix the order of the checks. Three files with "own.toml" twice would fail the
  // count of 4 as well, yet the duplicate key is reported. The origin row passes four matching
  // files, so that " , ", which leaves no origin after trimming, is the one thing wrong.
  const std::vector<Case> cases = {
      {{}, "Expected at least one config in <public-configs>"},
      {{"own.toml", "0f.toml", "own.toml"},
       "Found duplicated consensus keys in <public-configs>: PublicKey(\"3b6a27bc...\")"},
      {{"own.toml"}, "The number of validators (4) does not match the number of validators keys (1)."},
      {{"own.toml", "0f.toml", "50.toml", "a0.toml"}, "Invalid AllowOrigin::Whitelist value", " , "},
      {{"template.toml", "own.toml"},
       "Expected validator keys in public config: " + tarvel_cli::config::pretty_debug_string(template_config)},
      {{"own.toml", "template.toml"},
       "Expected validator keys in public config: " + tarvel_cli::config::pretty_debug_string(template_config)},
      {{"own.toml", "0f.toml", "no-address.toml", "a0.toml"},
       "Expected address in public config: " + tarvel_cli::config::pretty_debug_string(no_address)},
      {{"none.toml"}, "loading config from " + path("none.toml").string()},
  };
  for (const Case& c : cases) {
    Finalize f = command(c.pubs);
    if (!c.public_origin.empty()) f.args.public_allow_origin = c.public_origin;
    const std::string message = failure(std::move(f));
    // Only the start is compared, because the text of a loading error may go on after the path
    // with its cause.
    EXPECT_TRUE(message.starts_with(c.message)) << message;
  }
  // The template's debug text shows its empty fields.
  const std::string shown = failure(command({"template.toml"}));
  EXPECT_NE(shown.find("    validator_keys: None,\n    address: None,\n}"), std::string::npos) << shown;
  // A missing private configuration names its file.
  Finalize no_private = command({"own.toml"});
  // The single public file would also fail the count of 4, so the expected message shows that the
  // private file is loaded before that check.
  no_private.args.private_config_path = path("none-sec.toml");
  EXPECT_TRUE(failure(std::move(no_private)).starts_with("loading config from " + path("none-sec.toml").string()));
}

TEST_F(FinalizeCommand, MismatchMessages) {
  NodePublicConfig decentralized = pub(KEY_0F, "10.0.0.2:6333");
  decentralized.general.supervisor_mode = Mode::Decentralized;
  save(decentralized, "decentralized.toml");
  // Two files would also miss the count of 4, so the sections are compared before the files are
  // counted. The message prints the first file's section, then the differing one, and its missing
  // spaces after the full stops are part of the exact text.
  EXPECT_EQ(failure(command({"own.toml", "decentralized.toml"})),
            "Found public configs with different general configuration.Make sure the same template config was used "
            "for generation.GeneralConfig {\n    validators_count: 4,\n    supervisor_mode: Simple,\n} \nnot equal "
            "to\n GeneralConfig {\n    validators_count: 4,\n    supervisor_mode: Decentralized,\n}");

  NodePublicConfig slower = pub(KEY_0F, "10.0.0.2:6333");
  slower.consensus.first_round_timeout = 4000;
  save(slower, "slower.toml");
  const std::string consensus = failure(command({"own.toml", "slower.toml"}));
  EXPECT_TRUE(consensus.starts_with(
      "Found public configs with different consensus configuration.Make sure the same template config was used for "
      "generation.ConsensusConfig {\n    validator_keys: [],\n    first_round_timeout: 3000,"))
      << consensus;
  EXPECT_NE(consensus.find("} \nnot equal to\n ConsensusConfig {\n    validator_keys: [],\n    first_round_timeout: 4000,"),
            std::string::npos)
      << consensus;
  // Both differ: the consensus section is checked first.
  slower.general.supervisor_mode = Mode::Decentralized;
  save(slower, "both.toml");
  // The whole message is the same as before: the differing mode leaves no trace in it, since just
  // the consensus sections are printed.
  EXPECT_EQ(failure(command({"own.toml", "both.toml"})), consensus);
  // A template behind the reference fails on the sections before the keys.
  NodePublicConfig other_template;
  // This template lacks keys and also differs in mode. Had it matched the mode, as "template.toml"
  // does, the error would be about the missing keys.
  other_template.general = {4, Mode::Decentralized};
  save(other_template, "other-template.toml");
  EXPECT_TRUE(failure(command({"own.toml", "other-template.toml"}))
                  .starts_with("Found public configs with different general configuration."));
}

}  // namespace
