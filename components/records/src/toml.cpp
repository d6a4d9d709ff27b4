// The TOML source: toml++ parses, and its tables (which iterate in key order)
// are turned into the module's tree with members in source order.

#include <algorithm>
#include <sstream>
#include <string>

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

Node convert(const toml::node& value) {
  Node n;
  n.source = Source::Toml;
  n.start = n.end = position_of(value.source());
  if (const auto* table = value.as_table()) {
    n.kind = Node::Kind::Object;
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    for (const auto& [key, child] : *table) entries.emplace_back(&key, &child);
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return before(a.first->source().begin, b.first->source().begin);
    });
    for (const auto& [key, child] : entries) {
      n.members.push_back(Member{std::string(key->str()), position_of(key->source()), convert(*child)});
    }
  } else if (const auto* array = value.as_array()) {
    n.kind = Node::Kind::Array;
    for (const auto& item : *array) n.items.push_back(convert(item));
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
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < bad; ++i) {
      if (text[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    Error e = Error::custom("invalid UTF-8 in TOML text");
    e.at(Source::Toml, Position{line, bad - line_start + 1});
    return std::unexpected(std::move(e));
  }
  try {
    toml::table table = toml::parse(text);
    return convert(table);
  } catch (const toml::parse_error& ex) {
    Error e = Error::custom(std::string(ex.description()));
    e.at(Source::Toml, position_of(ex.source()));
    return std::unexpected(std::move(e));
  }
}

}  // namespace tarvel_records
