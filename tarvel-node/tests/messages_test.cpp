// Node messages: their exact bytes, the checks made when reading them, the
// conversions between records and messages, signing and sorting.

#include "tarvel_node/messages.h"

#include <gtest/gtest.h>

#include "node_test_util.h"
#include "tarvel_base/panic.h"
#include "tarvel_crypto/crypto.h"
#include "tarvel_proto_testing/protoc.h"
#include "tarvel_testing/expect.h"

namespace tarvel_node {
namespace {

using namespace node_test;
using tarvel_crypto::Hash;
using tarvel_proto::DateTime;

// The hash whose bytes h_hex() spells out in the expected encodings below.
Hash h_aa() { return hash_of(0xaa); }

std::string sha256_hex(const Bytes& bytes) { return tarvel_crypto::hash(bytes).to_hex(); }

// Removes the blanks that the vectors use for legibility, so that hex strings can be compared as
// text.
std::string compact(const std::string& spaced) {
  std::string out;
  for (char c : spaced) {
    if (c != ' ') out += c;
  }
  return out;
}

// A message with its one correct encoding. Two tests use these cases: one compares our writer with
// the bytes, the other compares protoc with our writer.
struct VectorCase {
  std::string name;
  TarvelMessage message;
  std::string bytes;   // hex, blanks allowed
  std::string sha256;  // empty: not given
};

// Each encoding is one length-delimited field whose tag names the variant. In PeersRequest, 62 is
// field 12 with wire type 2, 24 is the 36 bytes that follow, 0a22 opens the 34-byte key message,
// and 0a20 opens the 32 key bytes.
std::vector<VectorCase> vector_cases() {
  const auto K = k_hex();
  const auto H = h_hex();
  // The four bits are written as 0a01a0 and 1004: the first bit is the highest of the byte, so
  // 1010 becomes a0, and 04 is the number of bits, without which the padding could not be told
  // from real bits.
  PrevotesRequest prevotes{key_k(), Height{7}, Round{2}, h_aa(), tarvel_proto::BitVec{{true, false, true, false}}};
  // Zero numbers are left out: BlockRequest writes height 5 as 1005 and nothing for the 0.
  // Messages and list items are written even when empty, such as the time of the Connect at the
  // epoch (1200) and the empty transaction (1200). Status fields go out by field number, not in
  // the order of the struct: pool size 9 is field 3 (1809) and blockchain height 2 is field 4
  // (2002).
  return {
      {"PeersRequest", {PeersRequest{key_k()}}, "62240a220a20" + K,
       "ef31397c04932e03be77fdcddff77bbce2113e3e2d04c3c2150cf1c648507b44"},
      {"BlockRequest", {BlockRequest{key_k(), Height{5}, Height{0}}}, "6a260a220a20" + K + "1005",
       "4b8df0ef6a2e21ed86f38597e70889f2d3b138de3ee65068d55c8092f4dd053a"},
      {"Prevote", {Prevote{ValidatorId{0}, Height{0}, Round{1}, h_aa(), Round{0}}}, "3226180122220a20" + H,
       "66561a2dfe141a65830ffca6b09f381c83599eb0f7af8cba22904a03701b6077"},
      {"Status", {Status{Height{3}, Height{2}, h_aa(), 9}}, "1a2a080312220a20" + H + "18092002",
       "2170cef6ebd72589b093e408a2fdc1b2ae098b1c6bba98794e0f8f44d7764014"},
      {"Connect at the epoch", {Connect{"", DateTime{}, ""}}, "22021200", ""},
      {"Connect", {Connect::create("127.0.0.1:2000", DateTime{1, 0}, "ua")},
       "22180a0e3132372e302e302e313a32303030120208011a027561",
       "f336994b728cee687089978e4b439ae2ce0100e095762d39b4578e93a43a9573"},
      {"Propose skip", {Propose{ValidatorId{1}, Height{7}, Round{2}, h_aa(), {}, true}},
       "2a2c08011007180222220a20" + H + "3001", "e772086b5fbe03f492e926d9ebb2834ebea99a4e41d03e29d23ecd8d1076870f"},
      {"PrevotesRequest", {prevotes}, "5a530a220a20" + K + "1007180222220a20" + H + "2a050a01a01004",
       "d8834de73d0c523332e2d47431ec5ab0da880166a6436a62e217fad1249f9a05"},
      {"TransactionsResponse", {TransactionsResponse{key_k(), {Bytes{}, Bytes{0x01}}}},
       "3a290a220a20" + K + "1200120101", "7151d5b382c8c3f004aa3a23029b08844e0632a08de47a0f9206c2d71c258106"},
      {"PoolTransactionsRequest", {PoolTransactionsRequest{key_k()}}, "72240a220a20" + K, ""},
  };
}

// Compares both directions, because a writer and a reader that share a mistake would still agree
// with each other; the fixed bytes settle it.
TEST(NodeMessages, WriteExactBytesAndReadThemBack) {
  for (const auto& c : vector_cases()) {
    const Bytes bytes = c.message.to_bytes();
    EXPECT_EQ(compact(to_hex(bytes)), compact(c.bytes)) << c.name;
    // The digest is taken over our own output, so it also catches a mistyped hex vector.
    if (!c.sha256.empty()) {
      EXPECT_EQ(sha256_hex(bytes), c.sha256) << c.name;
    }
    auto back = TarvelMessage::from_bytes(bytes);
    ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error().message();
    EXPECT_EQ(*back, c.message) << c.name;
  }
}

// A length-delimited field: `tag`, the length of `inner`, then `inner`.
std::string ld(const std::string& tag, const std::string& inner) {
  // Counts bytes, not hex digits; hex() accepts the blanks.
  std::size_t n = hex(inner).size();
  std::string out = tag;
  Bytes varint;
  // Writes the length as a varint, seven bits at a time from the low end, with the high bit set
  // while more follow. A length of 128 gives 80 and then 01, and the loop runs at least once so
  // that a length of 0 still gives 00.
  do {
    std::uint8_t b = n & 0x7f;
    n >>= 7;
    varint.push_back(n ? (b | 0x80) : b);
  } while (n);
  return out + to_hex(varint) + compact(inner);
}

// Bytes as a peer might send them, including forms that our own writer does not produce.
struct DecodeCase {
  std::string name;
  std::string bytes;
  std::optional<TarvelMessage> expected;  // none: fails
  std::string error;                       // exact text, or empty for any decoder failure
};

// Numbers are treated in two ways here. A validator id is checked against its range: 808004 is
// 65536 and is refused, ffff03 is 65535 and passes. A round or a skip flag keeps its low 32 bits:
// 8280808010 is 2^32 + 2 and reads as round 2, and 8080808010 is 2^32 and reads as false.
std::vector<DecodeCase> decode_cases() {
  const auto K = k_hex();
  const auto H = h_hex();
  // Hashes one byte too short, one too long and half the length, to show that the size must be
  // exactly 32.
  const std::string h31 = to_hex(Bytes(31, 0xaa)), h33 = to_hex(Bytes(33, 0xaa)), h16 = to_hex(Bytes(16, 0xaa));
  // The text contains #name literally; it is part of the message and not a placeholder filled in
  // by this test.
  const std::string no_name = "Failed to decode #name from protobuf";
  // What a PrevotesRequest without its bit field must read as: an absent bit vector is empty,
  // whereas an absent key or hash is an error.
  PrevotesRequest empty_bits{key_k(), Height{7}, Round{2}, h_aa(), {}};
  // Missing keys and hashes are reported as a wrong size, since they read as zero bytes long.
  // Cases whose length passes 127, or is tedious to count, use ld; the propose with the 16-byte
  // hash has 3 * 36 + 20 = 128 bytes inside.
  return {
      {"empty bytes", "", std::nullopt, no_name},
      {"only unknown fields", "7801 8201 00", std::nullopt, no_name},
      {"connect without fields", "2200", TarvelMessage{Connect{}}, ""},
      {"peers request without to", "6200", std::nullopt, "Wrong PublicKey size"},
      {"pool request without to", "7200", std::nullopt, "Wrong PublicKey size"},
      {"status then prevote: the last variant wins", "1a2a080312220a20" + H + "18092002" + "3226180122220a20" + H,
       TarvelMessage{Prevote{ValidatorId{0}, Height{0}, Round{1}, h_aa(), Round{0}}}, ""},
      {"validator 65536", "322a08808004180122220a20" + H, std::nullopt, "65536 is out of range for valid ValidatorId"},
      {"validator 65535", "322a08ffff03180122220a20" + H,
       TarvelMessage{Prevote{ValidatorId{65535}, Height{0}, Round{1}, h_aa(), Round{0}}}, ""},
      {"skip as 2 is true", "2a28180122220a20" + H + "3002",
       TarvelMessage{Propose{ValidatorId{0}, Height{0}, Round{1}, h_aa(), {}, true}}, ""},
      {"skip as 2^32 is false", "2a2c180122220a20" + H + "308080808010",
       TarvelMessage{Propose{ValidatorId{0}, Height{0}, Round{1}, h_aa(), {}, false}}, ""},
      {"round above 2^32 keeps its low bits", ld("2a", "188280808010 22220a20" + H),
       TarvelMessage{Propose{ValidatorId{0}, Height{0}, Round{2}, h_aa(), {}, false}}, ""},
      {"epoch with the wrong wire type", "1a290a010312220a20" + H + "2002", std::nullopt, ""},
      {"prevotes request without validators", "5a4c0a220a20" + K + "1007180222220a20" + H,
       TarvelMessage{empty_bits}, ""},
      {"status without last_hash", "1a020801", std::nullopt, "Wrong Hash size"},
      {"status with a 31-byte hash", "1a2508011221 0a1f" + h31, std::nullopt, "Wrong Hash size"},
      {"status with a 33-byte hash", "1a2708011223 0a21" + h33, std::nullopt, "Wrong Hash size"},
      {"prevote without hash", "3202 1801", std::nullopt, "Wrong Hash size"},
      {"propose with a bad validator and no prev_hash", "2a04 0880 8004", std::nullopt,
       "65536 is out of range for valid ValidatorId"},
      {"propose whose third hash is 16 bytes",
       ld("2a", "22220a20" + H + "2a220a20" + H + "2a220a20" + H + "2a120a10" + h16), std::nullopt, "Wrong Hash size"},
      {"propose request without hash", "4a240a220a20" + K, std::nullopt, "Wrong Hash size"},
      {"block response without block", "42240a220a20" + K, std::nullopt, "Wrong Hash size"},
      {"block request without to", "6a021005", std::nullopt, "Wrong PublicKey size"},
      {"connect with a bad time", "2204 1202 10ff", std::nullopt, ""},
      {"a string that is not UTF-8", "2203 0a01ff", std::nullopt, ""},
      {"a truncated variant", "2205 0a01", std::nullopt, ""},
      {"unknown field in a propose", ld("2a", "180122220a20" + H + "3801"),
       TarvelMessage{Propose{ValidatorId{0}, Height{0}, Round{1}, h_aa(), {}, false}}, ""},
  };
}

// Order matters when two fields are bad: the propose with validator 65536 and no prev_hash must
// report the validator, which is declared first.
TEST(NodeMessages, ReadingChecksFieldsInDeclarationOrder) {
  for (const auto& c : decode_cases()) {
    auto result = TarvelMessage::from_bytes(hex(c.bytes));
    if (c.expected) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
      EXPECT_EQ(*result, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      // Failures inside the protobuf decoder are only required to fail, so their wording is not
      // fixed here.
      if (!c.error.empty()) {
        EXPECT_EQ(result.error().message(), c.error) << c.name;
      }
    }
  }
}

// Covers the lists of a block response: empty ones, precommits that cannot be parsed, and
// precommits made from signed records.
TEST(NodeMessages, BlockResponseEdgeCases) {
  tarvel::Block block;
  block.height = Height{3};
  block.prev_hash = hash_of(1);
  block.tx_hash = hash_of(2);
  // With no precommits and no hashes, both lists are absent from the bytes and must read back as
  // empty.
  const BlockResponse empty{key_k(), block, {}, {}};
  auto back = TarvelMessage::from_bytes(TarvelMessage{empty}.to_bytes());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, TarvelMessage{empty});

