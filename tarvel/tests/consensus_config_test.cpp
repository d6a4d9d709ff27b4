/*
 * Pins how ConsensusConfig is stored, compared, printed, validated and read from text, against
 * literal bytes, hashes and messages. The helper with_one_validator() supplies a config that
 * validate() accepts, and the validate tables change a new copy of it for each row, so rows cannot
 * affect one another. The byte tests go through to_bytes() and from_bytes(), with the message
 * struct and protoc as further routes to the same data. The text tests pass configs through JSON
 * and TOML nodes and back. Reading and checking are separate steps: the readers accept configs
 * that validate() refuses.
 */
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tarvel/blockchain/config.h"
#include "tarvel_core_testing/log_capture.h"
#include "tarvel_merkledb/values.h"
#include "test_util.h"

namespace {

using tarvel::ConsensusConfig;
using tarvel::ValidatorKeys;
using tarvel_crypto::PublicKey;
using tarvel_test::Bytes;
using tarvel_test::hex;

// Sets all 32 bytes to one value, so a key is easy to spot in the expected texts: key(0xab) prints
// as "abababab...".
PublicKey key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return PublicKey(bytes);
}

const PublicKey K1 = key(1);
const PublicKey K2 = key(2);
const PublicKey K3 = key(3);

// The consensus key comes first and the service key second. They must differ and there must be at
// least one pair, or validate() would refuse this base config and the warning cases would fail.
ConsensusConfig with_one_validator() { return ConsensusConfig{}.with_validator_keys({ValidatorKeys{K1, K2}}); }

// Appends the text n times, so repeat("01", 32) gives the 64 hex digits of a key filled with 1.
// Zero or a negative n gives an empty string.
std::string repeat(const char* byte, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += byte;
  return out;
}

const std::string kDefaultHex = "10b81718882720904e28e80730808040380a40c80148f403";
// Built from kDefaultHex, which has to stay defined above it because globals in one source file
// are initialized from top to bottom. The validator part goes in front of the bytes of the numeric
// settings, which are the same as in the default config.
const std::string kOneValidatorHex =
    "0a480a220a20" + repeat("01", 32) + "12220a20" + repeat("02", 32) + kDefaultHex;

// ---- Stored form ----------------------------------------------------------

