/*
 * Pins down the outside forms of the runtime types: text, Protobuf, database bytes and JSON. Most
 * tests build a value from short text, convert it and compare the result with a literal or with
 * the value read back. The forms differ in strictness, as the text parser enforces the artifact
 * name rule while Protobuf and JSON reading let a name with a blank through. Absent optional
 * values also have their own shape in each form, which the state and migration tests spell out.
 */
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tarvel_base/panic.h"
#include "tarvel/runtime/types.h"
#include "tarvel_merkledb/hash.h"
#include "tarvel_proto/message.h"
#include "test_util.h"

namespace {
namespace runtime_types_test {  // this file's own names, apart from the test files compiled with it

using tarvel::ArtifactId;
using tarvel::ArtifactState;
using tarvel::ArtifactStatus;
using tarvel::InstanceMigration;
using tarvel::InstanceSpec;
using tarvel::InstanceState;
using tarvel::InstanceStatus;
using tarvel::MigrationStatus;
using tarvel::Version;
using json = nlohmann::ordered_json;

// Like the artifact helper below, this unwraps the parse result unchecked and is meant for valid
// literals only.
Version v(const char* text) { return Version::parse(text).value(); }
ArtifactId artifact(const char* text) { return ArtifactId::from_str(text).value(); }

TEST(ArtifactIdText, ParseAndPrintAreInverse) {
  // The last text uses 4294967295, the largest runtime id that fits in 32 bits, and the second one
  // has both a pre-release and a build part.
  for (const char* text : {"0:a:1.0.0", "0:a:1.0.0-rc.1+b5", "7:a/b.c_d-e:0.2.3", "4294967295:9:1.0.0"}) {
    auto parsed = ArtifactId::from_str(text);
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error().message();
    EXPECT_EQ(parsed->to_string(), text);
  }
  const auto a = artifact("0:a:1.0.0-rc.1+b5");
  EXPECT_EQ(a.runtime_id, 0u);
  EXPECT_EQ(a.name, "a");
  // The - and + separators are not part of the stored pieces, so printing has to put them back.
  EXPECT_EQ(a.version.pre, "rc.1");
  EXPECT_EQ(a.version.build, "b5");
  // A leading plus is accepted but can't be recovered from the number 3, which is why this text is
  // not in the round-trip list above.
  EXPECT_EQ(artifact("+3:a:1.0.0").runtime_id, 3u);
}

TEST(ArtifactIdText, RefusalsInOrder) {
  // The expected messages come from the version parser itself, so these rows hold even if its
  // wording changes. In 0:a:1.0.0:x only the first two colons separate, and the remainder 1.0.0:x
  // reaches that parser whole.
  const std::string version_error = Version::parse("1.0.0:x").error().message();
  const std::string bad_version_error = Version::parse("x").error().message();
  struct Case {
    const char* text;
    std::string message;
  };
  // A lone plus counts as an empty number, but a second sign is an invalid digit, and so is a
  // minus. The id 4294967296 is one past the 32-bit limit. The accented letter is valid UTF-8 and
  // is still refused, as names are limited to the listed ASCII characters.
  const std::vector<Case> cases = {
      {"0:a", "Wrong `ArtifactId` format, should be in form \"runtime_id:name:version\""},
      {"", "Wrong `ArtifactId` format, should be in form \"runtime_id:name:version\""},
      {"0:a:1.0.0:x", version_error},
      {":a:1.0.0", "cannot parse integer from empty string"},
      {"+:a:1.0.0", "cannot parse integer from empty string"},
      {"++1:a:1.0.0", "invalid digit found in string"},
      {"-1:a:1.0.0", "invalid digit found in string"},
      {"4294967296:a:1.0.0", "number too large to fit in target type"},
      {"0::1.0.0", "Artifact name should not be empty"},
      {"0:a b:1.0.0", "Artifact name contains an illegal character, use only: `a-zA-Z0-9` and `/_.-`"},
      {"0:caf\xc3\xa9:1.0.0", "Artifact name contains an illegal character, use only: `a-zA-Z0-9` and `/_.-`"},
      // The version is read before the name rule.
      {"0:a b:x", bad_version_error},
  };
  for (const auto& c : cases) {
    auto parsed = ArtifactId::from_str(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().message(), c.message) << c.text;
  }
}

TEST(ArtifactIdText, CreateAppliesNameRuleButProtobufDoesNot) {
  EXPECT_EQ(ArtifactId::create(tarvel::RuntimeIdentifier::Java, "", v("1.0.0")).error().message(),
            "Artifact name should not be empty");
  EXPECT_EQ(ArtifactId::create(tarvel::RuntimeIdentifier::Java, "ok", v("1.0.0"))->runtime_id, 1u);

  pb::tarvel::runtime::ArtifactId message;
  message.name = "with blank";
  message.version = "1.0.0";
  // Conversion from Protobuf skips the name rule, so a name that create would refuse comes through
  // unchanged.
  auto converted = tarvel_proto::from_pb<ArtifactId>(message);
  ASSERT_TRUE(converted.has_value());
  EXPECT_EQ(converted->name, "with blank");

  // The version is still parsed on this path, and an empty one makes the conversion fail.
  message.version = "";
  EXPECT_FALSE(tarvel_proto::from_pb<ArtifactId>(message).has_value());
}

// Key, value and hash all rest on the same Protobuf encoding. Changing that encoding would
// therefore move existing entries to other keys and alter their hashes.
TEST(ArtifactIdKey, KeyBytesAreProtobufBytes) {
  for (const char* text : {"0:a:1.0.0", "3:b:2.0.0+b1"}) {
    const auto a = artifact(text);
    const auto expected = tarvel_proto::encode(tarvel_proto::to_pb(a)).value();
    EXPECT_EQ(tarvel_merkledb::key_bytes(a), expected);
    EXPECT_EQ(tarvel_merkledb::to_bytes(a), expected);
    // The texts are compared because equality ignores build metadata: a key that lost +b1 would
    // still compare equal to the original.
    EXPECT_EQ(tarvel_merkledb::KeyCodec<ArtifactId>::read(expected).to_string(), text);
    EXPECT_EQ(tarvel_merkledb::object_hash(a), tarvel_crypto::hash(expected));
  }
  // Runtime id 0 is left out: 12 01 "a" 1a 05 "1.0.0".
  EXPECT_EQ(tarvel_merkledb::key_bytes(artifact("0:a:1.0.0")), tarvel_test::hex("12 01 61 1a 05 31 2e 30 2e 30"));
  // The single byte ff announces a continuation that never comes. Reading a key has no error
  // result, so bad bytes end in a panic.
  EXPECT_THROW(tarvel_merkledb::KeyCodec<ArtifactId>::read(tarvel_test::hex("ff")), tarvel::Panic);
}

TEST(ArtifactIdCompare, UpgradesAndEquality) {
  struct Case {
    const char* a;
    const char* b;
    bool upgrade;
  };
  // An upgrade needs the same name and a higher version, while the runtime may differ, as in the
  // second row. A pre-release ranks below its release, so 1.0.0-rc.1 does not upgrade 1.0.0. Build
  // metadata does not count in the order.
  for (const auto& c : std::vector<Case>{
           {"0:a:1.1.0", "0:a:1.0.0", true},
           {"1:a:1.1.0", "0:a:1.0.0", true},
           {"0:a:1.0.0", "0:a:1.0.0", false},
           {"0:a:1.0.0-rc.1", "0:a:1.0.0", false},
           {"0:a:1.0.0+b2", "0:a:1.0.0+b1", false},
           {"0:b:1.1.0", "0:a:1.0.0", false},
       }) {
    EXPECT_EQ(artifact(c.a).is_upgrade_of(artifact(c.b)), c.upgrade) << c.a << " over " << c.b;
  }
  EXPECT_EQ(artifact("0:a:1.0.0+b2"), artifact("0:a:1.0.0+b1"));
  // Equality does take the runtime id into account, unlike the upgrade check.
  EXPECT_NE(artifact("0:a:1.0.0"), artifact("1:a:1.0.0"));
}

TEST(ArtifactIdJson, WriteAndRead) {
  // The JSON type keeps insertion order, so this literal also fixes the order in which the fields
  // are written.
  EXPECT_EQ(json(artifact("0:a:1.0.0")).dump(), R"({"runtime_id":0,"name":"a","version":"1.0.0"})");

  // Reading is looser than writing: fields may come in any order, unknown ones are skipped, an
  // array in field order works too, and the name rule is not applied.
  for (const char* text : {R"({"version":"1.0.0","name":"a","runtime_id":0,"other":1})", R"([0,"a","1.0.0"])",
                           R"({"runtime_id":0,"name":"a b","version":"1.0.0"})"}) {
    auto read = tarvel_records::from_json<ArtifactId>(text);
    ASSERT_TRUE(read.has_value()) << text << ": " << read.error().full_message();
    EXPECT_EQ(read->version, v("1.0.0"));
  }
  struct Case {
    const char* text;
    const char* contains;
  };
  // The text form is not accepted as a JSON string, and an array must have exactly three elements.
  // A repeated field is an error instead of the last one winning.
  for (const auto& c : std::vector<Case>{
           {R"([0,"a"])", "expected struct ArtifactId with 3 elements"},
           {R"("0:a:1.0.0")", "expected struct ArtifactId"},
           {R"([0,"a","1.0.0",1])", "invalid length"},
           {R"({"runtime_id":4294967296,"name":"a","version":"1.0.0"})", "u32"},
           {R"({"runtime_id":0,"name":"a"})", "missing field `version`"},
           {R"({"runtime_id":0,"name":"a","name":"b","version":"1.0.0"})", "duplicate field `name`"},
       }) {
    auto read = tarvel_records::from_json<ArtifactId>(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    // Only a fragment is searched for, so the rest of the message may change freely.
    EXPECT_NE(read.error().full_message().find(c.contains), std::string::npos) << read.error().full_message();
  }
}

TEST(InstanceStatusTest, PredicatesAndText) {
  // The empty third member means that the migration has no completed hash yet.
  const auto migrating = InstanceStatus::migrating(InstanceMigration{artifact("0:a:2.0.0"), v("2.0.0"), {}});
  struct Row {
    InstanceStatus status;
    const char* text;
    bool active, read, resume, stop, freeze;
  };
  // The flags follow the member order of Row: active, read, resume, stop, freeze. A frozen
  // instance is the only one that can be both resumed and stopped. A migrating one keeps read
  // access but allows none of the three transitions.
  for (const auto& r : std::vector<Row>{
           {InstanceStatus::active(), "active", true, true, false, true, true},
           {InstanceStatus::stopped(), "stopped", false, false, true, false, false},
           {InstanceStatus::frozen(), "frozen", false, true, true, true, false},
           {migrating, "migrating", false, true, false, false, false},
       }) {
    EXPECT_EQ(r.status.to_string(), r.text);
    EXPECT_EQ(r.status.is_active(), r.active) << r.text;
    EXPECT_EQ(r.status.provides_read_access(), r.read) << r.text;
    EXPECT_EQ(r.status.can_be_resumed(), r.resume) << r.text;
    EXPECT_EQ(r.status.can_be_stopped(), r.stop) << r.text;
    EXPECT_EQ(r.status.can_be_frozen(), r.freeze) << r.text;
  }
  // A missing status has a text of its own, so callers need not test for it first.
  EXPECT_EQ(tarvel::status_text(std::nullopt), "none");
}

// The two empty values are the data version and the current status; only the pending status is
// set. Tests that need a filled-in field set it on their own copy.
InstanceState sample_state() {
  return InstanceState{InstanceSpec::from_raw_parts(100, "x", artifact("0:a:1.0.0")), std::nullopt, std::nullopt,
                       InstanceStatus::active()};
}

TEST(InstanceStateTest, DataVersionAndAssociatedArtifact) {
  auto state = sample_state();
  // Without a data version of its own, the instance is taken to have data of its artifact's
  // version, 1.0.0.
  EXPECT_EQ(state.effective_data_version(), v("1.0.0"));
  EXPECT_EQ(state.associated_artifact(), artifact("0:a:1.0.0"));
  state.data_version = v("2.0.0");
  EXPECT_EQ(state.effective_data_version(), v("2.0.0"));
  // Once the data is at 2.0.0 the artifact 0:a:1.0.0 no longer matches it, so no artifact is
  // associated with the instance.
  EXPECT_EQ(state.associated_artifact(), std::nullopt);
  EXPECT_EQ(state.spec.to_string(), "0:a:1.0.0@100:x");
}

TEST(InstanceStateTest, ProtobufRoundTripAndRules) {
  auto state = sample_state();
  // The sample leaves the status and data version empty, so they are filled here to send a nested
  // migration and its hash through the round trip.
  state.status = InstanceStatus::migrating(
      InstanceMigration{artifact("0:a:2.0.0"), v("2.0.0"), tarvel_crypto::hash(tarvel_test::hex("01"))});
  state.data_version = v("1.5.0");
  auto bytes = tarvel_merkledb::to_bytes(state);
  EXPECT_EQ(tarvel_merkledb::from_bytes<InstanceState>(bytes).value(), state);

  auto message = tarvel_proto::to_pb(sample_state());
  // Both statuses are always written; none is `simple` = NONE.
  ASSERT_TRUE(message.status.has_value());
  EXPECT_EQ(std::get<pb::tarvel::runtime::InstanceStatus::Simple>(message.status->status),
            pb::tarvel::runtime::InstanceStatus::Simple::NONE);
  // A missing data version becomes an empty string, which reads back as missing.
  EXPECT_EQ(message.data_version, "");
  EXPECT_EQ(tarvel_proto::from_pb<InstanceState>(message).value(), sample_state());

  // Absence has to be written out as NONE: a message with no status at all is refused on reading.
  // A writer that dropped the field for an empty status would produce data that can't be loaded.
  auto without_status = message;
  without_status.status.reset();
  EXPECT_EQ(tarvel_proto::from_pb<InstanceState>(without_status).error().message(), "No variant specified for `InstanceStatus`");
  // The pending status follows the same rule, checked separately since the current status is
  // intact here.
  auto without_pending = message;
  without_pending.pending_status.reset();
  EXPECT_EQ(tarvel_proto::from_pb<InstanceState>(without_pending).error().message(), "No variant specified for `InstanceStatus`");
}

TEST(InstanceMigrationTest, NoCompletedHashIsAnEmptyHashMessage) {
  const InstanceMigration migration{artifact("0:a:2.0.0"), v("2.0.0"), std::nullopt};
  auto message = tarvel_proto::to_pb(migration);
  // The hash message is present but has no data, so a missing hash still leaves a trace in the
  // encoded bytes.
  ASSERT_TRUE(message.completed_hash.has_value());
  EXPECT_TRUE(message.completed_hash->data.empty());
  EXPECT_EQ(tarvel_proto::from_pb<InstanceMigration>(message).value(), migration);
  // Reading also accepts the field being absent altogether, and both forms give the same value.
  message.completed_hash.reset();
  EXPECT_EQ(tarvel_proto::from_pb<InstanceMigration>(message).value(), migration);
  // Data that is neither empty nor of full hash length is an error, so a damaged hash is not
  // mistaken for a missing one.
  message.completed_hash = pb::tarvel::crypto::Hash{{1, 2, 3}, {}};
  EXPECT_EQ(tarvel_proto::from_pb<InstanceMigration>(message).error().message(), "Wrong Hash size");
}

TEST(MigrationStatusTest, Variants) {
  const MigrationStatus ok{tarvel_crypto::hash(tarvel_test::hex("02"))};
  // An empty error text is the hardest failure to preserve: it must still come back as a failure
  // and not as a message without a variant.
  const MigrationStatus failed{std::unexpected(std::string())};
  for (const auto& status : {ok, failed}) {
    EXPECT_EQ(tarvel_merkledb::from_bytes<MigrationStatus>(tarvel_merkledb::to_bytes(status)).value(), status);
  }
  // With neither a hash nor an error there is no outcome to report, so the default message is
  // refused.
  EXPECT_EQ(tarvel_proto::from_pb<MigrationStatus>({}).error().message(),
            "Invalid Protobuf for `MigrationStatus`: neither of variants is specified");
  pb::tarvel::runtime::MigrationStatus short_hash;
  // Assigning a Hash selects the hash member of the oneof by its type, and the single byte then
  // fails the size check.
  short_hash.result = pb::tarvel::crypto::Hash{{1}, {}};
  EXPECT_EQ(tarvel_proto::from_pb<MigrationStatus>(short_hash).error().message(), "Wrong Hash size");
}

TEST(ArtifactStateTest, StoredForm) {
  // Deploying is used with a non-empty deploy spec, so both fields have to survive storage.
  const ArtifactState state{{1, 2}, ArtifactStatus::Deploying};
  EXPECT_EQ(tarvel_merkledb::from_bytes<ArtifactState>(tarvel_merkledb::to_bytes(state)).value(), state);
  EXPECT_EQ(tarvel::to_string(ArtifactStatus::Unloading), "unloading");
  EXPECT_EQ(tarvel::to_string(ArtifactStatus::Active), "active");
}

TEST(RuntimeJson, Shapes) {
  EXPECT_EQ(json(tarvel::CallInfo{5, 2}).dump(), R"({"instance_id":5,"method_id":2})");
  auto state = sample_state();
  // The two optional fields differ when empty: the status is written as null, while the data
  // version is left out entirely.
  EXPECT_EQ(json(state).dump(),
            R"({"spec":{"id":100,"name":"x","artifact":{"runtime_id":0,"name":"a","version":"1.0.0"}},)"
            R"("status":null,"pending_status":{"type":"active"}})");
  state.data_version = v("2.0.0");
  // The migration's fields sit next to the type tag instead of in a nested object. With no
  // completed hash that key is missing, and it appears as hex text once the hash is set below.
  state.status = InstanceStatus::migrating(InstanceMigration{artifact("0:a:2.0.0"), v("2.0.0"), std::nullopt});
  const json j = state;
  EXPECT_EQ(j["data_version"], "2.0.0");
  EXPECT_EQ(j["status"].dump(),
            R"({"type":"migrating","target":{"runtime_id":0,"name":"a","version":"2.0.0"},"end_version":"2.0.0"})");
  const auto hash = tarvel_crypto::hash(tarvel_test::hex("01"));
  state.status->migration->completed_hash = hash;
  EXPECT_EQ(json(state)["status"]["completed_hash"], hash.to_hex());
}

TEST(CallerTest, Author) {
  std::array<std::uint8_t, 32> raw{};
  // One non-zero byte makes the key distinct from a default-filled one.
  raw[0] = 7;
  const tarvel_crypto::PublicKey key(raw);
  EXPECT_EQ(tarvel::Caller{tarvel::Caller::TransactionAuthor{key}}.author(), key);
  // Only a transaction has an author; calls made by a service or by the blockchain itself yield an
  // empty result, which callers must handle.
  EXPECT_EQ(tarvel::Caller{tarvel::Caller::ServiceInstance{3}}.author(), std::nullopt);
  EXPECT_EQ(tarvel::Caller{tarvel::Caller::BlockchainEvent{}}.author(), std::nullopt);
}

}  // namespace runtime_types_test
}  // namespace