  // Precommit bytes are kept as they are, even when they are not messages,
  // and hashes keep their order.
  const BlockResponse odd{key_k(), block, {Bytes{0xff, 0x00}, Bytes{}}, {hash_of(3), hash_of(1), hash_of(2)}};
  auto again = TarvelMessage::from_bytes(TarvelMessage{odd}.to_bytes());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, TarvelMessage{odd});

  const auto signer = keypair(1);
  const auto precommit = Verified<Precommit>::from_value(
      Precommit{ValidatorId{1}, Height{2}, Round{3}, hash_of(4), hash_of(5), DateTime{9, 0}}, signer.public_key(),
      signer.secret_key());
  // create() takes verified precommits and stores each as its signed bytes, so the signatures
  // travel with the block.
  const auto made = BlockResponse::create(key_k(), block, std::span(&precommit, 1), {hash_of(6)});
  ASSERT_EQ(made.precommits.size(), 1u);
  EXPECT_EQ(made.precommits[0], precommit.to_bytes());
}

// Most records appear once with defaults and once filled in. The default ones matter because a
// missing hash or key is refused on reading, so the writer may not leave it out as it does a zero
// number.
TEST(NodeMessages, EveryRecordRoundTrips) {
  tarvel::Block block;
  block.height = Height{1};
  // Gives the block an epoch beyond its basic fields, so the round trip covers that too.
  block.add_epoch(Height{4});
  // Filled records sit at the limits where they can: validator 65535, round 4294967295, and a time
  // of -5 seconds, which lies before the Unix epoch.
  const std::vector<TarvelMessage> records = {
      {tarvel::AnyTx{{3, 4}, Bytes{1, 2}}},
      {tarvel::AnyTx{}},
      {Connect{}},
      {Connect::create("node:1", DateTime{-5, 7}, "agent")},
      {Status{}},
      {Status{Height{1}, Height{2}, hash_of(3), 4}},
      {Propose{}},
      {Propose{ValidatorId{65535}, Height{1}, Round{4294967295u}, hash_of(1), {hash_of(2), Hash{}}, true}},
      {Prevote{}},
      {Prevote{ValidatorId{3}, Height{9}, Round{8}, hash_of(7), Round{6}}},
      {Precommit{}},
      {Precommit{ValidatorId{1}, Height{2}, Round{3}, hash_of(4), hash_of(5), DateTime{6, 7}}},
      {TransactionsResponse{}},
      {BlockResponse{}},
      {BlockResponse{key_k(), block, {Bytes{1}}, {hash_of(1)}}},
      {ProposeRequest{}},
      {ProposeRequest{key_k(), Height{3}, hash_of(2)}},
      {TransactionsRequest{}},
      {TransactionsRequest{key_k(), {hash_of(1), hash_of(2)}}},
      {PrevotesRequest{}},
      {PeersRequest{}},
      {BlockRequest{}},
      {BlockRequest{key_k(), Height{5}, Height{6}}},
      {PoolTransactionsRequest{}},
  };
  for (const auto& record : records) {
    // First through the bytes, then through the protobuf object alone, so that a failure shows
    // whether the conversion or the serialization is at fault.
    auto back = TarvelMessage::from_bytes(record.to_bytes());
    ASSERT_TRUE(back.has_value()) << debug_string(record) << ": " << back.error().message();
    EXPECT_EQ(*back, record) << debug_string(record);
    auto via_pb = TarvelMessage::from_pb(record.to_pb());
    ASSERT_TRUE(via_pb.has_value());
    EXPECT_EQ(*via_pb, record);
  }
}

