/*
 * Tests the layer between wire messages and C++ values: primitives, date-times, bit vectors and
 * base64 text. Most cases send a value through `to_pb` and `from_pb` and compare it with the
 * start; others feed hand-made messages to `from_pb` to reach the borders and the error texts.
 * Only one bit vector test starts protoc or reads a file from disk.
 */
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvel_proto/base64.h"
#include "tarvel_proto/bit_vec.h"
#include "tarvel_proto/convert.h"
#include "tarvel_proto/date_time.h"
#include "tarvel_proto_testing/protoc.h"

namespace {

using tarvel_proto::BitVec;
using tarvel_proto::CivilDate;
using tarvel_proto::DateTime;
using tarvel_proto::ProtobufBase64;
using Bytes = std::vector<std::uint8_t>;
using pb::google::protobuf::Timestamp;

// T must be named for `from_pb`, because the message alone does not tell which C++ type is wanted.
// A failed ASSERT leaves only this helper, so the calling test goes on with its next value.
template <typename T>
void expect_round_trip(const T& value) {
  auto back = tarvel_proto::from_pb<T>(tarvel_proto::to_pb(value));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, value);
}

TEST(Convert, PrimitivesAndByteListsRoundTrip) {
  expect_round_trip(true);
  // Above the highest signed 32-bit value, so a detour through a signed type would show.
  expect_round_trip(std::uint32_t{4000000000u});
  expect_round_trip(std::int32_t{-7});
  expect_round_trip(std::uint64_t{18446744073709551615ull});
  expect_round_trip(std::int64_t{-9000000000});
  expect_round_trip(std::string("héllo"));
  expect_round_trip(Bytes{0, 1, 255});
  // The empty first element must survive as an element of its own.
  expect_round_trip(std::vector<Bytes>{{}, {1}, {2, 3}});
}

TEST(Convert, ErrorKeepsItsCause) {
  const tarvel_proto::ConvertError e("outer", tarvel_proto::ConvertError("inner"));
  EXPECT_EQ(e.message(), "outer");
  EXPECT_STREQ(e.what(), "outer");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "inner");
  EXPECT_EQ(e.cause()->cause(), nullptr);
}

TEST(Convert, StoredFormDecodesThenConverts) {
  const Bytes bytes = tarvel_proto::to_bytes(DateTime{5, 6}).value();
  EXPECT_EQ(bytes, (Bytes{0x08, 0x05, 0x10, 0x06}));
  EXPECT_EQ(tarvel_proto::from_bytes<DateTime>(bytes).value(), (DateTime{5, 6}));
  // A lone tag for `seconds` with no value behind it fails in the decoding step, before any
  // conversion, and the codec's text still reaches the caller.
  auto bad = tarvel_proto::from_bytes<DateTime>(Bytes{0x08});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "truncated message");
}

// ------------------------------------------------------------- date-times

TEST(DateTime, CivilDatesBothWays) {
  EXPECT_EQ(tarvel_proto::days_from_civil({1970, 1, 1}), 0);
  EXPECT_EQ(tarvel_proto::days_from_civil({2000, 3, 1}), 11017);
  EXPECT_EQ(tarvel_proto::civil_from_days(-1), (CivilDate{1969, 12, 31}));
  // The day before March 1, 2000 is a leap day, because a century year divisible by 400 keeps it.
  EXPECT_EQ(tarvel_proto::civil_from_days(11016), (CivilDate{2000, 2, 29}));
  EXPECT_EQ(tarvel_proto::civil_from_days(-96465658), (CivilDate{-262144, 1, 1}));
  // The lowest day a timestamp may name lies one day before that year.
  EXPECT_EQ(DateTime{-8334632937600}.date(), (CivilDate{-262145, 12, 31}));
  EXPECT_EQ(DateTime{8210298412799}.date(), (CivilDate{262143, 12, 31}));
  EXPECT_EQ(tarvel_proto::civil_from_days(95026601), (CivilDate{262143, 12, 31}));
  // Takes about 19200 samples from the lowest day to the highest. The step is 27 * 365 + 118 days,
  // so the samples drift through the year instead of hitting the same date again.
  for (std::int64_t d = -96465659; d <= 95026601; d += 9973) {
    EXPECT_EQ(tarvel_proto::days_from_civil(tarvel_proto::civil_from_days(d)), d);
  }
  const DateTime t = DateTime::from_civil({2021, 3, 4}, 12, 30, 5, 250000000);
  EXPECT_EQ(t.date(), (CivilDate{2021, 3, 4}));
  EXPECT_EQ(t.second_of_day(), 12u * 3600 + 30 * 60 + 5);
  EXPECT_EQ(t.nanos, 250000000u);
}

