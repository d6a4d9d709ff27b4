#pragma once
// Reading JSON bodies, TOML files and URL-encoded query strings into typed
// records, with one set of fixed error texts.
//
// A text is first parsed into the module's own tree (`Node`): members in
// document order with duplicates kept, each value with its position. A typed
// reader (`Reader<T>`, usually through `read<T>`) then walks the tree. A record
// declares its members once in a `Fields<T>` table; the one generic walker
// gives every record the same texts ("missing field `x`", "duplicate field
// `x`", "invalid type: ...", "invalid length ...", "unknown variant ...").
// Everything here is a pure function of its arguments; any thread may call it.
//
// Declaring a reader for your own type: either give a `Fields<T>` table and
// let a function found by argument-dependent lookup use it,
//
//   Result<Config> read_value(const Node& node, std::type_identity<Config>) {
//     static const auto fields = Fields<Config>("Config")
//         .required("name", &Config::name)
//         .optional("port", &Config::port)
//         .defaulted("verbose", &Config::verbose);
//     return fields.read(node);
//   }
//
// or specialise `Reader<T>` with a static `read(const Node&)`.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarvel_records {

// Which kind of text a tree was read from; it decides how numbers and
// booleans are read and how positions are written into messages.
enum class Source { Json, Toml, Query };

// A place in the source text: 1-based line; column counts the bytes of the
// line up to and including the last one read (0 right after a line feed).
struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
  bool operator==(const Position&) const = default;
};

struct Member;

// One value of a parsed document.
struct Node {
  enum class Kind { Null, Bool, Unsigned, Negative, Float, String, DateTime, Array, Object };

  Kind kind = Kind::Null;
  Source source = Source::Json;
  // Where the value begins (JSON: its opening bracket for arrays and objects)
  // and where its reading ended. TOML gives the beginning for both.
  Position start;
  Position end;

  bool boolean = false;
  std::uint64_t unsigned_value = 0;  // Kind::Unsigned
  std::int64_t negative_value = 0;   // Kind::Negative, always below zero
  double float_value = 0;            // Kind::Float
  // Kind::Float read from a JSON integer literal too large for 64 bits; its
  // literal is kept in `text` so the failure can name the integer.
  bool oversized_integer = false;
  std::string text;                  // Kind::String; Kind::DateTime in TOML form
  std::vector<Node> items;           // Kind::Array
  std::vector<Member> members;       // Kind::Object, document order, duplicates kept

  // How the value is named in "invalid type" and "invalid value" messages,
  // e.g. "integer `5`", "string \"x\"", "map".
  std::string found() const;

  // Appends the member `key` = `value` to this table (Kind::Object) and
  // gives the table back, for building trees to write.
  Node& add(std::string key, Node value);
};

struct Member {
  std::string key;
  Position key_end;  // where the reading of the key ended
  Node value;
};

// A reading failure. `message` is the fixed text; `full_message` adds, for
// TOML, the key path, and for JSON and TOML the position.
class Error {
 public:
  explicit Error(std::string description) : description_(std::move(description)) {}

  // A free text, e.g. "Invalid hex".
  static Error custom(std::string text) { return Error(std::move(text)); }
  // "invalid type: {found}, expected {expected}", placed at `found`.
  static Error invalid_type(const Node& found, std::string_view expected);
  // "invalid value: {found}, expected {expected}", placed at `found`.
  static Error invalid_value(const Node& found, std::string_view expected);
  // "invalid length {count}, expected {expected}".
  static Error invalid_length(std::size_t count, std::string_view expected);
  // "missing field `{name}`".
  static Error missing_field(std::string_view name);
  // "duplicate field `{name}`".
  static Error duplicate_field(std::string_view name);
  // "unknown variant `{variant}`, expected ..." listing `expected` in order.
  static Error unknown_variant(std::string_view variant, std::span<const std::string_view> expected);

  // Places the error at `node` (its end; the start for arrays and objects)
  // unless it already has a place.
  Error& at(const Node& node);
  Error& at(Source source, Position position);
  // Records that the error happened inside the member `key` (or the array
  // element `index`); called from the innermost level outwards.
  Error& inside_key(std::string_view key);
  Error& inside_index(std::size_t index);

  std::string message() const { return description_; }
  std::string full_message() const;
  bool has_position() const { return position_.has_value(); }

 private:
  std::string description_;
  Source source_ = Source::Json;
  std::optional<Position> position_;
  std::vector<std::string> path_;  // innermost first
};

template <typename T>
using Result = std::expected<T, Error>;

// Expectation texts used in messages.
std::string expect_struct(std::string_view name);                          // "struct X"
std::string expect_struct_len(std::string_view name, std::size_t fields);  // "struct X with 3 elements"
std::string expect_internally_tagged(std::string_view name);               // "internally tagged enum X"
std::string expect_adjacently_tagged(std::string_view name);               // "adjacently tagged enum X"
std::string expect_struct_variant(std::string_view enum_name, std::string_view variant,
                                  std::optional<std::size_t> fields = std::nullopt);