// A failed conversion names the wanted variant and prints the message it got, so a log line is
// enough to see what arrived.
TEST(NodeMessages, TryFromNamesTheExpectedVariantAndTheWholeMessage) {
  auto pool = TarvelMessage::from_bytes(hex("72240a220a20" + k_hex()));
  ASSERT_TRUE(pool.has_value());
  auto wrong = try_from<PeersRequest>(*pool);
  ASSERT_FALSE(wrong.has_value());
  // Only the start is compared here, up to the opening bracket; the Status case below compares the
  // whole text.
  EXPECT_TRUE(wrong.error().message().starts_with("Expected variant PeersRequest, but got PoolTransactionsRequest("))
      << wrong.error().message();

  const TarvelMessage status{Status{Height{1}, Height{2}, hash_of(3), 4}};
  auto as_prevote = try_from<Prevote>(status);
  ASSERT_FALSE(as_prevote.has_value());
  EXPECT_EQ(as_prevote.error().message(), "Expected variant Prevote, but got Status(" +
                                              debug_string(std::get<Status>(status.kind)) + ")");
  EXPECT_EQ(try_from<Status>(status).value(), std::get<Status>(status.kind));

  // The two requests share their bytes; only the variant's tag differs.
  const Bytes peers = TarvelMessage{PeersRequest{key_k()}}.to_bytes();
  const Bytes pool_bytes = TarvelMessage{PoolTransactionsRequest{key_k()}}.to_bytes();
  EXPECT_EQ(Bytes(peers.begin() + 1, peers.end()), Bytes(pool_bytes.begin() + 1, pool_bytes.end()));
}