TEST(DateTime, BeforeTheEpochFloorsTheSeconds) {
  const DateTime t = DateTime::from_unix_nanos(-500000000);
  // Half a second before the epoch is second -1 plus 500000000 nanoseconds. Rounding toward zero
  // would give second 0 and need a negative remainder, which the unsigned `nanos` cannot hold.
  EXPECT_EQ(t, DateTime::from_civil({1969, 12, 31}, 23, 59, 59, 500000000));
  const Timestamp pb = tarvel_proto::to_pb(t);
  EXPECT_EQ(pb.seconds, -1);
  EXPECT_EQ(pb.nanos, 500000000);
  expect_round_trip(t);
  EXPECT_EQ(DateTime::from_unix_nanos(-1), (DateTime{-1, 999999999}));
  EXPECT_EQ(DateTime::from_unix_nanos(1000000001), (DateTime{1, 1}));
}

TEST(DateTime, TimestampRange) {
  struct Case {
    std::int64_t seconds;
    std::int32_t nanos;
    bool ok;
  };
  // Both ends are tried on each side: seconds from -8334632937600 to 8210298412799 and nanos from
  // 0 to 1999999999 are accepted, and one step beyond is refused, except that nanos below zero
  // fail already at -1.
  const Case cases[] = {
      {0, 0, true},
      {-8334632937600, 0, true},
      {-8334632937601, 0, false},
      {8210298412799, 999999999, true},
      {8210298412800, 0, false},
      {0, -1, false},
      {0, 999999999, true},
      {0, 1000000000, true},  // a leap second
      {0, 1999999999, true},
      {0, 2000000000, false},
      {-1, 1999999999, true},
  };
  for (const auto& c : cases) {
    Timestamp pb;
    pb.seconds = c.seconds;
    pb.nanos = c.nanos;
    auto r = tarvel_proto::from_pb<DateTime>(pb);
    EXPECT_EQ(r.has_value(), c.ok) << c.seconds << " " << c.nanos;
    if (r) {
      // A leap second stays as it was sent. 1000000000 nanos are not carried into the seconds, or
      // writing the value back would give a different Timestamp.
      EXPECT_EQ(*r, (DateTime{c.seconds, static_cast<std::uint32_t>(c.nanos)}));
      EXPECT_EQ(tarvel_proto::to_pb(*r), pb);
    } else {
      EXPECT_EQ(r.error().message(), "Failed to convert timestamp from bytes");
    }
  }
  // An absent Timestamp is the epoch.
  EXPECT_EQ(tarvel_proto::from_pb_field<DateTime>(std::nullopt).value(), DateTime{});
}

// ------------------------------------------------------------ bit vectors

TEST(BitVec, PacksMostSignificantBitFirst) {
  const BitVec v{{true, false, true}};
  const auto pb = tarvel_proto::to_pb(v);
  // The bits 1, 0, 1 fill the byte from the top, 1010 0000 = a0. The five padding zeros look like
  // false bits, so `len` has to say that only three count.
  EXPECT_EQ(pb.data, Bytes{0xa0});
  EXPECT_EQ(pb.len, 3u);
  EXPECT_EQ(tarvel_proto::encode(pb).value(), (Bytes{0x0a, 0x01, 0xa0, 0x10, 0x03}));
  expect_round_trip(v);
  // Nine bits spill into a second byte, and the last one is false: only the length tells it from
  // padding.
  expect_round_trip(BitVec{{true, true, true, true, true, true, true, true, false}});

  // With no data and length 0 both fields are at their defaults, so nothing is written at all.
  EXPECT_TRUE(tarvel_proto::encode(tarvel_proto::to_pb(BitVec{})).value().empty());
}

TEST(BitVec, LengthOnlyCuts) {
  struct Case {
    Bytes data;
    std::uint64_t len;
    std::vector<bool> bits;
  };
  // `len` can shorten the bits but never add any: 20 over one byte still gives 8. In the fourth
  // case nine bits take only the top bit of 01, which is 0, and the set lowest bit is cut off.
  const Case cases[] = {
      {{0xff}, 3, {true, true, true}},
      {{0xff}, 20, std::vector<bool>(8, true)},
      {{}, 5, {}},
      {{0x81, 0x01}, 9, {true, false, false, false, false, false, false, true, false}},
      {{0x40}, 0, {}},
  };
  for (const auto& c : cases) {
    pb::tarvel::common::BitVec pb;
    pb.data = c.data;
    pb.len = c.len;
    EXPECT_EQ(tarvel_proto::from_pb<BitVec>(pb).value().bits, c.bits);
  }
  EXPECT_EQ(tarvel_proto::from_pb_field<BitVec>(std::nullopt).value(), BitVec{});
}

