// The served core source set: order, texts byte-identical to the files, and
// the declarations protoc finds in them.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "tarvel/proto/sources.h"
#include "tarvel_proto/field_table.h"
#include "tarvel_proto/message.h"
#include "tarvel_proto_testing/protoc.h"
#include "tarvel_testing/temp_dir.h"
#include "test_util.h"

namespace {

// The parts of protoc's descriptor messages that the test compares.
struct EnumValueDesc {
  std::string name{};
  std::int32_t number = 0;
  tarvel_proto::UnknownFields unknown_fields{};
  // The defaulted comparison goes member by member in declaration order, with unknown_fields last,
  // so two values that differ only there are unequal.
  bool operator==(const EnumValueDesc&) const = default;
  static const tarvel_proto::MessageInfo& pb_info() {
    // The function-local static is built on the first call and the same object is returned from
    // then on, so the reference stays valid for the rest of the program. The numbers 1 and 2 are
    // the wire numbers of these fields in protobuf's descriptor.proto and must match it, or the
    // decoder would read the wrong data.
    static const auto info = tarvel_proto::make_message<EnumValueDesc>(
        "EnumValueDescriptorProto", {tarvel_proto::field<&EnumValueDesc::name>(1, "name"),
                                     tarvel_proto::field<&EnumValueDesc::number>(2, "number")});
    return info;
  }
};

// One enum with its values in declaration order. It serves both for enums at the top of a file and
// for enums declared inside a message, since protoc describes both with the same message type.
struct EnumDesc {
  std::string name{};
  std::vector<EnumValueDesc> value{};
  tarvel_proto::UnknownFields unknown_fields{};
  bool operator==(const EnumDesc&) const = default;
  static const tarvel_proto::MessageInfo& pb_info() {
    static const auto info = tarvel_proto::make_message<EnumDesc>(
        "EnumDescriptorProto",
        {tarvel_proto::field<&EnumDesc::name>(1, "name"), tarvel_proto::field<&EnumDesc::value>(2, "value")});
    return info;
  }
};

// One message field as protoc describes it. Label and type stay plain integers here, and their
// meaning is applied only when the summary is written.
struct FieldDesc {
  std::string name{};
  std::int32_t number = 0;
  // Descriptor label: 1 is optional, 2 is required and 3 is repeated. A plain proto3 field carries
  // 1, so the summary only has to pick out 3.
  std::int32_t label = 0;
  std::int32_t type = 0;
  // Set by protoc for message and enum fields, as a full name with a leading dot such as
  // ".tarvel.crypto.Hash". Scalar fields leave it empty.
  std::string type_name{};
  // A one-member group only to see whether the index was given.
  std::variant<std::monostate, std::int32_t> oneof_index{};
  tarvel_proto::UnknownFields unknown_fields{};
  bool operator==(const FieldDesc&) const = default;
  static const tarvel_proto::MessageInfo& pb_info() {
    // The numbers skip 2, 7 and 8 because the descriptor's extendee, default value and options are
    // not modelled. The index goes through a oneof because 0 is a real value, the first oneof of
    // the message, and a plain integer could not tell it from an absent one.
    static const auto info = tarvel_proto::make_message<FieldDesc>(
        "FieldDescriptorProto",
        {tarvel_proto::field<&FieldDesc::name>(1, "name"), tarvel_proto::field<&FieldDesc::number>(3, "number"),
         tarvel_proto::field<&FieldDesc::label>(4, "label"), tarvel_proto::field<&FieldDesc::type>(5, "type"),
         tarvel_proto::field<&FieldDesc::type_name>(6, "type_name"),
         tarvel_proto::oneof<&FieldDesc::oneof_index, 1>(9, "oneof_index", "present")});
    return info;
  }
};

// Only the name is kept. A field refers to its oneof by position in the message's list, so the
// order of these entries carries meaning.
struct OneofDesc {
  std::string name{};
  tarvel_proto::UnknownFields unknown_fields{};
  bool operator==(const OneofDesc&) const = default;
  static const tarvel_proto::MessageInfo& pb_info() {
    static const auto info =
        tarvel_proto::make_message<OneofDesc>("OneofDescriptorProto", {tarvel_proto::field<&OneofDesc::name>(1, "name")});
    return info;
  }
};

// A message declaration, which may hold further messages of its own kind to any depth. The summary
// follows the same recursion.
struct MessageDesc {
  std::string name{};
  std::vector<FieldDesc> field{};
  // A vector of the enclosing, still incomplete type is allowed since C++17, as long as the type
  // is complete before a member of the vector is used.
  std::vector<MessageDesc> nested_type{};
  std::vector<EnumDesc> enum_type{};
  std::vector<OneofDesc> oneof_decl{};
  tarvel_proto::UnknownFields unknown_fields{};
  bool operator==(const MessageDesc&) const = default;
  static const tarvel_proto::MessageInfo& pb_info() {
    // The jump from 4 to 8 follows descriptor.proto, where 5 to 7 are extension ranges, extensions
    // and options. The field numbers matter here, not the order of the members.
    static const auto info = tarvel_proto::make_message<MessageDesc>(
        "DescriptorProto",
        {tarvel_proto::field<&MessageDesc::name>(1, "name"), tarvel_proto::field<&MessageDesc::field>(2, "field"),
         tarvel_proto::field<&MessageDesc::nested_type>(3, "nested_type"),
         tarvel_proto::field<&MessageDesc::enum_type>(4, "enum_type"),
         tarvel_proto::field<&MessageDesc::oneof_decl>(8, "oneof_decl")});
    return info;
  }
};

// One .proto file as protoc describes it. The name is the path relative to the include directory,
// for example "tarvel/crypto/types.proto", and imports are listed in the same form, so names can
// be compared directly.
struct FileDesc {
  std::string name{};
  std::string package{};
  std::vector<std::string> dependency{};
  std::vector<MessageDesc> message_type{};
  std::vector<EnumDesc> enum_type{};
  // protoc writes "proto3" here and leaves the field empty for a proto2 file, so a file that lost
  // its syntax line would show up as a difference in the summary.
  std::string syntax{};
  tarvel_proto::UnknownFields unknown_fields{};
  bool operator==(const FileDesc&) const = default;
  static const tarvel_proto::MessageInfo& pb_info() {
    static const auto info = tarvel_proto::make_message<FileDesc>(
        "FileDescriptorProto",
        {tarvel_proto::field<&FileDesc::name>(1, "name"), tarvel_proto::field<&FileDesc::package>(2, "package"),
         tarvel_proto::field<&FileDesc::dependency>(3, "dependency"),
         tarvel_proto::field<&FileDesc::message_type>(4, "message_type"),
         tarvel_proto::field<&FileDesc::enum_type>(5, "enum_type"), tarvel_proto::field<&FileDesc::syntax>(12, "syntax")});
    return info;
  }
};

// The outermost message of a descriptor set, and the type the test decodes protoc's output into.
struct FileSet {
  std::vector<FileDesc> file{};
  tarvel_proto::UnknownFields unknown_fields{};
  bool operator==(const FileSet&) const = default;
  static const tarvel_proto::MessageInfo& pb_info() {
    static const auto info =
        tarvel_proto::make_message<FileSet>("FileDescriptorSet", {tarvel_proto::field<&FileSet::file>(1, "file")});
    return info;
  }
};

// Turns the descriptor's numeric field type into the word used in a .proto file. Only the scalar
// types that the expected text needs are spelled out.
std::string type_name(const FieldDesc& f) {
  switch (f.type) {
    case 3:
      return "int64";
    case 4:
      return "uint64";
    case 5:
      return "int32";
    case 8:
      return "bool";
    case 9:
      return "string";
    case 12:
      return "bytes";
    case 13:
      return "uint32";
    // 11 is a message and 14 an enum. The number alone does not say which one, so both use the
    // full name from the descriptor.
    case 11:
    case 14:
      return f.type_name;
    default:
      // A type without a case stays visible instead of failing here: a double field, type 1, would
      // be printed as "type 1" and show up in the comparison with the expected text.
      return "type " + std::to_string(f.type);
  }
}

// Writes the whole enum on one line, values in declaration order with their numbers, for example
// "enum Status UNLOADING=0 DEPLOYING=1 ACTIVE=2".
void summarize(std::string& out, const EnumDesc& e, const std::string& indent) {
  out += indent + "enum " + e.name;
  for (const auto& v : e.value) out += " " + v.name + "=" + std::to_string(v.number);
  out += "\n";
}

// Appends a message and everything in it to the text. Each level of nesting adds two spaces, so a
// field of a top-level message, which itself has an indent of two, starts at column four.
void summarize(std::string& out, const MessageDesc& m, const std::string& indent) {
  out += indent + "message " + m.name + "\n";
  // Enums come first, then nested messages, then fields, wherever they stand in the source. The
  // descriptor keeps them in separate lists, so their relative order in the .proto file is not
  // available here.
  for (const auto& e : m.enum_type) summarize(out, e, indent + "  ");
  for (const auto& n : m.nested_type) summarize(out, n, indent + "  ");
  for (const auto& f : m.field) {
    // A repeated field reads "entries = 1 repeated .tarvel.KeyValue", any other "key = 1 string".
    // The parentheses are needed because + binds tighter than the conditional operator.
    out += indent + "  " + f.name + " = " + std::to_string(f.number) + (f.label == 3 ? " repeated " : " ") +
           type_name(f);
    // Alternative 1 means that an index was given. For any_tx in CoreMessage it is 0, which
    // selects the first oneof, "kind". An index outside the list makes at() throw, a negative one
    // too, since it becomes a huge size_t.
    if (f.oneof_index.index() == 1) out += " oneof " + m.oneof_decl.at(static_cast<std::size_t>(std::get<1>(f.oneof_index))).name;
    out += "\n";
  }
}

// Produces the text that is compared with kDeclarations. Files appear in the order of the set, so
// the caller has to arrange them first.
std::string summarize(const FileSet& set) {
  std::string out;
  for (const auto& f : set.file) {
    out += f.name + " package " + f.package + " " + f.syntax + "\n";
    for (const auto& d : f.dependency) out += "  import " + d + "\n";
    // Top-level enums go before the messages, which is why ErrorKind is the first declaration
    // under errors.proto in the expected text.
    for (const auto& e : f.enum_type) summarize(out, e, "  ");
    for (const auto& m : f.message_type) summarize(out, m, "  ");
  }
  return out;
}

// Reads the whole file without newline translation, which a byte-for-byte comparison needs. A file
// that cannot be opened gives an empty string rather than an error, so the caller must check for
// that.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Stream buffer iterators take the raw characters. Formatted extraction would skip the
  // whitespace.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(CoreSources, OrderAndTexts) {
  // The position of each name is part of the check. The list is neither alphabetical nor sorted by
  // dependency: messages.proto comes first although it imports crypto/types.proto, so do not
  // reorder it for tidiness.
  const std::vector<std::string> expected = {
      "tarvel/messages.proto",         "tarvel/key_value_sequence.proto", "tarvel/blockchain.proto",
      "tarvel/proofs.proto",           "tarvel/runtime/auth.proto",       "tarvel/runtime/lifecycle.proto",
      "tarvel/runtime/errors.proto",   "tarvel/runtime/base.proto",       "tarvel/proof/list_proof.proto",
      "tarvel/crypto/types.proto",     "tarvel/proof/map_proof.proto",    "tarvel/common/bit_vec.proto"};
  const auto sources = tarvel::core_proto_sources();
  // This has to stop the test on a mismatch, because the loop below indexes both lists up to the
  // expected size.
  ASSERT_EQ(sources.size(), expected.size());
  const auto roots = tarvel_test::proto_roots();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(sources[i].name, expected[i]);
    std::string file;
    for (const auto& root : roots) {
      // The search does not stop at the first hit, so if several roots held the same path the last
      // one would count.
      if (std::filesystem::exists(root + "/" + expected[i])) file = read_file(root + "/" + expected[i]);
    }
    // A path found under no root leaves the string empty. Without this check an empty served text
    // would compare equal to a file that was never read.
    ASSERT_FALSE(file.empty()) << expected[i];
    EXPECT_EQ(sources[i].text, file) << expected[i];
  }
}

