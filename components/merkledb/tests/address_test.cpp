/*
 * Pins the rules for index names, the byte forms of index addresses and the exact texts of access
 * errors. Names pass through a full-name check or a stricter component check; addresses combine a
 * name, an optional identifier in a group and a migration flag, and are turned into bytes or
 * resolved to a numbered table. Most checks are plain expected values, since both the bytes and
 * the messages are compared exactly.
 */
#include <gtest/gtest.h>

#include <string>

#include "tarvel_base/panic.h"
#include "tarvel_merkledb/access/error.h"
#include "tarvel_merkledb/validation.h"
#include "tarvel_merkledb/views/address.h"
#include "tarvel_testing/expect.h"

namespace tarvel_merkledb {
namespace {

using Tag = AccessErrorKind::Tag;

// The table shows the order of the checks. "__abc def" is reserved although it also holds a space,
// so the reserved check wins; a dot lifts the reservation, and "__abc.def ghi" then fails on its
// characters. Dots need no name around them: "." and "a..b" pass.
TEST(IndexNames, FullNameChecks) {
  struct Case {
    std::string name;
    std::optional<Tag> error;
    std::string text;
  };
  const Case cases[] = {
      {"", Tag::EmptyName, "Index name must not be empty"},
      {"__", Tag::ReservedName, "Index name is reserved"},
      {"__abc", Tag::ReservedName, "Index name is reserved"},
      {"__abc def", Tag::ReservedName, "Index name is reserved"},
      {"__abc.def", std::nullopt, ""},
      {"__abc.def ghi", Tag::InvalidCharsInName,
       "Invalid characters used in name (__abc.def ghi). Use a-zA-Z0-9 and _-."},
      {"_", std::nullopt, ""},
      {".", std::nullopt, ""},
      {"a..b", std::nullopt, ""},
      {"core.block-0_A", std::nullopt, ""},
      {"a b", Tag::InvalidCharsInName, "Invalid characters used in name (a b). Use a-zA-Z0-9 and _-."},
      {"a/b", Tag::InvalidCharsInName, "Invalid characters used in name (a/b). Use a-zA-Z0-9 and _-."},
      {"ключ", Tag::InvalidCharsInName, "Invalid characters used in name (ключ). Use a-zA-Z0-9 and _-."},
  };
  for (const auto& c : cases) {
    auto result = check_index_valid_full_name(c.name);
    if (!c.error) {
      EXPECT_TRUE(result.has_value()) << c.name;
      // A valid name has no error to look at, so the checks below must be skipped.
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().tag, *c.error) << c.name;
    EXPECT_EQ(result.error().message(), c.text) << c.name;
    // Only this kind of error is expected to carry the offending name.
    if (*c.error == Tag::InvalidCharsInName) {
      EXPECT_EQ(result.error().name, c.name);
    }
  }
}

TEST(IndexNames, Components) {
  // The character test accepts an empty component because no character is wrong;
  // `assert_valid_name_component` below refuses it separately.
  EXPECT_TRUE(is_valid_index_name_component(""));
  EXPECT_TRUE(is_valid_index_name_component("svc-1_A"));
  EXPECT_FALSE(is_valid_index_name_component("a.b"));
  EXPECT_FALSE(is_allowed_index_name_char('.'));
  EXPECT_TRUE(is_allowed_index_name_char('Z'));
  EXPECT_NO_THROW(assert_valid_name_component("svc"));
  EXPECT_THROW_MSG(assert_valid_name_component(""), tarvel::Panic, "EmptyName");
  EXPECT_THROW_MSG(assert_valid_name_component("a.b"), tarvel::Panic,
                   "InvalidCharsInName { name: \"a.b\", allowed_chars: \"a-zA-Z0-9 and _-\" }");
}

// The form is an optional 5E for an index in migration, the name, then a zero byte and the
// identifier if there is one. An empty identifier still writes the zero byte, so `a` with an empty
// identifier (61 00) differs from plain `a` (61).
TEST(IndexAddressTest, FullyQualifiedNames) {
  struct Case {
    IndexAddress address;
    Bytes expected;
  };
  const Case cases[] = {
      {IndexAddress("a"), {0x61}},
      {IndexAddress("a", Bytes{1, 2}), {0x61, 0, 1, 2}},
      {IndexAddress("a", Bytes{1, 2}, true), {0x5E, 0x61, 0, 1, 2}},
      {IndexAddress("a", std::nullopt, true), {0x5E, 0x61}},
      {IndexAddress("a", Bytes{}), {0x61, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.address.fully_qualified_name(), c.expected);
}

TEST(IndexAddressTest, Transformations) {
  // Prepending to an empty name gives the prefix alone; otherwise a dot joins the two, and the
  // identifier and migration flag are kept.
  EXPECT_EQ(IndexAddress("").prepend_name("svc").name(), "svc");
  auto prefixed = IndexAddress("x", Bytes{7}, true).prepend_name("svc");
  EXPECT_EQ(prefixed, IndexAddress("svc.x", Bytes{7}, true));

  // Keys are added to the identifier in big-endian key form: 0x0203 after {1} gives {1, 2, 3}. An
  // address without an identifier gets the key as its whole identifier.
  EXPECT_EQ(IndexAddress("a").append_key(std::uint8_t{5}).id_in_group(), Bytes{5});
  EXPECT_EQ(IndexAddress("a", Bytes{1}).append_key(std::uint16_t{0x0203}).id_in_group(), (Bytes{1, 2, 3}));
  EXPECT_EQ(IndexAddress::from_key("b", std::uint64_t{1}).id_in_group(), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));

  // Outside a migration the namespace is empty. In a migration it is the name up to the first dot,
  // so "svc.x.y" gives "svc", and a name without a dot is its own namespace.
  EXPECT_EQ(IndexAddress("svc.x.y").namespace_name(), "");
  EXPECT_EQ(IndexAddress("svc.x.y", std::nullopt, true).namespace_name(), "svc");
  EXPECT_EQ(IndexAddress("svc", std::nullopt, true).namespace_name(), "svc");
}

// In both calls the number is the zero-based position of the name's last byte: 5 with the leading
// 5E, 4 without it. The zero byte and identifier 02 after the name do not reach the result.
TEST(IndexAddressTest, ParseFullyQualifiedName) {
  const Bytes migrated{0x5E, 0x73, 0x76, 0x63, 0x2E, 0x78, 0x00, 0x02};
  EXPECT_EQ(IndexAddress::parse_fully_qualified_name(migrated, 5), std::make_pair(std::string("svc.x"), true));
  const Bytes plain{0x73, 0x76, 0x63, 0x2E, 0x78};
  EXPECT_EQ(IndexAddress::parse_fully_qualified_name(plain, 4), std::make_pair(std::string("svc.x"), false));
}

// The row key in a table is the identifier as 8 little-endian bytes followed by the key; without
// an identifier the key stands alone.
TEST(ResolvedAddressTest, Keyed) {
  EXPECT_EQ(ResolvedAddress("a", 1).keyed(Bytes{0x41}), (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0x41}));
  EXPECT_EQ(ResolvedAddress("a").keyed(Bytes{0x41}), (Bytes{0x41}));
}

TEST(AccessErrorTexts, DisplayAndDebug) {
  EXPECT_EQ(AccessErrorKind::wrong_index_type(IndexType::Map, IndexType::List).message(),
            "Wrong index type: expected Map, but got List");
  EXPECT_EQ(AccessErrorKind::invalid_tombstone().message(),
            "Invalid tombstone location. Tombstones can only be created in migrations");
  EXPECT_EQ(AccessErrorKind::custom("own text").message(), "own text");
  // The error is built directly, so the name may hold a quote that the name checks would refuse.
  // It shows that the quote is escaped in the text and the identifier is printed as decimal
  // numbers.
  AccessError error{IndexAddress("a\"b", Bytes{1, 2}), AccessErrorKind::empty_name()};
  EXPECT_EQ(error.message(),
            "Error accessing IndexAddress { name: \"a\\\"b\", id_in_group: Some([1, 2]), in_migration: false }: "
            "Index name must not be empty");
  EXPECT_EQ(debug_string(ResolvedAddress("x", 5)), "ResolvedAddress { name: \"x\", id: Some(5) }");
  EXPECT_EQ(AccessErrorKind::wrong_index_type(IndexType::ProofList, IndexType::Map).debug_string(),
            "WrongIndexType { expected: ProofList, actual: Map }");
}

// Numbers without a type give an empty result and not an error; 10 and 253 both lie in the gap
// before Tombstone at 254.
TEST(IndexTypes, NumbersAndNames) {
  EXPECT_EQ(index_type_from_u32(7), IndexType::ProofList);
  EXPECT_EQ(index_type_from_u32(254), IndexType::Tombstone);
  EXPECT_EQ(index_type_from_u32(10), std::nullopt);
  EXPECT_EQ(index_type_from_u32(253), std::nullopt);
  EXPECT_EQ(index_type_name(IndexType::ProofEntry), "ProofEntry");
  EXPECT_TRUE(is_merkelized(IndexType::ProofMap));
  EXPECT_FALSE(is_merkelized(IndexType::Map));
}

}  // namespace
}  // namespace tarvel_merkledb