TEST(BitVec, ProtoFileIsEmbeddedAndAgreesWithProtoc) {
  std::ifstream in(std::string(TARVEL_PROTO_DIR) + "/tarvel/common/bit_vec.proto", std::ios::binary);
  const std::string file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A file that failed to open would also read as empty, so this stops the test before the
  // comparison.
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(tarvel_proto::bit_vec_proto_text(), file);

  const tarvel_proto_testing::ProtocSetup setup{{TARVEL_PROTO_DIR}, "tarvel/common/bit_vec.proto"};
  // The nine bits pack to b0 80, both outside ASCII, so the debug text has to escape them in a
  // form that protoc reads back.
  const auto pb = tarvel_proto::to_pb(BitVec{{true, false, true, true, false, false, false, false, true}});
  const Bytes ours = tarvel_proto::encode(pb).value();
  auto encoded = tarvel_proto_testing::protoc_encode(setup, "tarvel.common.BitVec", tarvel_proto::debug_text(pb));
  ASSERT_TRUE(encoded.has_value()) << encoded.error();
  EXPECT_EQ(*encoded, ours);
  auto decoded = tarvel_proto_testing::protoc_decode(setup, "tarvel.common.BitVec", ours);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(*decoded, tarvel_proto::debug_text(pb));
}

// ----------------------------------------------------------------- base64

TEST(Base64, WritesStandardAlphabetWithoutPadding) {
  // The sixteen bits split into 111110, 111111 and 1111 filled up with two zeros: 62, 63 and 60,
  // written "+", "/" and "8".
  EXPECT_EQ(ProtobufBase64::encode(Bytes{0xfb, 0xff}), "+/8");
  EXPECT_EQ(ProtobufBase64::encode(Bytes{}), "");
  EXPECT_EQ(ProtobufBase64::encode(Bytes{'a'}), "YQ");
  EXPECT_EQ(ProtobufBase64::encode(Bytes{'a', 'b', 'c', 'd'}), "YWJjZA");
}

TEST(Base64, Decoding) {
  struct Case {
    const char* text;
    std::optional<Bytes> bytes;
  };
  // Either alphabet is read, but not both in one text. In "+/9" the last character is 61 = 111101,
  // whose two lowest bits belong to no byte and must be zero. Extra padding is not just ignored:
  // "YQ" is read with one, two or four "=" and refused with three.
  const Case cases[] = {
      {"+/8", Bytes{0xfb, 0xff}},
      {"+/8=", Bytes{0xfb, 0xff}},
      {"+/8==", Bytes{0xfb, 0xff}},
      {"-_8", Bytes{0xfb, 0xff}},
      {"", Bytes{}},
      {"YQ", Bytes{'a'}},
      {"YQ==", Bytes{'a'}},
      {"YQ====", Bytes{'a'}},  // "==" dropped, then "==" closing the group
      {"YWJj", Bytes{'a', 'b', 'c'}},
      {"-/8", std::nullopt},   // "/" is outside the URL-safe alphabet
      {"+/9", std::nullopt},   // unused bits set
      {"+/8=x", std::nullopt},  // a character after "="
      {"YQ=", Bytes{'a'}},
      {"Y", std::nullopt},  // a lone 6-bit group
      {"YQ===", std::nullopt},
      {"Y===", std::nullopt},
      {"YQ=A", std::nullopt},
      {"Y*Q", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = ProtobufBase64::decode(c.text);
    EXPECT_EQ(r.has_value(), c.bytes.has_value()) << c.text;
    if (r && c.bytes) {
      EXPECT_EQ(*r, *c.bytes) << c.text;
    } else if (!r) {
      // The text matters, because the JSON reader below passes it on as its own message.
      EXPECT_FALSE(r.error().empty()) << c.text;
    }
  }
}

TEST(Base64, JsonReading) {
  EXPECT_EQ(tarvel_records::from_json<ProtobufBase64>("\"+/8\"").value().bytes, (Bytes{0xfb, 0xff}));
  for (const char* bad : {"-/8", "+/9", "+/8=x"}) {
    auto r = tarvel_records::from_json<ProtobufBase64>(std::string("\"") + bad + "\"");
    ASSERT_FALSE(r.has_value()) << bad;
    // Compares with the decoder's own error instead of a fixed text, so the JSON layer may neither
    // add to it nor replace it.
    EXPECT_EQ(r.error().message(), ProtobufBase64::decode(bad).error());
  }
  // A value that is no string fails on its type, before any base64 is read.
  auto r = tarvel_records::from_json<ProtobufBase64>("5");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid type: integer `5`, expected base64-encoded byte array");
}

}  // namespace
