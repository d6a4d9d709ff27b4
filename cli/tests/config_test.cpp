// The configuration records: the exact files they save as, every rule of
// their reading, the conversion into the node's configuration and the debug
// texts.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config_support.h"
#include "tarvel_cli/config.h"
#include "tarvel_cli/io.h"

namespace {

using tarvel_cli::config::GeneralConfig;
using tarvel_cli::config::NodeConfig;
using tarvel_cli::config::NodePrivateConfig;
using tarvel_cli::config::NodePublicConfig;
using tarvel_cli_testing::K_HEX;
using tarvel_cli_testing::S_HEX;
using tarvel_cli_testing::CONSENSUS_NUMBERS;
using tarvel_cli_testing::SEC;
using tarvel_cli_testing::SEC_BODY;
using tarvel_cli_testing::sec_tables;
using tarvel_supervisor::Mode;

// These tests pin the text form of the configuration records and the conversion built on them.
// Fixed texts from the support header, plus PUB and NODE, are compared with what the writer
// produces, then parsed and saved again, so that writer and reader are each held to the same
// bytes. A second group feeds edited copies of those texts straight to the TOML reader and checks
// either the exact error or the resulting record. The last tests cover the conversion into the
// node's own configuration and the debug texts, starting from records built in memory.
const std::string PUB = tarvel_cli_testing::pub_text("10.0.0.5", K_HEX, S_HEX);

// A node file whose public part has neither keys of its own nor address.
const std::string NODE = "[private_config]\n" + SEC_BODY + sec_tables("private_config.") +
                         "\n[public_config.consensus]\n" + CONSENSUS_NUMBERS +
                         "\n[[public_config.consensus.validator_keys]]\nconsensus_key = \"" + K_HEX +
                         "\"\nservice_key = \"" + S_HEX +
                         "\"\n\n[public_config.general]\nsupervisor_mode = \"simple\"\nvalidators_count = 4\n";

// The record that NODE spells out. Resetting the two optionals leaves the consensus validator list
// alone, so it still holds the one pair (K, S), which NODE writes as a
// [[public_config.consensus.validator_keys]] entry.
NodeConfig node_without_own_keys() {
  NodeConfig config = tarvel_cli_testing::node_config();
  config.public_config.validator_keys.reset();
  config.public_config.address.reset();
  return config;
}

// A failed save comes back as "<error> " and the top line of the error, so a comparison with the
// expected text fails and shows the reason instead of dereferencing a missing value.
template <typename T>
std::string saved(const T& record) {
  auto text = tarvel_cli::render_config_text(record);
  if (!text) return "<error> " + text.error().top_line();
  return *text;
}

// Loads `text` as T and saves it again: it must come out byte-identical.
template <typename T>
void round_trips(const std::string& text, const T& expected) {
  // The ASSERT below must come before the record is dereferenced. It returns from this helper and
  // not from the calling test, so the caller goes on to its next check after a failed parse.
  auto record = tarvel_cli::parse_config_text<T>(text);
  ASSERT_TRUE(record) << record.error().top_line();
  EXPECT_EQ(*record, expected);
  // Equality of records alone would miss a change of layout, such as a reordered key, so the
  // parsed record is also saved and compared byte for byte.
  EXPECT_EQ(saved(*record), text);
}

TEST(ConfigFiles, SaveExactlyAndReadBackEqual) {
  // Each record is first saved and compared with the fixed text. A round trip by itself would also
  // pass if writer and reader agreed on a wrong format.
  EXPECT_EQ(saved(tarvel_cli_testing::private_config()), SEC);
  round_trips(SEC, tarvel_cli_testing::private_config());
  EXPECT_EQ(saved(tarvel_cli_testing::public_config()), PUB);
  round_trips(PUB, tarvel_cli_testing::public_config());
  EXPECT_EQ(saved(node_without_own_keys()), NODE);
  round_trips(NODE, node_without_own_keys());
  // With its own keys and address the public part opens with its header.
  const std::string full = saved(tarvel_cli_testing::node_config());
  // The address is a plain value of the public part, so it needs a [public_config] header ahead of
  // the consensus subtable. NODE has no plain value there, and its text goes straight to
  // [public_config.consensus].
  EXPECT_NE(full.find("\n[public_config]\naddress = \"10.0.0.5\"\n\n[public_config.consensus]\n"), std::string::npos);
  round_trips(full, tarvel_cli_testing::node_config());
}

TEST(ConfigFiles, OptionalFieldsLeaveNoKey) {
  // A template: no keys of its own, no address, no validator list.
  NodePublicConfig template_config;
  // Consensus keeps its defaults, including an empty validator list. The expected text therefore
  // has the eight numbers and no validator_keys entry, which shows that an empty list is left out
  // rather than written as [].
  template_config.general = {4, Mode::Decentralized};
  EXPECT_EQ(saved(template_config), "[consensus]\n" + CONSENSUS_NUMBERS +
                                        "\n[general]\nsupervisor_mode = \"decentralized\"\nvalidators_count = 4\n");
  round_trips(saved(template_config), template_config);
  // An address without keys; an empty address is present and written.
  NodePublicConfig with_address = template_config;
  with_address.address = "";
  // The 25 characters are 12 for the address line, 2 line breaks and 11 for "[consensus]".
  // Starting at position 0 also proves that the address comes before the first table, where TOML
  // needs top-level keys to be.
  EXPECT_EQ(saved(with_address).substr(0, 25), "address = \"\"\n\n[consensus]");
  round_trips(saved(with_address), with_address);
  // A set thread-pool size is the last plain value; optional settings too.
  NodePrivateConfig secret = tarvel_cli_testing::private_config();
  // Zero is a set value and must be written; a writer that tested the number instead of the
  // optional would drop it.
  secret.thread_pool_size = 0;
  secret.database.max_open_files = 64;
  // The host is held without brackets, and the writer adds them for IPv6: "::1" and 8080 become
  // "[::1]:8080". The round trip below checks that the reader takes them off again.
  secret.api.public_api_address = tarvel_async::SocketAddress{"::1", 8080};
  EXPECT_NE(saved(secret).find("master_key_path = \"master.key.toml\"\nthread_pool_size = 0\n\n[api]\n"
                               "public_api_address = \"[::1]:8080\"\n"),
            std::string::npos);
  round_trips(saved(secret), secret);
}

TEST(ConfigFiles, NonUtf8KeyPathFailsTheSave) {
  NodePrivateConfig secret = tarvel_cli_testing::private_config();
  // The byte 0xFF cannot occur in UTF-8. The dot after it also ends the hex escape: a hex digit in
  // that place would be taken as part of the escape and change the string.
  secret.master_key_path = "key\xFF.toml";
  auto text = tarvel_cli::render_config_text(secret);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().top_line(), "string for key `master_key_path` is not valid UTF-8");
}