TEST(ConsensusConfigBytes, Vectors) {
  // Every member is given here, since a plain ConsensusConfig{} would fill in the non-zero
  // defaults instead.
  ConsensusConfig zeros{{}, 0, 0, 0, 0, 0, 0, 0, 0};
  ConsensusConfig threshold_501;
  threshold_501.propose_timeout_threshold = 501;
  struct Case {
    const char* what;
    ConsensusConfig config;
    std::string bytes;
    const char* hash;
  };
  // Each row fixes both the bytes and the object hash, so a change of the stored format shows up
  // even if writing and reading still agree with each other. The last row moves the threshold from
  // its default 500 to 501, which changes a single byte near the end, f4 to f5.
  for (const auto& c : {
           Case{"default", ConsensusConfig{}, kDefaultHex,
                "ec588020f682f7e5740c116551616d6d11719f974190d8583212e4f900ebb797"},
           Case{"one validator", with_one_validator(), kOneValidatorHex,
                "1564444034beadc8f5c48d5af538d3598d0a1d63735b0182da1a935cc1db9240"},
           Case{"all zero", zeros, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
           Case{"threshold 501", threshold_501, "10b81718882720904e28e80730808040380a40c80148f503",
                "1cbdb9478990007e362b12f6d0ec4dcbd0229a4a23ee228215d68de5e481ccea"},
       }) {
    SCOPED_TRACE(c.what);
    const auto bytes = c.config.to_bytes();
    EXPECT_EQ(bytes, hex(c.bytes));
    EXPECT_EQ(c.config.object_hash().to_hex(), c.hash);
    // The database's own conversion has to give the same bytes as the member function, and its
    // reader below has to accept them.
    EXPECT_EQ(tarvel_merkledb::to_bytes(c.config), bytes);
    EXPECT_EQ(ConsensusConfig::from_bytes(bytes).value(), c.config);
    EXPECT_EQ(tarvel_merkledb::from_bytes<ConsensusConfig>(bytes).value(), c.config);
  }
  // 6 bytes of prefix, 32 of the first key, 4 of prefix, 32 of the second key and 24 for the
  // numbers make 98.
  EXPECT_EQ(hex(kOneValidatorHex).size(), 98u);
  // Empty input is a valid message in which each field is absent. Absent numbers read as zero, not
  // as the defaults of a new ConsensusConfig.
  EXPECT_EQ(ConsensusConfig::from_bytes(Bytes{}).value(), zeros);
}

// Sends the bytes through the decode and encode helpers with the schema from
// tarvel/blockchain.proto, as a check that does not depend on the C++ conversion.
TEST(ConsensusConfigBytes, ProtocAgrees) {
  const tarvel_proto_testing::ProtocSetup setup{tarvel_test::proto_roots(), "tarvel/blockchain.proto"};
  const auto decoded = tarvel_proto_testing::protoc_decode(setup, "tarvel.Config", with_one_validator().to_bytes());
  // Stops the test here on failure, because the next steps dereference the decoded text.
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  const auto encoded = tarvel_proto_testing::protoc_encode(setup, "tarvel.Config", *decoded);
  ASSERT_TRUE(encoded.has_value()) << encoded.error();
  EXPECT_EQ(*encoded, hex(kOneValidatorHex));
  // Decoding and encoding with one schema would give back the same bytes even if its field names
  // were mixed up. Finding 3000 under first_round_timeout ties a number to its name.
  EXPECT_NE(decoded->find("first_round_timeout: 3000"), std::string::npos) << *decoded;
}

// Breaks the message struct rather than the bytes, to reach conversion errors that come after
// parsing has succeeded. A missing key and a key of the wrong length end in the same message.
TEST(ConsensusConfigBytes, ConversionFailures) {
  struct Case {
    const char* what;
    std::function<void(pb::tarvel::Config&)> change;
  };
  // One byte short of the 32 that a PublicKey holds.
  const pb::tarvel::crypto::PublicKey bad{Bytes(31, 7), {}};
  // The last row leaves the first entry intact and appends a bad one, so the conversion has to
  // look at more than the first validator.
  for (const auto& c : {
           Case{"bad consensus key before a bad service key",
                [&](pb::tarvel::Config& m) {
                  m.validator_keys[0].consensus_key = bad;
                  m.validator_keys[0].service_key.reset();
                }},
           Case{"missing service key", [](pb::tarvel::Config& m) { m.validator_keys[0].service_key.reset(); }},
           Case{"missing consensus key", [](pb::tarvel::Config& m) { m.validator_keys[0].consensus_key.reset(); }},
           Case{"bad second entry", [&](pb::tarvel::Config& m) { m.validator_keys.push_back({bad, bad, {}}); }},
       }) {
    SCOPED_TRACE(c.what);
    // Made anew for each row, as the change functions edit the message in place and index
    // validator_keys[0], which therefore has to exist.
    auto message = with_one_validator().to_pb();
    c.change(message);
    EXPECT_EQ(ConsensusConfig::from_pb(message).error().message(), "Wrong PublicKey size");
  }
  // The single byte announces a field, but the input ends before its length, so this fails while
  // parsing and not while converting keys.
  EXPECT_EQ(ConsensusConfig::from_bytes(hex("0a")).error().message(), "truncated message");
}

TEST(ConsensusConfigBytes, ReadsWhatValidateRefuses) {
  ConsensusConfig refused = with_one_validator();
  // Two reasons for refusal at once: equal keys within one entry and, on the next line, a zero
  // transaction limit. Stored configs have to stay readable even so, since from_bytes() does not
  // call on validate()'s rules.
  refused.validator_keys.push_back(ValidatorKeys{K1, K1});
  refused.txs_block_limit = 0;
  EXPECT_FALSE(refused.validate().has_value());
  EXPECT_EQ(ConsensusConfig::from_bytes(refused.to_bytes()).value(), refused);
  // The default config has no validators, so validate() would refuse this one too.
  EXPECT_EQ(ConsensusConfig::from_bytes(ConsensusConfig{}.to_bytes()).value(), ConsensusConfig{});
}

// ---- Equality and debug text ----------------------------------------------

TEST(ConsensusConfig, EqualityAndWithValidatorKeys) {
  const auto base = ConsensusConfig{}.with_validator_keys({ValidatorKeys{K1, K2}, ValidatorKeys{K3, key(4)}});
  // base is const, so with_validator_keys() gives back a new config and leaves base as it was for
  // the comparisons below.
  EXPECT_EQ(base, base.with_validator_keys(base.validator_keys));
  // The same two entries in the other order make a different config. Order has meaning, because a
  // validator is identified by its position in this list.
  EXPECT_NE(base, base.with_validator_keys({ValidatorKeys{K3, key(4)}, ValidatorKeys{K1, K2}}));
  EXPECT_NE(base, base.with_validator_keys({ValidatorKeys{K1, K2}}));
  auto changed = base;
  changed.peers_timeout += 1;
  EXPECT_NE(base, changed);
  // Replacing the keys must keep the other settings: the 10001 set above survives, rather than
  // falling back to the default 10000. The call works on a copy, so changed can still be compared.
  EXPECT_EQ(ConsensusConfig(changed).with_validator_keys({}).peers_timeout, changed.peers_timeout);
}

TEST(ConsensusConfig, DebugText) {
  EXPECT_EQ(debug_string(ConsensusConfig{}),
            "ConsensusConfig { validator_keys: [], first_round_timeout: 3000, status_timeout: 5000, "
            "peers_timeout: 10000, txs_block_limit: 1000, max_message_len: 1048576, min_propose_timeout: 10, "
            "max_propose_timeout: 200, propose_timeout_threshold: 500 }");
  const auto two = ConsensusConfig{}.with_validator_keys({ValidatorKeys{K1, K2}, ValidatorKeys{K3, key(0xab)}});
  // Keys are cut to their first four bytes in lower-case hex, followed by dots. The second service
  // key uses 0xab to show the letter case, which digits alone would not.
  EXPECT_EQ(debug_string(two),
            "ConsensusConfig { validator_keys: [ValidatorKeys { consensus_key: PublicKey(\"01010101...\"), "
            "service_key: PublicKey(\"02020202...\") }, ValidatorKeys { consensus_key: PublicKey(\"03030303...\"), "
            "service_key: PublicKey(\"abababab...\") }], first_round_timeout: 3000, status_timeout: 5000, "
            "peers_timeout: 10000, txs_block_limit: 1000, max_message_len: 1048576, min_propose_timeout: 10, "
            "max_propose_timeout: 200, propose_timeout_threshold: 500 }");
}

TEST(ConsensusConfig, MultiLineDebugText) {
  // In this form each field takes a line of its own and ends with a comma, the last one included,
  // while an empty list stays on one line as [].
  EXPECT_EQ(pretty_debug_string(ConsensusConfig{}),
            "ConsensusConfig {\n    validator_keys: [],\n    first_round_timeout: 3000,\n    status_timeout: 5000,\n"
            "    peers_timeout: 10000,\n    txs_block_limit: 1000,\n    max_message_len: 1048576,\n"
            "    min_propose_timeout: 10,\n    max_propose_timeout: 200,\n    propose_timeout_threshold: 500,\n}");
  // Nested one level deep, as inside another record: every line moves four
  // spaces right but the first.
  const auto two = ConsensusConfig{}.with_validator_keys({ValidatorKeys{K1, K2}, ValidatorKeys{K3, key(0xab)}});
  // The depth of 1 counts as four spaces. Fields therefore start at column 8, list entries at 12,
  // their fields at 16 and the key text at 20, while the closing brace sits at 4.
  EXPECT_EQ(pretty_debug_string(two, 1),
            "ConsensusConfig {\n"
            "        validator_keys: [\n"
            "            ValidatorKeys {\n"
            "                consensus_key: PublicKey(\n"
            "                    \"01010101...\",\n"
            "                ),\n"
            "                service_key: PublicKey(\n"
            "                    \"02020202...\",\n"
            "                ),\n"
            "            },\n"
            "            ValidatorKeys {\n"
            "                consensus_key: PublicKey(\n"
            "                    \"03030303...\",\n"
            "                ),\n"
            "                service_key: PublicKey(\n"
            "                    \"abababab...\",\n"
            "                ),\n"
            "            },\n"
            "        ],\n"
            "        first_round_timeout: 3000,\n        status_timeout: 5000,\n        peers_timeout: 10000,\n"
            "        txs_block_limit: 1000,\n        max_message_len: 1048576,\n        min_propose_timeout: 10,\n"
            "        max_propose_timeout: 200,\n        propose_timeout_threshold: 500,\n    }");
}

// ---- validate errors --------------------------------------------------------

TEST(ConsensusConfigValidate, FirstErrorWins) {
  struct Case {
    const char* what;
    std::function<void(ConsensusConfig&)> change;
    const char* error;
  };
  // The rows also fix the order of the checks. In "equal keys seen before" the second entry {K1,
  // K1} both repeats K1 and has two equal keys, and the equal-keys message is the one reported.
  // The limits are tried at their edges: 201 against a maximum of 200, 200 against 200 for the
  // strict comparison, and 359 against 360.
  const Case cases[] = {
      {"no validators", [](ConsensusConfig& c) { c.validator_keys.clear(); },
       "Consensus configuration must have at least one validator."},
      {"equal keys", [](ConsensusConfig& c) { c.validator_keys = {{K1, K1}}; },
       "Consensus and service keys must be different."},
      {"equal keys seen before", [](ConsensusConfig& c) { c.validator_keys = {{K1, K2}, {K1, K1}}; },
       "Consensus and service keys must be different."},
      {"service key reused as consensus key", [](ConsensusConfig& c) { c.validator_keys = {{K1, K2}, {K2, K3}}; },
       "Duplicated keys are found: each consensus and service key must be unique"},
      {"consensus key reused as service key", [](ConsensusConfig& c) { c.validator_keys = {{K1, K2}, {K3, K1}}; },
       "Duplicated keys are found: each consensus and service key must be unique"},
      {"min above max", [](ConsensusConfig& c) { c.min_propose_timeout = 201; },
       "Invalid propose timeouts: min_propose_timeout should be less or equal then max_propose_timeout: min = 201, "
       "max = 200"},
      {"first round equal to max", [](ConsensusConfig& c) { c.first_round_timeout = 200; },
       "first_round_timeout(200) must be strictly larger than max_propose_timeout(200)"},
      {"no transactions", [](ConsensusConfig& c) { c.txs_block_limit = 0; },
       "txs_block_limit should not be equal to zero"},
      {"short messages", [](ConsensusConfig& c) { c.max_message_len = 359; },
       "max_message_len (359) must be at least 360"},
      {"no validators and no transactions",
       [](ConsensusConfig& c) {
         // Both settings are wrong, and only the missing validators are reported, so that check
         // comes before the one for the transaction limit.
         c.validator_keys.clear();
         c.txs_block_limit = 0;
       },
       "Consensus configuration must have at least one validator."},
      {"u64 maxima",
       [](ConsensusConfig& c) {
         // With all three equal, the minimum passes, as it may equal the maximum, and the first
         // round fails, as it must be strictly larger. The message has to print the full unsigned
         // value, not -1.
         c.first_round_timeout = UINT64_MAX;
         c.max_propose_timeout = UINT64_MAX;
         c.min_propose_timeout = UINT64_MAX;
       },
       "first_round_timeout(18446744073709551615) must be strictly larger than "
       "max_propose_timeout(18446744073709551615)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto config = with_one_validator();
    c.change(config);
    const auto result = config.validate();
    // Has to end the test before error() is read, because a successful result holds no error.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.error);
  }
}

// ---- validate warnings ------------------------------------------------------

TEST(ConsensusConfigValidate, WarningsAndBoundaries) {
  const std::string w7 = "warning|It is recommended that first_round_timeout ({}) be at least twice as large as "
                         "max_propose_timeout (200)";
  // Fills the {} in a copy of the template. The 200 in the template is fixed, so this helper fits
  // only rows that keep the default max_propose_timeout.
  const auto first_round = [&](std::uint64_t value) {
    auto out = w7;
    out.replace(out.find("{}"), 2, std::to_string(value));
    return out;
  };
  struct Case {
    const char* what;
    std::function<void(ConsensusConfig&)> change;
    std::vector<std::string> lines;
    // Rows may leave this out, and then validate() is expected to succeed. Warnings alone never
    // turn a config into a refused one.
    bool passes = true;
  };
  // Each limit is tried on both sides. Twice the maximum is 400, so 399 warns and 400 does not;
  // the range for txs_block_limit includes both 100 and 10000. A max_message_len of 360 is the
  // smallest that passes, yet it still warns.
  const Case cases[] = {
      {"unchanged", [](ConsensusConfig&) {}, {}},
      {"first round 399", [](ConsensusConfig& c) { c.first_round_timeout = 399; }, {first_round(399)}},
      {"first round twice max", [](ConsensusConfig& c) { c.first_round_timeout = 400; }, {}},
      {"min equal to max", [](ConsensusConfig& c) { c.min_propose_timeout = 200; }, {}},
      {"txs 99", [](ConsensusConfig& c) { c.txs_block_limit = 99; },
       {"warning|It is recommended that txs_block_limit (99) is in [100..10000] range"}},
      {"txs 100", [](ConsensusConfig& c) { c.txs_block_limit = 100; }, {}},
      {"txs 10000", [](ConsensusConfig& c) { c.txs_block_limit = 10000; }, {}},
      {"txs 10001", [](ConsensusConfig& c) { c.txs_block_limit = 10001; },
       {"warning|It is recommended that txs_block_limit (10001) is in [100..10000] range"}},
      {"len 360", [](ConsensusConfig& c) { c.max_message_len = 360; },
       {"warning|It is recommended that max_message_len (360) is at least 1048576."}},
      {"len 1048576", [](ConsensusConfig& c) { c.max_message_len = 1048576; }, {}},
      {"all three in order",
       [](ConsensusConfig& c) {
         // 201 is above the maximum of 200, so it is no error, but it is below 400 and warns. The
         // expected lines are compared in order, so the order of the warnings is fixed as well.
         c.first_round_timeout = 201;
         c.txs_block_limit = 1;
         c.max_message_len = 1000;
       },
       {first_round(201), "warning|It is recommended that txs_block_limit (1) is in [100..10000] range",
        "warning|It is recommended that max_message_len (1000) is at least 1048576."}},
      {"unchecked zeros",
       [](ConsensusConfig& c) {
         // Zero in these four fields gives neither an error nor a warning. For min_propose_timeout
         // it simply lies below the maximum.
         c.status_timeout = 0;
         c.peers_timeout = 0;
         c.propose_timeout_threshold = 0;
         c.min_propose_timeout = 0;
       },
       {}},
      {"u64 maxima do not overflow twice max",
       [](ConsensusConfig& c) {
         // Doubling the maximum in 64 bits would wrap: 2 * (2^64 - 2) becomes 2^64 - 4, which is
         // less than first_round_timeout, and the warning would be lost. The comparison has to
         // avoid that product.
         c.first_round_timeout = UINT64_MAX;
         c.max_propose_timeout = UINT64_MAX - 1;
       },
       {"warning|It is recommended that first_round_timeout (18446744073709551615) be at least twice as large as "
        "max_propose_timeout (18446744073709551614)"}},
      {"an error logs nothing",
       [](ConsensusConfig& c) {
         // 201 would give a warning by itself. No line is expected, so nothing may be logged until
         // all the error checks have passed.
         c.txs_block_limit = 0;
         c.first_round_timeout = 201;
       },
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto config = with_one_validator();
    c.change(config);
    // Must exist before validate() runs, or its lines would be missed. Each row gets its own
    // capture, so lines of earlier rows are not counted.
    const tarvel_core_testing::LogCapture capture("tarvel::blockchain::config");
    EXPECT_EQ(config.validate().has_value(), c.passes);
    EXPECT_EQ(capture.lines(), c.lines);
  }
}

// ---- Text forms -------------------------------------------------------------

const std::string kK1 = repeat("01", 32);
// Has to match the fill of K2, as kK1 does that of K1, because the parsed texts are compared with
// with_one_validator().
const std::string kK2 = repeat("02", 32);

TEST(ConsensusConfigText, WrittenFormsReadBack) {
  // The third config gives every number a different value, so two swapped fields would be noticed.
  // The fourth uses the largest values that survive both formats: INT64_MAX for the 64-bit fields,
  // because of TOML, and UINT32_MAX for the 32-bit ones.
  for (const auto& config : {ConsensusConfig{}, with_one_validator(),
                             ConsensusConfig{{{K1, K2}, {K3, key(4)}}, 1, 2, 3, 4, 5, 6, 7, UINT32_MAX},
                             ConsensusConfig{{}, INT64_MAX, INT64_MAX, INT64_MAX, UINT32_MAX, UINT32_MAX,
                                             INT64_MAX, INT64_MAX, UINT32_MAX}}) {
    SCOPED_TRACE(debug_string(config));
    const auto json = nlohmann::ordered_json(config).dump();
    EXPECT_EQ(tarvel_records::from_json<ConsensusConfig>(json).value(), config);
    const auto toml = tarvel_records::render_toml(to_toml(config)).value();
    EXPECT_EQ(tarvel_records::from_toml<ConsensusConfig>(toml).value(), config) << toml;
    // The same config as a named section, where the nested tables get longer headers than at the
    // top level. It is then read from the value of the only member.
    const auto section =
        tarvel_records::parse_toml(tarvel_records::render_toml(tarvel_records::table_node().add("consensus", to_toml(config))).value())
            .value();
    EXPECT_EQ(tarvel_records::read<ConsensusConfig>(section.members.at(0).value).value(), config);
  }
}

// TOML integers are signed 64-bit: writing a larger number fails, naming
// it; JSON keeps it.
TEST(ConsensusConfigText, NumbersBeyondTomlIntegers) {
  ConsensusConfig config;
  config.peers_timeout = UINT64_MAX;
  EXPECT_EQ(tarvel_records::from_json<ConsensusConfig>(nlohmann::ordered_json(config).dump()).value(), config);
  // to_toml() itself accepts the number, and the failure comes from render_toml(). The bound in
  // the message is 2^63 - 1.
  EXPECT_EQ(tarvel_records::render_toml(to_toml(config)).error().message(),
            "integer `18446744073709551615` for key `peers_timeout` is out of range: TOML integers are at most "
            "9223372036854775807");
}

TEST(ConsensusConfigText, WrittenJsonAndToml) {
  // An empty validator list is left out of the JSON altogether, so the reader has to accept a
  // config without that field. The other fields keep their declared order.
  EXPECT_EQ(nlohmann::ordered_json(ConsensusConfig{}).dump(),
            R"({"first_round_timeout":3000,"status_timeout":5000,"peers_timeout":10000,"txs_block_limit":1000,)"
            R"("max_message_len":1048576,"min_propose_timeout":10,"max_propose_timeout":200,)"
            R"("propose_timeout_threshold":500})");
  EXPECT_EQ(nlohmann::ordered_json(with_one_validator()).dump(),
            R"({"validator_keys":[{"consensus_key":")" + kK1 + R"(","service_key":")" + kK2 +
                R"("}],"first_round_timeout":3000,"status_timeout":5000,"peers_timeout":10000,)"
                R"("txs_block_limit":1000,"max_message_len":1048576,"min_propose_timeout":10,)"
                R"("max_propose_timeout":200,"propose_timeout_threshold":500})");
  // TOML keys come out sorted by name, unlike in JSON. The validator tables have to follow the
  // plain numbers, because in TOML a key written after a [[...]] header belongs to that table.
  EXPECT_EQ(tarvel_records::render_toml(tarvel_records::table_node().add("consensus", to_toml(with_one_validator())))
                .value(),
            "[consensus]\nfirst_round_timeout = 3000\nmax_message_len = 1048576\nmax_propose_timeout = 200\n"
            "min_propose_timeout = 10\npeers_timeout = 10000\npropose_timeout_threshold = 500\n"
            "status_timeout = 5000\ntxs_block_limit = 1000\n\n[[consensus.validator_keys]]\nconsensus_key = \"" +
                kK1 + "\"\nservice_key = \"" + kK2 + "\"\n");
}

