/*
 * Checks the path of database options from TOML text to DbOptions, back to text, and on to
 * rocksdb::Options. The reading cases go through read_database, and the writing test feeds its
 * rendered text to the same helper to show that an equal value comes back. The conversion tests
 * compare the result with fixed values, with a default rocksdb::Options, or with a conversion made
 * without a cache. No database is opened, and the tests share no state.
 */
#include <gtest/gtest.h>

#include <rocksdb/cache.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/options.h>
#include <rocksdb/slice_transform.h>
#include <rocksdb/table.h>

#include <string>

#include "tarvel_merkledb/options.h"

namespace tarvel_merkledb {
namespace {

// Searches the top-level members for `database` and falls back to read_db_options(nullptr) when
// there is none, which is how an empty text yields the default options. A parse failure is
// returned as it is, while a failure inside the section first gets the key "database" attached.
tarvel_records::Result<DbOptions> read_database(const std::string& toml) {
  auto root = tarvel_records::parse_toml(toml);
  if (!root) return std::unexpected(root.error());
  for (const auto& member : root->members) {
    if (member.key == "database") {
      auto result = tarvel_records::read<DbOptions>(member.value);
      if (!result) result.error().inside_key("database");
      return result;
    }
  }
  return read_db_options(nullptr);
}

TEST(DbOptionsToml, ReadingCases) {
  struct Case {
    std::string toml;
    // Holds nullopt where reading must fail.
    std::optional<DbOptions> expected;
    std::string error_part;  // the fixed text the message must contain
  };
  // In table form `max_open_files` may be absent, the other two fields are required, and an
  // unknown key such as `other` is ignored. The array form takes the values in the order
  // max_open_files, create_if_missing, compression_type and needs three of them. Variant names are
  // case sensitive, so "Snappy" fails. 3000000000 is refused, being above 2147483647, the largest
  // signed 32-bit value.
  const Case cases[] = {
      {"[database]\ncreate_if_missing = true\ncompression_type = \"none\"\n", DbOptions{}, ""},
      {"", DbOptions{}, ""},
      {"[database]\nmax_open_files = 0\ncreate_if_missing = false\ncompression_type = \"lz4hc\"\nother = 1\n",
       DbOptions{0, false, CompressionType::Lz4hc}, ""},
      {"database = [5, true, \"zstd\"]\n", DbOptions{5, true, CompressionType::Zstd}, ""},
      {"[database]\ncompression_type = \"none\"\n", std::nullopt, "missing field `create_if_missing`"},
      {"[database]\nmax_open_files = 1\n", std::nullopt, "missing field `create_if_missing`"},
      {"[database]\ncreate_if_missing = true\n", std::nullopt, "missing field `compression_type`"},
      {"[database]\ncreate_if_missing = true\ncompression_type = \"Snappy\"\n", std::nullopt,
       "unknown variant `Snappy`, expected one of `bz2`, `lz4`, `lz4hc`, `snappy`, `zlib`, `zstd`, `none`"},
      {"database = 5\n", std::nullopt, "invalid type: integer `5`, expected struct DbOptions"},
      {"database = [5, true]\n", std::nullopt, "invalid length 2, expected struct DbOptions with 3 elements"},
      {"[database]\ncreate_if_missing = true\ncreate_if_missing = true\ncompression_type = \"none\"\n",
       std::nullopt, ""},
      {"[database]\nmax_open_files = 3000000000\ncreate_if_missing = true\ncompression_type = \"none\"\n",
       std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto result = read_database(c.toml);
    if (c.expected) {
      // Stops the test before *result is read on a failed result. The streamed text is evaluated
      // only when the assertion fails, so error() is not called on a result that holds a value.
      ASSERT_TRUE(result.has_value()) << c.toml << ": " << result.error().full_message();
      EXPECT_EQ(*result, *c.expected) << c.toml;
    } else {
      ASSERT_FALSE(result.has_value()) << c.toml;
      EXPECT_NE(result.error().full_message().find(c.error_part), std::string::npos)
          << c.toml << ": " << result.error().full_message();
    }
  }
}

// The table as a file holds it: keys in byte order, `max_open_files` only
// when set (negative values included).
TEST(DbOptionsToml, WritingRoundTrips) {
  // Nests the options under `database` so that the text has the shape read_database looks for.
  const auto render = [](const DbOptions& options) {
    return tarvel_records::render_toml(tarvel_records::table_node().add("database", to_toml(options))).value();
  };
  EXPECT_EQ(render(DbOptions{}), "[database]\ncompression_type = \"none\"\ncreate_if_missing = true\n");
  EXPECT_EQ(render(DbOptions{-1, true, CompressionType::Lz4}),
            "[database]\ncompression_type = \"lz4\"\ncreate_if_missing = true\nmax_open_files = -1\n");
  for (const DbOptions& options : {DbOptions{64, false, CompressionType::Snappy}, DbOptions{-1, true, CompressionType::Zstd},
                                   DbOptions{}}) {
    EXPECT_EQ(read_database(render(options)).value(), options);
  }
}

TEST(DbOptionsConversion, RocksDbOptions) {
  const rocksdb::Options defaults;
  auto converted = to_rocksdb_options(DbOptions{});
  // An unset limit becomes -1, which RocksDB takes as no limit on open files.
  EXPECT_EQ(converted.max_open_files, -1);
  EXPECT_TRUE(converted.create_if_missing);
  EXPECT_EQ(converted.compression, rocksdb::kNoCompression);
  // A setting that DbOptions does not carry keeps RocksDB's own default.
  EXPECT_EQ(converted.write_buffer_size, defaults.write_buffer_size);
  // Zero is a configured value and must not be mistaken for an unset one, which would give -1.
  EXPECT_EQ(to_rocksdb_options(DbOptions{0, false, CompressionType::None}).max_open_files, 0);
  EXPECT_FALSE(to_rocksdb_options(DbOptions{0, false, CompressionType::None}).create_if_missing);
  // Pins the numbers of RocksDB's compression enum, so that a mix-up between two similar variants,
  // such as Lz4 (4) and Lz4hc (5), shows up.
  const std::pair<CompressionType, int> codes[] = {
      {CompressionType::Bz2, 3},  {CompressionType::Lz4, 4},  {CompressionType::Lz4hc, 5},
      {CompressionType::Snappy, 1}, {CompressionType::Zlib, 2}, {CompressionType::Zstd, 7},
      {CompressionType::None, 0},
  };
  for (auto [type, code] : codes) {
    DbOptions options;
    options.compression_type = type;
    EXPECT_EQ(static_cast<int>(to_rocksdb_options(options).compression), code) << compression_type_name(type);
  }
}

TEST(DbOptionsConversion, EngineChoicesKeepTheConfiguredOnes) {
  auto cache = make_block_cache();
  EXPECT_EQ(cache->GetCapacity(), kBlockCacheBytes);
  const DbOptions configured{12, false, CompressionType::Lz4};
  const rocksdb::Options plain = to_rocksdb_options(configured);
  const rocksdb::Options engine = to_rocksdb_options(configured, cache);
  // Passing a cache may add engine settings but must leave the three configured fields as the
  // plain conversion sets them.
  EXPECT_EQ(engine.max_open_files, plain.max_open_files);
  EXPECT_EQ(engine.create_if_missing, plain.create_if_missing);
  EXPECT_EQ(engine.compression, plain.compression);
  ASSERT_NE(engine.memtable_insert_with_hint_prefix_extractor, nullptr);
  // The id ends in the prefix length, so this fixes the extractor at nine bytes.
  EXPECT_EQ(engine.memtable_insert_with_hint_prefix_extractor->GetId(), "rocksdb.FixedPrefix.9");
  EXPECT_EQ(plain.memtable_insert_with_hint_prefix_extractor, nullptr);
  // GetOptions gives null if the factory is not a block-based one, hence the assertion before the
  // pointer is used.
  const auto* table = engine.table_factory->GetOptions<rocksdb::BlockBasedTableOptions>();
  ASSERT_NE(table, nullptr);
  // Compares shared pointers: the table must use this very cache, not another of equal capacity.
  EXPECT_EQ(table->block_cache, cache);
  ASSERT_NE(table->filter_policy, nullptr);
  EXPECT_NE(std::string(table->filter_policy->CompatibilityName()).find("Bloom"), std::string::npos);
}

}  // namespace
}  // namespace tarvel_merkledb