inline constexpr std::string_view VARIANT_IDENTIFIER = "variant identifier";
inline constexpr std::string_view FIELD_IDENTIFIER = "field identifier";
inline constexpr std::string_view SOCKET_ADDRESS = "socket address";

// Writing. A record's writer builds a tree from these values, members in the
// record's declaration order, leaving out every member that is none;
// `render_toml` gives the text of the file.
Node table_node();
Node array_node(std::vector<Node> items);
Node string_node(std::string text);
Node integer_node(std::uint64_t value);
Node signed_integer_node(std::int64_t value);
Node bool_node(bool value);

// The TOML text of a table tree: every table's keys in byte order, its plain
// values first (arrays holding no tables among them), then its arrays of
// tables, then its sub-tables; a blank line before every header but a first
// one; a table holding only tables gets no header of its own; no
// indentation, strings in basic quotes with non-ASCII characters escaped, one
// line feed at the end. Null members are left out. TOML integers are signed
// 64-bit: an integer above 9223372036854775807 fails, naming the key path,
// and nothing is written; so does a root that is not a table, a key given
// twice in one table, a string that is not valid UTF-8, or a null or
// date-time that cannot be written.
Result<std::string> render_toml(const Node& table);

// Arrays and objects (TOML: tables) nest at most this deep, the outermost
// counted; deeper input fails with "recursion limit exceeded". Trees are
// walked and released recursively, so an unbounded depth from outside would
// exhaust the stack.
inline constexpr std::size_t MAX_DEPTH = 128;

// Parsing. JSON failures end with " at line L column C"; content after the
// value is "trailing characters". TOML must be valid UTF-8 throughout
// (comments included); a key given twice is a syntax error.
Result<Node> parse_json(std::string_view text);
Result<Node> parse_toml(std::string_view text);
// Reads application/x-www-form-urlencoded text (without the leading "?"):
// pairs split on "&" (empty ones skipped), name and value split at the first
// "=", "+" read as a space, percent-escapes decoded, the bytes read as UTF-8
// with U+FFFD for invalid sequences.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text);
// The pairs of `parse_form_urlencoded` as an object of strings from the
// query source: integers and booleans are then read from their text.
Node parse_query(std::string_view text);

// Reads a value of type T from a node. Built in: bool, the integer types,
// double, std::string, std::optional<T>, std::vector<T>, Node (a copy). Other
// types provide `read_value(const Node&, std::type_identity<T>)` found by
// argument-dependent lookup, or specialise this template.
template <typename T, typename Enable = void>
struct Reader {
  static Result<T> read(const Node& node) { return read_value(node, std::type_identity<T>{}); }
};

template <typename T>
Result<T> read(const Node& node) {
  return Reader<T>::read(node);
}

template <typename T>
Result<T> from_json(std::string_view text) {
  auto node = parse_json(text);
  if (!node) return std::unexpected(std::move(node.error()));
  return read<T>(*node);
}

template <typename T>
Result<T> from_toml(std::string_view text) {
  auto node = parse_toml(text);
  if (!node) return std::unexpected(std::move(node.error()));
  return read<T>(*node);
}

template <typename T>
Result<T> from_query(std::string_view text) {
  return read<T>(parse_query(text));
}

// Reads a string and converts it with `parse`, which returns a value or an
// error text (`std::expected<T, std::string>`); the text becomes a custom
// error. Any other kind of value is an invalid type naming `expected`.
template <typename T, typename F>
Result<T> read_string_with(const Node& node, std::string_view expected, F&& parse) {
  if (node.kind != Node::Kind::String) return std::unexpected(Error::invalid_type(node, expected));
  auto value = std::forward<F>(parse)(std::string_view(node.text));
  if (!value) return std::unexpected(std::move(Error::custom(std::move(value.error())).at(node)));
  return std::move(*value);
}

namespace detail {

// Decimal text: an optional '+' (or '-' when `allow_minus`), then digits
// only, at most `limit` in magnitude; `negative` tells the sign. The first
// fault from the left decides the text: "cannot parse integer from empty
// string", "invalid digit found in string", "number too large to fit in
// target type" or "number too small to fit in target type".
std::expected<std::uint64_t, std::string> parse_decimal(std::string_view text, bool& negative, bool allow_minus,
                                                        std::uint64_t limit);

Result<std::size_t> read_variant_index(const Node& node, std::span<const std::string_view> names);
Result<std::uint64_t> read_unsigned(const Node& node, std::uint64_t max, std::string_view expected);
Result<std::int64_t> read_signed(const Node& node, std::int64_t min, std::int64_t max,
                                 std::string_view expected);

template <typename T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

}  // namespace detail