// The TOML section forms and the JSON forms of one configuration.
TEST(ConsensusConfigText, SectionInlineAndSequenceFormsReadTheSame) {
  const std::string numbers =
      "first_round_timeout = 3000\nstatus_timeout = 5000\npeers_timeout = 10000\ntxs_block_limit = 1000\n"
      "max_message_len = 1048576\nmin_propose_timeout = 10\nmax_propose_timeout = 200\n"
      "propose_timeout_threshold = 500\n";
  // The same settings joined by commas, as an inline table needs them.
  const std::string inline_numbers =
      "first_round_timeout = 3000, status_timeout = 5000, peers_timeout = 10000, txs_block_limit = 1000, "
      "max_message_len = 1048576, min_propose_timeout = 10, max_propose_timeout = 200, "
      "propose_timeout_threshold = 500";
  const std::string keys = "consensus_key = \"" + kK1 + "\"\nservice_key = \"" + kK2 + "\"\n";
  struct Case {
    const char* what;
    std::string text;
    bool toml;
  };
  // In the sequence forms fields are matched by position, in declared order, and a validator is a
  // pair of consensus key and service key. The last row adds unknown keys at both levels, which
  // are skipped, and puts service_key first, which must not matter when fields are named.
  const Case cases[] = {
      {"toml section with an array of tables", "[consensus]\n" + numbers + "[[consensus.validator_keys]]\n" + keys,
       true},
      {"toml inline table",
       "consensus = { validator_keys = [{ consensus_key = \"" + kK1 + "\", service_key = \"" + kK2 + "\" }], " +
           inline_numbers + " }\n",
       true},
      {"toml sequences",
       "consensus = [[[\"" + kK1 + "\", \"" + kK2 + "\"]], 3000, 5000, 10000, 1000, 1048576, 10, 200, 500]\n", true},
      {"json sequences",
       R"({"consensus": [[[")" + kK1 + R"(", ")" + kK2 + R"("]], 3000, 5000, 10000, 1000, 1048576, 10, 200, 500]})",
       false},
      {"json with an unknown key",
       R"({"consensus": {"extra": [1, {"x": 2}], "validator_keys": [{"service_key": ")" + kK2 +
           R"(", "consensus_key": ")" + kK1 +
           R"(", "other": 1}], "first_round_timeout": 3000, "status_timeout": 5000, "peers_timeout": 10000, )"
           R"("txs_block_limit": 1000, "max_message_len": 1048576, "min_propose_timeout": 10, )"
           R"("max_propose_timeout": 200, "propose_timeout_threshold": 500}})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto node = c.toml ? tarvel_records::parse_toml(c.text) : tarvel_records::parse_json(c.text);
    ASSERT_TRUE(node.has_value()) << node.error().full_message();
    // Guards the access to members[0] below.
    ASSERT_EQ(node->members.size(), 1u);
    const auto config = tarvel_records::read<ConsensusConfig>(node->members[0].value);
    ASSERT_TRUE(config.has_value()) << config.error().full_message();
    EXPECT_EQ(*config, with_one_validator());
  }
}

