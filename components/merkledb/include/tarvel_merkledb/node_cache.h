#pragma once
// `NodeCache`: the branch nodes of the merkelised maps as the latest merge
// left them, shared by every fork and snapshot of one database.
//
// Every insert, removal and proof walks a map from its root, so the upper
// branch nodes are read by every fork again. The cache keeps those rows in
// memory. It holds the rows of one state only: the one written by the latest
// merge, whose sequence number it carries as its stamp. A snapshot reads
// through it only when the snapshot is at that sequence; a snapshot taken
// before the latest merge (and every fork or patch over it) reads its own
// state from the backend. The backend updates the cache, under its merge
// lock, from the changes it has just written, and a read that misses fills
// it while the cache is still at the reader's sequence. So a cached row is
// always the row stored at the stamp.
//
// The cache holds the rows whose key has the form of a branch row (34 bytes,
// first byte 0, in an index with identifier) and whose value is a 132-byte
// node, whatever the index type: it mirrors every change to such keys, so it
// is exact for all of them. It is bounded in bytes: when full it stops taking
// the deepest levels (the branch path's end, the key's last byte) and drops
// those it holds, so the upper levels, read by every operation, stay.
//
// Thread-safe: any thread may read and fill it; the backend applies merges.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "tarvel_merkledb/db.h"

namespace tarvel_merkledb {

class NodeCache {
 public:
  // The default bound of a database's cache: the branch nodes of maps with
  // about a million entries in all.
  static constexpr std::size_t kDefaultCapacity = std::size_t{256} << 20;
  // The stamp of a cache that matches no state.
  static constexpr std::uint64_t kNoStamp = UINT64_MAX;

  NodeCache() = default;
  NodeCache(const NodeCache&) = delete;
  NodeCache& operator=(const NodeCache&) = delete;

  // Whether rows under `key` of the index at `address` can be cached.
  static bool holds(const ResolvedAddress& address, ByteSpan key) noexcept {
    return address.id.has_value() && key.size() == kKeySize && key[0] == 0;
  }

  // The row under `key` as stored at sequence `at`, when the cache is at that
  // sequence and holds it; none otherwise. Requires `holds`.
  std::optional<Bytes> get(std::uint64_t at, const ResolvedAddress& address, ByteSpan key) const;
  // Keeps a row read from the backend at sequence `at`, if the cache is
  // still at that sequence. Requires `holds`.
  void fill(std::uint64_t at, const ResolvedAddress& address, ByteSpan key, ByteSpan value);
  // Mirrors changes just written, which brought the store to sequence `at`.
  // The backend calls it under its merge lock, after the write and before
  // the next one.
  void apply(const Changes& changes, std::uint64_t at);

  // For tests and benchmarks: the bound in bytes (0 turns caching off and
  // empties the cache), the bytes held, and the reads it answered.
  void set_capacity(std::size_t bytes);
  std::size_t resident_bytes() const;
  std::uint64_t hits() const noexcept { return hits_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::size_t kKeySize = 34;
  static constexpr std::size_t kNodeSize = 132;
  using Key = std::array<std::uint8_t, kKeySize>;
  using Node = std::array<std::uint8_t, kNodeSize>;
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };
  using Nodes = std::unordered_map<Key, Node, KeyHash>;
  // What one cached row costs: the table node (key, value, link and hash)
  // with the allocator's rounding, and a bucket.
  static constexpr std::size_t kEntryBytes = 208 + sizeof(void*);

  static Key key_of(ByteSpan key);
  static constexpr std::size_t bytes_of(std::size_t entries) noexcept { return entries * kEntryBytes; }
  // Under the exclusive lock.
  void store(Nodes& nodes, const Key& key, ByteSpan value);
  void forget(const Nodes& nodes);
  void clear();
  // Stops taking the deepest levels until the cache fits its bound; takes
  // one level back when it has room.
  void shrink();

  mutable std::shared_mutex mutex_;
  std::uint64_t stamp_ = kNoStamp;
  std::size_t capacity_ = kDefaultCapacity;
  // Rows whose key ends in a level at or past this one are not kept.
  unsigned level_limit_ = 256;
  std::size_t entries_ = 0;
  std::array<std::size_t, 256> entries_by_level_{};
  std::unordered_map<ResolvedAddress, Nodes> indexes_;
  mutable std::atomic<std::uint64_t> hits_{0};
};

}  // namespace tarvel_merkledb
