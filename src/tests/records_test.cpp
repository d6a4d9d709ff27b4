// The registry's records in their byte and JSON forms: the bytes every node
// must write alike, what reading accepts and refuses, and protoc's agreement.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "tarvel_crypto/crypto.h"
#include "tarvel_merkledb/record_values.h"
#include "tarvel_proto_testing/message_cases.h"
#include "tarvel_testing/hex.h"
#include "vask/proto/service.h"
#include "vask/schema.h"
#include "vask/service.h"
#include "vask/transactions.h"

namespace {

using tarvel_testing::hex;
using tarvel_testing::to_hex;
using Bytes = std::vector<std::uint8_t>;
namespace mdb = tarvel_merkledb;

// Public key that pk_a() yields, as 64 hex digits. The tests splice it into expected messages
// after "0a20", the tag and length of a 32-byte field, so it must match pk_a() exactly.
constexpr const char* kPkA = "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";
// Hash of the two bytes "hi", the content hash in sample_document(). kHashTx below is likewise the
// hash of "tx".
constexpr const char* kHashHi = "8f434346648f6b96df89dda901c5176b10a6d83961dd3c1ac88b59b2dc327aa4";
constexpr const char* kHashTx = "1b5b9ccb3e8d006a5230de9bda23ff91edc794d4f56410560830b418528e446c";

// A fixed seed gives the same key in each run, which is what lets kPkA be a literal.
tarvel_crypto::PublicKey pk_a() {
  return tarvel_crypto::KeyPair::from_seed(tarvel_crypto::Seed(std::array<std::uint8_t, 32>{})).public_key();
}

// Bytes 00 to 1f in ascending order, so a reversed, shifted or shortened key shows up at once in
// the expected hex.
tarvel_crypto::PublicKey counting_key() {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return tarvel_crypto::PublicKey(bytes);
}

// Drops the spaces of to_hex so that the result can be compared with, or searched for, hex joined
// from several literals.
std::string compact(const Bytes& bytes) {
  std::string out = to_hex(bytes);
  std::erase(out, ' ');
  return out;
}

std::string sha256(const Bytes& bytes) { return tarvel_crypto::hash(bytes).to_hex(); }

// Every field is set, so none is left out as a default when encoded. Tests that need an edge value
// change their own copy.
vask::Document sample_document() {
  vask::DocumentInfo info{tarvel_crypto::hash(std::vector<std::uint8_t>{'h', 'i'}), "a.txt", 2, pk_a(),
                          tarvel_proto::DateTime::from_civil({2021, 3, 4}, 12, 30, 5, 250'000'000)};
  return vask::Document{std::move(info), tarvel_crypto::hash(std::vector<std::uint8_t>{'t', 'x'})};
}

// The ASSERTs on the key and the two hashes come before the comparisons built from those
// constants, so a changed input is reported as such and not as an encoding difference.
TEST(VaskRecords, KnownVectors) {
  ASSERT_EQ(pk_a().to_hex(), kPkA);
  const vask::User user{"A", counting_key(), {vask::Privileges::Upload}, ""};
  const auto user_bytes = mdb::to_bytes(user);
  // Reads as name 0a 01 41, key 12 22 0a 20 with 32 bytes, then privilege 18 00. Upload is 0 yet
  // still written, because elements of a repeated field are not skipped as defaults; the empty
  // email is.
  EXPECT_EQ(compact(user_bytes),
            "0a014112220a20000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f1800");
  EXPECT_EQ(sha256(user_bytes), "ab86840dc4b8ef2f903e115683367d5129aa72a51dd5949b167c6cb8181b4db3");

  auto both = user;
  both.privileges = {vask::Privileges::Upload, vask::Privileges::GetInfo};
  // Each privilege has its own tag 18: 18 00 for Upload, 18 02 for GetInfo. The packed form would
  // be 1a 02 00 02.
  EXPECT_TRUE(compact(mdb::to_bytes(both)).ends_with("18001802"));

  const auto document = sample_document();
  ASSERT_EQ(document.info.content_hash.to_hex(), kHashHi);
  ASSERT_EQ(document.tx_hash.to_hex(), kHashTx);
  const auto bytes = mdb::to_bytes(document);
  // The info body is 36 bytes of hash, 7 of name, 2 of size, 13 of timestamp and 36 of author, 94
  // or 0x5e in all. Its two-byte header and the 36 bytes of tx_hash make 132.
  EXPECT_EQ(bytes.size(), 132u);
  // On the wire the timestamp (tag 22) precedes the author (tag 2a), the reverse of the struct's
  // order. Its seconds cd a5 83 82 06 decode to 1614861005, which is 2021-03-04 12:30:05 UTC, and
  // its nanoseconds 80 e5 9a 77 to 250000000.
  EXPECT_EQ(compact(bytes), std::string("0a5e0a220a20") + kHashHi +
                                "1205612e7478741802220b08cda58382061080e59a772a220a20" + kPkA + "1a220a20" + kHashTx);
  EXPECT_EQ(sha256(bytes), "a43d691569fdcc5433b4235e67f7d976190469ef842b59cd90e4cd5115ab4089");
  EXPECT_EQ(mdb::from_bytes<vask::Document>(bytes).value(), document);
}

TEST(VaskRecords, PrivilegesAreUnpackedAndReadInEveryForm) {
  // Name "A" and the counting key without privileges; each case appends its own bytes for field 3.
  const std::string head = "0a014112220a20000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  // Tag 18 carries one value and tag 1a a packed run, and both may occur in one message. Values
  // are kept in wire order with duplicates: 18 01 1a 02 00 02 gives 1, 0, 2. Undeclared numbers
  // vanish from either form without failing the read.
  const struct {
    const char* name;
    std::string tail;
    std::vector<vask::Privileges> privileges;
  } cases[] = {
      {"packed", "1a020002", {vask::Privileges::Upload, vask::Privileges::GetInfo}},
      {"unpacked", "18001802", {vask::Privileges::Upload, vask::Privileges::GetInfo}},
      {"mixed", "18011a020002", {vask::Privileges::Download, vask::Privileges::Upload, vask::Privileges::GetInfo}},
      {"duplicates", "18011801", {vask::Privileges::Download, vask::Privileges::Download}},
      {"undeclared 3 dropped", "1800180318021a0103", {vask::Privileges::Upload, vask::Privileges::GetInfo}},
      {"negative dropped", "18ffffffffffffffffff011801", {vask::Privileges::Download}},
  };
  for (const auto& c : cases) {
    auto user = mdb::from_bytes<vask::User>(hex(head + c.tail));
    ASSERT_TRUE(user.has_value()) << c.name << ": " << user.error().text;
    EXPECT_EQ(user->privileges, c.privileges) << c.name;
    // Whatever form was read, writing gives one tag per value. Appending a single digit to "180"
    // works because the privileges are 0 to 2, so GetInfo becomes "1802".
    std::string written = head;
    for (const auto p : c.privileges) written += "180" + std::to_string(static_cast<int>(p));
    EXPECT_EQ(compact(mdb::to_bytes(*user)), written) << c.name;
  }

  // Here privileges are field 2, hence tag 10. The undeclared 3 between 0 and 2 is dropped as it
  // is for a user.
  auto set = mdb::from_bytes<vask::SetPrivileges>(hex(std::string("0a220a20") + kPkA + "100010031002"));
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->privileges, (std::vector{vask::Privileges::Upload, vask::Privileges::GetInfo}));
}