// An integer of type T from its decimal text, as query strings and command
// lines carry it, with the texts of `detail::parse_decimal`.
template <typename T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
std::expected<T, std::string> parse_integer(std::string_view text) {
  bool negative = false;
  if constexpr (std::is_signed_v<T>) {
    const auto max = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    // The magnitude of the minimum is one more than the maximum.
    const bool minus = !text.empty() && text.front() == '-';
    auto magnitude = detail::parse_decimal(text, negative, true, minus ? max + 1 : max);
    if (!magnitude) return std::unexpected(std::move(magnitude.error()));
    if (!negative) return static_cast<T>(*magnitude);
    return static_cast<T>(-static_cast<std::int64_t>(*magnitude - 1) - 1);
  } else {
    auto value = detail::parse_decimal(text, negative, false, std::numeric_limits<T>::max());
    if (!value) return std::unexpected(std::move(value.error()));
    return static_cast<T>(*value);
  }
}

// Reads a unit variant given by its name: a string that must be one of
// `variants` ("unknown variant ..." otherwise); any other kind of value is an
// invalid type expecting a variant identifier.
template <typename E>
Result<E> read_variant(const Node& node, std::initializer_list<std::pair<std::string_view, E>> variants) {
  std::vector<std::string_view> names;
  names.reserve(variants.size());
  for (const auto& v : variants) names.push_back(v.first);
  auto index = detail::read_variant_index(node, names);
  if (!index) return std::unexpected(std::move(index.error()));
  return (variants.begin() + *index)->second;
}

template <>
struct Reader<bool> {
  static Result<bool> read(const Node& node);
};

template <>
struct Reader<std::string> {
  static Result<std::string> read(const Node& node);
};

template <>
struct Reader<double> {
  static Result<double> read(const Node& node);
};

template <>
struct Reader<Node> {
  static Result<Node> read(const Node& node) { return node; }
};

template <typename T>
struct Reader<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Result<T> read(const Node& node) {
    if constexpr (std::is_signed_v<T>) {
      auto v = detail::read_signed(node, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                   detail::integer_name<T>());
      if (!v) return std::unexpected(std::move(v.error()));
      return static_cast<T>(*v);
    } else {
      auto v = detail::read_unsigned(node, std::numeric_limits<T>::max(), detail::integer_name<T>());
      if (!v) return std::unexpected(std::move(v.error()));
      return static_cast<T>(*v);
    }
  }
};

// JSON null is absent; anything else is read as T.
template <typename T>
struct Reader<std::optional<T>> {
  static Result<std::optional<T>> read(const Node& node) {
    if (node.kind == Node::Kind::Null) return std::optional<T>();
    auto v = Reader<T>::read(node);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<T>(std::move(*v));
  }
};

template <typename T>
struct Reader<std::vector<T>> {
  static Result<std::vector<T>> read(const Node& node) {
    if (node.kind != Node::Kind::Array) return std::unexpected(Error::invalid_type(node, "a sequence"));
    std::vector<T> out;
    out.reserve(node.items.size());
    for (std::size_t i = 0; i < node.items.size(); ++i) {
      auto v = Reader<T>::read(node.items[i]);
      if (!v) {
        Error e = std::move(v.error());
        e.at(node.items[i]).inside_index(i);
        return std::unexpected(std::move(e));
      }
      out.push_back(std::move(*v));
    }
    return out;
  }
};

// How a record member behaves when it is not given.
enum class Presence {
  Required,   // "missing field `x`"
  Optional,   // left empty (JSON null reads as not given)
  Defaulted,  // keeps the value of the default-constructed record
};

// An internally tagged enum's value, as `read_internally_tagged` splits it:
// which variant the tag names, and the rest of the value for the variant's
// own reader (a table of the other members in order, or an array of the
// elements after the tag).
struct TaggedContent {
  std::size_t variant = 0;
  Node content;
};

// Reads the tag of an internally tagged enum named `enum_name` whose tag
// member is `tag`: a table with that member anywhere in it, or an array
// whose first element is the tag. Fails: any other kind of value is an
// invalid type expecting "internally tagged enum {enum_name}"; the tag given
// twice is a duplicate field, and none (or an empty array) a missing field;
// the tag's value is read as a variant identifier against `variants`.
Result<TaggedContent> read_internally_tagged(const Node& node, std::string_view enum_name, std::string_view tag,
                                             std::span<const std::string_view> variants);

// Reads the contents of variant `variant` of an adjacently tagged enum;
// errors are placed by the reader where they occurred.
using ContentReader = std::function<std::expected<void, Error>(std::size_t variant, const Node& content)>;

