#pragma once
// `DbOptions`: the settings with which the node opens its RocksDB database
// and creates column families, and their TOML form (the "database" table of
// the node configuration). Plain values.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tarvel_records/records.h"

namespace rocksdb {
struct Options;
class Cache;
}

namespace tarvel_merkledb {

// Written and read by name; the order is the ordinal order.
enum class CompressionType { Bz2, Lz4, Lz4hc, Snappy, Zlib, Zstd, None };

struct DbOptions {
  // RocksDB's limit on open files; unset means no limit.
  std::optional<std::int32_t> max_open_files;
  bool create_if_missing = true;
  CompressionType compression_type = CompressionType::None;

  bool operator==(const DbOptions&) const = default;
};

// "bz2", "lz4", "lz4hc", "snappy", "zlib", "zstd" or "none".
std::string_view compression_type_name(CompressionType type) noexcept;

// RocksDB's default options with `create_if_missing`, `compression` and
// `max_open_files` (-1 when unset) taken from `options`. Needs
// <rocksdb/options.h> at the call site.
rocksdb::Options to_rocksdb_options(const DbOptions& options);

// The capacity of the block cache that the column families of one database
// share. Large enough to keep the upper tree levels, leaf hashes and index
// blocks of maps with millions of entries in memory; it fills only as blocks
// are read, so a small database costs little of it.
inline constexpr std::size_t kBlockCacheBytes = std::size_t{512} << 20;
// Rows of an index share their first 9 bytes (identifier and, in merkelised
// maps, the row kind): the prefix on which memtable inserts are hinted.
inline constexpr std::size_t kMemtableHintPrefix = 9;

// A new block cache of `kBlockCacheBytes`, for one database.
std::shared_ptr<rocksdb::Cache> make_block_cache();

// `to_rocksdb_options(options)` with the engine's choices for every column
// family, new or reopened: a bloom filter of 10 bits per key (point reads of
// absent rows skip the files), `block_cache` for the data, index and filter
// blocks, and memtable inserts hinted on the first `kMemtableHintPrefix`
// bytes (a merge writes each index's rows in key order). None of this changes
// a stored row.
rocksdb::Options to_rocksdb_options(const DbOptions& options, std::shared_ptr<rocksdb::Cache> block_cache);

// The tree of the "database" table for `tarvel_records::render_toml`: the
// fields in field order, "max_open_files" only when set.
tarvel_records::Node to_toml(const DbOptions& options);

// Reads the table (or the three-value array form); both required keys must be
// present, other keys are ignored.
tarvel_records::Result<DbOptions> read_value(const tarvel_records::Node& node, std::type_identity<DbOptions>);
tarvel_records::Result<CompressionType> read_value(const tarvel_records::Node& node,
                                                   std::type_identity<CompressionType>);
// The options of a configuration whose "database" table may be absent.
tarvel_records::Result<DbOptions> read_db_options(const tarvel_records::Node* table);

}  // namespace tarvel_merkledb