// Replaces the first occurrence and no later one. If the searched text is missing, the test is
// marked as failed and the text comes back unchanged, so an edit that no longer matches the fixed
// texts can't pass unnoticed.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Goes to the TOML reader directly and returns the bare message, without the extra context of a
// loaded file. A successful read gives "<read>", which matches none of the expected errors.
template <typename T>
std::string read_error(const std::string& text) {
  auto record = tarvel_records::from_toml<T>(text);
  return record ? std::string("<read>") : record.error().message();
}

TEST(ConfigReading, ErrorsName) {
  // The sections are kept apart because TOML assigns a key to the last header before it. Cases
  // that give general as a plain key, such as "general = {}", must put it before [consensus], or
  // it would become a key of that table.
  const std::string consensus = "[consensus]\n" + CONSENSUS_NUMBERS;
  const std::string general = "\n[general]\nsupervisor_mode = \"simple\"\nvalidators_count = 4\n";
  // This private part lacks most of its required fields. The case that uses it still expects the
  // error about the public part, so the wrong type there is what the reader reports.
  const std::string sec_inline = "private_config = { listen_address = \"0.0.0.0:6333\" }\n";
  // The read runs while the table is being built, so actual already holds the outcome; name is
  // there to identify the row when a comparison fails.
  struct Case {
    std::string name;
    std::string error;
    std::string actual;
  };
  // Several rows break two things at once to fix which error is reported: without listen address
  // and api, listen_address is named. Both api headers have to be renamed there, since
  // [api.server_restart] alone would still create an api table. Numbers sit just past their range:
  // 4294967296 is 2^32, one more than a u32 holds, and 256 is one more than a u8 holds. Cutting
  // NODE at its first public header leaves a complete private part, and cutting PUB at service_key
  // leaves the consensus key in place.
  const std::vector<Case> cases = {
      {"no public part", "missing field `public_config`",
       read_error<NodeConfig>(NODE.substr(0, NODE.find("\n[public_config.")))},
      {"empty document", "missing field `private_config`", read_error<NodeConfig>("")},
      {"case variant", "missing field `consensus`", read_error<NodePublicConfig>("[Consensus]\n" + CONSENSUS_NUMBERS + general)},
      {"empty general", "missing field `validators_count`", read_error<NodePublicConfig>("general = {}\n" + consensus)},
      {"date-time for general", "missing field `validators_count`",
       read_error<NodePublicConfig>("general = 1979-05-27T07:32:00Z\n" + consensus)},
      {"mode case", "unknown variant `Simple`, expected `simple` or `decentralized`",
       read_error<NodePublicConfig>(consensus + replaced(general, "\"simple\"", "\"Simple\""))},
      {"mode space", "unknown variant `simple `, expected `simple` or `decentralized`",
       read_error<NodePublicConfig>(consensus + replaced(general, "\"simple\"", "\"simple \""))},
      {"count too large", "invalid value: integer `4294967296`, expected u32",
       read_error<NodePublicConfig>(consensus + replaced(general, "= 4\n", "= 4294967296\n"))},
      {"negative count", "invalid value: integer `-1`, expected u32",
       read_error<NodePublicConfig>(consensus + replaced(general, "= 4\n", "= -1\n"))},
      {"address number", "invalid type: integer `5`, expected a string", read_error<NodePublicConfig>(replaced(PUB, "\"10.0.0.5\"", "5"))},
      {"address table", "invalid type: map, expected a string",
       read_error<NodePublicConfig>("address = {}\n" + consensus + general)},
      {"one key", "missing field `service_key`",
       read_error<NodePublicConfig>(PUB.substr(0, PUB.find("service_key")))},
      {"short general", "invalid length 1, expected struct GeneralConfig with 2 elements",
       read_error<NodePublicConfig>("general = [4]\n" + consensus)},
      {"no listen address nor api", "missing field `listen_address`",
       read_error<NodePrivateConfig>(replaced(replaced(replaced(SEC, "listen_address = \"0.0.0.0:6333\"\n", ""),
                                                        "[api]", "[apis]"),
                                               "[api.server_restart]", "[apis.server_restart]"))},
      {"no connect list nor key", "missing field `connect_list`",
       read_error<NodePrivateConfig>(replaced(replaced(SEC, "[connect_list]", "[connect_lists]"), "consensus_public_key", "consensus_publickey"))},
      {"thread pool 256", "invalid value: integer `256`, expected u8",
       read_error<NodePrivateConfig>(replaced(SEC, "master.key.toml\"\n", "master.key.toml\"\nthread_pool_size = 256\n"))},
      {"thread pool -1", "invalid value: integer `-1`, expected u8",
       read_error<NodePrivateConfig>(replaced(SEC, "master.key.toml\"\n", "master.key.toml\"\nthread_pool_size = -1\n"))},
      {"listen number", "invalid type: integer `5`, expected socket address",
       read_error<NodePrivateConfig>(replaced(SEC, "\"0.0.0.0:6333\"", "5"))},
      {"listen host name", "invalid socket address syntax",
       read_error<NodePrivateConfig>(replaced(SEC, "\"0.0.0.0:6333\"", "\"localhost:6333\""))},
      {"63 hex digits", "Invalid hex", read_error<NodePrivateConfig>(replaced(SEC, K_HEX, K_HEX.substr(1)))},
      {"scalar public part", "invalid type: integer `5`, expected struct NodePublicConfig",
       read_error<NodeConfig>("public_config = 5\n" + sec_inline)},
      {"scalar private part", "invalid type: string \"x\", expected struct NodePrivateConfig",
       read_error<NodeConfig>("private_config = \"x\"\n")},
      {"private twice", "Error while parsing table header: cannot redefine existing table 'private_config'", read_error<NodeConfig>(NODE + "[private_config]\n")},
  };
  // EXPECT lets the loop go on after a mismatch, so one run lists all the rows that differ, each
  // with its name.
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.error) << c.name;
}

