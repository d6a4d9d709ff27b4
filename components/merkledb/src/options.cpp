/*
 * Translates DbOptions into RocksDB options, and to and from a configuration table. The
 * one-argument conversion sets the general options; the overload with a block cache starts from
 * its result and adds the table format, the filter and the memtable hint. One list of names serves
 * both writing and reading of compression types, so a name that to_toml writes is one that
 * read_value accepts.
 */
#include "tarvel_merkledb/options.h"

#include <rocksdb/cache.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/options.h>
#include <rocksdb/slice_transform.h>
#include <rocksdb/table.h>

namespace tarvel_merkledb {

namespace {
// The reader below passes these entries on by index, so a new one needs its index added there and
// a case in to_rocksdb.
constexpr std::pair<std::string_view, CompressionType> kCompressionNames[] = {
    {"bz2", CompressionType::Bz2},       {"lz4", CompressionType::Lz4},   {"lz4hc", CompressionType::Lz4hc},
    {"snappy", CompressionType::Snappy}, {"zlib", CompressionType::Zlib}, {"zstd", CompressionType::Zstd},
    {"none", CompressionType::None},
};

rocksdb::CompressionType to_rocksdb(CompressionType type) {
  switch (type) {
    case CompressionType::Bz2: return rocksdb::kBZip2Compression;
    case CompressionType::Lz4: return rocksdb::kLZ4Compression;
    case CompressionType::Lz4hc: return rocksdb::kLZ4HCCompression;
    case CompressionType::Snappy: return rocksdb::kSnappyCompression;
    case CompressionType::Zlib: return rocksdb::kZlibCompression;
    case CompressionType::Zstd: return rocksdb::kZSTD;
    case CompressionType::None: return rocksdb::kNoCompression;
  }
  // Reached just for a value without an enumerator above, such as one made by a cast.
  return rocksdb::kNoCompression;
}
}  // namespace

std::string_view compression_type_name(CompressionType type) noexcept {
  for (const auto& [name, value] : kCompressionNames) {
    if (value == type) return name;
  }
  return "none";
}

rocksdb::Options to_rocksdb_options(const DbOptions& options) {
  rocksdb::Options out;
  out.create_if_missing = options.create_if_missing;
  out.compression = to_rocksdb(options.compression_type);
  // RocksDB takes -1 as no limit and keeps opened files open.
  out.max_open_files = options.max_open_files.value_or(-1);
  return out;
}

// Two calls give two separate caches; to share one, pass the same pointer to several option sets.
std::shared_ptr<rocksdb::Cache> make_block_cache() { return rocksdb::NewLRUCache(kBlockCacheBytes); }

rocksdb::Options to_rocksdb_options(const DbOptions& options, std::shared_ptr<rocksdb::Cache> block_cache) {
  rocksdb::Options out = to_rocksdb_options(options);
  rocksdb::BlockBasedTableOptions table;
  // Ten bits per key let about one lookup in a hundred for an absent key through to the data
  // blocks. The factory returns a bare pointer, which reset takes over.
  table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
  // The table factory shares ownership, so the cache outlives the caller's pointer. Given null,
  // RocksDB makes a cache of its own.
  table.block_cache = std::move(block_cache);
  out.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  // Inserts that share their first kMemtableHintPrefix bytes start from the place of the previous
  // one, which makes runs of neighbouring keys cheaper.
  out.memtable_insert_with_hint_prefix_extractor.reset(rocksdb::NewFixedPrefixTransform(kMemtableHintPrefix));
  return out;
}

tarvel_records::Node to_toml(const DbOptions& options) {
  tarvel_records::Node table = tarvel_records::table_node();
  // An unset limit is left out of the table, and the reader takes the field as optional, so unset
  // survives a round trip.
  if (options.max_open_files) table.add("max_open_files", tarvel_records::signed_integer_node(*options.max_open_files));
  table.add("create_if_missing", tarvel_records::bool_node(options.create_if_missing))
      .add("compression_type", tarvel_records::string_node(std::string(compression_type_name(options.compression_type))));
  return table;
}

tarvel_records::Result<CompressionType> read_value(const tarvel_records::Node& node,
                                                   std::type_identity<CompressionType>) {
  return tarvel_records::read_variant<CompressionType>(
      node, {kCompressionNames[0], kCompressionNames[1], kCompressionNames[2], kCompressionNames[3],
             kCompressionNames[4], kCompressionNames[5], kCompressionNames[6]});
}

tarvel_records::Result<DbOptions> read_value(const tarvel_records::Node& node, std::type_identity<DbOptions>) {
  // Built on the first call and reused after that; the language makes this initialization happen
  // once even with several threads.
  static const auto fields = tarvel_records::Fields<DbOptions>("DbOptions")
                                 .optional("max_open_files", &DbOptions::max_open_files)
                                 .required("create_if_missing", &DbOptions::create_if_missing)
                                 .required("compression_type", &DbOptions::compression_type);
  return fields.read(node);
}

tarvel_records::Result<DbOptions> read_db_options(const tarvel_records::Node* table) {
  // No table means defaults throughout, but a table that is present must hold both required
  // fields, so an empty one is not the same as none.
  if (table == nullptr) return DbOptions{};
  return tarvel_records::read<DbOptions>(*table);
}

}  // namespace tarvel_merkledb
