// Writing: trees built by the records' writers, rendered as TOML by toml++.
// toml++ keeps every table's keys in a sorted map and prints a table's plain
// values before its sub-tables, which gives the files their fixed layout.

#include <cstdint>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "tarvel_records/records.h"

namespace tarvel_records {
namespace {

constexpr auto TOML_MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The key path of a value, for messages: "a.b[0].c".
std::string child_path(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

Result<toml::table> to_table(const Node& node, const std::string& path);

// The toml++ value of `node`, which is not null.
Result<std::unique_ptr<toml::node>> to_value(const Node& node, const std::string& path) {
  switch (node.kind) {
    case Node::Kind::Bool: return std::make_unique<toml::value<bool>>(node.boolean);
    case Node::Kind::Unsigned:
      if (node.unsigned_value > TOML_MAX) {
        return std::unexpected(Error::custom(fmt::format(
            "integer `{}` for key `{}` is out of range: TOML integers are at most {}", node.unsigned_value, path,
            TOML_MAX)));
      }
      return std::make_unique<toml::value<std::int64_t>>(static_cast<std::int64_t>(node.unsigned_value));
    case Node::Kind::Negative: return std::make_unique<toml::value<std::int64_t>>(node.negative_value);
    case Node::Kind::Float: return std::make_unique<toml::value<double>>(node.float_value);
    case Node::Kind::String: return std::make_unique<toml::value<std::string>>(node.text);
    case Node::Kind::Array: {
      auto array = std::make_unique<toml::array>();
      for (std::size_t i = 0; i < node.items.size(); ++i) {
        const std::string item_path = fmt::format("{}[{}]", path, i);
        if (node.items[i].kind == Node::Kind::Null) {
          return std::unexpected(Error::custom(fmt::format("null for key `{}` cannot be written", item_path)));
        }
        auto item = to_value(node.items[i], item_path);
        if (!item) return std::unexpected(std::move(item.error()));
        array->push_back(std::move(**item));
      }
      return array;
    }
    case Node::Kind::Object: {
      auto table = to_table(node, path);
      if (!table) return std::unexpected(std::move(table.error()));
      return std::make_unique<toml::table>(std::move(*table));
    }
    case Node::Kind::Null:
    case Node::Kind::DateTime: break;
  }
  return std::unexpected(Error::custom(fmt::format("{} for key `{}` cannot be written", node.found(), path)));
}

Result<toml::table> to_table(const Node& node, const std::string& path) {
  toml::table table;
  for (const Member& member : node.members) {
    if (member.value.kind == Node::Kind::Null) continue;
    const std::string member_path = child_path(path, member.key);
    if (table.contains(member.key)) {
      return std::unexpected(Error::custom(fmt::format("key `{}` given twice", member_path)));
    }
    auto value = to_value(member.value, member_path);
    if (!value) return std::unexpected(std::move(value.error()));
    table.insert(member.key, std::move(**value));
  }
  return table;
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

Node bool_node(bool value) {
  Node node = make(Node::Kind::Bool);
  node.boolean = value;
  return node;
}

Result<std::string> render_toml(const Node& table) {
  if (table.kind != Node::Kind::Object) {
    return std::unexpected(Error::custom(fmt::format("{} cannot be written as a TOML document", table.found())));
  }
  auto root = to_table(table, "");
  if (!root) return std::unexpected(std::move(root.error()));
  std::ostringstream out;
  out << toml::toml_formatter(*root, toml::format_flags::none);
  std::string text = std::move(out).str();
  text += '\n';
  return text;
}

}  // namespace tarvel_records