TEST(VaskRecords, WritingEdges) {
  auto document = sample_document();
  // A negative size is sign-extended to 64 bits, so its varint takes ten bytes: nine ff and a
  // final 01.
  document.info.file_size = -1;
  document.info.upload_timestamp = {};
  const auto info = compact(tarvel_proto::encode(document.info.to_pb()).value());
  EXPECT_NE(info.find("18ffffffffffffffffff01"), std::string::npos);
  // At the epoch both seconds and nanoseconds are zero and omitted, but the timestamp itself is
  // still written as tag 22 with length 0.
  EXPECT_NE(info.find("2200"), std::string::npos);

  // An empty user is its key alone; a config never writes field 1.
  EXPECT_EQ(compact(mdb::to_bytes(vask::User{"", pk_a(), {}, ""})), std::string("12220a20") + kPkA);
  // Field 1 holds the text "time". Reading skips it and takes the admin from field 2, so writing
  // the config back loses those six bytes.
  auto config = mdb::from_bytes<vask::Config>(hex(std::string("0a0474696d65") + "12220a20" + kPkA));
  ASSERT_TRUE(config.has_value()) << config.error().text;
  EXPECT_EQ(config->admins, std::vector{pk_a()});
  EXPECT_EQ(compact(mdb::to_bytes(*config)), std::string("12220a20") + kPkA);
  // No admins means no bytes at all, which is a valid encoding.
  EXPECT_EQ(mdb::to_bytes(vask::Config{}), Bytes{});
  EXPECT_EQ(compact(mdb::to_bytes(vask::Config{{pk_a()}})), std::string("12220a20") + kPkA);
}

// The text of the error reading `bytes` as T gives, or "ok".
template <typename T>
std::string error_of(const Bytes& bytes) {
  auto r = mdb::from_bytes<T>(bytes);
  return r ? "ok" : r.error().text;
}

