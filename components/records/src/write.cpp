// Writing: trees built by the records' writers, rendered as TOML text. The
// emitter is our own: the file layout (within each table the plain values,
// then the arrays of tables, then the sub-tables, each group in byte order of
// the keys) is part of what the files promise, and toml++'s writer puts
// sub-tables before arrays of tables.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tarvel_records/records.h"
#include "tarvel_records/utf8.h"

namespace tarvel_records {
namespace {

constexpr auto TOML_MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The key path of a value, for messages: "a.b[0].c".
std::string child_path(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Reads one code point of valid UTF-8 at `i` and moves past it.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  int extra = b0 < 0x80 ? 0 : b0 < 0xE0 ? 1 : b0 < 0xF0 ? 2 : 3;
  char32_t cp = extra == 0 ? b0 : extra == 1 ? (b0 & 0x1F) : extra == 2 ? (b0 & 0x0F) : (b0 & 0x07);
  ++i;
  for (; extra > 0; --extra, ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return cp;
}

// A basic string: quotes, backslashes and control characters escaped, and
// every character outside ASCII as \uXXXX or \UXXXXXXXX, so the file is
// plain ASCII. `text` is valid UTF-8.
void put_string(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = next_code_point(text, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (cp < 0x20 || cp == 0x7F || (cp > 0x7F && cp <= 0xFFFF)) {
          out += fmt::format("\\u{:04X}", static_cast<std::uint32_t>(cp));
        } else if (cp > 0xFFFF) {
          out += fmt::format("\\U{:08X}", static_cast<std::uint32_t>(cp));
        } else {
          out += static_cast<char>(cp);
        }
    }
  }
  out += '"';
}

void put_key(std::string& out, std::string_view key) {
  if (is_bare_key(key)) {
    out += key;
  } else {
    put_string(out, key);
  }
}

bool is_table(const Node& node) { return node.kind == Node::Kind::Object; }

// An array written as `[[key]]` sections: not empty, tables only.
bool is_array_of_tables(const Node& node) {
  return node.kind == Node::Kind::Array && !node.items.empty() && std::all_of(node.items.begin(), node.items.end(), is_table);
}

std::expected<void, Error> put_inline(std::string& out, const Node& node, const std::string& path);

// The members of a table that are written, in byte order of their keys; a
// key given twice fails.
Result<std::vector<const Member*>> sorted_members(const Node& table, const std::string& path) {
  std::vector<const Member*> members;
  members.reserve(table.members.size());
  for (const Member& member : table.members) {
    if (member.value.kind != Node::Kind::Null) members.push_back(&member);
  }
  std::stable_sort(members.begin(), members.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
  for (std::size_t i = 1; i < members.size(); ++i) {
    if (members[i]->key == members[i - 1]->key) {
      return std::unexpected(Error::custom(fmt::format("key `{}` given twice", child_path(path, members[i]->key))));
    }
  }
  return members;
}

std::expected<void, Error> put_inline(std::string& out, const Node& node, const std::string& path) {
  switch (node.kind) {
    case Node::Kind::Bool: out += node.boolean ? "true" : "false"; return {};
    case Node::Kind::Unsigned:
      if (node.unsigned_value > TOML_MAX) {
        return std::unexpected(Error::custom(fmt::format(
            "integer `{}` for key `{}` is out of range: TOML integers are at most {}", node.unsigned_value, path,
            TOML_MAX)));
      }
      out += std::to_string(node.unsigned_value);
      return {};
    case Node::Kind::Negative: out += std::to_string(node.negative_value); return {};
    case Node::Kind::Float: {
      const double v = node.float_value;
      if (std::isnan(v)) {
        out += "nan";
      } else if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
      } else {
        std::string text = fmt::format("{}", v);
        if (text.find_first_of(".eE") == std::string::npos) text += ".0";
        out += text;
      }
      return {};
    }
    case Node::Kind::String:
      if (utf8::find_invalid(node.text) != std::string_view::npos) {
        return std::unexpected(Error::custom(fmt::format("string for key `{}` is not valid UTF-8", path)));
      }
      put_string(out, node.text);
      return {};
    case Node::Kind::Array: {
      if (node.items.empty()) {
        out += "[]";
        return {};
      }
      out += "[ ";
      for (std::size_t i = 0; i < node.items.size(); ++i) {
        const std::string item_path = fmt::format("{}[{}]", path, i);
        if (node.items[i].kind == Node::Kind::Null) {
          return std::unexpected(Error::custom(fmt::format("null for key `{}` cannot be written", item_path)));
        }
        if (i > 0) out += ", ";
        auto done = put_inline(out, node.items[i], item_path);
        if (!done) return done;
      }
      out += " ]";
      return {};
    }
    case Node::Kind::Object: {
      auto members = sorted_members(node, path);
      if (!members) return std::unexpected(std::move(members.error()));
      if (members->empty()) {
        out += "{}";
        return {};
      }
      out += "{ ";
      for (std::size_t i = 0; i < members->size(); ++i) {
        const Member& member = *(*members)[i];
        if (i > 0) out += ", ";
        put_key(out, member.key);
        out += " = ";
        auto done = put_inline(out, member.value, child_path(path, member.key));
        if (!done) return done;
      }
      out += " }";
      return {};
    }
    case Node::Kind::Null:
    case Node::Kind::DateTime: break;
  }
  return std::unexpected(Error::custom(fmt::format("{} for key `{}` cannot be written", node.found(), path)));
}

// Writes a table whose header is `header` (the dotted keys; empty for the
// root), then its arrays of tables and sub-tables under their own headers.
// `array_item` marks an element of an array of tables (`[[header]]`, always
// written). Other headers are written when the table holds plain values or
// nothing at all; a table of tables only is implied by its children's.
std::expected<void, Error> put_table(std::string& out, const Node& table, const std::string& header,
                                     const std::string& path, bool array_item) {
  auto members = sorted_members(table, path);
  if (!members) return std::unexpected(std::move(members.error()));
  std::vector<const Member*> plain, arrays, tables;
  for (const Member* m : *members) {
    if (is_table(m->value)) {
      tables.push_back(m);
    } else if (is_array_of_tables(m->value)) {
      arrays.push_back(m);
    } else {
      plain.push_back(m);
    }
  }
  const bool header_written = array_item || (!header.empty() && (!plain.empty() || members->empty()));
  if (header_written) {
    if (!out.empty()) out += '\n';
    out += array_item ? "[[" : "[";
    out += header;
    out += array_item ? "]]\n" : "]\n";
  }
  for (const Member* m : plain) {
    put_key(out, m->key);
    out += " = ";
    auto done = put_inline(out, m->value, child_path(path, m->key));
    if (!done) return done;
    out += '\n';
  }
  const auto sub_header = [&](std::string_view key) {
    std::string text = header;
    if (!text.empty()) text += '.';
    put_key(text, key);
    return text;
  };
  for (const Member* m : arrays) {
    for (std::size_t i = 0; i < m->value.items.size(); ++i) {
      auto done = put_table(out, m->value.items[i], sub_header(m->key),
                            fmt::format("{}[{}]", child_path(path, m->key), i), true);
      if (!done) return done;
    }
  }
  for (const Member* m : tables) {
    auto done = put_table(out, m->value, sub_header(m->key), child_path(path, m->key), false);
    if (!done) return done;
  }
  return {};
}

Node make(Node::Kind kind) {
  Node node;
  node.kind = kind;
  node.source = Source::Toml;
  return node;
}

}  // namespace

Node& Node::add(std::string key, Node value) {
  members.push_back(Member{std::move(key), Position{}, std::move(value)});
  return *this;
}

Node table_node() { return make(Node::Kind::Object); }

Node array_node(std::vector<Node> items) {
  Node node = make(Node::Kind::Array);
  node.items = std::move(items);
  return node;
}

Node string_node(std::string text) {
  Node node = make(Node::Kind::String);
  node.text = std::move(text);
  return node;
}

Node integer_node(std::uint64_t value) {
  Node node = make(Node::Kind::Unsigned);
  node.unsigned_value = value;
  return node;
}

Node signed_integer_node(std::int64_t value) {
  if (value >= 0) return integer_node(static_cast<std::uint64_t>(value));
  Node node = make(Node::Kind::Negative);
  node.negative_value = value;
  return node;
}

Node bool_node(bool value) {
  Node node = make(Node::Kind::Bool);
  node.boolean = value;
  return node;
}

Result<std::string> render_toml(const Node& table) {
  if (table.kind != Node::Kind::Object) {
    return std::unexpected(Error::custom(fmt::format("{} cannot be written as a TOML document", table.found())));
  }
  std::string text;
  auto done = put_table(text, table, "", "", false);
  if (!done) return std::unexpected(std::move(done.error()));
  if (text.empty()) text.push_back('\n');
  return text;
}

}  // namespace tarvel_records