TEST(ConfigReading, AcceptedForms) {
  // Inline parts, unknown keys at every level (a misspelt optional key is
  // silently absent), keys in any order, the IPv6 wildcard, the bounds of
  // the thread-pool size and an empty address.
  const std::string inline_node =
      "comment = \"ignored\"\n"
      "public_config = { general = { validators_count = 4, supervisor_mode = \"simple\", x = 1 }, consensus = { "
      "first_round_timeout = 3000, status_timeout = 5000, peers_timeout = 10000, txs_block_limit = 1000, "
      "max_message_len = 1048576, min_propose_timeout = 10, max_propose_timeout = 200, propose_timeout_threshold = "
      "500, validator_keys = [ { consensus_key = \"" + K_HEX + "\", service_key = \"" + S_HEX + "\" } ] }, "
      "Address = \"x\" }\n"
      "[private_config]\n" + replaced(SEC_BODY, "0.0.0.0:6333", "[::]:6333") + "Thread_pool_size = 7\n" +
      sec_tables("private_config.") + "[private_config.extra]\nanything = [1, \"two\"]\n";
  // "Address" and "Thread_pool_size" differ from the real keys in their capital letter. The
  // expected record has neither an address nor a pool size, so the values "x" and 7 must not reach
  // the result.
  auto node = tarvel_records::from_toml<NodeConfig>(inline_node);
  ASSERT_TRUE(node) << node.error().full_message();
  NodeConfig expected = node_without_own_keys();
  expected.private_config.listen_address = tarvel_async::SocketAddress{"::", 6333};
  EXPECT_EQ(*node, expected);

  // Both ends of the u8 range are read; ErrorsName covers their neighbours -1 and 256. An optional
  // without a value is unequal to any number, so the comparison below also proves that the key was
  // found.
  for (const char* size : {"0", "255"}) {
    auto secret = tarvel_records::from_toml<NodePrivateConfig>(
        replaced(SEC, "master.key.toml\"\n", std::string("master.key.toml\"\nthread_pool_size = ") + size + "\n"));
    ASSERT_TRUE(secret) << secret.error().full_message();
    EXPECT_EQ(secret->thread_pool_size, std::stoi(size));
  }
  // Without the database table: the storage defaults, written back with
  // two keys.
  auto secret = tarvel_records::from_toml<NodePrivateConfig>(
      replaced(SEC, "[database]\ncompression_type = \"none\"\ncreate_if_missing = true\n", ""));
  ASSERT_TRUE(secret) << secret.error().full_message();
  EXPECT_EQ(*secret, tarvel_cli_testing::private_config());
  auto address = tarvel_records::from_toml<NodePublicConfig>(replaced(PUB, "\"10.0.0.5\"", "\"\""));
  ASSERT_TRUE(address) << address.error().full_message();
  // An empty string is a present address and must not turn into nullopt, which stands for a public
  // part without one.
  EXPECT_EQ(address->address, std::optional<std::string>(""));
  // The external address is any text.
  auto external = tarvel_records::from_toml<NodePrivateConfig>(replaced(SEC, "\"10.0.0.5\"", "\"node.example:6333\""));
  ASSERT_TRUE(external) << external.error().full_message();
  // A host name with a port is accepted here, whereas the same form is refused for listen_address,
  // which has to parse as a socket address.
  EXPECT_EQ(external->external_address, "node.example:6333");
}