// The expected summary, character for character. The raw string begins right after its opening
// parenthesis, so there is no leading newline, and it ends with the newline that follows the last
// field. A change to a name, number, type, import or oneof in the .proto files must be repeated
// here; comments and options in them do not show.
constexpr const char* kDeclarations = R"(tarvel/messages.proto package tarvel proto3
  import tarvel/crypto/types.proto
  import tarvel/runtime/base.proto
  import google/protobuf/timestamp.proto
  message SignedMessage
    payload = 1 bytes
    author = 2 .tarvel.crypto.PublicKey
    signature = 3 .tarvel.crypto.Signature
  message CoreMessage
    any_tx = 1 .tarvel.runtime.AnyTx oneof kind
    precommit = 2 .tarvel.Precommit oneof kind
  message Precommit
    validator = 1 uint32
    epoch = 2 uint64
    round = 3 uint32
    propose_hash = 4 .tarvel.crypto.Hash
    block_hash = 5 .tarvel.crypto.Hash
    time = 6 .google.protobuf.Timestamp
tarvel/key_value_sequence.proto package tarvel proto3
  message KeyValue
    key = 1 string
    value = 2 bytes
  message KeyValueSequence
    entries = 1 repeated .tarvel.KeyValue
tarvel/blockchain.proto package tarvel proto3
  import tarvel/crypto/types.proto
  import tarvel/key_value_sequence.proto
  message AdditionalHeaders
    headers = 1 .tarvel.KeyValueSequence
  message Block
    proposer_id = 1 uint32
    height = 2 uint64
    tx_count = 3 uint32
    prev_hash = 4 .tarvel.crypto.Hash
    tx_hash = 5 .tarvel.crypto.Hash
    state_hash = 6 .tarvel.crypto.Hash
    error_hash = 7 .tarvel.crypto.Hash
    additional_headers = 8 .tarvel.AdditionalHeaders
  message TxLocation
    block_height = 1 uint64
    position_in_block = 2 uint32
  message CallInBlock
    transaction = 1 uint32 oneof call
    before_transactions = 2 uint32 oneof call
    after_transactions = 3 uint32 oneof call
  message ValidatorKeys
    consensus_key = 1 .tarvel.crypto.PublicKey
    service_key = 2 .tarvel.crypto.PublicKey
  message Config
    validator_keys = 1 repeated .tarvel.ValidatorKeys
    first_round_timeout = 2 uint64
    status_timeout = 3 uint64
    peers_timeout = 4 uint64
    txs_block_limit = 5 uint32
    max_message_len = 6 uint32
    min_propose_timeout = 7 uint64
    max_propose_timeout = 8 uint64
    propose_timeout_threshold = 9 uint32