// These texts end up in errors, such as the one from try_from, so a change to them changes those
// messages as well.
TEST(NodeMessages, DebugForms) {
  EXPECT_EQ(debug_string(Status{Height{3}, Height{2}, Hash{}, 9}),
            "Status { epoch: Height(3), blockchain_height: Height(2), last_hash: " +
                tarvel_crypto::debug_string(Hash{}) + ", pool_size: 9 }");
  EXPECT_EQ(debug_string(Connect::create("a:1", DateTime{1, 0}, "ua")),
            "Connect { host: \"a:1\", time: 1970-01-01T00:00:01Z, user_agent: \"ua\" }");
  // The name appears twice: first the variant, then the record inside it.
  EXPECT_EQ(debug_string(TarvelMessage{PeersRequest{key_k()}}),
            "PeersRequest(PeersRequest { to: " + tarvel_crypto::debug_string(key_k()) + " })");
}

// ---------------------------------------------------------------- signing

TEST(NodeMessages, SigningAndSortingKeepTheReceivedBytes) {
  const auto signer = keypair(7);
  struct Case {
    TarvelMessage payload;
    // The index that Message::kind must hold after sorting: 1 is Consensus. It depends on the
    // order of alternatives in that variant, so reordering them breaks this table.
    std::size_t group;
  };
  // One case for each record type in the round-trip test above. Some payloads are default-built,
  // since sorting looks at the variant and not at the contents.
  const std::vector<Case> cases = {
      {{tarvel::AnyTx{{1, 2}, Bytes{3}}}, 0},
      {{Connect::create("h:1", DateTime{5, 0}, "ua")}, 0},
      {{Status{}}, 0},
      {{Precommit{}}, 1},
      {{Propose{}}, 1},
      {{Prevote{}}, 1},
      {{TransactionsResponse{}}, 2},
      {{BlockResponse{}}, 2},
      {{ProposeRequest{}}, 3},
      {{TransactionsRequest{}}, 3},
      {{PrevotesRequest{}}, 3},
      {{PeersRequest{}}, 3},
      {{BlockRequest{}}, 3},
      {{PoolTransactionsRequest{}}, 3},
  };
  for (const auto& c : cases) {
    const auto made = Verified<TarvelMessage>::from_value(c.payload, signer.public_key(), signer.secret_key());
    // Copied out first, because `verified` is moved from below and the final message must be
    // compared with what was received.
    const SignedMessage received = made.raw();
    // Takes the path of a message from the network: the signature is checked and the payload
    // decoded as a TarvelMessage before it is sorted.
    auto verified = SignedMessage(received).into_verified<TarvelMessage>();
    ASSERT_TRUE(verified.has_value()) << debug_string(c.payload);
    const auto* payload_before = verified->raw().payload.data();
    const Message message = Message::from(std::move(*verified));
    EXPECT_EQ(message.kind.index(), c.group) << debug_string(c.payload);
    // The envelope has to stay byte for byte the same. Encoding the payload again could give
    // different bytes, which the signature would no longer cover.
    EXPECT_EQ(message.as_raw(), received);
    (void)payload_before;
    // Storing and reading back must also restore the same group.
    auto stored = Message::from_bytes(message.to_bytes());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, message);
  }
}

