// The TOML source: toml++ parses, and its tables (which iterate in key order)
// are turned into the module's tree with members in source order.

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "tarvel_records/records.h"
#include "tarvel_records/utf8.h"

namespace tarvel_records {
namespace {

Position position_of(const toml::source_region& region) {
  return Position{static_cast<std::size_t>(region.begin.line), static_cast<std::size_t>(region.begin.column)};
}

bool before(const toml::source_position& a, const toml::source_position& b) {
  return a.line != b.line ? a.line < b.line : a.column < b.column;
}

// How deep the pre-scan lets a text go before toml++ sees it. The scan
// over-counts (every table header component as an array of tables), so this
// is well above MAX_DEPTH, yet far below where toml++ runs out of stack.
constexpr std::size_t PRESCAN_LIMIT = 4 * MAX_DEPTH;

// Where the string starting at `i` (a quote) ends: one past its closing
// quote, or the end of the text for an unterminated one.
std::size_t skip_string(std::string_view text, std::size_t i) {
  const char quote = text[i];
  const bool basic = quote == '"';
  const std::string_view triple = basic ? "\"\"\"" : "'''";
  if (text.substr(i, 3) == triple) {
    for (std::size_t j = i + 3; j < text.size(); ++j) {
      if (basic && text[j] == '\\') {
        ++j;
      } else if (text.substr(j, 3) == triple) {
        j += 3;
        // Up to two more quotes belong to the content.
        for (int extra = 0; extra < 2 && j < text.size() && text[j] == quote; ++extra) ++j;
        return j;
      }
    }
    return text.size();
  }
  for (std::size_t j = i + 1; j < text.size(); ++j) {
    if (basic && text[j] == '\\') {
      ++j;
    } else if (text[j] == quote || text[j] == '\n') {
      return j + 1;
    }
  }
  return text.size();
}

// A cheap pass over the text, before toml++ parses it, that finds the
// offset where the nesting the text expresses would pass `limit`, if it
// does. Every statement names its full path from the root: a table header's
// components (each counted twice, for an array of tables and its element),
// a key's dotted components, and the arrays and inline tables it opens.
// Strings and comments are skipped; dots in values (numbers, dates) do not
// count. Malformed text is counted as well as it goes and left to toml++.
std::optional<std::size_t> too_deep_at(std::string_view text, std::size_t limit) {
  enum class Mode { LineStart, Header, Key, Value };
  Mode mode = Mode::LineStart;
  std::size_t table = 1;  // depth of the table the last header opened (the root: 1)
  std::size_t depth = 0;  // depth of what the key or value being read reaches
  // One more header component below `d`: an array of tables and its element.
  const auto table_depth = [](std::size_t d) { return d + 2; };
  std::vector<std::pair<char, std::size_t>> open;  // '[' or '{' with the depth of its items
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      i = skip_string(text, i);
      continue;
    }
    switch (mode) {
      case Mode::LineStart:
        if (c == '[') {
          mode = Mode::Header;
          depth = table_depth(1);
          if (i + 1 < text.size() && text[i + 1] == '[') ++i;
        } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
          mode = Mode::Key;
          depth = table + 1;
          continue;  // the character starts the key
        }
        break;
      case Mode::Header:
        if (c == '.') {
          depth = table_depth(depth);
        } else if (c == ']') {
          table = depth;
          mode = Mode::Value;  // nothing may follow on the line; toml++ checks
          depth = table;
        } else if (c == '\n') {
          mode = Mode::LineStart;
        }
        break;
      case Mode::Key:
        if (c == '.') {
          ++depth;
        } else if (c == '=') {
          mode = Mode::Value;
        } else if (c == '\n' && open.empty()) {
          mode = Mode::LineStart;
        }
        break;
      case Mode::Value:
        if (c == '[' || c == '{') {
          // Items (an inline table's first key component) sit one deeper.
          open.emplace_back(c, depth + 1);
          ++depth;
          if (c == '{') mode = Mode::Key;
        } else if ((c == ']' || c == '}') && !open.empty()) {
          open.pop_back();
          depth = open.empty() ? table : open.back().second;
        } else if (c == ',' && !open.empty()) {
          depth = open.back().second;
          if (open.back().first == '{') mode = Mode::Key;
        } else if (c == '\n' && open.empty()) {
          mode = Mode::LineStart;
        }
        break;
    }
    if (depth > limit) return i;
    ++i;
  }
  return std::nullopt;
}

// The position (line and column from 1) of byte `offset` of `text`.
Position position_at(std::string_view text, std::size_t offset) {
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Position{line, offset - line_start + 1};
}

Error recursion_limit(Position at) {
  Error e = Error::custom("recursion limit exceeded");
  e.at(Source::Toml, at);
  return e;
}

// The module's tree of `value`, a table or array at nesting `depth` (the
// root table is 1) or a scalar. Fails before going deeper than MAX_DEPTH.
Result<Node> convert(const toml::node& value, std::size_t depth) {
  Node n;
  n.source = Source::Toml;
  n.start = n.end = position_of(value.source());
  if ((value.is_table() || value.is_array()) && depth > MAX_DEPTH) return std::unexpected(recursion_limit(n.start));
  if (const auto* table = value.as_table()) {
    n.kind = Node::Kind::Object;
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    for (const auto& [key, child] : *table) entries.emplace_back(&key, &child);
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return before(a.first->source().begin, b.first->source().begin);
    });
    for (const auto& [key, child] : entries) {
      auto member = convert(*child, depth + 1);
      if (!member) return member;
      n.members.push_back(Member{std::string(key->str()), position_of(key->source()), std::move(*member)});
    }
  } else if (const auto* array = value.as_array()) {
    n.kind = Node::Kind::Array;
    for (const auto& item : *array) {
      auto converted = convert(item, depth + 1);
      if (!converted) return converted;
      n.items.push_back(std::move(*converted));
    }
  } else if (const auto* text = value.as_string()) {
    n.kind = Node::Kind::String;
    n.text = text->get();
  } else if (const auto* integer = value.as_integer()) {
    const std::int64_t v = integer->get();
    if (v < 0) {
      n.kind = Node::Kind::Negative;
      n.negative_value = v;
    } else {
      n.kind = Node::Kind::Unsigned;
      n.unsigned_value = static_cast<std::uint64_t>(v);
    }
  } else if (const auto* number = value.as_floating_point()) {
    n.kind = Node::Kind::Float;
    n.float_value = number->get();
  } else if (const auto* flag = value.as_boolean()) {
    n.kind = Node::Kind::Bool;
    n.boolean = flag->get();
  } else {
    // Dates, times and date-times.
    n.kind = Node::Kind::DateTime;
    std::ostringstream out;
    value.visit([&out](const auto& v) { out << v; });
    n.text = out.str();
  }
  return n;
}

}  // namespace

Result<Node> parse_toml(std::string_view text) {
  if (auto bad = utf8::find_invalid(text); bad != std::string_view::npos) {
    Error e = Error::custom("invalid UTF-8 in TOML text");
    e.at(Source::Toml, position_at(text, bad));
    return std::unexpected(std::move(e));
  }
  if (auto deep = too_deep_at(text, PRESCAN_LIMIT)) return std::unexpected(recursion_limit(position_at(text, *deep)));
  try {
    toml::table table = toml::parse(text);
    return convert(table, 1);
  } catch (const toml::parse_error& ex) {
    Error e = Error::custom(std::string(ex.description()));
    e.at(Source::Toml, position_of(ex.source()));
    return std::unexpected(std::move(e));
  }
}

}  // namespace tarvel_records
