/*
 * Builds the error values of the readers and turns them into text. Some factories attach the
 * position of the offending node at once, others leave that to the caller. While a failure travels
 * outward, enclosing readers add a position, of which the first one set stays, and path steps,
 * which are stored innermost first. The final message joins description, path and position,
 * depending on the source.
 */
#include <charconv>
#include <string>

#include <fmt/format.h>

#include "tarvel_records/records.h"

#include "tarvel_base/quoted.h"

namespace tarvel_records {
namespace {

std::string float_text(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  // std::to_chars writes 5.0 as "5", which would read like an integer in a message, so it becomes
  // "5.0". Text with a point, an exponent or letters stays as it is.
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string Node::found() const {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned: return fmt::format("integer `{}`", unsigned_value);
    case Kind::Negative: return fmt::format("integer `{}`", negative_value);
    case Kind::Float:
      // Quoted from the literal kept by the JSON source, because the double has lost digits of
      // such an integer.
      if (oversized_integer) return fmt::format("integer `{}`", text);
      return fmt::format("floating point `{}`", float_text(float_value));
    case Kind::String: return "string " + tarvel::quoted(text);
    case Kind::DateTime: return "date-time";
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

Error Error::invalid_type(const Node& found, std::string_view expected) {
  Error e(fmt::format("invalid type: {}, expected {}", found.found(), expected));
  e.at(found);
  return e;
}

Error Error::invalid_value(const Node& found, std::string_view expected) {
  Error e(fmt::format("invalid value: {}, expected {}", found.found(), expected));
  e.at(found);
  return e;
}

// Carries no position; the caller adds one with at().
Error Error::invalid_length(std::size_t count, std::string_view expected) {
  return Error(fmt::format("invalid length {}, expected {}", count, expected));
}

Error Error::missing_field(std::string_view name) { return Error(fmt::format("missing field `{}`", name)); }

Error Error::duplicate_field(std::string_view name) {
  return Error(fmt::format("duplicate field `{}`", name));
}

Error Error::unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  std::string text = fmt::format("unknown variant `{}`, ", variant);
  // Wording by count: "expected `a`", "expected `a` or `b`", and from three on "expected one of
  // `a`, `b`, `c`".
  switch (expected.size()) {
    case 0: text += "there are no variants"; break;
    case 1: text += fmt::format("expected `{}`", expected[0]); break;
    case 2: text += fmt::format("expected `{}` or `{}`", expected[0], expected[1]); break;
    default:
      text += "expected one of ";
      for (std::size_t i = 0; i < expected.size(); ++i) {
        if (i > 0) text += ", ";
        text += fmt::format("`{}`", expected[i]);
      }
  }
  return Error(std::move(text));
}

Error& Error::at(const Node& node) {
  // Arrays and objects are reported where they begin, other values where they end. Callers that
  // want the end of a composite pass the position themselves.
  const bool composite = node.kind == Node::Kind::Array || node.kind == Node::Kind::Object;
  return at(node.source, composite ? node.start : node.end);
}

Error& Error::at(Source source, Position position) {
  // The innermost reader calls first and knows the place best, so later calls from enclosing
  // readers change nothing.
  if (!position_) {
    source_ = source;
    position_ = position;
  }
  return *this;
}

Error& Error::inside_key(std::string_view key) {
  path_.emplace_back(key);
  return *this;
}

Error& Error::inside_index(std::size_t index) {
  path_.push_back(fmt::format("[{}]", index));
  return *this;
}

std::string Error::full_message() const {
  std::string text = description_;
  // Query nodes hold only default positions, so a line and column would mean nothing.
  if (!position_ || source_ == Source::Query) return text;
  if (source_ == Source::Toml && !path_.empty()) {
    std::string path;
    // Walks outermost first. Steps stored as "port", "[1]", "servers" give "servers[1].port"; an
    // index takes no dot before it.
    for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
      if (!path.empty() && !it->starts_with('[')) path += '.';
      path += *it;
    }
    text += fmt::format(" for key `{}`", path);
  }
  text += fmt::format(" at line {} column {}", position_->line, position_->column);
  return text;
}

std::string expect_struct(std::string_view name) { return fmt::format("struct {}", name); }

std::string expect_struct_len(std::string_view name, std::size_t fields) {
  return fmt::format("struct {} with {} element{}", name, fields, fields == 1 ? "" : "s");
}

std::string expect_internally_tagged(std::string_view name) {
  return fmt::format("internally tagged enum {}", name);
}

std::string expect_adjacently_tagged(std::string_view name) {
  return fmt::format("adjacently tagged enum {}", name);
}

std::string expect_struct_variant(std::string_view enum_name, std::string_view variant,
                                  std::optional<std::size_t> fields) {
  std::string text = fmt::format("struct variant {}::{}", enum_name, variant);
  // Without a count the text ends after the variant's name.
  if (fields) text += fmt::format(" with {} element{}", *fields, *fields == 1 ? "" : "s");
  return text;
}

}  // namespace tarvel_records