TEST(NodeMessages, SortingMovesTheEnvelopeWithoutCopying) {
  const auto signer = keypair(2);
  auto verified = Verified<TarvelMessage>::from_value(TarvelMessage{Prevote{}}, signer.public_key(),
                                                      signer.secret_key());
  // The address of the payload buffer, taken before the move. A moved vector keeps its buffer,
  // while a copy gets another, so equal addresses show that nothing was copied. A default prevote
  // still writes its hash, so the payload is not empty and the address means something.
  const auto* payload = verified.raw().payload.data();
  const Message message = Message::from(std::move(verified));
  EXPECT_EQ(message.as_raw().payload.data(), payload);
}

// Precommits are signed in the core library and read by the node, so both must agree on the
// payload: a precommit signed as its own type has to verify as a TarvelMessage without being
// signed again.
TEST(NodeMessages, ACorePrecommitReadsAsANodeMessage) {
  const auto signer = keypair(3);
  const Precommit precommit{ValidatorId{2}, Height{5}, Round{1}, hash_of(1), hash_of(2), DateTime{10, 0}};
  const auto core = Verified<Precommit>::from_value(precommit, signer.public_key(), signer.secret_key());
  auto node = SignedMessage(core.raw()).into_verified<TarvelMessage>();
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->inner(), TarvelMessage{precommit});
  const Message message = Message::from(std::move(*node));
  // Two levels are checked: group 1 is Consensus, and within it Precommit is the first
  // alternative.
  ASSERT_EQ(message.kind.index(), 1u);
  const auto& consensus = std::get<Consensus>(message.kind);
  ASSERT_EQ(consensus.kind.index(), 0u);
  EXPECT_EQ(std::get<Verified<Precommit>>(consensus.kind), core);
  // The unchanged envelope means that the original signature still holds after sorting.
  EXPECT_EQ(message.as_raw(), core.raw());
}

