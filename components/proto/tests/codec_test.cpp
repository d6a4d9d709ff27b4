/*
 * Holds the codec's bytes, decoded values, error kinds and debug texts against hand-written
 * expectations and against protoc. Most tests write their input as hex text and run a table of
 * cases through one loop, with `AllKinds` as the message for nearly everything and `Node` for
 * nesting. Cases for encoding fill a default message, and the result is usually decoded again to
 * show that nothing was lost. The last two tests start protoc, so they need its program and the
 * `.proto` folders at run time.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvel_proto/message.h"
#include "tarvel_proto/well_known.h"
#include "tarvel_proto/wire.h"
#include "tarvel_proto_testing/protoc.h"
#include "tarvel_testing/hex.h"
#include "test_messages.h"

namespace {

using pb::tarvel::test::AllKinds;
using pb::tarvel::test::Color;
using pb::tarvel::test::Inner;
using pb::tarvel::test::Node;
using tarvel_proto::DecodeErrorKind;
using Bytes = std::vector<std::uint8_t>;

using tarvel_testing::hex;
using tarvel_testing::to_hex;

// Also checks the size computed ahead of encoding against the bytes really produced, so each test
// that encodes through here covers `encoded_size` too.
template <typename M>
std::string encode_hex(const M& m) {
  auto bytes = tarvel_proto::encode(m);
  EXPECT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), tarvel_proto::encoded_size(m));
  return to_hex(*bytes);
}

// On failure it records the error and returns a default message, so the calling test goes on and
// reports its other expectations as well.
AllKinds decode_ok(std::string_view input) {
  auto m = tarvel_proto::decode<AllKinds>(hex(input));
  EXPECT_TRUE(m.has_value()) << input << ": " << (m ? "" : m.error().message());
  return m.value_or(AllKinds{});
}

// `levels` counts the children below the root, so nest(3) is a chain of four nodes. `cur` moves
// into each new child, and only the innermost node gets a value.
Node nest(int levels) {
  Node root;
  Node* cur = &root;
  for (int i = 0; i < levels; ++i) cur = &cur->child.emplace();
  cur->value = 1;
  return root;
}

// `fill` changes a default message, and `bytes` is both what encoding it must give and what must
// decode to an equal message.
struct EncodeCase {
  const char* name;
  std::function<void(AllKinds&)> fill;
  const char* bytes;
};

TEST(Codec, EncodesByTheWritingRules) {
  // A tag is the field number times 8 plus the wire type, written as a varint. 28 is 40 = 5 * 8 +
  // 0, so field 5 as a varint. From number 16 on a tag takes two bytes: 8a 01 is 10 + 1 * 128 =
  // 138 = 17 * 8 + 2, field 17 with a length.
  const EncodeCase cases[] = {
      {"all defaults", [](AllKinds&) {}, ""},
      {"negative int32 takes ten bytes", [](AllKinds& m) { m.f_int32 = -1; }, "28 ff ff ff ff ff ff ff ff ff 01"},
      {"negative int64", [](AllKinds& m) { m.f_int64 = -2; }, "18 fe ff ff ff ff ff ff ff ff 01"},
      {"sint32 zigzag", [](AllKinds& m) { m.f_sint32 = -1; }, "78 01"},
      {"sint64 zigzag", [](AllKinds& m) { m.f_sint64 = 2; }, "80 01 04"},
      {"fixed32", [](AllKinds& m) { m.f_fixed32 = 1; }, "3d 01 00 00 00"},
      {"sfixed64", [](AllKinds& m) { m.f_sfixed64 = -1; }, "71 ff ff ff ff ff ff ff ff"},
      {"double", [](AllKinds& m) { m.f_double = 1.0; }, "09 00 00 00 00 00 00 f0 3f"},
      {"negative zero double is written", [](AllKinds& m) { m.f_double = -0.0; }, "09 00 00 00 00 00 00 00 80"},
      {"float", [](AllKinds& m) { m.f_float = 1.0f; }, "15 00 00 80 3f"},
      {"bool", [](AllKinds& m) { m.f_bool = true; }, "40 01"},
      {"enum", [](AllKinds& m) { m.f_enum = Color::BLUE; }, "60 02"},
      {"present empty sub-message", [](AllKinds& m) { m.inner.emplace(); }, "8a 01 00"},
      {"repeated sub-messages in order",
       [](AllKinds& m) {
         m.items.push_back(Inner{.a = 1});
         // Has no content but is still written, as a tag with length 0; otherwise the decoded list
         // would be one element short.
         m.items.push_back(Inner{});
       },
       "92 01 02 08 01 92 01 00"},
      {"packed scalars", [](AllKinds& m) { m.packed_ints = {1, 300}; }, "ca 01 03 01 ac 02"},
      {"packed enums", [](AllKinds& m) { m.colors = {Color::GREEN, Color::RED}; }, "da 01 02 01 00"},
      {"empty repeated bytes element", [](AllKinds& m) { m.blobs = {{}, {7}}; }, "d2 01 00 d2 01 01 07"},
      {"oneof int at zero", [](AllKinds& m) { m.choice.emplace<AllKinds::C_INT>(0u); }, "98 01 00"},
      {"oneof enum at zero", [](AllKinds& m) { m.choice.emplace<AllKinds::C_ENUM>(Color::RED); }, "a0 01 00"},
      {"oneof empty string", [](AllKinds& m) { m.choice.emplace<AllKinds::C_STRING>(); }, "aa 01 00"},
      {"oneof empty message", [](AllKinds& m) { m.choice.emplace<AllKinds::C_INNER>(); }, "b2 01 00"},
      {"oneof Empty marker", [](AllKinds& m) { m.choice.emplace<AllKinds::C_EMPTY>(); }, "ba 01 00"},
      {"oneof after a later plain field",
       [](AllKinds& m) {
         // The order of these assignments does not show in the bytes: f_uint32 (11) comes first,
         // then tail (24), and the oneof member last although its number is 19.
         m.choice.emplace<AllKinds::C_INT>(0u);
         m.tail = 1;
         m.f_uint32 = 2;
       },
       "58 02 c0 01 01 98 01 00"},
  };
  for (const auto& c : cases) {
    AllKinds m;
    c.fill(m);
    // The expected text goes through bytes and back so that both sides are spelled the same way,
    // whatever spaces the table uses.
    EXPECT_EQ(encode_hex(m), to_hex(hex(c.bytes))) << c.name;
    auto back = tarvel_proto::decode<AllKinds>(hex(c.bytes));
    ASSERT_TRUE(back.has_value()) << c.name;
    EXPECT_EQ(*back, m) << c.name;
  }
}

TEST(Codec, EmptyInputDecodesToNewMessage) {
  EXPECT_EQ(decode_ok(""), AllKinds{});
  EXPECT_EQ(tarvel_proto::decode<Node>(Bytes{}).value(), Node{});
}

TEST(Codec, ReadingRules) {
  // A second sub-message replaces the first: nothing of it is kept.
  AllKinds m = decode_ok("8a 01 05 08 01 12 01 78  8a 01 02 08 02");
  ASSERT_TRUE(m.inner.has_value());
  // Comparing the whole value shows that `s`, which the first occurrence set to "x", is empty
  // again. Merging the two would have kept it.
  EXPECT_EQ(*m.inner, (Inner{.a = 2}));

  // Repeated elements append in order.
  m = decode_ok("92 01 02 08 01  58 05  92 01 02 08 02");
  // The f_uint32 between the two elements does not break up the list or start a new one.
  ASSERT_EQ(m.items.size(), 2u);
  EXPECT_EQ(m.items[0].a, 1u);
  EXPECT_EQ(m.items[1].a, 2u);

  // A later oneof member replaces an earlier one, whatever its kind.
  m = decode_ok("98 01 05  aa 01 01 78");
  // The index is the member's place in the variant, not its field number: the string is field 21
  // but sits at 3.
  EXPECT_EQ(m.choice.index(), 3u);
  EXPECT_EQ(std::get<AllKinds::C_STRING>(m.choice), "x");
  m = decode_ok("b2 01 02 08 01  b2 01 02 12 00  98 01 00");
  EXPECT_EQ(m.choice.index(), 1u);
  // A message member seen twice is decoded afresh.
  m = decode_ok("b2 01 02 08 01  b2 01 02 12 00");
  ASSERT_EQ(m.choice.index(), 4u);
  // The second occurrence carries only an empty `s`, so equality with a default Inner means that
  // `a` = 1 from the first one is gone.
  EXPECT_EQ(std::get<AllKinds::C_INNER>(m.choice), Inner{});

  // Scalars and strings: the last occurrence wins.
  m = decode_ok("58 01 58 02 4a 01 61 4a 01 62");
  EXPECT_EQ(m.f_uint32, 2u);
  EXPECT_EQ(m.f_string, "b");

  // uint32 keeps the low 32 bits; bool looks at the low 32 bits only.
  m = decode_ok("58 81 80 80 80 10");
  // The last byte adds 0x10 << 28 = 2^32 to the 1 in the first, and the cut to 32 bits leaves 1.
  // In the bool case below the value is exactly 2^32, whose low half is zero, hence false.
  EXPECT_EQ(m.f_uint32, 1u);
  EXPECT_FALSE(decode_ok("40 80 80 80 80 10").f_bool);
  EXPECT_TRUE(decode_ok("40 02").f_bool);

  // Repeated scalars read packed and unpacked, mixed.
  m = decode_ok("c8 01 01 ca 01 02 02 03 c8 01 04");
  // c8 01 is 200 = 25 * 8 + 0, a single element, and ca 01 is 202 = 25 * 8 + 2, a packed block.
  // Both belong to field 25 and append to the same list in input order.
  EXPECT_EQ(m.packed_ints, (std::vector<std::uint32_t>{1, 2, 3, 4}));
}

TEST(Codec, UndefinedEnums) {
  // Outside a oneof the field keeps its value and the number is written back
  // at the end as an unknown varint.
  AllKinds m = decode_ok("60 01 60 07 58 03");
  // 7 names no color, so it does not overwrite the 1 read before it.
  EXPECT_EQ(m.f_enum, Color::GREEN);
  EXPECT_EQ(encode_hex(m), "58 03 60 01 60 07");

  m = decode_ok("60 ff ff ff ff ff ff ff ff ff 01");
  EXPECT_EQ(m.f_enum, Color::RED);
  // The known field is at its default and writes nothing, so these bytes come from the unknown
  // value alone. All 64 bits of it were kept, not just the low 32.
  EXPECT_EQ(encode_hex(m), "60 ff ff ff ff ff ff ff ff ff 01");

  // Repeated enums set undefined values aside the same way.
  m = decode_ok("da 01 03 01 09 02");
  EXPECT_EQ(m.colors, (std::vector<Color>{Color::GREEN, Color::BLUE}));
  // The packed block shrinks from three values to two, and the 9 returns after it as a lone
  // varint: d8 01 is 216 = 27 * 8 + 0, the same field 27.
  EXPECT_EQ(encode_hex(m), "da 01 02 01 02 d8 01 09");

  // Inside a oneof it fails the decode.
  auto bad = tarvel_proto::decode<AllKinds>(hex("a0 01 03"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, DecodeErrorKind::InvalidEnumValue);
}

TEST(Codec, UnknownFieldsAreKeptAndGrouped) {
  // Field 100: varint, fixed32, fixed64, length-delimited, varint again,
  // interleaved with field 101 and known fields; a group of field 102 (with
  // a nested group and values inside) is skipped.
  const char* input =
      "a0 06 01  a5 06 02 00 00 00  58 07  a1 06 03 00 00 00 00 00 00 00  a2 06 01 61"
      "  a8 06 05  b3 06 08 01 bb 06 10 02 bc 06 1a 00 b4 06  a0 06 04";
  // a0 06 is 32 + 6 * 128 = 800 = 100 * 8 + 0, and the low three bits of the first byte change the
  // wire type while the number stays 100. b3 06 opens group 102 and b4 06 closes it; bb 06 and bc
  // 06 do the same for the nested group 103.
  AllKinds m = decode_ok(input);
  EXPECT_EQ(m.f_uint32, 7u);
  const auto f100 = m.unknown_fields.find(100);
  ASSERT_TRUE(f100.has_value());
  // The second varint comes after the group and the other wire types, yet joins the first in
  // arrival order.
  EXPECT_EQ(f100->varint, (std::vector<std::uint64_t>{1, 4}));
  EXPECT_EQ(f100->fixed32, (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(f100->fixed64, (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(f100->length_delimited.size(), 1u);
  EXPECT_EQ(m.unknown_fields.find(102), std::nullopt);
  // Known fields first, then per number: 32-bit, 64-bit, varints, bytes.
  EXPECT_EQ(encode_hex(m), to_hex(hex(
            "58 07  a5 06 02 00 00 00  a1 06 03 00 00 00 00 00 00 00  a0 06 01  a0 06 04  a2 06 01 61"
            "  a8 06 05")));
}

// Appends an unknown field of `number` with wire type `type` and a value of
// that type (varint 0, four or eight zero bytes, or one byte 'x').
void append_varint(Bytes& out, std::uint64_t v) {
  // The cast keeps the low seven bits and the continuation bit. 300 gives ac, then 300 >> 7 = 2
  // gives 02. For 0 the loop does not run and the line after it writes the single byte 00.
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<std::uint8_t>(v | 0x80));
  out.push_back(static_cast<std::uint8_t>(v));
}

void append_unknown(Bytes& out, std::uint32_t number, tarvel_proto::WireType type) {
  append_varint(out, tarvel_proto::make_tag(number, type));
  switch (type) {
    case tarvel_proto::WireType::Varint:
      out.push_back(0);
      break;
    case tarvel_proto::WireType::Fixed32:
      out.insert(out.end(), 4, 0);
      break;
    case tarvel_proto::WireType::Fixed64:
      out.insert(out.end(), 8, 0);
      break;
    default:
      // Reached only with Len in these tests: a length of 1 and then the one byte.
      out.insert(out.end(), {1, 'x'});
      break;
  }
}

TEST(Codec, ManyUnknownNumbersKeepFirstMetOrderAndGrouping) {
  // Forty numbers met in a scrambled order, each three times with different
  // wire types interleaved: enough to leave the scanned list for the index.
  using tarvel_proto::WireType;
  const WireType types[] = {WireType::Len, WireType::Varint, WireType::Fixed64, WireType::Fixed32};
  std::vector<std::uint32_t> order;
  // 17 and 40 share no factor, so the forty remainders are all different: 1000, 1017, 1034, 1011
  // and so on.
  for (std::uint32_t i = 0; i < 40; ++i) order.push_back(1000 + (i * 17) % 40);
  Bytes input;
  for (int round = 0; round < 3; ++round) {
    // The type moves on by one each round, so a number meets three different types out of the
    // four. The first number gets Len, Varint and Fixed64, the second Varint, Fixed64 and Fixed32.
    for (std::size_t i = 0; i < order.size(); ++i) append_unknown(input, order[i], types[(i + round) % 4]);
  }
  // Each number in first-met order; per number 32-bit, 64-bit, varint, bytes.
  Bytes expected;
  for (std::size_t i = 0; i < order.size(); ++i) {
    for (WireType t : {WireType::Fixed32, WireType::Fixed64, WireType::Varint, WireType::Len}) {
      for (int round = 0; round < 3; ++round) {
        // Replays the same formula to find which types a number received. At most one round
        // matches for each type, so each number adds three fields here and the whole expectation
        // has 120.
        if (types[(i + round) % 4] == t) append_unknown(expected, order[i], t);
      }
    }
  }
  const auto m = tarvel_proto::decode<AllKinds>(input).value();
  const auto fields = m.unknown_fields.fields();
  ASSERT_EQ(fields.size(), order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(fields[i].number, order[i]);
    // Looking a number up must give the very group that the ordered list shows at its place.
    EXPECT_EQ(m.unknown_fields.find(order[i]), fields[i]);
  }
  EXPECT_EQ(m.unknown_fields.find(999), std::nullopt);
  EXPECT_EQ(tarvel_proto::encode(m).value(), expected);
  // Equal whatever path each side's lookups took.
  AllKinds copy;
  copy.unknown_fields = m.unknown_fields;
  EXPECT_EQ(copy.unknown_fields, m.unknown_fields);
}

TEST(Codec, UnknownFieldWorkIsLinearInTheInput) {
  // About 1 MiB of unknown fields: looking up where each value goes visits a
  // bounded number of entries per field, whatever the numbers.
  struct Case {
    const char* name;
    std::function<std::uint32_t(std::uint32_t)> number;  // of the i-th field
  };
  // The strided case sets the ceiling: its highest number is 100 + 249999 * 2048 = 511998052, just
  // under the 2^29 limit for field numbers. A larger count would need a smaller stride, or
  // decoding would fail on the tag.
  const std::uint32_t count = 250000;
  const std::vector<Case> cases = {
      {"all distinct, ascending", [](std::uint32_t i) { return 100 + i; }},
      {"all distinct, descending", [&](std::uint32_t i) { return 100 + count - i; }},
      {"all distinct, strided", [](std::uint32_t i) { return 100 + i * 2048; }},
      {"5000 numbers in rounds", [](std::uint32_t i) { return 100 + i % 5000; }},
      {"one number", [](std::uint32_t) { return 100u; }},
  };
  for (const auto& c : cases) {
    Bytes input;
    for (std::uint32_t i = 0; i < count; ++i) append_unknown(input, c.number(i), tarvel_proto::WireType::Varint);
    const auto m = tarvel_proto::decode<AllKinds>(input);
    ASSERT_TRUE(m.has_value()) << c.name;
    // Counts lookup steps instead of time, so the result does not depend on the machine. The bound
    // is 2 million steps; scanning a plain list with all numbers distinct would take about count *
    // count / 2, some 31 billion.
    EXPECT_LE(m->unknown_fields.grouping_probes(), 8ull * count) << c.name;
    std::size_t values = 0;
    for (const auto& f : m->unknown_fields.fields()) values += f.varint.size();
    // Shows that cheap lookups do not come at the cost of lost values, whether they end up in one
    // group or in 250000.
    EXPECT_EQ(values, count) << c.name;
  }
}

TEST(Codec, CanonicalBytesRoundTripAndMergeEqualsConcatenation) {
  AllKinds m;
  m.f_double = -2.5;
  m.f_int64 = -7;
  m.f_string = "héllo";
  m.f_bytes = {0, 0xff};
  m.f_enum = Color::GREEN;
  m.inner = Inner{.a = 3, .s = "i"};
  m.items = {Inner{.a = 1}, Inner{.s = "z"}};
  m.choice.emplace<AllKinds::C_INNER>(Inner{.a = 9});
  m.tail = 5;
  m.packed_ints = {1, 2, 3};
  m.blobs = {{1}, {}};
  const Bytes canonical = tarvel_proto::encode(m).value();
  EXPECT_EQ(tarvel_proto::decode<AllKinds>(canonical).value(), m);
  // Decoding and encoding again must reproduce the bytes exactly, which is stronger than the equal
  // messages checked above.
  EXPECT_EQ(tarvel_proto::encode(tarvel_proto::decode<AllKinds>(canonical).value()).value(), canonical);

  // The two inputs are chosen so that each joining rule has to work across the border: `inner` is
  // replaced, `items` grows, the oneof changes from int to string, unknown field 100 gains a
  // second value, and `b` ends in an undefined enum number.
  const Bytes a = hex("58 01 8a 01 02 08 01 92 01 00 98 01 05 a0 06 01");
  const Bytes b = hex("8a 01 02 12 00 92 01 02 08 02 aa 01 00 a0 06 02 60 09");
  AllKinds merged;
  ASSERT_TRUE(tarvel_proto::merge(merged, a).has_value());
  // Merging into a filled message must act as if one decode had simply gone on reading.
  ASSERT_TRUE(tarvel_proto::merge(merged, b).has_value());
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  EXPECT_EQ(merged, tarvel_proto::decode<AllKinds>(both).value());
  EXPECT_EQ(tarvel_proto::encode(merged).value(), tarvel_proto::encode(decode_ok(to_hex(both))).value());
}

TEST(Codec, EachFailureKind) {
  struct Case {
    const char* name;
    const char* input;
    DecodeErrorKind kind;
  };
  // Some cases turn on where a limit lies. In "length past its enclosing message" the string
  // claims five bytes and the input has them, but `inner` ends after three, so the inner end
  // counts. In "mismatched end of group" a3 06 opens group 100 and ac 06, which is 812 = 101 * 8 +
  // 4, closes 101. The eleven-byte cases are one byte past the longest varint, since ten groups of
  // seven bits already cover 64.
  const Case cases[] = {
      {"scalar sent length-delimited", "58 01 5a 00", DecodeErrorKind::UnexpectedWireType},
      {"sub-message sent as varint", "88 01 00", DecodeErrorKind::UnexpectedWireType},
      {"string sent as fixed32", "4d 00 00 00 00", DecodeErrorKind::UnexpectedWireType},
      {"group on a known field", "5b 5c", DecodeErrorKind::UnexpectedWireType},
      {"inside a tag", "88", DecodeErrorKind::Truncated},
      {"inside a varint", "58 80", DecodeErrorKind::Truncated},
      {"inside a length", "4a 80", DecodeErrorKind::Truncated},
      {"inside a value", "4a 05 61", DecodeErrorKind::Truncated},
      {"inside a fixed32", "3d 01 02", DecodeErrorKind::Truncated},
      {"inside a fixed64", "09 01 02 03 04 05 06 07", DecodeErrorKind::Truncated},
      {"length past its enclosing message", "8a 01 03 12 05 61 61 61 61 61", DecodeErrorKind::Truncated},
      {"packed block cut inside a varint", "ca 01 01 80", DecodeErrorKind::Truncated},
      {"unterminated unknown group", "a3 06 08 01", DecodeErrorKind::Truncated},
      {"unknown value cut short", "a5 06 01", DecodeErrorKind::Truncated},
      {"eleven-byte varint", "58 ff ff ff ff ff ff ff ff ff ff 01", DecodeErrorKind::MalformedVarint},
      {"eleven-byte tag", "ff ff ff ff ff ff ff ff ff ff 01", DecodeErrorKind::MalformedVarint},
      {"field number 0", "00 01", DecodeErrorKind::MalformedTag},
      {"wire type 6", "0e", DecodeErrorKind::MalformedTag},
      {"wire type 7", "0f", DecodeErrorKind::MalformedTag},
      {"number beyond 29 bits", "f8 ff ff ff ff 01 00", DecodeErrorKind::MalformedTag},
      {"stray end of group", "a4 06", DecodeErrorKind::MalformedTag},
      {"mismatched end of group", "a3 06 ac 06", DecodeErrorKind::MalformedTag},
      {"invalid UTF-8 byte", "4a 01 ff", DecodeErrorKind::InvalidUtf8},
      {"overlong form", "4a 02 c0 80", DecodeErrorKind::InvalidUtf8},
      {"overlong three-byte form", "4a 03 e0 80 80", DecodeErrorKind::InvalidUtf8},
      {"surrogate", "4a 03 ed a0 80", DecodeErrorKind::InvalidUtf8},
      {"above U+10FFFF", "4a 04 f4 90 80 80", DecodeErrorKind::InvalidUtf8},
      {"cut sequence", "4a 02 e2 82", DecodeErrorKind::InvalidUtf8},
      {"invalid UTF-8 in a oneof string", "aa 01 01 80", DecodeErrorKind::InvalidUtf8},
      {"invalid UTF-8 in a sub-message", "8a 01 03 12 01 ff", DecodeErrorKind::InvalidUtf8},
      {"undefined enum in a oneof", "a0 01 ff ff ff ff ff ff ff ff ff 01", DecodeErrorKind::InvalidEnumValue},
  };
  for (const auto& c : cases) {
    auto r = tarvel_proto::decode<AllKinds>(hex(c.input));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().message();
  }
  // The same bytes that fail as a string are fine as bytes.
  EXPECT_EQ(decode_ok("52 02 c0 80").f_bytes, (Bytes{0xc0, 0x80}));
  // This is U+10FFFF, the highest code point. The "above U+10FFFF" case in the table, f4 90 80 80,
  // is the very next one, so the two pin the border from both sides.
  EXPECT_EQ(decode_ok("4a 04 f4 8f bf bf").f_string, "\xf4\x8f\xbf\xbf");
}

TEST(Codec, DepthLimit) {
  // 100 nested children below the root are the deepest value accepted; one more is refused below.
  const Bytes ok = tarvel_proto::encode(nest(100)).value();
  const auto decoded = tarvel_proto::decode<Node>(ok);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, nest(100));

  // Encoding has to succeed here, as `value()` would throw otherwise. The limit therefore belongs
  // to decoding alone.
  const auto deep = tarvel_proto::decode<Node>(tarvel_proto::encode(nest(101)).value());
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().kind, DecodeErrorKind::DepthExceeded);
}

TEST(Codec, DeepUnknownGroupsDoNotExhaustTheStack) {
  Bytes input;
  // Opens group 100 inside itself 200000 times, and the next loop closes every level. Skipping
  // must not recurse per level, and the depth limit for known messages does not apply to skipped
  // groups.
  for (int i = 0; i < 200000; ++i) input.insert(input.end(), {0xa3, 0x06});
  for (int i = 0; i < 200000; ++i) input.insert(input.end(), {0xa4, 0x06});
  // A known field behind the last closing tag shows that reading resumed at exactly the right
  // byte.
  input.insert(input.end(), {0x58, 0x01});
  EXPECT_EQ(tarvel_proto::decode<AllKinds>(input).value().f_uint32, 1u);
}

TEST(Codec, HugeClaimedLengthsAllocateNothing) {
  // A length near 2^64 and a packed block claiming more than is there.
  auto r = tarvel_proto::decode<AllKinds>(hex("52 ff ff ff ff ff ff ff ff ff 01"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, DecodeErrorKind::Truncated);
  // The block claims 2^31 - 1 bytes and one is present. Space must not be reserved from the claim
  // before it is checked.
  r = tarvel_proto::decode<AllKinds>(hex("ca 01 ff ff ff ff 07 01"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, DecodeErrorKind::Truncated);
}

TEST(Codec, DebugText) {
  AllKinds m;
  m.f_uint32 = 3;
  m.f_enum = Color::BLUE;
  // A quote and a line break, both of which must come out escaped so that the text stays on one
  // line and can be parsed again.
  m.f_string = "a\"\n";
  m.inner.emplace();
  m.choice.emplace<AllKinds::C_EMPTY>();
  m.tail = 1;
  // The text places c_empty (23) before tail (24), in number order, whereas the encoded bytes put
  // a set oneof member after the plain fields.
  EXPECT_EQ(tarvel_proto::debug_text(m),
            "f_string: \"a\\\"\\n\"\n"
            "f_uint32: 3\n"
            "f_enum: BLUE\n"
            "inner {\n"
            "}\n"
            "c_empty {\n"
            "}\n"
            "tail: 1\n");
}

// ------------------------------------------------------ protoc cross-checks

const tarvel_proto_testing::ProtocSetup kTestProto{{TARVEL_PROTO_TEST_DIR}, "tarvel/test/codec_test.proto"};

// Has no expected bytes or text: protoc supplies both.
struct ProtocCase {
  const char* name;
  std::function<void(AllKinds&)> fill;
};

// Values where protoc's writing order equals ours: no set oneof member
// together with a plain field numbered after it, and no unknown fields.
TEST(Codec, AgreesWithProtoc) {
  const ProtocCase cases[] = {
      {"every plain kind",
       [](AllKinds& m) {
         m.f_double = 1.5;
         // 0.1 has no exact binary form, so the digits printed must both match protoc's spelling
         // and parse back to the same float.
         m.f_float = 0.1f;
         m.f_int64 = -9000000000;
         m.f_uint64 = 18446744073709551615ull;
         m.f_int32 = -5;
         m.f_fixed64 = 77;
         m.f_fixed32 = 4000000000u;
         m.f_bool = true;
         m.f_string = "tab\tquote' é";
         // Covers zero, the last ASCII value, bytes above it and a backslash, which the debug text
         // has to escape just as protoc does.
         m.f_bytes = {0, 1, 0x7f, 0x80, 0xff, '\\'};
         m.f_uint32 = 1;
         m.f_enum = Color::GREEN;
         m.f_sfixed32 = -3;
         m.f_sfixed64 = -4;
         // The lowest 32-bit value, which zigzag maps to the highest unsigned one, 2^32 - 1.
         m.f_sint32 = -2147483648;
         m.f_sint64 = 123456789012;
         m.inner.emplace();
         m.items = {Inner{.a = 1, .s = "x"}, Inner{}};
         m.tail = 9;
         // A zero inside a list is an element like the others and must be written, unlike a plain
         // field at zero.
         m.packed_ints = {0, 1, 4294967295u};
         m.blobs = {{}, {1, 2}};
         m.colors = {Color::BLUE, Color::RED};
       }},
      {"oneof int at zero", [](AllKinds& m) { m.choice.emplace<AllKinds::C_INT>(0u); }},
      {"oneof enum", [](AllKinds& m) { m.choice.emplace<AllKinds::C_ENUM>(Color::BLUE); }},
      {"oneof empty string", [](AllKinds& m) { m.choice.emplace<AllKinds::C_STRING>(); }},
      {"oneof message", [](AllKinds& m) {
         // Field 5 lies below the member's number 22, so writing the member last is also protoc's
         // order.
         m.f_int32 = 1;
         m.choice.emplace<AllKinds::C_INNER>(Inner{.a = 2});
       }},
      {"oneof Empty", [](AllKinds& m) { m.choice.emplace<AllKinds::C_EMPTY>(); }},
      {"negative float values", [](AllKinds& m) {
         m.f_double = -1e300;
         m.f_float = -3.25f;
       }},
  };
  for (const auto& c : cases) {
    AllKinds m;
    c.fill(m);
    const Bytes ours = tarvel_proto::encode(m).value();
    const std::string text = tarvel_proto::debug_text(m);
    // The check runs both ways. protoc turns our bytes into text, which must equal ours, and then
    // turns our text into bytes, which must equal ours too; an error in either form shows up
    // against the other.
    auto decoded = tarvel_proto_testing::protoc_decode(kTestProto, "tarvel.test.AllKinds", ours);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, text) << c.name;
    auto encoded = tarvel_proto_testing::protoc_encode(kTestProto, "tarvel.test.AllKinds", text);
    ASSERT_TRUE(encoded.has_value()) << encoded.error();
    EXPECT_EQ(to_hex(*encoded), to_hex(ours)) << c.name;
  }

  // Three levels of blocks inside blocks test the indentation, which `AllKinds` with its single
  // level does not.
  const Node deep = nest(3);
  const Bytes ours = tarvel_proto::encode(deep).value();
  auto decoded = tarvel_proto_testing::protoc_decode(kTestProto, "tarvel.test.Node", ours);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(*decoded, tarvel_proto::debug_text(deep));
}

TEST(Codec, TimestampAgreesWithProtoc) {
  const tarvel_proto_testing::ProtocSetup setup{{tarvel_proto_testing::well_known_dir()},
                                                "google/protobuf/timestamp.proto"};
  using pb::google::protobuf::Timestamp;
  // The last case has negative nanos, which conversion to a DateTime refuses. The codec itself
  // carries the plain field values and checks no range.
  const Timestamp cases[] = {{}, {.seconds = 1, .nanos = 2}, {.seconds = -1, .nanos = 500000000},
                             {.seconds = -8334632937600, .nanos = -1}};
  for (const auto& t : cases) {
    const Bytes ours = tarvel_proto::encode(t).value();
    auto encoded = tarvel_proto_testing::protoc_encode(setup, "google.protobuf.Timestamp", tarvel_proto::debug_text(t));
    ASSERT_TRUE(encoded.has_value()) << encoded.error();
    EXPECT_EQ(to_hex(*encoded), to_hex(ours));
    auto decoded = tarvel_proto_testing::protoc_decode(setup, "google.protobuf.Timestamp", ours);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, tarvel_proto::debug_text(t));
    EXPECT_EQ(tarvel_proto::decode<Timestamp>(ours).value(), t);
  }
}

}  // namespace
