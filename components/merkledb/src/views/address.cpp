/*
 * Builds and parses the byte names of indexes, and the row keys of a resolved index. A full name
 * is '^' for an index in migration, then the name, then a zero byte and the id for a member of a
 * group. Row keys start with the index's numeric id when it has one, which keeps the rows of
 * different indexes apart. The debug functions render both kinds of address for messages.
 */
#include "tarvel_merkledb/views/address.h"

#include <cstring>

#include "tarvel_base/quoted.h"

namespace tarvel_merkledb {

std::string_view IndexAddress::namespace_name() const noexcept {
  if (!in_migration_) return {};
  std::string_view name(name_);
  // Without a dot, find gives npos and substr returns the whole name. The view is valid only while
  // name_ is unchanged.
  return name.substr(0, name.find('.'));
}

// Prefix "ns" turns "a" into "ns.a", but an empty name into plain "ns" with no trailing dot.
IndexAddress IndexAddress::prepend_name(std::string_view prefix) && {
  if (name_.empty()) {
    name_ = std::string(prefix);
  } else {
    std::string joined;
    joined.reserve(prefix.size() + 1 + name_.size());
    joined.append(prefix).append(".").append(name_);
    name_ = std::move(joined);
  }
  return std::move(*this);
}

Bytes IndexAddress::fully_qualified_name() const {
  const std::size_t length =
      name_.size() + (in_migration_ ? 1 : 0) + (id_in_group_ ? 1 + id_in_group_->size() : 0);
  Bytes out;
  out.reserve(length);
  if (in_migration_) out.push_back('^');
  out.insert(out.end(), name_.begin(), name_.end());
  if (id_in_group_) {
    // The first zero byte ends the name when parsing, so a name must not contain one; the id after
    // it may.
    out.push_back(0);
    out.insert(out.end(), id_in_group_->begin(), id_in_group_->end());
  }
  return out;
}

// The search for the zero byte begins at start, but the returned name begins at the front, less
// any '^'. "^ns.a", a zero byte and "k" with start 4 give "ns.a" and true.
std::pair<std::string, bool> IndexAddress::parse_fully_qualified_name(ByteSpan bytes, std::size_t start) {
  std::size_t end = bytes.size();
  bool has_key = false;
  for (std::size_t i = start; i < bytes.size(); ++i) {
    if (bytes[i] == 0) {
      end = i;
      has_key = true;
      break;
    }
  }
  const std::size_t begin = (!bytes.empty() && bytes[0] == '^') ? 1 : 0;
  return {std::string(bytes.begin() + begin, bytes.begin() + end), has_key};
}

Bytes ResolvedAddress::id_prefix(std::uint64_t id) {
  Bytes out(8);
  // Lowest byte first on every host: id 258 gives 02 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(id >> (8 * i));
  return out;
}

Bytes ResolvedAddress::keyed(ByteSpan key) const {
  // An index without an id has no prefix, so its rows lie under the bare key.
  if (!id) return Bytes(key.begin(), key.end());
  Bytes out(8 + key.size());
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(*id >> (8 * i));
  if (!key.empty()) std::memcpy(out.data() + 8, key.data(), key.size());
  return out;
}

std::string debug_bytes(ByteSpan bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

std::string debug_quoted(std::string_view text) { return tarvel::quoted(text); }

std::string debug_string(const IndexAddress& address) {
  std::string group = address.id_in_group() ? "Some(" + debug_bytes(*address.id_in_group()) + ")" : "None";
  return "IndexAddress { name: " + debug_quoted(address.name()) + ", id_in_group: " + group +
         ", in_migration: " + (address.in_migration() ? "true" : "false") + " }";
}

std::string debug_string(const ResolvedAddress& address) {
  std::string id = address.id ? "Some(" + std::to_string(*address.id) + ")" : "None";
  return "ResolvedAddress { name: " + debug_quoted(address.name) + ", id: " + id + " }";
}

}  // namespace tarvel_merkledb
