/*
 * Moves and removes index records in the pool by name prefix. Flushing a migration moves its
 * records to the same names without '^', replacing what was there; rolling back deletes them. The
 * methods touch just the records and return identifiers with which the caller can find the rows
 * left behind. Matching records are collected before the first change, so no iteration runs over a
 * pool being edited.
 */
#include "tarvel_merkledb/views/pool.h"

namespace tarvel_merkledb {

namespace detail {
void identifiers_exhausted() { tarvel::panic("Index identifiers are exhausted"); }
}  // namespace detail

namespace {
Bytes migration_prefix(std::string_view ns) {
  Bytes prefix;
  prefix.reserve(ns.size() + 2);
  prefix.push_back('^');
  prefix.insert(prefix.end(), ns.begin(), ns.end());
  // The dot keeps namespaces apart: "^ns." does not match "^ns2.a", as "^ns" would.
  prefix.push_back('.');
  return prefix;
}
}  // namespace

std::vector<std::pair<Bytes, IndexMetadata<Bytes>>> IndexesPool::scan(ByteSpan prefix) const {
  std::vector<std::pair<Bytes, IndexMetadata<Bytes>>> out;
  // The prefix is both the bound and the starting point, so the walk covers all the names that
  // begin with it.
  auto it = view_.iter_from<Bytes, IndexMetadata<Bytes>>(prefix, prefix);
  while (auto entry = it.next()) out.emplace_back(std::move(entry->first), std::move(entry->second));
  return out;
}

std::vector<std::pair<ResolvedAddress, bool>> IndexesPool::flush_migration(std::string_view ns) {
  std::vector<std::pair<ResolvedAddress, bool>> out;
  for (auto& [key, record] : scan(migration_prefix(ns))) {
    const Bytes old_name(key.begin() + 1, key.end());
    // Looked up before the new record overwrites it; afterwards the old identifier, and with it
    // the way to the old rows, would be lost.
    if (auto old = get(old_name)) {
      auto [name, in_group] = IndexAddress::parse_fully_qualified_name(old_name, ns.size() + 1);
      // Marks a merkelized index outside a group whose replacement is not merkelized: no new hash
      // will overwrite the old one under this name, so it has to be removed.
      const bool flag = !in_group && is_merkelized(old->index_type) && !is_merkelized(record.index_type);
      out.emplace_back(ResolvedAddress(std::move(name), old->identifier), flag);
    }
    if (record.index_type == IndexType::Tombstone) {
      // A tombstone is not carried over; it just leaves the name without a record.
      view_.remove_bytes(old_name);
    } else {
      view_.put_bytes(old_name, encode_metadata(record));
    }
    view_.remove_bytes(std::move(key));
  }
  return out;
}

std::vector<ResolvedAddress> IndexesPool::rollback_migration(std::string_view ns) {
  const Bytes prefix = migration_prefix(ns);
  std::vector<ResolvedAddress> out;
  auto records = scan(prefix);
  for (auto& [key, record] : records) {
    auto [name, in_group] = IndexAddress::parse_fully_qualified_name(key, prefix.size());
    out.emplace_back(std::move(name), record.identifier);
  }
  // A second pass, because the first still needs the keys that are moved away here.
  for (auto& [key, record] : records) view_.remove_bytes(std::move(key));
  return out;
}

std::vector<ResolvedAddress> IndexesPool::remove_indexes(const IndexAddress& address) {
  std::vector<ResolvedAddress> out;
  auto records = scan(address.fully_qualified_name());
  // The results share the given name, so the identifier alone tells the members of a group apart.
  for (auto& [key, record] : records) out.emplace_back(address.name(), record.identifier);
  for (auto& [key, record] : records) view_.remove_bytes(std::move(key));
  return out;
}

// Reads the records from the given snapshot but removes them through this pool's view, which
// reaches records that the view itself may not see.
std::vector<std::pair<Bytes, IndexMetadata<Bytes>>> IndexesPool::remove_current(const Snapshot& current,
                                                                                ByteSpan prefix) {
  std::vector<std::pair<Bytes, IndexMetadata<Bytes>>> out;
  {
    View<const Snapshot*> pool(&current, pool_address());
    auto it = pool.iter_from<Bytes, IndexMetadata<Bytes>>(prefix, prefix);
    while (auto entry = it.next()) out.emplace_back(std::move(entry->first), std::move(entry->second));
  }
  // The keys are passed without a move because the caller gets them back in the result.
  for (const auto& [key, record] : out) view_.remove_bytes(key);
  return out;
}

}  // namespace tarvel_merkledb
