// The ledger's byte rules on the core messages, and protoc's agreement where
// its rules are the same.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvel/proto/blockchain.h"
#include "tarvel/proto/messages.h"
#include "tarvel/proto/runtime/dispatcher.h"
#include "tarvel/proto/runtime/errors.h"
#include "tarvel/proto/runtime/lifecycle.h"
#include "tarvel_proto_testing/any_message.h"
#include "tarvel_proto_testing/message_cases.h"
#include "tarvel_proto_testing/protoc.h"
#include "test_util.h"

namespace {
namespace proto_test {  // this file's own names, apart from the test files compiled with it

using namespace pb::tarvel;
using namespace pb::tarvel::runtime;
using pb::google::protobuf::Empty;
using tarvel_proto::DecodeErrorKind;
using tarvel_proto_testing::any_message;
using tarvel_proto_testing::AnyMessage;
using tarvel_test::Bytes;
using tarvel_test::hex;
using tarvel_test::to_hex;

// The runtime id stays at 0 and is therefore left out of the bytes. What remains is ten bytes, 12
// 01 61 for the name and 1a 05 31 2e 30 2e 30 for the version, and the migration case below relies
// on that length.
ArtifactId artifact_a() {
  ArtifactId a;
  a.name = "a";
  a.version = "1.0.0";
  return a;
}

// METHOD is the zero value of the call type and a method id of 0 is the default, so neither
// reaches the wire. call_site(METHOD, 3) encodes as just 10 03, while call_site(METHOD, 5, 2)
// gives 10 05 18 02.
CallSite call_site(CallSite::Type type, std::uint32_t instance, std::uint32_t method = 0) {
  CallSite c;
  c.call_type = type;
  c.instance_id = instance;
  c.method_id = method;
  return c;
}

// Both oneofs are set to their empty marker members, which take part in the encoding as 2a 00 and
// 3a 00. Without the two emplace calls these bytes would be missing; with them, code 7 gives 08 01
// 10 07 2a 00 3a 00.
ExecutionError core_error(std::uint32_t code) {
  ExecutionError e;
  e.kind = ErrorKind::CORE;
  e.code = code;
  e.runtime.emplace<ExecutionError::NO_RUNTIME_ID>();
  e.call_info.emplace<ExecutionError::NO_CALL_SITE>();
  return e;
}

using tarvel_proto_testing::EncodeCase;

// Each row holds a label, a type-erased message and the exact bytes it must encode to. The table
// serves both WritingRules and protoc_cases, so a row added here is also compared with protoc
// unless that function filters it out.
std::vector<EncodeCase> encode_cases() {
  std::vector<EncodeCase> cases;
  cases.push_back({"core error with markers", any_message(core_error(7)), "08 01 10 07 2a 00 3a 00"});
  {
    // Tag 42 is field 8, yet it must come before 2a (field 5) and 3a (field 7). The order of the
    // bytes is part of the rule, because the same fields in another order would be a different
    // encoding.
    auto e = core_error(7);
    e.backtrace.push_back(call_site(CallSite::Type::METHOD, 3));
    cases.push_back({"backtrace before the oneof members", any_message(e), "08 01 10 07 42 02 10 03 2a 00 3a 00"});
  }
  {
    ExecutionError e;
    e.kind = ErrorKind::SERVICE;
    // A oneof member is written even when its value is zero, since its presence tells which member
    // is chosen. Id 0 thus gives 20 00, whereas an ordinary zero field such as the error code here
    // writes nothing.
    e.runtime.emplace<ExecutionError::RUNTIME_ID>(0u);
    e.call_info.emplace<ExecutionError::CALL_SITE>(call_site(CallSite::Type::METHOD, 5, 2));
    cases.push_back({"runtime id 0 is written", any_message(e), "08 03 20 00 32 04 10 05 18 02"});
  }
  {
    auto e = core_error(3);
    e.description = "x";
    cases.push_back({"description", any_message(e), "08 01 10 03 1a 01 78 2a 00 3a 00"});
  }
  {
    // A chosen NONE and no choice at all are different states: the first writes 08 00 and the
    // second writes nothing. One level up the distinction remains, as the two bytes of the status
    // are wrapped into 12 02 08 00.
    InstanceStatus s;
    s.status.emplace<InstanceStatus::SIMPLE>(InstanceStatus::Simple::NONE);
    cases.push_back({"simple NONE", any_message(s), "08 00"});
    cases.push_back({"no status member", any_message(InstanceStatus{}), ""});
    InstanceState st;
    st.status = s;
    cases.push_back({"present status with NONE", any_message(st), "12 02 08 00"});
    cases.push_back({"absent status", any_message(InstanceState{}), ""});
  }
  {
    ExecutionStatus ok;
    ok.result.emplace<ExecutionStatus::OK>();
    cases.push_back({"ok marker", any_message(ok), "0a 00"});
    // Kind and code are left at zero and drop out, so the nested error consists of the two markers
    // alone. That is where the length 04 in 12 04 2a 00 3a 00 comes from.
    ExecutionStatus err;
    ExecutionError e;
    e.runtime.emplace<ExecutionError::NO_RUNTIME_ID>();
    e.call_info.emplace<ExecutionError::NO_CALL_SITE>();
    err.result.emplace<ExecutionStatus::ERROR>(e);
    cases.push_back({"error status", any_message(err), "12 04 2a 00 3a 00"});
    MigrationStatus m;
    // The error text is empty, but being the chosen oneof member it still writes its tag and a
    // zero length.
    m.result.emplace<MigrationStatus::ERROR>();
    cases.push_back({"empty migration error", any_message(m), "12 00"});
  }
  {
    AnyTx tx;
    tx.call_info = CallInfo{.instance_id = 5, .method_id = 2};
    tx.arguments = {1, 2};
    cases.push_back({"transaction", any_message(tx), "0a 04 08 05 10 02 12 02 01 02"});
    AnyTx empty_call;
    // A present sub-message with default fields costs a tag and a length of 0. The same CallInfo
    // encoded at the top level has no enclosing tag, so it gives no bytes.
    empty_call.call_info.emplace();
    cases.push_back({"present all-zero call info", any_message(empty_call), "0a 00"});
    cases.push_back({"all-zero call info", any_message(CallInfo{}), ""});
  }
  cases.push_back({"artifact id", any_message(artifact_a()), "12 01 61 1a 05 31 2e 30 2e 30"});
  {
    InstanceStatus s;
    // Lengths nest from the inside out. The artifact takes 10 bytes (0a), its tag and length raise
    // the migration to 12 bytes (0c), and the unset end version and completed hash add nothing.
    InstanceMigration mig;
    mig.target = artifact_a();
    s.status.emplace<InstanceStatus::MIGRATION>(mig);
    cases.push_back({"migration status", any_message(s), "12 0c 0a 0a 12 01 61 1a 05 31 2e 30 2e 30"});
  }
  cases.push_back({"no migration step", any_message(ModifiedInstanceInfo{}), ""});
  cases.push_back({"Start", any_message(ModifiedInstanceInfo{MigrationStep::Start}), "08 01"});
  cases.push_back({"Rollback", any_message(ModifiedInstanceInfo{MigrationStep::Rollback}), "08 03"});
  cases.push_back({"unloading artifact", any_message(ArtifactState{}), ""});
  {
    CallInBlock c;
    c.call.emplace<CallInBlock::TRANSACTION>(0u);
    cases.push_back({"transaction 0", any_message(c), "08 00"});
    // Choosing the second member discards the first, so field 1 disappears and only 18 04 is left.
    c.call.emplace<CallInBlock::AFTER_TRANSACTIONS>(4u);
    cases.push_back({"after transactions", any_message(c), "18 04"});
  }
  return cases;
}

TEST(CoreProto, WritingRules) { tarvel_proto_testing::expect_writes(encode_cases()); }

// Each row decodes the first byte string as the type of the given message and expects the second
// when the result is written again. This shows both what the reader keeps and where the writer
// puts it.
TEST(CoreProto, ReadingRules) {
  // A repeated sub-message replaces the earlier one, where standard Protobuf would merge them and
  // keep method id 2. Undefined values of plain enum fields move to the unknown fields, behind the
  // known ones. In the grouped row, field 5 arrives with three wire types and leaves with its
  // fixed32 value first, then the varints 1 and 3 in input order, then the bytes.
  const tarvel_proto_testing::ReadCase cases[] = {
      {"second call_info replaces the first", any_message(AnyTx{}), "0a 04 08 01 10 02 0a 02 08 05", "0a 02 08 05"},
      {"undefined kind kept as unknown", any_message(ExecutionError{}), "08 09", "08 09"},
      {"negative kind kept as unknown", any_message(ExecutionError{}), "08 ff ff ff ff ff ff ff ff ff 01",
       "08 ff ff ff ff ff ff ff ff ff 01"},
      {"undefined kind after a defined one", any_message(ExecutionError{}), "08 02 08 07 10 01", "08 02 10 01 08 07"},
      {"undefined call type", any_message(CallSite{}), "08 05 10 01", "10 01 08 05"},
      {"undefined artifact status", any_message(ArtifactState{}), "10 03", "10 03"},
      {"undefined migration step", any_message(ModifiedInstanceInfo{}), "08 04", "08 04"},
      {"backtrace first", any_message(ExecutionError{}), "42 02 10 03 2a 00", "42 02 10 03 2a 00"},
      {"backtrace moves before the markers", any_message(ExecutionError{}), "2a 00 42 02 10 03", "42 02 10 03 2a 00"},
      {"later oneof member replaces", any_message(ExecutionError{}), "20 05 2a 00", "2a 00"},
      {"unknown fields after known ones, grouped", any_message(CallInfo{}),
       "28 01 2d 02 00 00 00 08 07 2a 01 61 28 03 10 01",
       "08 07 10 01 2d 02 00 00 00 28 01 28 03 2a 01 61"},
      {"second status replaces the first", any_message(InstanceState{}), "12 02 08 01 12 00", "12 00"},
      {"repeated backtrace appends", any_message(ExecutionErrorAux{}), "12 02 10 01 0a 01 78 12 02 10 02",
       "0a 01 78 12 02 10 01 12 02 10 02"},
  };
  tarvel_proto_testing::expect_reads(cases);

  // Bytes alone can't show what the typed field holds. After an undefined 9 the kind stays at its
  // default, UNEXPECTED, and the number is found only under field 1 of the unknown fields.
  auto e = tarvel_proto::decode<ExecutionError>(hex("08 09"));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind, ErrorKind::UNEXPECTED);
  ASSERT_TRUE(e->unknown_fields.find(1).has_value());
  EXPECT_EQ(e->unknown_fields.find(1)->varint, std::vector<std::uint64_t>{9});