TEST(ConfigConversion, MovesTheNodePartsOnly) {
  const NodeConfig config = tarvel_cli_testing::node_config();
  const tarvel_node::NodeConfig node = tarvel_cli::config::into_node_config(config);
  EXPECT_EQ(node.consensus, config.public_config.consensus);
  // The equality above would also hold for two empty lists. The count shows that the pair set by
  // node_config() really came across.
  EXPECT_EQ(node.consensus.validator_keys.size(), 1u);
  EXPECT_EQ(node.listen_address, config.private_config.listen_address);
  EXPECT_EQ(node.external_address, "10.0.0.5");
  EXPECT_EQ(node.thread_pool_size, std::nullopt);
  EXPECT_EQ(node.api, config.private_config.api);

  // The six dropped fields change nothing.
  NodeConfig other = config;
  other.private_config.master_key_path = "/elsewhere";
  other.private_config.database.create_if_missing = false;
  // The private part now names S while the validator list still holds K. The conversion gives the
  // same result, so it does not compare the two.
  other.private_config.consensus_public_key = tarvel_cli_testing::pk(S_HEX);
  other.public_config.general = {7, Mode::Decentralized};
  // This clears the public part's own pair. The list inside consensus is a separate field that the
  // node does receive, so it must stay untouched for the comparison below to hold.
  other.public_config.validator_keys.reset();
  other.public_config.address = "x";
  EXPECT_EQ(tarvel_cli::config::into_node_config(other), node);

  // The pool size is carried over, so it is changed after the equality check, which it would
  // otherwise break.
  other.private_config.thread_pool_size = 3;
  EXPECT_EQ(tarvel_cli::config::into_node_config(other).thread_pool_size, std::optional<std::uint8_t>(3));
}