tarvel/proofs.proto package tarvel proto3
  import tarvel/blockchain.proto
  import tarvel/messages.proto
  import tarvel/runtime/errors.proto
  import tarvel/proof/map_proof.proto
  message BlockProof
    block = 1 .tarvel.Block
    precommits = 2 repeated .tarvel.SignedMessage
  message IndexProof
    block_proof = 1 .tarvel.BlockProof
    index_proof = 2 .tarvel.proof.MapProof
  message CallProof
    block_proof = 1 .tarvel.BlockProof
    call_proof = 2 .tarvel.proof.MapProof
    error_description = 3 string
    error_backtrace = 4 repeated .tarvel.runtime.CallSite
tarvel/runtime/auth.proto package tarvel.runtime proto3
  import tarvel/crypto/types.proto
  import google/protobuf/empty.proto
  message Caller
    transaction_author = 1 .tarvel.crypto.PublicKey oneof caller
    instance_id = 2 uint32 oneof caller
    blockchain = 3 .google.protobuf.Empty oneof caller
tarvel/runtime/lifecycle.proto package tarvel.runtime proto3
  import tarvel/blockchain.proto
  import tarvel/crypto/types.proto
  import tarvel/runtime/base.proto
  message InstanceInitParams
    instance_spec = 1 .tarvel.runtime.InstanceSpec
    constructor = 2 bytes
  message GenesisConfig
    consensus_config = 1 .tarvel.Config
    artifacts = 2 repeated .tarvel.runtime.ArtifactSpec
    builtin_instances = 3 repeated .tarvel.runtime.InstanceInitParams
  message ArtifactState
    enum Status UNLOADING=0 DEPLOYING=1 ACTIVE=2
    deploy_spec = 1 bytes
    status = 2 .tarvel.runtime.ArtifactState.Status
  message InstanceStatus
    enum Simple NONE=0 ACTIVE=1 STOPPED=2 FROZEN=3
    simple = 1 .tarvel.runtime.InstanceStatus.Simple oneof status
    migration = 2 .tarvel.runtime.InstanceMigration oneof status
  message InstanceMigration
    target = 1 .tarvel.runtime.ArtifactId
    end_version = 2 string
    completed_hash = 3 .tarvel.crypto.Hash
  message InstanceState
    spec = 1 .tarvel.runtime.InstanceSpec
    status = 2 .tarvel.runtime.InstanceStatus
    pending_status = 3 .tarvel.runtime.InstanceStatus
    data_version = 4 string
  message MigrationStatus
    hash = 1 .tarvel.crypto.Hash oneof result
    error = 2 string oneof result