// Wrong sizes are reported by the kind of value, not the field. A missing key or hash fails the
// same size check as a short one, and one bad admin refuses the whole config.
TEST(VaskRecords, ReadingErrors) {
  const std::string a = std::string("12220a20") + kPkA;
  // Tag 22 with length 6 holds only nanoseconds, one past-the-limit value where the maximum is
  // 999999999.
  const std::string bad_time = "22061080a8d6b907";  // 2 * 10^9 nanoseconds
  const struct {
    const char* name;
    // Each instance of error_of has this same signature, so one table can hold reads of different
    // record types.
    std::string (*read)(const Bytes&);
    std::string input;
    const char* error;
  } cases[] = {
      {"second admin of 33 bytes", &error_of<vask::Config>, a + "12230a21" + kPkA + "00", "Wrong PublicKey size"},
      {"empty document", &error_of<vask::Document>, "", "Wrong Hash size"},
      {"bad author before bad timestamp", &error_of<vask::DocumentInfo>,
       std::string("0a220a20") + kHashHi + bad_time + "2a020a00", "Wrong PublicKey size"},
      {"bad hash and bad author", &error_of<vask::DocumentInfo>, "0a020a00", "Wrong Hash size"},
      {"timestamp out of range", &error_of<vask::DocumentInfo>,
       std::string("0a220a20") + kHashHi + bad_time + "2a220a20" + kPkA, "Failed to convert timestamp from bytes"},
      {"tx hash of 31 bytes", &error_of<vask::Document>,
       std::string("0a480a220a20") + kHashHi + "2a220a20" + kPkA + "1a210a1f" + std::string(kHashTx).substr(2),
       "Wrong Hash size"},
      {"user without key", &error_of<vask::User>, "0a0141", "Wrong PublicKey size"},
      {"new user without key", &error_of<vask::NewUser>, "1a0165", "Wrong PublicKey size"},
      {"set privileges without key", &error_of<vask::SetPrivileges>, "1800", "Wrong PublicKey size"},
      {"remove user with short key", &error_of<vask::RemoveUser>, "0a030a0101", "Wrong PublicKey size"},
      {"a valid document", &error_of<vask::Document>, compact(mdb::to_bytes(sample_document())), "ok"},
  };
  // Where an input has two faults, the expected text fixes which is found first: hash before
  // author, and author before timestamp, although the timestamp comes earlier on the wire. Every
  // node must give the same error.
  for (const auto& c : cases) EXPECT_EQ(c.read(hex(c.input)), c.error) << c.name;
  // A truncated message fails with the decoder's own text.
  EXPECT_EQ(error_of<vask::NewUser>(hex("0a05")),
            std::string(tarvel_proto::DecodeError{tarvel_proto::DecodeErrorKind::Truncated}.message()));
}

TEST(VaskRecords, Json) {
  const auto document = sample_document();
  // ordered_json keeps insertion order, so comparing the dumped text also fixes the order of the
  // keys. The author stands before the timestamp here, unlike in the bytes.
  EXPECT_EQ(nlohmann::ordered_json(document).dump(),
            std::string(R"({"info":{"content_hash":")") + kHashHi +
                R"(","file_name":"a.txt","file_size":2,"author":")" + kPkA +
                R"(","upload_timestamp":"2021-03-04T12:30:05.250Z"},"tx_hash":")" + kHashTx + R"("})");
  // Empty strings and lists are written out in JSON, whereas the byte form omits them.
  EXPECT_EQ(nlohmann::ordered_json(vask::User{"", pk_a(), {}, ""}).dump(),
            std::string(R"({"name":"","public_key":")") + kPkA + R"(","privileges":[],"email":""})");
  // Privileges appear by name in the order of the list, not sorted by number, and the quote in the
  // name is escaped.
  EXPECT_EQ(nlohmann::ordered_json(vask::User{"q\"", pk_a(),
                                              {vask::Privileges::GetInfo, vask::Privileges::Download,
                                               vask::Privileges::Upload},
                                              "e"})
                .dump(),
            std::string(R"({"name":"q\"","public_key":")") + kPkA +
                R"(","privileges":["GetInfo","Download","Upload"],"email":"e"})");

  // The fraction has 0, 3, 6 or 9 digits, the shortest that loses nothing: 250000 ns is 250
  // microseconds and gives ".000250", while 1 ns needs all nine.
  const struct {
    std::uint32_t nanos;
    const char* tail;
  } times[] = {{250'000'000, "12:30:05.250Z"}, {250'000, "12:30:05.000250Z"}, {1, "12:30:05.000000001Z"},
               {0, "12:30:05Z"}};
  for (const auto& t : times) {
    auto info = document.info;
    info.upload_timestamp = tarvel_proto::DateTime::from_civil({2021, 3, 4}, 12, 30, 5, t.nanos);
    const std::string text = nlohmann::ordered_json(info)["upload_timestamp"];
    EXPECT_EQ(text, std::string("2021-03-04T") + t.tail);
  }
  auto negative = document.info;
  negative.file_size = -1;
  EXPECT_EQ(nlohmann::ordered_json(negative)["file_size"].dump(), "-1");

  // An absent timestamp reads as the epoch.
  auto read = mdb::from_bytes<vask::DocumentInfo>(hex(std::string("0a220a20") + kHashHi + "2a220a20" + kPkA));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(nlohmann::ordered_json(*read)["upload_timestamp"], "1970-01-01T00:00:00Z");
}