TEST(ConfigDebugText, OneAndMultiLine) {
  // The debug form prints the mode as Simple, while the files use "simple"; the two spellings are
  // not interchangeable.
  EXPECT_EQ(tarvel_cli::config::debug_string(GeneralConfig{4, Mode::Simple}),
            "GeneralConfig { validators_count: 4, supervisor_mode: Simple }");
  NodePublicConfig config = tarvel_cli_testing::public_config();
  config.general = {4, Mode::Decentralized};
  config.address = "10.0.0.5:6333";
  // The multi-line form puts a comma after each field and indents by four spaces per level, but
  // keeps an empty list on one line. Keys are cut to their first 8 hex digits and "...". The field
  // order differs from the saved file, where address comes first.
  EXPECT_EQ(tarvel_cli::config::pretty_debug_string(config), R"(NodePublicConfig {
    consensus: ConsensusConfig {
        validator_keys: [],
        first_round_timeout: 3000,
        status_timeout: 5000,
        peers_timeout: 10000,
        txs_block_limit: 1000,
        max_message_len: 1048576,
        min_propose_timeout: 10,
        max_propose_timeout: 200,
        propose_timeout_threshold: 500,
    },
    general: GeneralConfig {
        validators_count: 4,
        supervisor_mode: Decentralized,
    },
    validator_keys: Some(
        ValidatorKeys {
            consensus_key: PublicKey(
                "3b6a27bc...",
            ),
            service_key: PublicKey(
                "8a88e3dd...",
            ),
        },
    ),
    address: Some(
        "10.0.0.5:6333",
    ),
})");
  // With both optionals empty, each prints as a bare None on one line. The searched text runs to
  // the closing brace, so it also pins them as the last two fields.
  config.validator_keys.reset();
  config.address.reset();
  const std::string text = tarvel_cli::config::pretty_debug_string(config);
  EXPECT_NE(text.find("    validator_keys: None,\n    address: None,\n}"), std::string::npos) << text;
}

}  // namespace