tarvel/runtime/errors.proto package tarvel.runtime proto3
  import google/protobuf/empty.proto
  enum ErrorKind UNEXPECTED=0 CORE=1 RUNTIME=2 SERVICE=3 COMMON=4
  message ExecutionError
    kind = 1 .tarvel.runtime.ErrorKind
    code = 2 uint32
    description = 3 string
    runtime_id = 4 uint32 oneof runtime
    no_runtime_id = 5 .google.protobuf.Empty oneof runtime
    call_site = 6 .tarvel.runtime.CallSite oneof call_info
    no_call_site = 7 .google.protobuf.Empty oneof call_info
    backtrace = 8 repeated .tarvel.runtime.CallSite
  message ExecutionErrorAux
    description = 1 string
    backtrace = 2 repeated .tarvel.runtime.CallSite
  message CallSite
    enum Type METHOD=0 CONSTRUCTOR=1 BEFORE_TRANSACTIONS=2 AFTER_TRANSACTIONS=3 RESUME=4
    call_type = 1 .tarvel.runtime.CallSite.Type
    instance_id = 2 uint32
    method_id = 3 uint32
    interface = 4 string
  message ExecutionStatus
    ok = 1 .google.protobuf.Empty oneof result
    error = 2 .tarvel.runtime.ExecutionError oneof result
