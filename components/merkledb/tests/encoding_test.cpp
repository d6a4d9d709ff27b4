/*
 * Pins how keys, values and metadata attributes turn into bytes and back. Keys are big-endian so
 * that byte order matches numeric order, while values and attributes are little-endian. Failures
 * differ as well: reading a key stops with a panic, whereas values and attributes return an error
 * the caller can handle. The last part applies the same three codecs to hashes and public keys.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tarvel_base/panic.h"
#include "tarvel_merkledb/keys.h"
#include "tarvel_merkledb/values.h"
#include "tarvel_merkledb/views/metadata.h"
#include "tarvel_testing/expect.h"

namespace tarvel_merkledb {
namespace {

TEST(KeyEncoding, IntegersAreBigEndianAndSortNumerically) {
  EXPECT_EQ(key_bytes(std::uint64_t{1}), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(key_bytes(std::uint64_t{256}), (Bytes{0, 0, 0, 0, 0, 0, 1, 0}));
  // In little-endian form 256 (00 01 ...) would sort before 1 (01 00 ...), and iteration would no
  // longer follow the numbers.
  EXPECT_LT(key_bytes(std::uint64_t{1}), key_bytes(std::uint64_t{256}));
  EXPECT_EQ(key_bytes(std::uint32_t{0x01020304}), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(key_bytes(std::uint8_t{7}), (Bytes{7}));
  EXPECT_EQ(read_key<std::uint64_t>(key_bytes(std::uint64_t{0x0102030405060708})), 0x0102030405060708u);
  EXPECT_EQ(read_key<std::uint32_t>(Bytes{0, 0, 1, 0}), 256u);
}

// Signed keys have their sign bit flipped before the big-endian write: an int32 0 becomes 80 00 00
// 00 and -1 becomes 7F FF FF FF. Without the flip, negative numbers would sort after positive
// ones.
TEST(KeyEncoding, SignedKeysSortNumerically) {
  const std::int64_t values[] = {INT64_MIN, -256, -1, 0, 1, 256, INT64_MAX};
  // Each value is compared with its successor, so the loop stops one element early.
  for (std::size_t i = 0; i + 1 < std::size(values); ++i) {
    EXPECT_LT(key_bytes(values[i]), key_bytes(values[i + 1])) << values[i];
    EXPECT_EQ(read_key<std::int64_t>(key_bytes(values[i])), values[i]);
  }
  EXPECT_EQ(key_bytes(std::int32_t{0}), (Bytes{0x80, 0, 0, 0}));
  EXPECT_EQ(read_key<std::int8_t>(key_bytes(std::int8_t{-5})), -5);
}

TEST(KeyEncoding, EmptyFormsAndByteStrings) {
  EXPECT_TRUE(key_bytes(Unit{}).empty());
  // Zero capacity shows that an empty key allocates nothing.
  EXPECT_EQ(key_bytes(Unit{}).capacity(), 0u);
  EXPECT_TRUE(key_bytes(std::string()).empty());
  EXPECT_TRUE(key_bytes(Bytes()).empty());
  EXPECT_EQ(key_bytes(std::string("ab")), (Bytes{'a', 'b'}));
  EXPECT_EQ(key_bytes(std::string_view("ab")), (Bytes{'a', 'b'}));
  EXPECT_EQ(read_key<std::string>(Bytes{'a', 'b'}), "ab");
  EXPECT_EQ(read_key<Bytes>(Bytes{1, 2, 3}), (Bytes{1, 2, 3}));
  // Appending keeps what the buffer already holds, so a composite key can be built behind a
  // prefix.
  Bytes prefix{9};
  append_key_bytes(std::uint32_t{1}, prefix);
  EXPECT_EQ(prefix, (Bytes{9, 0, 0, 0, 1}));
}

// C3 opens a two-byte character, but 28 cannot continue it, so one byte is invalid at index 0. The
// panic text also names the likely cause, a key read as another type than it was written.
TEST(KeyEncoding, NonUtf8StringKeyStops) {
  EXPECT_THROW_MSG(read_key<std::string>(Bytes{0xC3, 0x28}), tarvel::Panic,
                   "Error reading UTF-8 string from the database. Probable reason is data schema "
                   "mismatch; for example, data was written to `MapIndex<u64, _>` and is read as "
                   "`MapIndex<str, _>`: invalid utf-8 sequence of 1 bytes from index 0");
}

TEST(KeyEncoding, ShortBufferStops) {
  // Three bytes are one too few for a uint32 key; the writer must stop before it runs past the
  // buffer.
  Bytes out(3);
  EXPECT_THROW(KeyCodec<std::uint32_t>::write(5, out), tarvel::Panic);
}

TEST(ValueEncoding, IntegersAreLittleEndian) {
  EXPECT_EQ(to_bytes(std::uint64_t{1}), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(to_bytes(std::uint64_t{256}), (Bytes{0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(to_bytes(std::uint16_t{0x0102}), (Bytes{2, 1}));
  EXPECT_EQ(to_bytes(std::int32_t{-1}), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(from_bytes<std::int32_t>(Bytes{0xFF, 0xFF, 0xFF, 0xFF}).value(), -1);
}

// Decoding reads a fixed width from the front and ignores what follows: {5, 6} as one byte gives
// 5. Too few bytes are an error, and Unit accepts any input because it needs no bytes.
TEST(ValueEncoding, DecodingCases) {
  EXPECT_EQ(from_bytes<std::uint8_t>(Bytes{5, 6}).value(), 5);
  EXPECT_EQ(from_bytes<std::uint8_t>(Bytes{}).error().message(), "failed to fill whole buffer");
  EXPECT_EQ(from_bytes<std::uint64_t>(Bytes{1, 0, 0, 0, 0, 0, 0, 0, 9}).value(), 1u);
  EXPECT_EQ(from_bytes<std::uint64_t>(Bytes{1, 0, 0}).error().message(), "failed to fill whole buffer");
  EXPECT_EQ(from_bytes<std::uint16_t>(Bytes{1}).error().message(), "failed to fill whole buffer");
  EXPECT_TRUE(from_bytes<Unit>(Bytes{'x', 'y'}).has_value());
  EXPECT_TRUE(to_bytes(Unit{}).empty());
  EXPECT_EQ(from_bytes<std::string>(Bytes{0xC3, 0x28}).error().message(),
            "invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(from_bytes<std::string>(Bytes{'o', 'k'}).value(), "ok");
}

// Comparing data pointers proves that the buffer is moved and not copied. Each pointer is taken
// before the move, as the source no longer owns the buffer afterwards.
TEST(ValueEncoding, OwnedBytesAreTakenOver) {
  Bytes buffer{1, 2, 3};
  const auto* data = buffer.data();
  auto decoded = from_owned_bytes<Bytes>(std::move(buffer));
  EXPECT_EQ(decoded.value().data(), data);
  Bytes value{4, 5};
  const auto* value_data = value.data();
  EXPECT_EQ(into_bytes(std::move(value)).data(), value_data);
}

// The count in a message is the number of bytes that formed a valid start: F0 90 28 breaks at its
// third byte, so two are invalid. Input that merely ends too early is "incomplete" instead, as
// with E2 82 at index 1. C0 80 is an overlong form, ED A0 80 a surrogate, and FF occurs in no
// valid text.
TEST(ValueEncoding, Utf8ErrorTexts) {
  struct Case {
    Bytes bytes;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {{'a', 0xE2, 0x82, 0xAC}, std::nullopt},
      {{'a', 0xE2, 0x82}, "incomplete utf-8 byte sequence from index 1"},
      {{0xE2, 0x28, 0xA1}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {{0xF0, 0x90, 0x28}, "invalid utf-8 sequence of 2 bytes from index 0"},
      {{0xC0, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {{0xED, 0xA0, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {{0xFF}, "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_error(c.bytes), c.error);
}

TEST(AttributeEncoding, Cases) {
  Bytes out;
  AttributeCodec<std::uint64_t>::write(5, out);
  EXPECT_EQ(out, (Bytes{5, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(AttributeCodec<std::uint64_t>::read(Bytes{5, 0, 0, 0, 0, 0, 0, 0, 1}).value(), 5u);
  // Seven bytes are one short of a uint64. Besides the text, attribute errors carry a kind that
  // callers can test.
  auto short_read = AttributeCodec<std::uint64_t>::read(Bytes(7));
  EXPECT_EQ(short_read.error().kind, AttributeErrorKind::UnexpectedEof);
  EXPECT_EQ(short_read.error().message(), "failed to fill whole buffer");
  EXPECT_EQ(AttributeCodec<Bytes>::read(Bytes{1, 2}).value(), (Bytes{1, 2}));
}

}  // namespace
}  // namespace tarvel_merkledb

#include "tarvel_merkledb/crypto_encodings.h"

namespace tarvel_merkledb {
namespace {

using tarvel_crypto::Hash;
using tarvel_crypto::PublicKey;

// Hashes and public keys are exactly 32 bytes in each form. Unlike integers, values of these types
// refuse surplus bytes as well as missing ones.
TEST(CryptoEncodings, HashAndPublicKey) {
  const Hash h = tarvel_crypto::hash(Bytes{1, 2, 3});
  EXPECT_EQ(key_bytes(h), Bytes(h.as_slice().begin(), h.as_slice().end()));
  EXPECT_EQ(read_key<Hash>(key_bytes(h)), h);
  EXPECT_EQ(from_bytes<Hash>(to_bytes(h)).value(), h);
  // One byte below and one above the right size catch a check that tests only one side.
  for (std::size_t size : {31u, 33u}) {
    EXPECT_EQ(from_bytes<Hash>(Bytes(size)).error().message(),
              "Unable to decode Hash from bytes: buffer size does not match");
    EXPECT_EQ(from_bytes<PublicKey>(Bytes(size)).error().message(),
              "Unable to decode PublicKey from bytes: buffer size does not match");
    EXPECT_THROW(read_key<Hash>(Bytes(size)), tarvel::Panic);
    EXPECT_THROW(read_key<PublicKey>(Bytes(size)), tarvel::Panic);
  }
  // The attribute codec has its own error for a wrong length: it names both sizes and is
  // InvalidInput, not UnexpectedEof.
  auto attribute = AttributeCodec<Hash>::read(Bytes(31));
  EXPECT_EQ(attribute.error().message(), "Invalid hash length (31; 32 expected)");
  EXPECT_EQ(attribute.error().kind, AttributeErrorKind::InvalidInput);
  Bytes out;
  AttributeCodec<Hash>::write(h, out);
  EXPECT_EQ(AttributeCodec<Hash>::read(out).value(), h);
  const PublicKey pk = PublicKey::from_slice(Bytes(32, 7)).value();
  EXPECT_EQ(read_key<PublicKey>(key_bytes(pk)), pk);
  EXPECT_EQ(from_bytes<PublicKey>(to_bytes(pk)).value(), pk);
}

}  // namespace
}  // namespace tarvel_merkledb
