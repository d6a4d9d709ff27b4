/*
 * Pins the byte format of index records and the handling of malformed ones. Records are put
 * together from little-endian numbers with small helpers, then encoded or decoded and compared.
 * Decoding yields the state as raw bytes and reports bad input as an error; converting those bytes
 * to the type an index needs is a separate, later step, which panics if they do not fit.
 */
#include <gtest/gtest.h>

#include "tarvel_base/panic.h"
#include "tarvel_merkledb/crypto_encodings.h"
#include "tarvel_merkledb/views/metadata.h"
#include "tarvel_testing/expect.h"

namespace tarvel_merkledb {
namespace {

// Lets each expected record be written field by field, so a wrong width shows up as a wrong field.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
Bytes le64(std::uint64_t v) { return ValueCodec<std::uint64_t>::to_bytes(v); }
Bytes le32(std::uint32_t v) { return ValueCodec<std::uint32_t>::to_bytes(v); }

TEST(IndexMetadataRecord, Encoding) {
  const IndexMetadata<std::uint64_t> list{1, IndexType::ProofList, 5};
  // Identifier 8 bytes, type 4, attribute tag 4, state length 4 and state 8, which makes the 28
  // bytes checked next.
  EXPECT_EQ(encode_metadata(list), cat({le64(1), le32(7), le32(0), le32(8), le64(5)}));
  EXPECT_EQ(encode_metadata(list).size(), 28u);
  const IndexMetadata<Bytes> bare{3, IndexType::Map, std::nullopt};
  // Without a state the record ends after the type, at 12 bytes; no tag or zero length is written.
  EXPECT_EQ(encode_metadata(bare), cat({le64(3), le32(1)}));
  EXPECT_EQ(decode_metadata(encode_metadata(bare)).value(), bare);
}

TEST(IndexMetadataRecord, DecodingCases) {
  // A case with an expected record must decode to it; one without must fail with exactly the given
  // message.
  struct Case {
    std::string label;
    Bytes bytes;
    std::optional<IndexMetadata<Bytes>> expected;
    std::string error;
  };
  const std::string eof = "failed to fill whole buffer";
  // Checks run in field order: identifier 0 with the unknown type 10 reports the identifier. Any
  // byte after the twelfth starts an attribute, whose tag and length need 8 bytes, so both 13 and
  // 19 bytes are too few. Bytes beyond the stated length are ignored, and a length of 0 gives an
  // empty state, which is not the same as none.
  const Case cases[] = {
      {"short identifier", Bytes(7, 1), std::nullopt, eof},
      {"identifier 0 first", cat({le64(0), le32(10)}), std::nullopt, "IndexMetadata identifier is 0"},
      {"short type", cat({le64(1), Bytes{1, 0}}), std::nullopt, eof},
      {"type 10", cat({le64(1), le32(10)}), std::nullopt, "Unknown index type: 10"},
      {"type 253", cat({le64(1), le32(253)}), std::nullopt, "Unknown index type: 253"},
      {"type 254", cat({le64(1), le32(254)}), IndexMetadata<Bytes>{1, IndexType::Tombstone, std::nullopt}, ""},
      {"type 255", cat({le64(2), le32(255)}), IndexMetadata<Bytes>{2, IndexType::Unknown, std::nullopt}, ""},
      {"13 bytes", cat({le64(1), le32(1), Bytes{0}}), std::nullopt, eof},
      {"19 bytes", cat({le64(1), le32(1), le32(0), Bytes{8, 0, 0}}), std::nullopt, eof},
      {"tag 1", cat({le64(1), le32(2), le32(1), le32(0)}), std::nullopt, "Attribute with unknown tag: 1"},
      {"too short", cat({le64(1), le32(2), le32(0), le32(8), Bytes(7)}), std::nullopt, "Index state is too short"},
      {"trailing ignored", cat({le64(1), le32(2), le32(0), le32(2), Bytes{5, 6, 7}}),
       IndexMetadata<Bytes>{1, IndexType::List, Bytes{5, 6}}, ""},
      {"empty state", cat({le64(1), le32(2), le32(0), le32(0)}), IndexMetadata<Bytes>{1, IndexType::List, Bytes{}},
       ""},
  };
  for (const auto& c : cases) {
    auto decoded = decode_metadata(c.bytes);
    if (c.expected) {
      // An assertion, not an expectation, because reading the value of a failed result would be
      // undefined.
      ASSERT_TRUE(decoded.has_value()) << c.label << ": " << decoded.error().message();
      EXPECT_EQ(*decoded, *c.expected) << c.label;
    } else {
      ASSERT_FALSE(decoded.has_value()) << c.label;
      EXPECT_EQ(decoded.error().message(), c.error) << c.label;
    }
  }
}

TEST(IndexMetadataRecord, ConvertingStates) {
  const IndexMetadata<Bytes> ten{1, IndexType::List, Bytes{5, 0, 0, 0, 0, 0, 0, 0, 9, 9}};
  // The number takes the first eight bytes and ignores the two 9s after them.
  EXPECT_EQ(convert_metadata<std::uint64_t>(ten).state, 5u);
  EXPECT_EQ(convert_metadata<std::uint64_t>(IndexMetadata<Bytes>{1, IndexType::List, std::nullopt}).state,
            std::nullopt);
  // A missing state converts to a missing state, but one too short for its type panics.
  EXPECT_THROW_MSG(convert_metadata<std::uint64_t>(IndexMetadata<Bytes>{1, IndexType::List, Bytes(7)}),
                   tarvel::Panic,
                   "Error while reading state for index with type List: failed to fill whole buffer. This can be "
                   "caused by database corruption");
  // A hash state of 31 bytes is refused by its length, with the hash type's own message inside the
  // common one.
  EXPECT_THROW_MSG(convert_metadata<tarvel_crypto::Hash>(IndexMetadata<Bytes>{1, IndexType::ProofEntry, Bytes(31)}),
                   tarvel::Panic,
                   "Error while reading state for index with type ProofEntry: Invalid hash length (31; 32 "
                   "expected). This can be caused by database corruption");
}

}  // namespace
}  // namespace tarvel_merkledb
