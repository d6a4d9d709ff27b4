#pragma once
// Index addresses: the name of an index, the optional group key that selects
// one member of an index family, and the mark of a migration's shadow copy;
// and `ResolvedAddress`, where an index's rows lie (column family and the
// identifier whose 8 little-endian bytes prefix every row key). Plain values,
// freely copied between threads. Names are checked when an index is opened,
// never here.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tarvel_merkledb/keys.h"

namespace tarvel_merkledb {

class IndexAddress {
 public:
  IndexAddress() = default;
  IndexAddress(std::string name, std::optional<Bytes> id_in_group = std::nullopt, bool in_migration = false)
      : name_(std::move(name)), id_in_group_(std::move(id_in_group)), in_migration_(in_migration) {}
  // Conversions from a name; no group key, not in migration.
  IndexAddress(const char* name) : name_(name) {}
  IndexAddress(std::string_view name) : name_(name) {}

  static IndexAddress from_root(std::string_view name) { return IndexAddress(std::string(name)); }
  // A member of the family `name`, selected by the key's bytes.
  template <BinaryKey K>
  static IndexAddress from_key(std::string_view name, const K& key) {
    return IndexAddress(std::string(name), key_bytes(key));
  }

  const std::string& name() const noexcept { return name_; }
  const std::optional<Bytes>& id_in_group() const noexcept { return id_in_group_; }
  bool in_migration() const noexcept { return in_migration_; }

  // Empty outside a migration; in one, the name up to its first ".".
  std::string_view namespace_name() const noexcept;

  // The prefix alone when the name is empty, else prefix + "." + name.
  IndexAddress prepend_name(std::string_view prefix) &&;
  // The group key becomes the old one (or nothing) followed by the key's bytes.
  template <BinaryKey K>
  IndexAddress append_key(const K& key) && {
    if (!id_in_group_) id_in_group_.emplace();
    append_key_bytes(key, *id_in_group_);
    return std::move(*this);
  }
  IndexAddress set_in_migration() && {
    in_migration_ = true;
    return std::move(*this);
  }

  // "^" when in migration, the name, then 0x00 and the group key if present.
  Bytes fully_qualified_name() const;
  // Inverse for pool keys under a migration prefix: the name (without "^")
  // and whether the bytes hold a group key. `start` is the length of a
  // leading part known to hold no 0x00; `bytes` are never empty.
  static std::pair<std::string, bool> parse_fully_qualified_name(ByteSpan bytes, std::size_t start);

  bool operator==(const IndexAddress&) const = default;

 private:
  std::string name_;
  std::optional<Bytes> id_in_group_;
  bool in_migration_ = false;
};

struct ResolvedAddress {
  std::string name;
  std::optional<std::uint64_t> id;

  ResolvedAddress() = default;
  ResolvedAddress(std::string name, std::optional<std::uint64_t> id = std::nullopt)
      : name(std::move(name)), id(id) {}
  // A system view without identifier (bare row keys).
  static ResolvedAddress system(std::string_view name) { return ResolvedAddress(std::string(name)); }

  // The row key as stored: the key itself without an identifier, otherwise
  // the identifier's 8 little-endian bytes followed by the key.
  Bytes keyed(ByteSpan key) const;
  // The 8-byte row prefix of an address with identifier.
  static Bytes id_prefix(std::uint64_t id);

  bool operator==(const ResolvedAddress&) const = default;
};

// Debug texts: the type, then each field by name, in field order.
std::string debug_string(const IndexAddress& address);
std::string debug_string(const ResolvedAddress& address);
// A byte string as its decimal byte values in a list: "[1, 2]".
std::string debug_bytes(ByteSpan bytes);
// Text in double quotes with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text);

}  // namespace tarvel_merkledb

template <>
struct std::hash<tarvel_merkledb::ResolvedAddress> {
  std::size_t operator()(const tarvel_merkledb::ResolvedAddress& address) const noexcept {
    std::size_t h = std::hash<std::string>{}(address.name);
    if (address.id) h ^= std::hash<std::uint64_t>{}(*address.id) * 0x9E3779B97F4A7C15ull;
    return h;
  }
};