tarvel/runtime/base.proto package tarvel.runtime proto3
  message CallInfo
    instance_id = 1 uint32
    method_id = 2 uint32
  message AnyTx
    call_info = 1 .tarvel.runtime.CallInfo
    arguments = 2 bytes
  message ArtifactId
    runtime_id = 1 uint32
    name = 2 string
    version = 3 string
  message ArtifactSpec
    artifact = 1 .tarvel.runtime.ArtifactId
    payload = 2 bytes
  message InstanceSpec
    id = 1 uint32
    name = 2 string
    artifact = 3 .tarvel.runtime.ArtifactId
tarvel/proof/list_proof.proto package tarvel.proof proto3
  import tarvel/crypto/types.proto
  message ListProof
    proof = 1 repeated .tarvel.proof.HashedEntry
    entries = 2 repeated .tarvel.proof.ListProofEntry
    length = 3 uint64
  message HashedEntry
    key = 1 .tarvel.proof.ProofListKey
    hash = 2 .tarvel.crypto.Hash
  message ListProofEntry
    index = 1 uint64
    value = 2 bytes
  message ProofListKey
    index = 1 uint64
    height = 2 uint32
tarvel/crypto/types.proto package tarvel.crypto proto3
  message Hash
    data = 1 bytes
  message PublicKey
    data = 1 bytes
  message Signature
    data = 1 bytes
tarvel/proof/map_proof.proto package tarvel.proof proto3
  import tarvel/crypto/types.proto
  import google/protobuf/empty.proto
  message MapProof
    entries = 1 repeated .tarvel.proof.OptionalEntry
    proof = 2 repeated .tarvel.proof.MapProofEntry
  message OptionalEntry
    key = 1 bytes
    value = 2 bytes oneof maybe_value
    no_value = 3 .google.protobuf.Empty oneof maybe_value
  message MapProofEntry
    path = 1 bytes
    hash = 2 .tarvel.crypto.Hash
    path_padding = 3 uint32
tarvel/common/bit_vec.proto package tarvel.common proto3
  message BitVec
    data = 1 bytes
    len = 2 uint64
)";

// Compiles the served texts themselves, written to an empty tree, rather than the files in the
// source roots. This shows that the set is complete: an import that is neither served nor a
// well-known type would make protoc fail.
TEST(CoreSources, CompileAndDeclareWhatTheyShould) {
  namespace fs = std::filesystem;
  const tarvel_testing::TempDir temp("core-sources");
  const fs::path& dir = temp.path();
  std::vector<std::string> names;
  for (const auto& s : tarvel::core_proto_sources()) {
    // Names such as "tarvel/runtime/auth.proto" contain directories, and an output stream does not
    // create them.
    fs::create_directories((dir / s.name).parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // protoc runs. Binary mode keeps the bytes as served.
    std::ofstream(dir / s.name, std::ios::binary) << s.text;
    names.emplace_back(s.name);
  }
  // The second include directory supplies google/protobuf/empty.proto and timestamp.proto, which
  // the served files import but which are not among them.
  auto set = tarvel_proto_testing::protoc_descriptor_set({dir.string(), tarvel_proto_testing::well_known_dir()}, names);
  // Stops before the result is dereferenced. The streamed message is evaluated only on failure, so
  // error() is not called on a successful result.
  ASSERT_TRUE(set.has_value()) << set.error();
  auto decoded = tarvel_proto::decode<FileSet>(*set);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  // protoc lists imports first; compare in the served order.
  FileSet ordered;
  // Picks the files by name in served order. Files in the set that were not served, such as the
  // Google ones, are dropped, and a served file missing from protoc's output leaves a gap that
  // fails the comparison.
  for (const auto& name : names) {
    for (const auto& f : decoded->file) {
      if (f.name == name) ordered.file.push_back(f);
    }
  }
  EXPECT_EQ(summarize(ordered), kDeclarations);
}

}  // namespace
