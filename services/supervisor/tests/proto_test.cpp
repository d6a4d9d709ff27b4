// The supervisor's messages under the ledger's byte rules, and protoc's
// agreement where its rules are the same.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tarvel_proto_testing/any_message.h"
#include "tarvel_proto_testing/message_cases.h"
#include "tarvel_proto_testing/protoc.h"
#include "tarvel_supervisor/proto/schema.h"
#include "tarvel_supervisor/proto/service.h"
#include "tarvel_testing/hex.h"

namespace {

using namespace pb::tarvel::supervisor;
using tarvel_proto::DecodeErrorKind;
using tarvel_proto_testing::any_message;
using tarvel_proto_testing::AnyMessage;
using tarvel_testing::hex;
using tarvel_testing::to_hex;
using Bytes = std::vector<std::uint8_t>;

// Pins the supervisor's messages to exact byte strings in both directions. One list of built
// messages with their expected hex feeds our own writer and, through the lookup of the defining
// .proto file, a comparison with protoc, so a row has to hold for both. Reading starts from bytes
// instead: it checks what is decoded, what is written back and which error broken input gives. The
// last tests check that the two .proto files compile together and that their embedded texts carry
// the expected lines.
pb::tarvel::runtime::ArtifactId artifact(std::string name, std::string version) {
  pb::tarvel::runtime::ArtifactId a;
  a.name = std::move(name);
  a.version = std::move(version);
  return a;
}

// Emplacing by index makes the stop member the active one before its id is set, so `stop(0)` still
// has a member chosen and differs from a default ConfigChange.
ConfigChange stop(std::uint32_t id) {
  ConfigChange c;
  c.kind.emplace<ConfigChange::STOP_SERVICE>().instance_id = id;
  return c;
}

// The file that defines a message type.
std::string file_of(const std::string& type) {
  // Types listed here belong to schema.proto and any other name falls through to service.proto. A
  // message added to schema.proto needs its name here too, or the protoc comparison is pointed at
  // the wrong file.
  for (const char* t : {"ConfigProposalWithHash", "ErrorInfo", "AsyncEventState", "MigrationState"}) {
    if (type == std::string("tarvel.supervisor.") + t) return "schema.proto";
  }
  return "service.proto";
}

using tarvel_proto_testing::EncodeCase;

// Each row holds a name, the message and its expected hex, with or without spaces. Zero numbers
// and empty strings are left out of the bytes, while a nested message that is present is written
// even when it is empty.
std::vector<EncodeCase> encode_cases() {
  std::vector<EncodeCase> cases;
  {
    ConfigPropose p;
    p.actual_from = 5;
    p.changes = {stop(3)};
    p.configuration_number = 1;
    // 08 05 is field 1 with 5. 12 04 opens field 2 with four bytes, in which 22 02 08 03 is the
    // stop member (field 4) holding id 3. 18 01 is field 3 with 1.
    cases.push_back({"proposal", any_message(p), "08 05 12 04 22 02 08 03 18 01"});
    cases.push_back({"empty proposal", any_message(ConfigPropose{}), ""});
    // The zero id disappears but the member's own tag stays, with length 0. Without it a reader
    // could not tell this change from one with no member, which writes nothing.
    cases.push_back({"empty stop change", any_message(stop(0)), "22 00"});
    cases.push_back({"no change member", any_message(ConfigChange{}), ""});
  }
  {
    ConfigPropose p;
    p.actual_from = 12;
    StartService s;
    s.artifact = artifact("vask", "1.0.0");
    s.name = "vask";
    ConfigChange c;
    c.kind.emplace<ConfigChange::START_SERVICE>(s);
    p.changes = {c};
    // The lengths nest: the artifact takes 13 bytes (0d), with its own tag and the 6-byte name
    // that makes 21 (15) for the start member, and its tag and length bring the change to 23 (17).
    cases.push_back({"start proposal", any_message(p), "080c12171a150a0d12047661736b1a05312e302e3012047661736b"});
  }
  {
    ConfigVote v;
    // 32 bytes of data need a 2-byte header, so the enclosing hash message is 34 bytes long, which
    // is the 22 after the first 0a.
    v.propose_hash.emplace().data = Bytes(32, 1);
    cases.push_back({"vote", any_message(v),
                     "0a 22 0a 20 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 "
                     "01 01 01 01 01 01"});
    cases.push_back(
        {"vote with an empty hash", any_message(ConfigVote{.propose_hash = pb::tarvel::crypto::Hash{}}), "0a 00"});
  }
  {
    DeployRequest d;
    d.artifact = artifact("foo", "1.0.0");
    d.deadline_height = 10;
    cases.push_back({"deploy request", any_message(d), "0a 0c 12 03 66 6f 6f 1a 05 31 2e 30 2e 30 18 0a"});
    // Fields go out in order of number, not of assignment: spec (12) lands before the deadline
    // (18) although it is set after it, and seed (20) comes last.
    d.seed = 1;
    d.spec = {1, 2};
    cases.push_back({"deploy request with spec and seed", any_message(d),
                     "0a 0c 12 03 66 6f 6f 1a 05 31 2e 30 2e 30 12 02 01 02 18 0a 20 01"});
    DeployResult r;
    r.request = DeployRequest{};
    // The OK alternative has no content, yet it must be written as 0a 00 inside the status, or the
    // result would read as having no outcome at all.
    r.result.emplace().result.emplace<pb::tarvel::runtime::ExecutionStatus::OK>();
    cases.push_back({"deploy result", any_message(r), "0a 00 12 02 0a 00"});
  }
  {
    MigrationRequest m;
    m.new_artifact = artifact("foo", "2.0.0");
    m.service = "foo";
    m.deadline_height = 10;
    cases.push_back({"migration request", any_message(m), "0a0c1203666f6f1a05322e302e301203666f6f180a"});
    MigrationResult r;
    r.request = MigrationRequest{};
    r.status.emplace().result.emplace<pb::tarvel::runtime::MigrationStatus::ERROR>("x");
    cases.push_back({"migration result", any_message(r), "0a 00 12 03 12 01 78"});
  }
  {
    ResumeService r;
    // A tag is the field number times 8 plus the wire type, so resume as field 5 gives 2a, and
    // params as field 3 give 1a inside it. Field 2 is left unused here, which the reading test
    // relies on.
    r.instance_id = 2;
    r.params = {7};
    ConfigChange c;
    c.kind.emplace<ConfigChange::RESUME_SERVICE>(r);
    cases.push_back({"resume params are field 3", any_message(c), "2a 05 08 02 1a 01 07"});
    ServiceConfig s;
    s.instance_id = 1;
    s.params = {9};
    c.kind.emplace<ConfigChange::SERVICE>(s);
    cases.push_back({"service config", any_message(c), "12 05 08 01 12 01 09"});
    // The same `c` is reused: emplacing a new alternative drops the previous one, so nothing of
    // the service config reaches these bytes.
    c.kind.emplace<ConfigChange::FREEZE_SERVICE>();
    cases.push_back({"empty freeze", any_message(c), "32 00"});
    c.kind.emplace<ConfigChange::UNLOAD_ARTIFACT>();
    cases.push_back({"unload without artifact", any_message(c), "3a 00"});
    c.kind.emplace<ConfigChange::CONSENSUS>();
    cases.push_back({"empty consensus config", any_message(c), "0a 00"});
  }
  // Simple is the zero value of the mode and so takes no bytes, while decentralized is 1 and is
  // written as 08 01.
  cases.push_back({"simple mode", any_message(Config{}), ""});
  cases.push_back({"decentralized mode", any_message(Config{SupervisorMode::DECENTRALIZED, {}}), "08 01"});
  {
    AsyncEventState s;
    s.state = AsyncEventState::Type::TIMEOUT;
    cases.push_back({"timeout", any_message(s), "08 02"});
    s.state = AsyncEventState::Type::FAIL;
    s.error.emplace().height = 3;
    cases.push_back({"failure", any_message(s), "08 01 12 02 08 03"});
    MigrationState m;
    // The empty inner state and the empty hash are both present and give 0a 00 and 1a 00 around
    // the version.
    m.inner.emplace();
    m.version = "0.1.0";
    m.reference_state_hash.emplace();
    cases.push_back({"migration state", any_message(m), "0a 00 12 05 30 2e 31 2e 30 1a 00"});
    ConfigProposalWithHash p;
    p.propose_hash.emplace().data = Bytes(32, 0);
    p.config_propose.emplace();
    cases.push_back({"proposal with hash", any_message(p),
                     "0a 22 0a 20 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                     "00 00 00 00 00 00 12 00"});
  }
  return cases;
}

TEST(SupervisorProto, WritingRules) { tarvel_proto_testing::expect_writes(encode_cases()); }

TEST(SupervisorProto, ReadingRules) {
  // Each row gives a default message that fixes the type, the input, and the bytes expected after
  // decoding and writing again. A second artifact replaces the first, so the name `foo` is lost.
  // Standard protobuf parsers merge the two instead, which is why such rows stay out of the list
  // shared with protoc.
  const tarvel_proto_testing::ReadCase cases[] = {
      {"later oneof member wins", any_message(ConfigChange{}), "22 02 08 03 32 02 08 04", "32 02 08 04"},
      {"resume params under field 2 are unknown", any_message(ResumeService{}), "08 05 12 01 aa", "08 05 12 01 aa"},
      {"second artifact replaces the first", any_message(DeployRequest{}),
       "0a 05 12 03 66 6f 6f 0a 07 1a 05 31 2e 30 2e 30", "0a 07 1a 05 31 2e 30 2e 30"},
      {"undeclared mode kept as unknown", any_message(Config{}), "08 05", "08 05"},
      {"undeclared mode after a declared one", any_message(Config{}), "08 01 08 05", "08 01 08 05"},
      {"undeclared state kept as unknown", any_message(AsyncEventState{}), "08 04", "08 04"},
      {"fields out of order", any_message(DeployRequest{}), "18 0a 0a 00", "0a 00 18 0a"},
      {"integer given twice keeps the last", any_message(StopService{}), "08 01 08 02", "08 02"},
      {"changes append", any_message(ConfigPropose{}), "12 02 22 00 12 02 32 00", "12 02 22 00 12 02 32 00"},
  };
  tarvel_proto_testing::expect_reads(cases);

  // The id must be 4, from the freeze member. A 3 would mean that content of the earlier stop
  // member had leaked into the later one.
  auto change = tarvel_proto::decode<ConfigChange>(hex("22 02 08 03 32 02 08 04")).value();
  ASSERT_EQ(change.kind.index(), ConfigChange::FREEZE_SERVICE);
  EXPECT_EQ(std::get<ConfigChange::FREEZE_SERVICE>(change.kind).instance_id, 4u);
  EXPECT_EQ(tarvel_proto::decode<ConfigChange>(hex("22 00")).value().kind.index(), ConfigChange::STOP_SERVICE);

  // The bytes of field 2 must not end up in params. They are kept among the unknown fields, which
  // is how they survive being written again.
  auto resume = tarvel_proto::decode<ResumeService>(hex("08 05 12 01 aa")).value();
  EXPECT_TRUE(resume.params.empty());
  ASSERT_TRUE(resume.unknown_fields.find(2).has_value());

  auto simple = tarvel_proto::decode<Config>(hex("08 05")).value();
  EXPECT_EQ(simple.mode, SupervisorMode::SIMPLE);
  // The undeclared 5 does not reset the mode that was read before it: the field keeps 1 and the 5
  // is stored as unknown, hence 08 01 08 05 on writing.
  EXPECT_EQ(tarvel_proto::decode<Config>(hex("08 01 08 05")).value().mode, SupervisorMode::DECENTRALIZED);
  EXPECT_EQ(tarvel_proto::decode<ConfigPropose>(Bytes{}).value(), ConfigPropose{});
}

TEST(SupervisorProto, DecodingErrors) {
  // The low three bits of a tag are the wire type: 1a is field 3 as length-delimited where a
  // varint is due, and 0d is field 1 as fixed32. The truncated row announces five bytes and has
  // two. Neither ff nor c0 can occur in valid UTF-8.
  const tarvel_proto_testing::DecodeErrorCase cases[] = {
      {"deadline as length-delimited", any_message(DeployRequest{}), "1a 00", DecodeErrorKind::UnexpectedWireType},
      {"artifact as a varint", any_message(MigrationRequest{}), "08 01", DecodeErrorKind::UnexpectedWireType},
      {"a change as a varint", any_message(ConfigPropose{}), "10 01", DecodeErrorKind::UnexpectedWireType},
      {"mode as fixed32", any_message(Config{}), "0d 01 00 00 00", DecodeErrorKind::UnexpectedWireType},
      {"truncated change", any_message(ConfigPropose{}), "12 05 22 00", DecodeErrorKind::Truncated},
      {"invalid UTF-8 in a service name", any_message(MigrationRequest{}), "12 01 ff", DecodeErrorKind::InvalidUtf8},
      {"invalid UTF-8 in a version", any_message(MigrationState{}), "12 01 c0", DecodeErrorKind::InvalidUtf8},
  };
  tarvel_proto_testing::expect_decode_errors(cases);
}

TEST(SupervisorProto, AgreesWithProtoc) {
  const auto roots = tarvel_proto_testing::import_roots(TARVEL_PROTO_ROOTS);
  tarvel_proto_testing::expect_protoc_agrees(roots, encode_cases(), file_of);
  // Both files compile together, "schema.proto" importing the other by its
  // bare name.
  auto set = tarvel_proto_testing::protoc_descriptor_set(roots, {"service.proto", "schema.proto"});
  // The message after << is evaluated when the check fails, so `error()` is not called on a
  // successful result.
  EXPECT_TRUE(set.has_value()) << set.error();
}

TEST(SupervisorProto, EmbeddedTexts) {
  EXPECT_TRUE(tarvel_supervisor::service_proto_text().starts_with("// The supervisor's transactions"));
  // The package must match the prefix that `file_of` puts before its names.
  EXPECT_NE(tarvel_supervisor::service_proto_text().find("package tarvel.supervisor;"), std::string_view::npos);
  EXPECT_NE(tarvel_supervisor::schema_proto_text().find("import \"service.proto\";"), std::string_view::npos);
}

}  // namespace