// A record type on its own signs the same bytes as the TarvelMessage that wraps it, variant tag
// included, so a signature made for one kind of message cannot serve for another.
TEST(NodeMessages, RecordsSignAsTheirVariant) {
  const auto signer = keypair(4);
  const Prevote prevote{ValidatorId{1}, Height{2}, Round{3}, hash_of(4), Round{0}};
  const auto made = Verified<Prevote>::from_value(prevote, signer.public_key(), signer.secret_key());
  EXPECT_EQ(made.payload(), TarvelMessage{prevote}.to_bytes());
  auto back = SignedMessage(made.raw()).into_verified<Prevote>();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->inner(), prevote);
  // A prevote is not a status.
  auto wrong = SignedMessage(made.raw()).into_verified<Status>();
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "Failed to decode message from payload.");

  // Stored `Verified<Connect>` reads without a signature check; a stored
  // `Message` checks it again.
  auto connect = Verified<Connect>::from_value(Connect::create("a", DateTime{}, "b"), signer.public_key(),
                                               signer.secret_key());
  // Only the signature is replaced; the author and the payload stay valid, so any failure below
  // comes from the signature check alone.
  SignedMessage broken = connect.raw();
  broken.signature = tarvel_crypto::Signature{};
  EXPECT_TRUE(Verified<Connect>::from_bytes(broken.to_bytes()).has_value());
  auto as_message = Message::from_bytes(broken.to_bytes());
  ASSERT_FALSE(as_message.has_value());
  EXPECT_EQ(as_message.error().message(), "Failed to verify signature.");
  // Skipping the signature check does not skip the type check: the stored prevote is refused as a
  // Connect, with a different text from the one into_verified gives.
  auto not_connect = Verified<Connect>::from_bytes(made.to_bytes());
  ASSERT_FALSE(not_connect.has_value());
  EXPECT_EQ(not_connect.error().message(), "Unable to decode message");
}

// ---------------------------------------------------------------- protoc

TEST(NodeMessages, ProtocReadsOurBytesAndWritesThem) {
  // The proto files are found through paths that the build passes in as TARVEL_NODE_PROTO_ROOTS.
  const tarvel_proto_testing::ProtocSetup setup{tarvel_proto_testing::import_roots(TARVEL_NODE_PROTO_ROOTS),
                                               "consensus.proto"};
  // protoc turns our bytes into text and that text back into bytes. Equal bytes show that our
  // writer agrees with it on field order and on which default values are left out, not merely that
  // the message is readable.
  for (const auto& c : vector_cases()) {
    const Bytes ours = c.message.to_bytes();
    auto text = tarvel_proto_testing::protoc_decode(setup, "tarvel.consensus.TarvelMessage", ours);
    ASSERT_TRUE(text.has_value()) << c.name << ": " << text.error();
    auto again = tarvel_proto_testing::protoc_encode(setup, "tarvel.consensus.TarvelMessage", *text);
    ASSERT_TRUE(again.has_value()) << c.name << ": " << again.error();
    EXPECT_EQ(to_hex(*again), to_hex(ours)) << c.name;
  }
}

}  // namespace
}  // namespace tarvel_node
