/*
 * Turns parsed nodes into typed values, checking kind, range and shape. The boolean and number
 * readers take the matching node kinds and, for a query string, parse the text, since that source
 * yields only strings. Records are filled through a table of field slots, by key from an object or
 * by position from a sequence. Tagged enums first resolve the tag to a variant index, which then
 * decides how the content is read. Failures come back as error values, and enclosing levels add
 * positions and path steps on the way out.
 */
#include <charconv>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "tarvel_records/records.h"

namespace tarvel_records {
namespace {

// Only query strings may be parsed into other types; a JSON or TOML string "5" is still the wrong
// type for an integer.
bool from_query(const Node& node) { return node.kind == Node::Kind::String && node.source == Source::Query; }

// Lets an error and its position be built in one expression. A position already set is kept.
Error at(Error e, const Node& node) {
  e.at(node);
  return e;
}

Error at(Error e, Source source, Position position) {
  e.at(source, position);
  return e;
}

Result<std::uint64_t> parse_magnitude(std::string_view text, bool& negative, bool allow_minus,
                                      std::uint64_t limit, const Node& node) {
  auto value = detail::parse_decimal(text, negative, allow_minus, limit);
  if (!value) return std::unexpected(at(Error::custom(std::move(value.error())), node));
  return *value;
}

}  // namespace

namespace detail {

// Returns the magnitude alone and reports the sign through `negative`; `limit` bounds the
// magnitude. It must be at least 9, or the subtraction in the overflow test would wrap.
std::expected<std::uint64_t, std::string> parse_decimal(std::string_view text, bool& negative, bool allow_minus,
                                                        std::uint64_t limit) {
  negative = false;
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  // A leading "+" is accepted in either mode. With `allow_minus` off, a "-" is left in place and
  // fails below as an invalid digit.
  if (digits.front() == '+' || (allow_minus && digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  }
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so `value` cannot overflow. With limit 255 and value 25, digit 5
    // passes, as (255 - 5) / 10 is 25, but digit 6 fails, as (255 - 6) / 10 is 24.
    if (value > (limit - digit) / 10) {
      return std::unexpected(
          std::string(negative ? "number too small to fit in target type" : "number too large to fit in target type"));
    }
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace detail

Result<bool> Reader<bool>::read(const Node& node) {
  if (node.kind == Node::Kind::Bool) return node.boolean;
  if (from_query(node)) {
    // Exact, lower-case words only; "1" or "True" is an error.
    if (node.text == "true") return true;
    if (node.text == "false") return false;
    return std::unexpected(at(Error::custom("provided string was not `true` or `false`"), node));
  }
  return std::unexpected(Error::invalid_type(node, "a boolean"));
}

Result<std::string> Reader<std::string>::read(const Node& node) {
  // Date-times carry text too, but their kind differs, so they are refused here.
  if (node.kind == Node::Kind::String) return node.text;
  return std::unexpected(Error::invalid_type(node, "a string"));
}

// Integers are accepted and widened; beyond 2^53 the result may be rounded. An oversized integer
// is already held as a float and passes as one.
Result<double> Reader<double>::read(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Float: return node.float_value;
    case Node::Kind::Unsigned: return static_cast<double>(node.unsigned_value);
    case Node::Kind::Negative: return static_cast<double>(node.negative_value);
    default: break;
  }
  if (from_query(node)) {
    double value = 0;
    const char* first = node.text.data();
    const char* last = first + node.text.size();
    auto [end, ec] = std::from_chars(first, last, value);
    // The whole text must be consumed, so "1.5x" fails. std::from_chars takes no leading "+"
    // either, unlike the integer parser above.
    if (ec == std::errc() && end == last && !node.text.empty()) return value;
    return std::unexpected(at(Error::custom("invalid float literal"), node));
  }
  return std::unexpected(Error::invalid_type(node, "f64"));
}

namespace detail {

// Accepts 0 to `max`. An integer outside that range is an invalid value, while another kind of
// node is an invalid type.
Result<std::uint64_t> read_unsigned(const Node& node, std::uint64_t max, std::string_view expected) {
  switch (node.kind) {
    case Node::Kind::Unsigned:
      if (node.unsigned_value <= max) return node.unsigned_value;
      return std::unexpected(Error::invalid_value(node, expected));
    case Node::Kind::Negative: return std::unexpected(Error::invalid_value(node, expected));
    case Node::Kind::Float:
      // An integer beyond 64 bits is stored as a float but is still an integer to the user, so it
      // is out of range and not of the wrong type. Ordinary floats, even 3.0, fall through to the
      // type error.
      if (node.oversized_integer) return std::unexpected(Error::invalid_value(node, expected));
      break;
    default: break;
  }
  if (from_query(node)) {
    bool negative = false;
    return parse_magnitude(node.text, negative, false, max, node);
  }
  return std::unexpected(Error::invalid_type(node, expected));
}

Result<std::int64_t> read_signed(const Node& node, std::int64_t min, std::int64_t max, std::string_view expected) {
  switch (node.kind) {
    case Node::Kind::Unsigned:
      // `max` must not be negative, since the cast would turn it into a huge limit.
      if (node.unsigned_value <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(node.unsigned_value);
      return std::unexpected(Error::invalid_value(node, expected));
    case Node::Kind::Negative:
      if (node.negative_value >= min) return node.negative_value;
      return std::unexpected(Error::invalid_value(node, expected));
    case Node::Kind::Float:
      if (node.oversized_integer) return std::unexpected(Error::invalid_value(node, expected));
      break;
    default: break;
  }
  if (from_query(node)) {
    bool negative = false;
    // The negative limit is one above the positive one; check against the
    // larger and sort the sign out below.
    const std::uint64_t limit = static_cast<std::uint64_t>(max) + 1;
    auto magnitude = parse_magnitude(node.text, negative, true, limit, node);
    if (!magnitude) return std::unexpected(std::move(magnitude.error()));
    if (negative) {
      // Negating `min` itself would overflow for the lowest 64-bit value, so one is added before
      // and after. For min -128 this is 127 + 1 = 128.
      if (*magnitude > static_cast<std::uint64_t>(-(min + 1)) + 1) {
        return std::unexpected(at(Error::custom("number too small to fit in target type"), node));
      }
      // Built in two steps for the same reason: magnitude 128 becomes -127 - 1 = -128. Zero, from
      // "-0", is split off because subtracting one would wrap.
      return *magnitude == 0 ? 0 : -static_cast<std::int64_t>(*magnitude - 1) - 1;
    }
    // With max 127 the shared limit is 128, so "128" without a minus gets this far and is refused
    // here.
    if (*magnitude > static_cast<std::uint64_t>(max)) {
      return std::unexpected(at(Error::custom("number too large to fit in target type"), node));
    }
    return static_cast<std::int64_t>(*magnitude);
  }
  return std::unexpected(Error::invalid_type(node, expected));
}

// Matches the name exactly and returns its index in `names`. No path step is added, because only
// the caller knows whether the tag came from a key or an index.
Result<std::size_t> read_variant_index(const Node& node, std::span<const std::string_view> names) {
  if (node.kind != Node::Kind::String) return std::unexpected(Error::invalid_type(node, VARIANT_IDENTIFIER));
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == node.text) return i;
  }
  return std::unexpected(at(Error::unknown_variant(node.text, names), node));
}

// Fills `record` through the slots' readers. Values are written as they are read, so after a
// failure the record may be partly filled.
std::expected<void, Error> read_fields(const Node& node, std::string_view expecting,
                                       const std::vector<FieldSlot>& fields, void* record) {
  static const std::vector<Member> no_members;
  const std::vector<Member>* members = nullptr;
  switch (node.kind) {
    case Node::Kind::Object: members = &node.members; break;
    // Taking the object path with no members makes a date-time fail on the first required field,
    // or succeed if there is none.
    case Node::Kind::DateTime: members = &no_members; break;  // a TOML date-time is a table without keys
    case Node::Kind::Array: {
      // The elements are read before the length is judged. A short sequence
      // then names the position of the first missing member that has no
      // default (defaulted members past the end keep their defaults); a
      // long one names its own length.
      const std::size_t count = node.items.size();
      for (std::size_t i = 0; i < count && i < fields.size(); ++i) {
        auto done = fields[i].read(node.items[i], record);
        if (!done) {
          // at() only matters when the field's reader left the position open; the index goes into
          // the path in either case.
          done.error().at(node.items[i]).inside_index(i);
          return done;
        }
      }
      std::optional<std::size_t> missing;
      for (std::size_t i = count; i < fields.size() && !missing; ++i) {
        // Stricter than the keyed path below: by position every slot that is not defaulted must be
        // present, while by key only required ones must.
        if (fields[i].presence != Presence::Defaulted) missing = i;
      }
      if (missing || count > fields.size()) {
        const std::size_t n = fields.size();
        // With three slots, the second defaulted and the third required, a single element gives
        // "invalid length 2"; five elements give "invalid length 5".
        Error e = Error::invalid_length(missing.value_or(count),
                                        fmt::format("{} with {} element{}", expecting, n, n == 1 ? "" : "s"));
        // The end is passed explicitly, as at(node) would pick the start of a sequence.
        e.at(node.source, node.end);
        return std::unexpected(std::move(e));
      }
      return {};
    }
    default: return std::unexpected(Error::invalid_type(node, expecting));
  }

  // For a record without fields, an empty query is fine but one with pairs is refused; other
  // sources have such members skipped as unknown.
  if (node.source == Source::Query && fields.empty() && !members->empty()) {
    return std::unexpected(Error::invalid_type(node, "unit"));
  }

  std::vector<bool> seen(fields.size(), false);
  for (const Member& member : *members) {
    std::size_t index = 0;
    while (index < fields.size() && fields[index].name != member.key) ++index;
    if (index == fields.size()) continue;  // unknown members are skipped
    // Checked before the second value is read, so the first one is not overwritten. Repeated
    // unknown members never get here.
    if (seen[index]) {
      Error e = Error::duplicate_field(member.key);
      e.at(node.source, member.key_end);
      return std::unexpected(std::move(e));
    }
    seen[index] = true;
    auto done = fields[index].read(member.value, record);
    if (!done) {
      // The key is added after the inner levels have added theirs, which gives the innermost-first
      // order that the message code reverses.
      done.error().at(member.value).inside_key(member.key);
      return done;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Runs after all members are read, so a bad value is reported ahead of a missing field. The
    // first missing slot in table order is named.
    if (!seen[i] && fields[i].presence == Presence::Required) {
      Error e = Error::missing_field(fields[i].name);
      e.at(node.source, node.end);
      return std::unexpected(std::move(e));
    }
  }
  return {};
}

}  // namespace detail

// Separates the tag from the rest and returns the variant's index with a copy of what remains, for
// the caller to read as the variant's content. The copy keeps the source and span of `node`, so
// later errors point into the original text.
Result<TaggedContent> read_internally_tagged(const Node& node, std::string_view enum_name, std::string_view tag,
                                             std::span<const std::string_view> variants) {
  TaggedContent out;
  out.content.source = node.source;
  out.content.start = node.start;
  out.content.end = node.end;
  const Node* tag_value = nullptr;
  switch (node.kind) {
    case Node::Kind::Object:
      out.content.kind = Node::Kind::Object;
      for (const Member& member : node.members) {
        if (member.key != tag) {
          out.content.members.push_back(member);
          continue;
        }
        // The tag may stand anywhere among the members, so the loop goes through all of them and
        // notices a second one.
        if (tag_value != nullptr) {
          Error e = Error::duplicate_field(tag);
          e.at(node.source, member.key_end);
          return std::unexpected(std::move(e));
        }
        tag_value = &member.value;
      }
      break;
    case Node::Kind::Array:
      out.content.kind = Node::Kind::Array;
      if (!node.items.empty()) {
        tag_value = &node.items.front();
        // The first element is the tag and the others move down by one: ["circle", 4] leaves [4].
        out.content.items.assign(node.items.begin() + 1, node.items.end());
      }
      break;
    default: return std::unexpected(Error::invalid_type(node, expect_internally_tagged(enum_name)));
  }
  // Reached for an object without the tag and for an empty sequence alike.
  if (tag_value == nullptr) {
    Error e = Error::missing_field(tag);
    e.at(node.source, node.end);
    return std::unexpected(std::move(e));
  }
  auto variant = detail::read_variant_index(*tag_value, variants);
  if (!variant) {
    Error e = std::move(variant.error());
    e.at(*tag_value);
    if (node.kind == Node::Kind::Object) {
      e.inside_key(tag);
    } else {
      e.inside_index(0);
    }
    return std::unexpected(std::move(e));
  }
  out.variant = *variant;
  return out;
}

// Reads a tag and a content value, either as a two-element sequence or as an object with both keys
// in any order. Other keys are ignored. `read_content` is called at most once, and only when the
// variant is known.
std::expected<void, Error> read_adjacently_tagged(const Node& node, std::string_view enum_name, std::string_view tag,
                                                  std::string_view content,
                                                  std::span<const std::string_view> variants,
                                                  const ContentReader& read_content) {
  const std::string expecting = expect_adjacently_tagged(enum_name);
  if (node.kind == Node::Kind::Array) {
    const std::size_t count = node.items.size();
    if (count == 0) return std::unexpected(at(Error::invalid_length(0, expecting), node.source, node.end));
    // The tag is resolved before the length is judged, so a lone unknown name is reported as an
    // unknown variant and not as a short sequence.
    auto variant = detail::read_variant_index(node.items[0], variants);
    if (!variant) {
      Error e = std::move(variant.error());
      e.at(node.items[0]).inside_index(0);
      return std::unexpected(std::move(e));
    }
    if (count == 1) return std::unexpected(at(Error::invalid_length(1, expecting), node.source, node.end));
    auto done = read_content(*variant, node.items[1]);
    if (!done) {
      done.error().at(node.items[1]).inside_index(1);
      return done;
    }
    // Judged last, so an error in the content takes precedence over surplus elements.
    if (count > 2) {
      return std::unexpected(at(Error::invalid_length(count, "fewer elements in array"), node.source, node.end));
    }
    return {};
  }
  if (node.kind != Node::Kind::Object) return std::unexpected(Error::invalid_type(node, expecting));

  std::optional<std::size_t> variant;
  // Content that came before the tag. It points into `node`, which outlives the loop, and is never
  // reset, so it also serves to detect duplicates.
  const Member* held = nullptr;
  bool content_read = false;
  for (const Member& member : node.members) {
    if (member.key == tag) {
      if (variant) return std::unexpected(at(Error::duplicate_field(tag), node.source, member.key_end));
      auto index = detail::read_variant_index(member.value, variants);
      if (!index) {
        Error e = std::move(index.error());
        e.at(member.value).inside_key(tag);
        return std::unexpected(std::move(e));
      }
      variant = *index;
      // The variant is now known, so content met earlier can be read.
      if (held != nullptr) {
        auto done = read_content(*variant, held->value);
        if (!done) {
          // The held content was already behind the reader: the failure is
          // reported where the reading of the text stood, after the tag.
          Error e(done.error().message());
          // The new error has no position yet, so this one takes effect; on the inner error an
          // earlier position would have won.
          e.at(node.source, member.value.end);
          return std::unexpected(std::move(e));
        }
        content_read = true;
      }
    } else if (member.key == content) {
      // The first test catches a repeat of content that preceded the tag, the second a repeat of
      // content read after it.
      if (held != nullptr || content_read) {
        return std::unexpected(at(Error::duplicate_field(content), node.source, member.key_end));
      }
      if (variant) {
        auto done = read_content(*variant, member.value);
        if (!done) {
          done.error().at(member.value).inside_key(content);
          return done;
        }
        content_read = true;
      } else {
        held = &member;
      }
    }
  }
  // When both keys are absent, the tag is the one reported.
  if (!variant) return std::unexpected(at(Error::missing_field(tag), node.source, node.end));
  // Held content has been read by now if a tag was found, so this means the content key was
  // absent.
  if (!content_read) return std::unexpected(at(Error::missing_field(content), node.source, node.end));
  return {};
}

}  // namespace tarvel_records
