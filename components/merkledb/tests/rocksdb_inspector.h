/*
 * Lets tests compare what is on disk with what they expect, and plant rows before the storage
 * engine opens a directory. Both directions list the column families, open them all and pair names
 * with handles by position. They share one nested map type, so a dump can be compared with a
 * literal. Each call opens and closes the database itself, and write_raw needs the directory free,
 * since RocksDB locks it for writing.
 */
#pragma once
// A raw view of a database directory for tests: every column family with its
// rows, read directly with RocksDB.

#include <rocksdb/db.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvel_testing/temp_dir.h"

namespace tarvel_merkledb::test {

using RawRows = std::map<std::string, std::string>;
using RawDump = std::map<std::string, RawRows>;

using tarvel_testing::TempDir;

// Every column family and its rows, read without the storage engine.
inline RawDump dump(const std::filesystem::path& path) {
  std::vector<std::string> names;
  EXPECT_TRUE(rocksdb::DB::ListColumnFamilies(rocksdb::DBOptions(), path.string(), &names).ok());
  std::vector<rocksdb::ColumnFamilyDescriptor> descriptors;
  for (const auto& name : names) descriptors.emplace_back(name, rocksdb::ColumnFamilyOptions());
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DB* raw = nullptr;
  auto status = rocksdb::DB::OpenForReadOnly(rocksdb::DBOptions(), path.string(), descriptors, &handles, &raw);
  EXPECT_TRUE(status.ok()) << status.ToString();
  RawDump out;
  if (!status.ok()) return out;
  std::unique_ptr<rocksdb::DB> db(raw);
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Indexing creates the entry even when the family has no rows, so a test can ask whether an
    // empty family exists.
    RawRows& rows = out[names[i]];
    std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions(), handles[i]));
    for (it->SeekToFirst(); it->Valid(); it->Next()) rows[it->key().ToString()] = it->value().ToString();
  }
  // Handles must be released while the database is still open; db closes it on return.
  for (auto* handle : handles) db->DestroyColumnFamilyHandle(handle);
  return out;
}

// Writes raw rows into column families (created when missing).
inline void write_raw(const std::filesystem::path& path, const RawDump& rows) {
  rocksdb::Options options;
  options.create_if_missing = true;
  std::vector<std::string> names;
  // Listing fails when there is no database yet; a new one starts with just the default family.
  if (!rocksdb::DB::ListColumnFamilies(rocksdb::DBOptions(), path.string(), &names).ok()) {
    names = {rocksdb::kDefaultColumnFamilyName};
  }
  // RocksDB refuses to open for writing unless every existing family is listed.
  std::vector<rocksdb::ColumnFamilyDescriptor> descriptors;
  for (const auto& name : names) descriptors.emplace_back(name, rocksdb::ColumnFamilyOptions());
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DB* raw = nullptr;
  ASSERT_TRUE(rocksdb::DB::Open(options, path.string(), descriptors, &handles, &raw).ok());
  std::unique_ptr<rocksdb::DB> db(raw);
  std::map<std::string, rocksdb::ColumnFamilyHandle*> by_name;
  for (std::size_t i = 0; i < names.size(); ++i) by_name[names[i]] = handles[i];
  for (const auto& [family, family_rows] : rows) {
    if (!by_name.contains(family)) {
      rocksdb::ColumnFamilyHandle* created = nullptr;
      ASSERT_TRUE(db->CreateColumnFamily(rocksdb::ColumnFamilyOptions(), family, &created).ok());
      by_name[family] = created;
      // Joins the others so that the release loop below covers it too.
      handles.push_back(created);
    }
    for (const auto& [key, value] : family_rows) ASSERT_TRUE(db->Put({}, by_name[family], key, value).ok());
  }
  for (auto* handle : handles) db->DestroyColumnFamilyHandle(handle);
}

}  // namespace tarvel_merkledb::test
