#pragma once
// Small helpers shared by the storage tests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvel_merkledb/db.h"
#include "tarvel_merkledb/hash.h"
#include "tarvel_merkledb/views.h"
#include "tarvel_merkledb/views/system_schema.h"

namespace tarvel_merkledb::test {

inline Bytes b(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string s(ByteSpan bytes) { return std::string(bytes.begin(), bytes.end()); }

using Rows = std::vector<std::pair<std::string, std::string>>;

// The hash whose 32 bytes are all `fill`.
inline Hash h(std::uint8_t fill) { return Hash::from_slice(Bytes(32, fill)).value(); }

// The address of an index in its migration namespace.
inline IndexAddress migrated(std::string name, std::optional<Bytes> key = std::nullopt) {
  return IndexAddress(std::move(name), std::move(key), true);
}

// The aggregated state hash of the database's latest snapshot.
inline Hash state_hash(const Database& db) {
  auto snapshot = db.snapshot();
  return SystemSchema<const Snapshot*>(snapshot.get()).state_hash();
}

// The panic of a write through a readonly generic access.
inline constexpr std::string_view kReadonly =
    "Attempt to modify a readonly view of the database using a generic access. The caller should check the "
    "access type before calling any mutable methods";

// Drains a raw iterator with `next` alone, or with `peek` before every `next`
// (both must agree).
inline Rows drain(Iterator& it, bool peek_first = false) {
  Rows out;
  for (;;) {
    if (peek_first) {
      auto peeked = it.peek();
      auto again = it.peek();
      if (peeked.has_value() != again.has_value()) ADD_FAILURE() << "peek is not stable";
      auto next = it.next();
      if (peeked.has_value() != next.has_value()) {
        ADD_FAILURE() << "peek and next disagree";
        return out;
      }
      if (!next) return out;
      if (s(peeked->first) != s(next->first)) ADD_FAILURE() << "peek and next give other keys";
      out.emplace_back(s(next->first), s(next->second));
    } else {
      auto next = it.next();
      if (!next) return out;
      out.emplace_back(s(next->first), s(next->second));
    }
  }
}

// Merges a patch built by `write` on a fork of `db`.
template <typename F>
void commit(Database& db, F&& write) {
  Fork fork = db.fork();
  write(fork);
  auto merged = db.merge(std::move(fork).into_patch());
  ASSERT_TRUE(merged.has_value()) << merged.error().message();
}

// Every row of an index as text pairs, through any view.
template <typename T>
Rows rows_of(const View<T>& view) {
  auto it = view.iter_bytes({});
  return drain(*it);
}

}  // namespace tarvel_merkledb::test