// Reads an adjacently tagged enum named `enum_name`: a table holding the tag
// member `tag` (a variant identifier against `variants`) and the content
// member `content`, in either order, other members skipped; or an array
// [tag, content]. `read_content` runs as soon as both are known, so its
// failure comes before a later "duplicate field". A content that precedes
// its tag is held and read once the tag is read; its failures are then
// placed just after the tag's value, where reading of the text stood. Fails:
// any other kind of value is an invalid type expecting "adjacently tagged
// enum {enum_name}"; a member given twice is a duplicate field; no tag, or a
// tag without content, is a missing field; an array shorter than 2 is
// "invalid length N, expected adjacently tagged enum {enum_name}" and a
// longer one "invalid length N, expected fewer elements in array".
std::expected<void, Error> read_adjacently_tagged(const Node& node, std::string_view enum_name, std::string_view tag,
                                                  std::string_view content,
                                                  std::span<const std::string_view> variants,
                                                  const ContentReader& read_content);

namespace detail {

struct FieldSlot {
  std::string name;
  Presence presence;
  std::function<std::expected<void, Error>(const Node&, void*)> read;
};

// `expecting` is how the record is named in messages ("struct X").
std::expected<void, Error> read_fields(const Node& node, std::string_view expecting,
                                       const std::vector<FieldSlot>& fields, void* record);

}  // namespace detail

// The member table of a record type T (default-constructible). Members are
// read in document order and reading stops at the first failure; unknown
// members are skipped (even when repeated); a known member given twice is
// "duplicate field"; after the whole object the first required member missing
// in declaration order is "missing field". An array is read as the members
// in declaration order, its elements first (the first failure among them is
// the error); then it must have held every member up to the last one that is
// not defaulted, and no more than all of them ("invalid length N, expected
// struct X with M elements", N being the position of the first missing member
// that is not defaulted, or the length of a longer array). A TOML date-time
// reads as a table without keys.
// Read from a query string, a record without members refuses every pair.
template <typename T>
class Fields {
 public:
  explicit Fields(std::string record_name) : name_(std::move(record_name)), expecting_(expect_struct(name_)) {}

  // The members of the struct variant `variant` of the enum `enum_name`,
  // named "struct variant E::V" in messages.
  static Fields struct_variant(std::string_view enum_name, std::string_view variant) {
    Fields fields{std::string(variant)};
    fields.expecting_ = expect_struct_variant(enum_name, variant);
    return fields;
  }

  template <typename M>
  Fields& required(std::string name, M T::*member) {
    return add(std::move(name), Presence::Required, member, [](const Node& n) { return Reader<M>::read(n); });
  }
  template <typename M, typename F>
  Fields& required(std::string name, M T::*member, F reader) {
    return add(std::move(name), Presence::Required, member, std::move(reader));
  }

  template <typename M>
  Fields& optional(std::string name, std::optional<M> T::*member) {
    return add(std::move(name), Presence::Optional, member,
               [](const Node& n) { return Reader<std::optional<M>>::read(n); });
  }
  // `reader` reads the inner value; JSON null still reads as absent.
  template <typename M, typename F>
  Fields& optional(std::string name, std::optional<M> T::*member, F reader) {
    return add(std::move(name), Presence::Optional, member,
               [reader = std::move(reader)](const Node& n) -> Result<std::optional<M>> {
                 if (n.kind == Node::Kind::Null) return std::optional<M>();
                 auto v = reader(n);
                 if (!v) return std::unexpected(std::move(v.error()));
                 return std::optional<M>(std::move(*v));
               });
  }

  template <typename M>
  Fields& defaulted(std::string name, M T::*member) {
    return add(std::move(name), Presence::Defaulted, member, [](const Node& n) { return Reader<M>::read(n); });
  }
  template <typename M, typename F>
  Fields& defaulted(std::string name, M T::*member, F reader) {
    return add(std::move(name), Presence::Defaulted, member, std::move(reader));
  }

  std::size_t size() const { return slots_.size(); }
  const std::string& name() const { return name_; }

  Result<T> read(const Node& node) const {
    T record{};
    auto done = detail::read_fields(node, expecting_, slots_, &record);
    if (!done) return std::unexpected(std::move(done.error()));
    return record;
  }

 private:
  template <typename M, typename F>
  Fields& add(std::string name, Presence presence, M T::*member, F reader) {
    slots_.push_back(detail::FieldSlot{
        std::move(name), presence,
        [member, reader = std::move(reader)](const Node& n, void* record) -> std::expected<void, Error> {
          auto v = reader(n);
          if (!v) return std::unexpected(std::move(v.error()));
          static_cast<T*>(record)->*member = std::move(*v);
          return {};
        }});
    return *this;
  }

  std::string name_;
  std::string expecting_;
  std::vector<detail::FieldSlot> slots_;
};

}  // namespace tarvel_records