TEST(ConsensusConfigText, ReaderTexts) {
  // Has no braces, so that rows can put fields before or after it, as the duplicate-field rows do.
  const std::string numbers =
      R"("first_round_timeout": 3000, "status_timeout": 5000, "peers_timeout": 10000, "txs_block_limit": 1000, )"
      R"("max_message_len": 1048576, "min_propose_timeout": 10, "max_propose_timeout": 200, )"
      R"("propose_timeout_threshold": 500)";
  struct Case {
    std::string text;
    const char* description;
  };
  // A missing field is named in declared order, and validator_keys is never the one named, since
  // it may be absent. That also explains "[]": the absent first element is filled in, and the
  // count stops at 1. A number outside the field's range is an invalid value, such as 4294967296
  // for a u32, while a fraction or a string is an invalid type.
  const Case cases[] = {
      {R"({"first_round_timeout": 3000})", "missing field `status_timeout`"},
      {"{}", "missing field `first_round_timeout`"},
      {R"({"status_timeout": 1, "validator_keys": []})", "missing field `first_round_timeout`"},
      {"{" + numbers + R"(, "peers_timeout": 1})", "duplicate field `peers_timeout`"},
      {R"({"validator_keys": [], "validator_keys": [], )" + numbers + "}", "duplicate field `validator_keys`"},
      {"5", "invalid type: integer `5`, expected struct ConsensusConfig"},
      {R"("text")", "invalid type: string \"text\", expected struct ConsensusConfig"},
      {R"({"validator_keys": [5], )" + numbers + "}", "invalid type: integer `5`, expected struct ValidatorKeys"},
      {"[]", "invalid length 1, expected struct ConsensusConfig with 9 elements"},
      {"[[], 3000]", "invalid length 2, expected struct ConsensusConfig with 9 elements"},
      {"[[], 1, 2, 3, 4, 5, 6, 7, 8, 9]", "invalid length 10, expected struct ConsensusConfig with 9 elements"},
      {R"({"validator_keys": [[")" + kK1 + R"("]], )" + numbers + "}",
       "invalid length 1, expected struct ValidatorKeys with 2 elements"},
      {R"({"validator_keys": [[")" + kK1 + R"(", ")" + kK2 + R"(", ")" + kK2 + R"("]], )" + numbers + "}",
       "invalid length 3, expected struct ValidatorKeys with 2 elements"},
      {R"({"validator_keys": [{"consensus_key": ")" + kK1 + R"("}], )" + numbers + "}",
       "missing field `service_key`"},
      {R"({"validator_keys": [{"consensus_key": "0101", "service_key": ")" + kK2 + R"("}], )" + numbers + "}",
       "Invalid hex"},
      {R"({"validator_keys": [{"consensus_key": ")" + repeat("zz", 32) + R"(", "service_key": ")" + kK2 +
           R"("}], )" + numbers + "}",
       "Invalid hex"},
      {R"({"first_round_timeout": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"first_round_timeout": 1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"first_round_timeout": 1, "status_timeout": 1, "peers_timeout": 1, "txs_block_limit": 4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"first_round_timeout": 1, "status_timeout": 1, "peers_timeout": 1, "txs_block_limit": "5"})",
       "invalid type: string \"5\", expected u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = tarvel_records::from_json<ConsensusConfig>(c.text);
    ASSERT_FALSE(result.has_value());
    // Only message() is compared; the longer full_message() is printed when a row fails.
    EXPECT_EQ(result.error().message(), c.description) << result.error().full_message();
  }
  // TOML gives the same texts.
  const auto toml = tarvel_records::from_toml<ConsensusConfig>("first_round_timeout = 3000\n");
  ASSERT_FALSE(toml.has_value());
  EXPECT_EQ(toml.error().message(), "missing field `status_timeout`");
  // No other field is present, yet the bad value is reported rather than the missing
  // first_round_timeout, so values that are present are checked before absent ones.
  const auto negative = tarvel_records::from_toml<ConsensusConfig>("max_message_len = -5\n");
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().message(), "invalid value: integer `-5`, expected u32");
}

}  // namespace