  // The first call_info had method id 2 and the second names only the instance. Method id 0 in the
  // result proves that nothing of the first was carried over.
  auto tx = tarvel_proto::decode<AnyTx>(hex("0a 04 08 01 10 02 0a 02 08 05"));
  ASSERT_TRUE(tx.has_value());
  EXPECT_EQ(tx->call_info, (CallInfo{.instance_id = 5, .method_id = 0}));

  // Empty input is a valid message in which every field has its default.
  EXPECT_EQ(tarvel_proto::decode<Block>(Bytes{}).value(), Block{});
}

// An undefined enum number is an error when the enum is a oneof member, as in InstanceStatus. In a
// plain field such as the kind of ExecutionError the same situation is accepted, as ReadingRules
// shows.
TEST(CoreProto, DecodingErrors) {
  // Lengths are checked against the enclosing message, not the whole input: in 22 02 0a 20 00 the
  // sub-message is 0a 20, so its field claims 32 bytes with none left. The length ff ff ff ff 0f
  // is 4294967295 with one byte following. Ten varint bytes suffice for 64 bits, so an eleventh is
  // malformed rather than truncated. The pair c0 80 is an overlong form that UTF-8 forbids.
  const tarvel_proto_testing::DecodeErrorCase cases[] = {
      {"undefined simple status", any_message(InstanceStatus{}), "08 07", DecodeErrorKind::InvalidEnumValue},
      {"negative simple status", any_message(InstanceStatus{}), "08 ff ff ff ff ff ff ff ff ff 01",
       DecodeErrorKind::InvalidEnumValue},
      {"invalid UTF-8 in a name", any_message(ArtifactId{}), "12 01 ff", DecodeErrorKind::InvalidUtf8},
      {"invalid UTF-8 in a header key", any_message(KeyValue{}), "0a 01 ff", DecodeErrorKind::InvalidUtf8},
      {"invalid UTF-8 in a migration error", any_message(MigrationStatus{}), "12 02 c0 80",
       DecodeErrorKind::InvalidUtf8},
      {"call_info as a varint", any_message(AnyTx{}), "08 01", DecodeErrorKind::UnexpectedWireType},
      {"height as bytes", any_message(Block{}), "12 01 01", DecodeErrorKind::UnexpectedWireType},
      {"truncated varint", any_message(Block{}), "10 ff", DecodeErrorKind::Truncated},
      {"truncated length", any_message(SignedMessage{}), "0a 80", DecodeErrorKind::Truncated},
      {"truncated value", any_message(SignedMessage{}), "0a 05 01 02", DecodeErrorKind::Truncated},
      {"length beyond the input", any_message(SignedMessage{}), "0a ff ff ff ff 0f 00", DecodeErrorKind::Truncated},
      {"length beyond its sub-message", any_message(Block{}), "22 02 0a 20 00", DecodeErrorKind::Truncated},
      {"eleven-byte varint", any_message(Block{}), "10 80 80 80 80 80 80 80 80 80 80 01",
       DecodeErrorKind::MalformedVarint},
  };
  tarvel_proto_testing::expect_decode_errors(cases);
}

// ------------------------------------------------------ protoc cross-checks

Block sample_block() {
  Block b;
  b.height = 7;
  b.tx_count = 2;
  // Each hash has its own fill byte, so two hash fields exchanged by mistake would change the
  // output.
  b.prev_hash = pb::tarvel::crypto::Hash{Bytes(32, 1)};
  b.tx_hash = pb::tarvel::crypto::Hash{Bytes(32, 2)};
  b.state_hash = pb::tarvel::crypto::Hash{Bytes(32, 0)};
  b.error_hash = pb::tarvel::crypto::Hash{Bytes(32, 0xff)};
  // Both wrappers are optional and must be created before the entries can be assigned. The second
  // entry has an empty value, which covers a pair that writes only its key.
  b.additional_headers.emplace().headers.emplace().entries = {KeyValue{"epoch", {1, 0, 0, 0, 0, 0, 0, 0}},
                                                              KeyValue{"skip", {}}};
  return b;
}

// Extends the byte table with larger messages. Their expected hex is nullptr because no fixed
// bytes are stated for them here.
std::vector<EncodeCase> protoc_cases() {
  std::vector<EncodeCase> cases;
  // The temporary vector lives until the loop ends, so its elements can be moved out. The filter
  // goes by label: renaming that row in encode_cases without changing the text here would let it
  // through.
  for (auto& c : encode_cases()) {
    // protoc writes by field number: skip the backtrace case here.
    if (std::string(c.name) != "backtrace before the oneof members") cases.push_back(std::move(c));
  }
  {
    SignedMessage m;
    m.payload = {1, 2, 3};
    m.author = pb::tarvel::crypto::PublicKey{Bytes(32, 9)};
    m.signature = pb::tarvel::crypto::Signature{Bytes(64, 8)};
    cases.push_back({"signed message", any_message(m), nullptr});
    Precommit p;
    p.validator = 3;
    p.epoch = 10;
    p.round = 2;
    p.propose_hash = pb::tarvel::crypto::Hash{Bytes(32, 5)};
    p.block_hash = pb::tarvel::crypto::Hash{Bytes(32, 6)};
    // Nanoseconds count forward even when the seconds are negative, so this is half a second
    // before the epoch. A negative seconds value also exercises the ten-byte varint.
    p.time = pb::google::protobuf::Timestamp{.seconds = -1, .nanos = 500000000};
    cases.push_back({"precommit", any_message(p), nullptr});
    CoreMessage cm;
    cm.kind.emplace<CoreMessage::PRECOMMIT>(p);
    cases.push_back({"core message", any_message(cm), nullptr});
    CoreMessage tx;
    tx.kind.emplace<CoreMessage::ANY_TX>();
    cases.push_back({"empty transaction", any_message(tx), nullptr});
  }
  cases.push_back({"block", any_message(sample_block()), nullptr});
  {
    TxLocation l;
    l.block_height = 1;
    l.position_in_block = 4;
    cases.push_back({"tx location", any_message(l), nullptr});
    Config c;
    ValidatorKeys k;
    k.consensus_key = pb::tarvel::crypto::PublicKey{Bytes(32, 1)};
    k.service_key = pb::tarvel::crypto::PublicKey{Bytes(32, 2)};
    // Two equal entries must both be written, as repeated fields are not deduplicated.
    c.validator_keys = {k, k};
    // The limits need varints of different sizes: 10 fits in one byte, 3000 takes two and 1048576
    // takes three.
    c.first_round_timeout = 3000;
    c.status_timeout = 5000;
    c.peers_timeout = 10000;
    c.txs_block_limit = 1000;
    c.max_message_len = 1048576;
    c.min_propose_timeout = 10;
    c.max_propose_timeout = 200;
    c.propose_timeout_threshold = 500;
    cases.push_back({"config", any_message(c), nullptr});
  }
  {
    InstanceState st;
    InstanceSpec spec;
    spec.id = 3;
    spec.name = "explorer";
    spec.artifact = artifact_a();
    st.spec = spec;
    // The outer emplace makes the status message present and the inner one picks its member.
    // Together with the pending status below, one message covers both the simple and the migration
    // form.
    st.status.emplace().status.emplace<InstanceStatus::SIMPLE>(InstanceStatus::Simple::ACTIVE);
    InstanceMigration mig;
    mig.target = artifact_a();
    mig.end_version = "0.2.0";
    mig.completed_hash = pb::tarvel::crypto::Hash{Bytes(32, 4)};
    st.pending_status.emplace().status.emplace<InstanceStatus::MIGRATION>(mig);
    st.data_version = "0.1.0";
    cases.push_back({"instance state", any_message(st), nullptr});
    ArtifactState a;
    a.deploy_spec = {1};
    a.status = ArtifactState::Status::ACTIVE;
    cases.push_back({"artifact state", any_message(a), nullptr});
    MigrationStatus m;
    m.result.emplace<MigrationStatus::HASH>(pb::tarvel::crypto::Hash{Bytes(32, 3)});
    cases.push_back({"migration hash", any_message(m), nullptr});
    ExecutionErrorAux aux;
    // The quotes inside the description need escaping in Protobuf's text form.
    aux.description = "boom \"quoted\"";
    aux.backtrace = {call_site(CallSite::Type::RESUME, 1), call_site(CallSite::Type::METHOD, 2, 3)};
    // Index 1 is the METHOD frame built just above, so the interface name is added to a frame that
    // also has a method id.
    aux.backtrace[1].interface = "iface";
    cases.push_back({"error aux", any_message(aux), nullptr});
  }
  return cases;
}

// Maps a full message name to the .proto file declaring it. The order matters:
// ModifiedInstanceInfo shares the tarvel.runtime. prefix and must be tested before the general
// branch. Unlisted names fall through silently, to errors.proto within that prefix and to
// blockchain.proto otherwise, so a new type from another file needs its own entry.
std::string file_of(const std::string& type) {
  if (type.starts_with("tarvel.runtime.ModifiedInstanceInfo")) return "tarvel/runtime/dispatcher.proto";
  if (type == "tarvel.SignedMessage" || type == "tarvel.CoreMessage" || type == "tarvel.Precommit") {
    return "tarvel/messages.proto";
  }
  if (type == "tarvel.KeyValue" || type == "tarvel.KeyValueSequence") return "tarvel/key_value_sequence.proto";
  if (type.starts_with("tarvel.runtime.")) {
    // The whole name is compared, so tarvel.runtime.AnyTx matches but a longer name that merely
    // begins the same way does not.
    for (const char* t : {"CallInfo", "AnyTx", "ArtifactId", "InstanceSpec"}) {
      if (type == std::string("tarvel.runtime.") + t) return "tarvel/runtime/base.proto";
    }
    for (const char* t : {"ArtifactState", "InstanceStatus", "InstanceMigration", "InstanceState", "MigrationStatus"}) {
      if (type == std::string("tarvel.runtime.") + t) return "tarvel/runtime/lifecycle.proto";
    }
    return "tarvel/runtime/errors.proto";
  }
  return "tarvel/blockchain.proto";
}

TEST(CoreProto, AgreesWithProtoc) {
  std::vector<std::string> roots = tarvel_test::proto_roots();
  // The core .proto directory is added to the shared roots, and the same list is used again for
  // the single decode below.
  roots.push_back(TARVEL_CORE_TEST_PROTO_DIR);
  tarvel_proto_testing::expect_protoc_agrees(roots, protoc_cases(), file_of);

  // With a backtrace, protoc writes field 8 last; it still reads our bytes
  // to the same value.
  auto e = core_error(7);
  e.backtrace.push_back(call_site(CallSite::Type::CONSTRUCTOR, 3));
  const tarvel_proto_testing::ProtocSetup setup{roots, "tarvel/runtime/errors.proto"};
  // The two sides are compared as text, because their bytes differ in field order. There is no
  // file_of lookup on this path, so the setup names errors.proto directly.
  auto decoded = tarvel_proto_testing::protoc_decode(setup, "tarvel.runtime.ExecutionError", tarvel_proto::encode(e).value());
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(*decoded, tarvel_proto::debug_text(e));
}

}  // namespace proto_test
}  // namespace