// Size and hash together pin the schema text byte for byte, so even a change of spacing or comment
// fails here.
TEST(VaskRecords, SchemaText) {
  const auto text = vask::service_proto_text();
  EXPECT_EQ(text.size(), 1061u);
  EXPECT_EQ(tarvel_crypto::hash(Bytes(text.begin(), text.end())).to_hex(),
            "32cb88461a41d6765bec5db9384ed40b2d51d196e558f87bede6999a61cbcc56");
  // The factory must publish that same text as its one source, with the crypto types as the one
  // include.
  const auto spec = vask::VaskFactory().artifact_protobuf_spec();
  ASSERT_EQ(spec.sources.size(), 1u);
  EXPECT_EQ(spec.sources[0].name, "service.proto");
  EXPECT_EQ(spec.sources[0].content, text);
  ASSERT_EQ(spec.includes.size(), 1u);
  EXPECT_EQ(spec.includes[0].name, "tarvel/crypto/types.proto");
}

TEST(VaskRecords, AgreesWithProtoc) {
  using tarvel_proto_testing::any_message;
  const auto document = sample_document();
  auto negative = document;
  negative.info.file_size = -1;
  negative.info.upload_timestamp = {};
  const std::vector<tarvel_proto_testing::EncodeCase> cases = {
      {"user", any_message(vask::User{"A", counting_key(), {vask::Privileges::Upload, vask::Privileges::GetInfo}, "e"}
                               .to_pb()),
       "0a 01 41 12 22 0a 20 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 16 17 18 19 1a 1b 1c "
       "1d 1e 1f 18 00 18 02 22 01 65"},
      {"document", any_message(document.to_pb()), ""},
      {"negative size at the epoch", any_message(negative.to_pb()), ""},
      {"config", any_message(vask::Config{{pk_a(), counting_key()}}.to_pb()), ""},
      {"new user", any_message(vask::NewUser{"n", pk_a(), "m"}.to_pb()), ""},
      {"remove user", any_message(vask::RemoveUser{pk_a()}.to_pb()), ""},
      {"set privileges", any_message(vask::SetPrivileges{pk_a(), {vask::Privileges::Download}, 7}.to_pb()), ""},
  };
  // protoc reads our bytes as the same values. It writes repeated enums
  // packed, as proto3 lets it, so its own bytes are compared only for the
  // messages without privileges.
  const tarvel_proto_testing::ProtocSetup setup{tarvel_proto_testing::import_roots(TARVEL_PROTO_ROOTS),
                                                "service.proto"};
  // Our bytes go through protoc to text and back to bytes, then through our own reader and writer.
  // Comparing at each stage tells a wrong value from a mere difference in encoding.
  for (const auto& c : cases) {
    const auto ours = c.message.encode();
    auto decoded = tarvel_proto_testing::protoc_decode(setup, c.message.type, ours);
    ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error();
    EXPECT_EQ(*decoded, c.message.text()) << c.name;
    auto encoded = tarvel_proto_testing::protoc_encode(setup, c.message.type, *decoded);
    ASSERT_TRUE(encoded.has_value()) << c.name << ": " << encoded.error();
    // Rereading turns protoc's packed privileges back into our unpacked form, so this comparison
    // holds for every case.
    auto reread = c.message.reencode(*encoded);
    ASSERT_TRUE(reread.has_value()) << c.name;
    EXPECT_EQ(to_hex(*reread), to_hex(ours)) << c.name;
    // These two types carry privileges. A further message with a repeated enum would need the same
    // exemption.
    if (c.message.type != "vask.User" && c.message.type != "vask.SetPrivileges") {
      EXPECT_EQ(to_hex(*encoded), to_hex(ours)) << c.name;
    }
  }
}

}  // namespace
