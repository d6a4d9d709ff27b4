/*
 * Exercises reading records from JSON, TOML and query strings, and rendering trees as TOML,
 * against exact values and exact error texts. Small record types stand in for real ones; each
 * pairs with a read_value overload whose std::type_identity argument selects the type, and the
 * typed readers reach it through argument-dependent lookup. Failed reads pass through small
 * helpers that return the full message, so tables of inputs and messages can be compared in loops.
 * The messages are part of what is tested, so changing a name, an order or a position rule in the
 * readers shows up here.
 */
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "tarvel_records/records.h"

namespace {

using tarvel_records::Fields;
using tarvel_records::Node;
using tarvel_records::Result;

enum class Mode { Fast, Safe };
enum class Codec { Bz2, Lz4, Lz4hc, Snappy, Zlib, Zstd, None };

struct Inner {
  std::uint16_t port = 0;
  bool operator==(const Inner&) const = default;
};

// Mixes the three sorts of member: count must be present, delta may be absent or null, and mode
// and inner fall back to the initial values given here. The member order matches the order in its
// reader, which is also the element order of the array form.
struct Sample {
  std::uint32_t count = 0;
  std::optional<std::int8_t> delta;
  Mode mode = Mode::Fast;
  std::vector<Inner> inner;
  bool operator==(const Sample&) const = default;
};

// Both members are required, so an empty object lacks two at once and shows which one the message
// names.
struct Pair {
  Codec codec = Codec::None;
  bool on = false;
};

struct Envelope {
  std::string type;
};

Result<Mode> read_value(const Node& node, std::type_identity<Mode>) {
  return tarvel_records::read_variant<Mode>(node, {{"fast", Mode::Fast}, {"safe", Mode::Safe}});
}

// The names appear in the unknown-variant message in the order of this list, so reordering it
// changes the text expected for `lzma` below.
Result<Codec> read_value(const Node& node, std::type_identity<Codec>) {
  return tarvel_records::read_variant<Codec>(node, {{"bz2", Codec::Bz2},
                                                    {"lz4", Codec::Lz4},
                                                    {"lz4hc", Codec::Lz4hc},
                                                    {"snappy", Codec::Snappy},
                                                    {"zlib", Codec::Zlib},
                                                    {"zstd", Codec::Zstd},
                                                    {"none", Codec::None}});
}

// The member table is a function-local static: it is built on the first call and reused for later
// ones, since it doesn't depend on the node.
Result<Inner> read_value(const Node& node, std::type_identity<Inner>) {
  static const auto fields = Fields<Inner>("Inner").required("port", &Inner::port);
  return fields.read(node);
}

// The order of these calls fixes the array form: in [4, 1, "safe", [[8]]] the elements go to
// count, delta, mode and inner in turn. It also decides which missing member is reported first.
Result<Sample> read_value(const Node& node, std::type_identity<Sample>) {
  static const auto fields = Fields<Sample>("Sample")
                                 .required("count", &Sample::count)
                                 .optional("delta", &Sample::delta)
                                 .defaulted("mode", &Sample::mode)
                                 .defaulted("inner", &Sample::inner);
  return fields.read(node);
}

Result<Pair> read_value(const Node& node, std::type_identity<Pair>) {
  static const auto fields =
      Fields<Pair>("Pair").required("codec", &Pair::codec).required("on", &Pair::on);
  return fields.read(node);
}

Result<Envelope> read_value(const Node& node, std::type_identity<Envelope>) {
  static const auto fields = Fields<Envelope>("Envelope").required("type", &Envelope::type);
  return fields.read(node);
}

// A text form read from a string, in the way the hex and base64 readers of
// other components use the module.
struct Hexish {
  std::string value;
};

// The expectation text goes into the message unchanged after the word "expected", which is why a
// non-string input yields "expected expecting str.". The callback runs on the string's content,
// and the text it returns on failure becomes the message, with the position added.
Result<Hexish> read_value(const Node& node, std::type_identity<Hexish>) {
  return tarvel_records::read_string_with<Hexish>(
      node, "expecting str.", [](std::string_view text) -> std::expected<Hexish, std::string> {
        // Lower-case digits pass and the number of digits isn't judged. An empty string passes
        // too, because the search then finds nothing.
        if (text.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
          return std::unexpected(std::string("Invalid hex"));
        }
        return Hexish{std::string(text)};
      });
}

struct Base64ish {
  std::string value;
};

// Has the same shape as the hex reader but an ordinary expectation phrase. A single `=` anywhere
// is enough to make the callback fail, which gives the tests a second custom error text.
Result<Base64ish> read_value(const Node& node, std::type_identity<Base64ish>) {
  return tarvel_records::read_string_with<Base64ish>(
      node, "base64-encoded byte array", [](std::string_view text) -> std::expected<Base64ish, std::string> {
        if (text.find('=') != std::string_view::npos) return std::unexpected(std::string("Invalid padding"));
        return Base64ish{std::string(text)};
      });
}

// Returns the message of a failed read, or the marker "<read>" when the read succeeds. An input
// that is wrongly accepted therefore fails the comparison with a readable text instead of touching
// an error that isn't there.
template <typename T>
std::string json_error(std::string_view text) {
  auto r = tarvel_records::from_json<T>(text);
  return r ? std::string("<read>") : r.error().full_message();
}

template <typename T>
std::string toml_error(std::string_view text) {
  auto r = tarvel_records::from_toml<T>(text);
  return r ? std::string("<read>") : r.error().full_message();
}

// An input and the message it must produce. The views point at string literals, so they stay valid
// for the whole run.
struct Case {
  std::string_view text;
  std::string_view message;
};

TEST(JsonRecords, ReadsMembersDefaultsAndNulls) {
  // The unknown member `other` is skipped along with everything nested in it.
  auto full = tarvel_records::from_json<Sample>(
      R"({"count": 7, "delta": -3, "mode": "safe", "inner": [{"port": 80}], "other": {"x": [1]}})");
  // ASSERT rather than EXPECT, because the next line dereferences the result and must not run
  // without a value.
  ASSERT_TRUE(full) << full.error().full_message();
  EXPECT_EQ(*full, (Sample{7, std::int8_t{-3}, Mode::Safe, {Inner{80}}}));

  // A repeated unknown member is no duplicate error; that check concerns declared members. A null
  // delta reads as an empty optional, and the absent mode and inner keep their defaults.
  auto sparse = tarvel_records::from_json<Sample>(R"({"x": 1, "x": 2, "delta": null, "count": 1})");
  ASSERT_TRUE(sparse) << sparse.error().full_message();
  EXPECT_EQ(*sparse, (Sample{1, std::nullopt, Mode::Fast, {}}));

  // The array form: members in declaration order; trailing defaulted ones may be left off.
  auto short_form = tarvel_records::from_json<Sample>(R"([4, null])");
  ASSERT_TRUE(short_form) << short_form.error().full_message();
  EXPECT_EQ(*short_form, (Sample{4, std::nullopt, Mode::Fast, {}}));
  // Array forms nest: the innermost [8] is an Inner whose port is 8, inside the list that fills
  // `inner`.
  auto long_form = tarvel_records::from_json<Sample>(R"([4, 1, "safe", [[8]]])");
  ASSERT_TRUE(long_form) << long_form.error().full_message();
  EXPECT_EQ(*long_form, (Sample{4, std::int8_t{1}, Mode::Safe, {Inner{8}}}));
}

// A defaulted member ahead of required ones.
struct Led {
  std::vector<std::uint32_t> list;
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  bool operator==(const Led&) const = default;
};

// The default on `list` lets an object omit it, but in the array form elements are matched by
// position, so `list` must still be given for `first` and `second` to be reached.
tarvel_records::Result<Led> read_value(const tarvel_records::Node& node, std::type_identity<Led>) {
  static const auto fields = tarvel_records::Fields<Led>("Led")
                                 .defaulted("list", &Led::list)
                                 .required("first", &Led::first)
                                 .required("second", &Led::second);
  return fields.read(node);
}

// For a sequence that is too short, the reported length is the index of the first missing member
// without a default, not the number of elements. With [], `list` at index 0 takes its default and
// `first` at index 1 is missing, so the message says 1. For a sequence that is too long it is the
// real count, 4 in the last case.
TEST(JsonRecords, ShortSequenceNamesTheFirstMissingMemberWithoutDefault) {
  const Case cases[] = {
      {"[]", "invalid length 1, expected struct Led with 3 elements at line 1 column 2"},
      {"[[], 3]", "invalid length 2, expected struct Led with 3 elements at line 1 column 7"},
      {"[[], 3, 4, 5]", "invalid length 4, expected struct Led with 3 elements at line 1 column 13"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_error<Led>(c.text), c.message) << c.text;
  EXPECT_EQ(tarvel_records::from_json<Led>("[[1], 3, 4]").value(), (Led{{1}, 3, 4}));
}

// An element of the wrong type wins over a wrong length: [[], true] lacks `second`, yet the
// failure is about `true`. Elements beyond the declared members aren't checked for type, so the
// extra `true` in the second case is merely counted. In the third, -2 fails before the surplus 3
// matters.
TEST(JsonRecords, SequenceElementsAreReadBeforeTheLengthIsJudged) {
  const Case cases[] = {
      {"[[], true]", "invalid type: boolean `true`, expected u32 at line 1 column 9"},
      {"[[], 1, 2, true]", "invalid length 4, expected struct Led with 3 elements at line 1 column 16"},
      {"[[], 1, -2, 3]", "invalid value: integer `-2`, expected u32 at line 1 column 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_error<Led>(c.text), c.message) << c.text;
}

// The columns follow fixed rules. A scalar is placed at its last character, so "5" in {"count":
// "5"} is at column 13, its closing quote. A wrongly placed object or array is placed at its
// opening bracket. A duplicate is placed at the closing quote of the second key, and a missing
// member or a bad length at the closing bracket.
TEST(JsonRecords, FailsWithFixedTextsAndPositions) {
  // The numbers sit just outside their limits: 4294967296 is one above the largest u32, and 128
  // and -129 are one step outside i8. Two are too big even for 64 bits, 18446744073709551616 and
  // -9223372036854775809, and must still be quoted digit for digit as integers. [1] fails although
  // delta is optional: in the array form only defaulted members may be left off the end.
  const Case sample_cases[] = {
      {R"({"delta": 1})", "missing field `count` at line 1 column 12"},
      {R"({"count": 1, "count": 2})", "duplicate field `count` at line 1 column 20"},
      {R"({"count": 1, "mode": "slow"})", "unknown variant `slow`, expected `fast` or `safe` at line 1 column 27"},
      {R"({"count": 1, "mode": 3})", "invalid type: integer `3`, expected variant identifier at line 1 column 22"},
      {R"({"count": "5"})", "invalid type: string \"5\", expected u32 at line 1 column 13"},
      {R"({"count": true})", "invalid type: boolean `true`, expected u32 at line 1 column 14"},
      {R"({"count": 1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 13"},
      {R"({"count": null})", "invalid type: null, expected u32 at line 1 column 14"},
      {R"({"count": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 12"},
      {R"({"count": 4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 20"},
      {R"({"count": 18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected u32 at line 1 column 30"},
      {R"({"count": 1, "delta": -9223372036854775809})",
       "invalid value: integer `-9223372036854775809`, expected i8 at line 1 column 42"},
      {R"({"count": 1, "delta": 128})", "invalid value: integer `128`, expected i8 at line 1 column 25"},
      {R"({"count": 1, "delta": -129})", "invalid value: integer `-129`, expected i8 at line 1 column 26"},
      {R"({"count": 1, "inner": [{"port": 70000}]})",
       "invalid value: integer `70000`, expected u16 at line 1 column 37"},
      {R"({"count": 1, "inner": {}})", "invalid type: map, expected a sequence at line 1 column 23"},
      {"5", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
      {R"("text")", "invalid type: string \"text\", expected struct Sample at line 1 column 6"},
      {"[1]", "invalid length 1, expected struct Sample with 4 elements at line 1 column 3"},
      {"[]", "invalid length 0, expected struct Sample with 4 elements at line 1 column 2"},
      {R"([1, null, "fast", [], 5])", "invalid length 5, expected struct Sample with 4 elements at line 1 column 24"},
      {"{\n  \"count\": 1,\n  \"count\": 2\n}", "duplicate field `count` at line 3 column 9"},
      {R"({"count": 1} x)", "trailing characters at line 1 column 14"},
  };
  for (const auto& c : sample_cases) {
    EXPECT_EQ(json_error<Sample>(c.text), c.message) << c.text;
  }
  // The first missing member in declaration order is named.
  EXPECT_EQ(json_error<Pair>("{}"), "missing field `codec` at line 1 column 2");
  // Seven names give the "expected one of" list, while the two names of Mode are joined with "or".
  EXPECT_EQ(json_error<Pair>(R"({"codec": "lzma", "on": true})"),
            "unknown variant `lzma`, expected one of `bz2`, `lz4`, `lz4hc`, `snappy`, `zlib`, `zstd`, `none` "
            "at line 1 column 16");
  // The unknown payload is skipped, so the failure is reported at the closing brace, column 15,
  // and not at the payload.
  EXPECT_EQ(json_error<Envelope>(R"({"payload": []})"), "missing field `type` at line 1 column 15");
}

// Only the end of the message and the words "syntax error" are compared, which leaves the rest of
// the wording free. Empty input reports column 0, since no character was read. In the second case
// the column is that of the brace after the stray comma, 13.
TEST(JsonRecords, SyntaxErrorsCarryTheirPosition) {
  const Case cases[] = {
      {"", " at line 1 column 0"},
      {"{\"count\": 1,}", " at line 1 column 13"},
      {"{\n  \"count\": tru\n}", " at line 2 column 14"},
      {"{\"count\": \"\xff\"}", " at line 1 column 12"},
  };
  for (const auto& c : cases) {
    const std::string message = json_error<Sample>(c.text);
    EXPECT_TRUE(message.ends_with(c.message)) << message;
    EXPECT_NE(message.find("syntax error"), std::string::npos) << message;
    // The message is valid UTF-8 even when the input is not.
    EXPECT_EQ(message.find('\xff'), std::string::npos) << message;
  }
}

TEST(JsonRecords, NestingIsBounded) {
  // Exactly 128 nested arrays are accepted. This goes through parse_json because the tree is no
  // Sample and only the parsing matters.
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(tarvel_records::parse_json(deep));
  const std::string deeper = std::string(100000, '[') + std::string(100000, ']');
  // Column 129 is the first bracket past the limit, which shows that the parser stops there
  // instead of descending through all 100000.
  EXPECT_EQ(json_error<Sample>(deeper), "recursion limit exceeded at line 1 column 129");
}

// The keys come in another order than the members are declared, and the two [[inner]] sections
// become two list elements in file order. The absent delta stays empty.
TEST(TomlRecords, ReadsTablesAndArraysOfTables) {
  auto r = tarvel_records::from_toml<Sample>("mode = \"safe\"\ncount = 3\n[[inner]]\nport = 1\n[[inner]]\nport = 2\n");
  ASSERT_TRUE(r) << r.error().full_message();
  EXPECT_EQ(*r, (Sample{3, std::nullopt, Mode::Safe, {Inner{1}, Inner{2}}}));
}

// Unlike in JSON, a value is placed at its first character: the string in count = "5" is at column
// 9, its opening quote. The key path leads from the root through list indexes, so the port of the
// first element is `inner[0].port`.
TEST(TomlRecords, FailsWithFixedTextsKeyPathsAndPositions) {
  const Case cases[] = {
      {"count = \"5\"", "invalid type: string \"5\", expected u32 for key `count` at line 1 column 9"},
      {"count = 1\n[[inner]]\nport = -1", "invalid value: integer `-1`, expected u16 for key `inner[0].port` at line 3 column 8"},
      {"count = 1\nmode = \"slow\"", "unknown variant `slow`, expected `fast` or `safe` for key `mode` at line 2 column 8"},
      {"count = 5000000000", "invalid value: integer `5000000000`, expected u32 for key `count` at line 1 column 9"},
      {"count = 1\ninner = 2", "invalid type: integer `2`, expected a sequence for key `inner` at line 2 column 9"},
      // A date-time where a record is expected reads as a table without keys.
      {"count = 1\ninner = [1979-05-27T07:32:00Z]", "missing field `port` for key `inner[0]` at line 2 column 10"},
      {"count = 1\ninner = [[]]", "invalid length 0, expected struct Inner with 1 element for key `inner[0]` at line 2 column 10"},
      {"count = 1\ninner = [[1, 2]]", "invalid length 2, expected struct Inner with 1 element for key `inner[0]` at line 2 column 10"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toml_error<Sample>(c.text), c.message) << c.text;
  }
  // Only the start is compared here, so the position given for a member missing from the root
  // table is left open.
  EXPECT_TRUE(toml_error<Sample>("delta = 1").starts_with("missing field `count`"));
  EXPECT_TRUE(toml_error<Pair>("on = true\n").starts_with("missing field `codec`"));
}

// For the duplicate and the broken value only the line is checked, not the wording. In the last
// case 0xE9 announces a three-byte sequence, but a newline follows, so the bad byte is the one at
// offset 15, which is column 16.
TEST(TomlRecords, RefusesSyntaxErrorsDuplicateKeysAndInvalidUtf8) {
  const std::string duplicate = toml_error<Sample>("count = 1\ncount = 2\n");
  EXPECT_NE(duplicate.find("at line 2"), std::string::npos) << duplicate;
  const std::string broken = toml_error<Sample>("count = \n");
  EXPECT_NE(broken.find("at line 1"), std::string::npos) << broken;
  // Invalid UTF-8 is refused even inside a comment.
  EXPECT_EQ(toml_error<Sample>("count = 1 # caf\xe9\n"), "invalid UTF-8 in TOML text at line 1 column 16");
}

// Joins copies with the separator between them and none at the ends: "a" three times with "."
// gives "a.a.a". Zero times gives an empty string, which the nesting texts rely on when no levels
// are left over.
std::string repeat(std::string_view part, std::size_t times, std::string_view separator = "") {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) {
    if (i > 0) out += separator;
    out += part;
  }
  return out;
}

// The deepest table or array of a tree, the root counted.
std::size_t depth_of(const Node& n) {
  // Stays 0 for a node without children, so a scalar counts as no level and an empty table or
  // array as one. For `a.a = 1` the root and the table `a` give 2.
  std::size_t deepest = 0;
  for (const auto& m : n.members) deepest = std::max(deepest, depth_of(m.value));
  for (const auto& item : n.items) deepest = std::max(deepest, depth_of(item));
  const bool container = n.kind == Node::Kind::Object || n.kind == Node::Kind::Array;
  return container ? deepest + 1 : deepest;
}

TEST(TomlRecords, NestingIsBoundedLikeJson) {
  // Each way TOML nests, at the limit (the root table counted) and one past.
  struct Nesting {
    // Shown in the failure output to tell which way of nesting went wrong.
    const char* name;
    std::function<std::string(std::size_t)> text;  // reaching the given depth
  };
  // Each generator subtracts the levels its own syntax adds. A dotted key of d parts makes d - 1
  // tables below the root. A header of d - 1 parts makes as many tables. An array-of-tables header
  // uses d - 2 parts, because its last part adds both an array and an element table. The inline
  // form ends in {}, a level of its own. The subtractions are unsigned, so d must be above 60 for
  // the mixed header form.
  const std::vector<Nesting> ways = {
      {"dotted key", [](std::size_t d) { return repeat("a", d, ".") + " = 1\n"; }},
      {"table header", [](std::size_t d) { return "[" + repeat("a", d - 1, ".") + "]\nx = 1\n"; }},
      {"array of tables header", [](std::size_t d) { return "[[" + repeat("a", d - 2, ".") + "]]\nx = 1\n"; }},
      {"header and dotted key",
       [](std::size_t d) { return "[" + repeat("h", 60, ".") + "]\n" + repeat("k", d - 60, ".") + " = 1\n"; }},
      {"arrays", [](std::size_t d) { return "x = " + repeat("[", d - 1) + "1" + repeat("]", d - 1) + "\n"; }},
      {"inline tables", [](std::size_t d) { return "x = " + repeat("{ y = ", d - 2) + "{}" + repeat(" }", d - 2) + "\n"; }},
      {"arrays of inline tables with dotted keys",
       [](std::size_t d) {
         // Each step nests an inline table, a table of its dotted key and an
         // array; plain arrays make up the rest.
         const std::size_t steps = (d - 2) / 3, rest = (d - 2) % 3;
         // For d = 129, the root and the outer array take two levels, 42 steps take 126, and one
         // plain array fills the last.
         const std::string inner = repeat("[", rest) + "1" + repeat("]", rest);
         return "x = [" + repeat("{ a.b = [", steps) + inner + repeat("] }", steps) + "]\n";
       }},
  };
  for (const auto& w : ways) {
    // Adds the name of the current way to failures in this loop body, which would otherwise look
    // alike.
    SCOPED_TRACE(w.name);
    const std::string at_limit = w.text(tarvel_records::MAX_DEPTH);
    auto ok = tarvel_records::parse_toml(at_limit);
    ASSERT_TRUE(ok) << ok.error().full_message();
    // Checks the generators as well as the parser: if one built a shallower text, its acceptance
    // would say nothing about the limit.
    EXPECT_EQ(depth_of(*ok), tarvel_records::MAX_DEPTH);
    // These texts don't fit Sample, yet the message is about recursion, so the depth is judged
    // before the record is read.
    const std::string past = toml_error<Sample>(w.text(tarvel_records::MAX_DEPTH + 1));
    EXPECT_TRUE(past.starts_with("recursion limit exceeded at line ")) << past;
    // Far deeper input is refused before toml++ parses it, whose own
    // recursion would exhaust the stack.
    for (std::size_t deep : {std::size_t{1000}, std::size_t{20000}, std::size_t{100000}}) {
      const std::string message = toml_error<Sample>(w.text(deep));
      // The message is cut to 200 characters to keep the output short if the wrong one comes back.
      EXPECT_TRUE(message.starts_with("recursion limit exceeded at line ")) << deep << ": " << message.substr(0, 200);
    }
  }
}

TEST(TomlRecords, DotsAndBracketsOutsideKeysDoNotCountAsNesting) {
  // Counted as structure, these 8000 characters would open thousands of levels, far past the
  // limit.
  const std::string many = repeat("a.[{", 2000);
  // Places the same characters in strings, comments and quoted keys, and adds dots inside numbers
  // and dates. In the third text the escaped quote is followed by only two more, so the string
  // goes on; at its end four quotes stand in a row, of which the first is content and the other
  // three close it. In the quoted-key text, only the dot between the two keys nests.
  const std::string texts[] = {
      "s = \"" + many + "\"\n",
      "s = '" + many + "'\n",
      "s = \"\"\"\n" + many + "\\\"\"\"\n" + many + "\"\"\"\"\n",
      "s = '''\n" + many + "\n'''\n",
      "# " + many + "\ns = 1\n",
      "floats = [" + repeat("1.5", 2000, ", ") + "]\n",
      "dates = [" + repeat("1979-05-27T07:32:00.999Z", 500, ", ") + "]\n",
      "\"" + many + "\".\"" + many + "\" = 1\n",
      "['" + many + "']\nx = 1\n",
  };
  for (const auto& text : texts) {
    auto r = tarvel_records::parse_toml(text);
    EXPECT_TRUE(r) << text.substr(0, 60) << ": " << (r ? "" : r.error().full_message());
  }
}

TEST(TextForms, HexAndBase64ExpectationsAndCustomErrors) {
  EXPECT_EQ(json_error<Hexish>("5"), "invalid type: integer `5`, expected expecting str. at line 1 column 1");
  EXPECT_EQ(json_error<Hexish>(R"("zz")"), "Invalid hex at line 1 column 4");
  // The root itself is the wrong kind, so the message has no key path.
  EXPECT_EQ(toml_error<std::vector<Hexish>>("x = 1"), "invalid type: map, expected a sequence at line 1 column 1");
  EXPECT_EQ(json_error<Base64ish>("[]"), "invalid type: sequence, expected base64-encoded byte array at line 1 column 1");
  // A custom error is placed where the string ends: column 6 is the closing quote, not the `=` at
  // column 4.
  EXPECT_EQ(json_error<Base64ish>(R"("AQ=x")"), "Invalid padding at line 1 column 6");
  auto ok = tarvel_records::from_json<Hexish>(R"("0a")");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->value, "0a");
}

TEST(Texts, UnknownVariantListsAndExpectations) {
  const std::string_view one[] = {"a"};
  // Standard C++ has no arrays of length zero, so this one holds an unused element and the span
  // below passes a count of 0.
  const std::string_view none[1] = {};
  EXPECT_EQ(tarvel_records::Error::unknown_variant("x", one).message(), "unknown variant `x`, expected `a`");
  EXPECT_EQ(tarvel_records::Error::unknown_variant("x", std::span(none, 0)).message(),
            "unknown variant `x`, there are no variants");
  // The count decides between "element" and "elements".
  EXPECT_EQ(tarvel_records::expect_struct_len("X", 1), "struct X with 1 element");
  EXPECT_EQ(tarvel_records::expect_struct_variant("E", "V", 2), "struct variant E::V with 2 elements");
  EXPECT_EQ(tarvel_records::expect_internally_tagged("E"), "internally tagged enum E");
  EXPECT_EQ(tarvel_records::expect_adjacently_tagged("E"), "adjacently tagged enum E");
}

// An internally tagged enum with a unit variant and a struct variant.
struct Shape {
  struct Dot {
    bool operator==(const Dot&) const = default;
  };
  struct Box {
    std::uint32_t side;
    std::optional<std::uint32_t> depth;
    bool operator==(const Box&) const = default;
  };
  // Holds either form. A default-made Shape is a dot, and the equality below compares both the
  // alternative and its members.
  std::variant<Dot, Box> kind{Dot{}};
  bool operator==(const Shape&) const = default;
};

// Reads in two stages: the tag is resolved first, then the remaining content is read as the chosen
// variant. The index returned refers to VARIANTS, and whatever isn't 0 is read as a box, so a name
// added to that list needs its own branch here.
Result<Shape> read_value(const Node& node, std::type_identity<Shape>) {
  static constexpr std::string_view VARIANTS[] = {"dot", "box"};
  auto tagged = tarvel_records::read_internally_tagged(node, "Shape", "kind", VARIANTS);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  // The content isn't looked at for a dot, so surplus members or elements are accepted, as in
  // ["dot", 1, 2, 3].
  if (tagged->variant == 0) return Shape{Shape::Dot{}};
  static const auto fields = Fields<Shape::Box>::struct_variant("Shape", "Box")
                                 .required("side", &Shape::Box::side)
                                 .optional("depth", &Shape::Box::depth);
  // For the array form the content starts after the tag: ["box", 3, 4] is read as the two elements
  // 3 and 4.
  auto box = fields.read(tagged->content);
  if (!box) return std::unexpected(std::move(box.error()));
  return Shape{*box};
}

TEST(TaggedRecords, ReadsTheTagAnywhereAndHandsOnTheRest) {
  // The tag may come last in an object, after members that belong to the variant, but in an array
  // it is the first element.
  const std::pair<std::string_view, Shape> reads[] = {
      {R"({"kind": "dot", "side": "ignored"})", Shape{Shape::Dot{}}},
      {R"({"side": 2, "x": 1, "kind": "box"})", Shape{Shape::Box{2, std::nullopt}}},
      {R"(["box", 3, 4])", Shape{Shape::Box{3, 4u}}},
      {R"(["dot", 1, 2, 3])", Shape{Shape::Dot{}}},
  };
  for (const auto& [text, shape] : reads) {
    auto r = tarvel_records::from_json<Shape>(text);
    ASSERT_TRUE(r) << text << ": " << r.error().full_message();
    EXPECT_EQ(*r, shape) << text;
  }
  // Lengths don't count the tag, so ["box"] reports 0 and ["box", 1, 2, 3] reports 3. An empty
  // array is a missing tag and not a bad length. Tag names are matched with their case, so "Box"
  // is unknown.
  const Case cases[] = {
      {"5", "invalid type: integer `5`, expected internally tagged enum Shape at line 1 column 1"},
      {R"({"side": 1})", "missing field `kind` at line 1 column 11"},
      {"[]", "missing field `kind` at line 1 column 2"},
      {R"({"kind": "dot", "kind": "dot"})", "duplicate field `kind` at line 1 column 22"},
      {R"({"kind": 1})", "invalid type: integer `1`, expected variant identifier at line 1 column 10"},
      {R"({"kind": "Box"})", "unknown variant `Box`, expected `dot` or `box` at line 1 column 14"},
      {R"({"kind": "box"})", "missing field `side` at line 1 column 15"},
      {R"(["box"])", "invalid length 0, expected struct variant Shape::Box with 2 elements at line 1 column 7"},
      {R"(["box", 1, 2, 3])",
       "invalid length 3, expected struct variant Shape::Box with 2 elements at line 1 column 16"},
      {R"({"kind": "box", "side": true})", "invalid type: boolean `true`, expected u32 at line 1 column 28"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_error<Shape>(c.text), c.message) << c.text;
  EXPECT_EQ(toml_error<Shape>("kind = \"box\"\nside = -1"),
            "invalid value: integer `-1`, expected u32 for key `side` at line 2 column 8");
}

TEST(TomlWriting, RendersSortedKeysPlainValuesThenArraysOfTablesThenTables) {
  Node inner = tarvel_records::table_node();
  inner.add("b", tarvel_records::integer_node(2)).add("a", tarvel_records::bool_node(false));
  Node item = tarvel_records::table_node();
  item.add("x", tarvel_records::string_node("caf\xC3\xA9 \"q\"\n"));
  Node root = tarvel_records::table_node();
  // The keys are added out of order on purpose. `empty` is written as a plain value because an
  // array of tables must have at least one element, and `skipped` is a null member, which is left
  // out. The value of `z` is the largest integer TOML can hold.
  root.add("z", tarvel_records::integer_node(9223372036854775807ULL))
      .add("t", std::move(inner))
      .add("skipped", Node{})
      .add("list", tarvel_records::array_node({tarvel_records::string_node("*")}))
      .add("empty", tarvel_records::array_node({}))
      .add("items", tarvel_records::array_node({item, item}));
  auto text = tarvel_records::render_toml(root);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text,
            "empty = []\nlist = [ \"*\" ]\nz = 9223372036854775807\n\n"
            "[[items]]\nx = \"caf\\u00E9 \\\"q\\\"\\n\"\n\n[[items]]\nx = \"caf\\u00E9 \\\"q\\\"\\n\"\n\n"
            "[t]\na = false\nb = 2\n");
  // What is written reads back.
  auto back = tarvel_records::parse_toml(*text);
  ASSERT_TRUE(back) << back.error().full_message();
  // Six members were added and the null one was dropped.
  EXPECT_EQ(back->members.size(), 5u);

  // An empty root writes no header and no values, so the renderer puts in a single newline.
  EXPECT_EQ(tarvel_records::render_toml(tarvel_records::table_node()).value(), "\n");
}

// Nested tables and arrays of tables at several levels: a table of tables
// only has no header, an element's own sub-tables follow its plain values,
// and keys that are not bare are quoted.
TEST(TomlWriting, NestsHeadersInTheFileOrder) {
  Node element = tarvel_records::table_node();
  // add returns a reference to the temporary table, which lives until the end of the full
  // expression. The outer add takes its value by copy, so nothing refers to the temporary
  // afterwards.
  element.add("sub", tarvel_records::table_node().add("k", tarvel_records::integer_node(1)))
      .add("v", tarvel_records::signed_integer_node(-3));
  Node inner = tarvel_records::table_node();
  inner.add("list", tarvel_records::array_node({element}))
      .add("deep", tarvel_records::table_node().add("x", tarvel_records::bool_node(true)))
      .add("n", tarvel_records::integer_node(0));
  Node root = tarvel_records::table_node();
  // `outer` holds nothing but a table, so it gets no header of its own. The empty table "a b" does
  // get one, or it would vanish from the file. `mixed` contains an integer and is therefore
  // written inline. The key of bytes C3 A9 sorts after the ASCII keys, and the four bytes from F0
  // on decode to U+1F600, which needs the long \U form.
  root.add("outer", tarvel_records::table_node().add("inner", std::move(inner)))
      .add("a b", tarvel_records::table_node())
      .add("mixed", tarvel_records::array_node({tarvel_records::integer_node(1), tarvel_records::table_node()}))
      .add("\xC3\xA9", tarvel_records::string_node("\x01\xF0\x9F\x98\x80"));
  auto text = tarvel_records::render_toml(root);
  ASSERT_TRUE(text) << text.error().message();
  // Within outer.inner the array `list` precedes the table `deep`, although `deep` is first in
  // byte order: the groups are written one after the other and sorting applies inside each. The
  // element's `v` must precede the [outer.inner.list.sub] header, or it would belong to `sub`.
  EXPECT_EQ(*text,
            "mixed = [ 1, {} ]\n\"\\u00E9\" = \"\\u0001\\U0001F600\"\n\n[\"a b\"]\n\n[outer.inner]\nn = 0\n\n"
            "[[outer.inner.list]]\nv = -3\n\n[outer.inner.list.sub]\nk = 1\n\n[outer.inner.deep]\nx = true\n");
  auto back = tarvel_records::parse_toml(*text);
  ASSERT_TRUE(back) << back.error().full_message();
  // Rendering the parsed tree again gives the same text, so the output doesn't depend on the order
  // in which members were added.
  EXPECT_EQ(tarvel_records::render_toml(*back).value(), *text);
}

TEST(TomlWriting, RefusesWhatTomlCannotHold) {
  Node deep = tarvel_records::table_node();
  // This is one above the largest signed 64-bit integer. The node can hold it, so the refusal
  // comes at rendering.
  deep.add("retry_timeout", tarvel_records::integer_node(9223372036854775808ULL));
  Node root = tarvel_records::table_node();
  root.add("api", tarvel_records::table_node().add("server_restart", std::move(deep)));
  EXPECT_EQ(tarvel_records::render_toml(root).error().message(),
            "integer `9223372036854775808` for key `api.server_restart.retry_timeout` is out of range: TOML "
            "integers are at most 9223372036854775807");

  Node in_array = tarvel_records::table_node();
  // A null in an array fails, whereas a null member is left out: dropping an element would shift
  // the indexes of those after it.
  in_array.add("a", tarvel_records::array_node({tarvel_records::integer_node(1), Node{}}));
  EXPECT_EQ(tarvel_records::render_toml(in_array).error().message(), "null for key `a[1]` cannot be written");
  Node twice = tarvel_records::table_node();
  // add accepts the repeated key; the clash is found at rendering, when sorting brings equal keys
  // next to each other.
  twice.add("k", tarvel_records::integer_node(1)).add("k", tarvel_records::integer_node(2));
  EXPECT_EQ(tarvel_records::render_toml(twice).error().message(), "key `k` given twice");
  Node not_utf8 = tarvel_records::table_node();
  // FF can't occur in UTF-8. The check comes before escaping, which assumes valid text.
  not_utf8.add("t", tarvel_records::table_node().add("p", tarvel_records::string_node("a\xFF")));
  EXPECT_EQ(tarvel_records::render_toml(not_utf8).error().message(), "string for key `t.p` is not valid UTF-8");
  // Only a table can be the root, so this fails before any text is produced.
  EXPECT_EQ(tarvel_records::render_toml(tarvel_records::integer_node(1)).error().message(),
            "integer `1` cannot be written as a TOML document");
}

struct NoMembers {};

// Without declared members, the query reader accepts just a text that holds no pairs, as the query
// tests below show.
Result<NoMembers> read_value(const Node& node, std::type_identity<NoMembers>) {
  static const auto fields = Fields<NoMembers>("NoMembers");
  return fields.read(node);
}

// One member for each kind of text conversion: truth value, string, widest unsigned and a narrow
// signed integer. All have defaults, so a query can give a single member without a missing-field
// error getting in the way.
struct Flags {
  bool on = false;
  std::string text;
  std::uint64_t big = 0;
  std::int16_t small = 0;
};

Result<Flags> read_value(const Node& node, std::type_identity<Flags>) {
  static const auto fields = Fields<Flags>("Flags")
                                 .defaulted("on", &Flags::on)
                                 .defaulted("text", &Flags::text)
                                 .defaulted("big", &Flags::big)
                                 .defaulted("small", &Flags::small);
  return fields.read(node);
}

// The query counterpart of the helpers above. Messages expected from it carry neither a line nor a
// column.
template <typename T>
std::string query_error(std::string_view text) {
  auto r = tarvel_records::from_query<T>(text);
  return r ? std::string("<read>") : r.error().full_message();
}

TEST(FormUrlencoded, SplitsAndDecodesPairs) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Empty pieces between `&` are dropped, but a lone `=` is a pair with empty key and value. The
  // first `=` splits, so later ones belong to the value. A plain `+` means a space while %2B gives
  // a real plus sign, and malformed escapes such as %zz stay as they are. Bytes that aren't UTF-8
  // after unescaping become U+FFFD: in caf%E9%20x the E9 is replaced and the space is kept.
  // Repeated keys stay separate, in order.
  const std::pair<std::string_view, Pairs> cases[] = {
      {"", {}},
      {"&&", {}},
      {"&&a&", {{"a", ""}}},
      {"=", {{"", ""}}},
      {"a=1&b", {{"a", "1"}, {"b", ""}}},
      {"a+b=c+d", {{"a b", "c d"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"a=%41%2b%2B%zz%4", {{"a", "A++%zz%4"}}},
      {"%C3%A9=%FF", {{"\xC3\xA9", "\xEF\xBF\xBD"}}},
      {"k=caf%E9%20x", {{"k", "caf\xEF\xBF\xBD x"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
  };
  for (const auto& [text, pairs] : cases) {
    EXPECT_EQ(tarvel_records::parse_form_urlencoded(text), pairs) << text;
  }
}

TEST(QueryRecords, ReadsMembersFromText) {
  // %2B5 unescapes to "+5", which reads as 5. Unknown keys are ignored even when repeated.
  auto sample = tarvel_records::from_query<Sample>("count=%2B5&delta=-128&mode=safe&unknown=1&unknown=2");
  ASSERT_TRUE(sample) << sample.error().full_message();
  EXPECT_EQ(*sample, (Sample{5, std::int8_t{-128}, Mode::Safe, {}}));

  // The %26 becomes an ampersand inside the value instead of splitting it, so splitting comes
  // before unescaping. The two integers are the largest u64 and the smallest i16.
  auto flags = tarvel_records::from_query<Flags>("on=true&text=a+b%26c&big=18446744073709551615&small=-32768");
  ASSERT_TRUE(flags) << flags.error().full_message();
  EXPECT_TRUE(flags->on);
  EXPECT_EQ(flags->text, "a b&c");
  EXPECT_EQ(flags->big, 18446744073709551615u);
  EXPECT_EQ(flags->small, -32768);

  for (std::string_view text : {"", "&&"}) {
    EXPECT_TRUE(tarvel_records::from_query<NoMembers>(text)) << text;
  }
}

// The integer texts of query strings, for command-line values too.
TEST(QueryRecords, ParsesIntegerTexts) {
  // The accepted texts lie on the type limits or carry a sign: a leading plus is allowed even for
  // an unsigned type, and "-0" is plain zero.
  EXPECT_EQ(tarvel_records::parse_integer<std::uint32_t>("4294967295").value(), 4294967295u);
  EXPECT_EQ(tarvel_records::parse_integer<std::uint8_t>("+7").value(), 7);
  EXPECT_EQ(tarvel_records::parse_integer<std::int8_t>("-128").value(), -128);
  EXPECT_EQ(tarvel_records::parse_integer<std::int64_t>("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(tarvel_records::parse_integer<std::int32_t>("-0").value(), 0);
  // Hides the outer Case inside this test, because these rows hold a finished result rather than
  // an input text.
  struct Case {
    std::expected<long long, std::string> got;
    const char* error;
  };
  // Widens results of different integer types to long long so they fit in one table; a failure
  // passes through with its text unchanged.
  const auto as_long = [](auto r) -> std::expected<long long, std::string> {
    if (!r) return std::unexpected(r.error());
    return static_cast<long long>(*r);
  };
  // For an unsigned type the minus in "-1" is an invalid digit and not a number that is too small.
  // A sign without digits is also an invalid digit, while the empty text has its own message.
  for (const Case& c : {
           Case{as_long(tarvel_records::parse_integer<std::uint32_t>("")), "cannot parse integer from empty string"},
           Case{as_long(tarvel_records::parse_integer<std::uint32_t>("-1")), "invalid digit found in string"},
           Case{as_long(tarvel_records::parse_integer<std::uint32_t>("1 ")), "invalid digit found in string"},
           Case{as_long(tarvel_records::parse_integer<std::int32_t>("-")), "invalid digit found in string"},
           Case{as_long(tarvel_records::parse_integer<std::uint32_t>("4294967296")),
                "number too large to fit in target type"},
           Case{as_long(tarvel_records::parse_integer<std::int8_t>("128")), "number too large to fit in target type"},
           Case{as_long(tarvel_records::parse_integer<std::int8_t>("-129")), "number too small to fit in target type"},
       }) {
    ASSERT_FALSE(c.got) << c.error;
    EXPECT_EQ(c.got.error(), c.error);
  }
}

TEST(QueryRecords, FailsWithFixedTexts) {
  // A single pair is enough to fail, even one whose key and value are both empty.
  for (std::string_view text : {"x", "x=1", "="}) {
    EXPECT_EQ(query_error<NoMembers>(text), "invalid type: map, expected unit") << text;
  }
  // A bare `count` is the same as `count=`, an empty value. The text 1%200 unescapes to "1 0",
  // whose space is the invalid digit. Digits are taken from left to right, so in
  // 99999999999999999999x the overflow is reported before the x is reached. A list can't be read
  // from text, hence the last case.
  const Case sample_cases[] = {
      {"delta=1", "missing field `count`"},
      {"count=1&count=2", "duplicate field `count`"},
      {"count=", "cannot parse integer from empty string"},
      {"count", "cannot parse integer from empty string"},
      {"count=abc", "invalid digit found in string"},
      {"count=-1", "invalid digit found in string"},
      {"count=+", "invalid digit found in string"},
      {"count=1%200", "invalid digit found in string"},
      {"count=4294967296", "number too large to fit in target type"},
      {"count=99999999999999999999x", "number too large to fit in target type"},
      {"count=1&delta=128", "number too large to fit in target type"},
      {"count=1&delta=-129", "number too small to fit in target type"},
      {"count=1&delta=-", "invalid digit found in string"},
      {"count=1&delta=", "cannot parse integer from empty string"},
      {"count=1&mode=slow", "unknown variant `slow`, expected `fast` or `safe`"},
      {"count=1&inner=2", "invalid type: string \"2\", expected a sequence"},
  };
  for (const auto& c : sample_cases) {
    EXPECT_EQ(query_error<Sample>(c.text), c.message) << c.text;
  }
  // The two words must match exactly: other case, digits and empty values are refused.
  for (std::string_view text : {"on=1", "on=True", "on=", "on"}) {
    EXPECT_EQ(query_error<Flags>(text), "provided string was not `true` or `false`") << text;
  }
  // One above the largest u64, so the overflow is caught at the widest type too.
  EXPECT_EQ(query_error<Flags>("big=18446744073709551616"), "number too large to fit in target type");
}

}  // namespace
