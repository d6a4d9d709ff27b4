/*
 * Exercises opening, reading and writing of the simple index types and of the proof entry, over an
 * in-memory database. Most tests write through a fork, look at the index record in the pool to see
 * the type and state that were stored, and then, where persistence matters, merge the fork and
 * read again through a snapshot. Expected states are given as raw bytes, so the stored format is
 * checked along with the behaviour. Writes through a snapshot or a read-only fork must panic,
 * while opening and reading through them works.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tarvel_base/panic.h"
#include "tarvel_merkledb/access/extensions.h"
#include "tarvel_merkledb/views/system_schema.h"
#include "tarvel_merkledb_testing/memory_db.h"
#include "tarvel_testing/expect.h"
#include "test_util.h"

namespace tarvel_merkledb {
namespace {

using namespace test;
using tarvel_merkledb_testing::MemoryDatabase;

// Reads through the fork, so a record registered by an opening that is not yet flushed or merged
// is already seen.
std::optional<IndexMetadata<Bytes>> record(Fork& fork, std::string_view name) {
  View<ReadonlyFork> pool(fork.readonly(), pool_address());
  return pool.get<IndexMetadata<Bytes>>(ByteSpan(IndexAddress(name).fully_qualified_name()));
}
// The number of identifiers handed out is kept in the pool under the empty key; a pool without
// that row counts as 0.
std::uint64_t count(Fork& fork) {
  View<ReadonlyFork> pool(fork.readonly(), pool_address());
  return pool.get<std::uint64_t>(Unit{}).value_or(0);
}
// Writes a record with raw state bytes, as a damaged or foreign database might hold.
void put_record(Fork& fork, std::string_view name, IndexType type, std::optional<Bytes> state) {
  // Writes the pool row directly, past the checks of a normal opening. The identifier is fixed at
  // 50 and the pool's count is left as it is.
  View<Fork*> pool(&fork, pool_address());
  pool.put_bytes(IndexAddress(name).fully_qualified_name(), encode_metadata(IndexMetadata<Bytes>{50, type, state}));
}

TEST(OpeningIndexTypes, Cases) {
  MemoryDatabase db;
  Fork fork = db.fork();
  {  // a snapshot opening writes nothing; a fork opening registers the next identifier, no state
    auto snapshot = db.snapshot();
    EXPECT_EQ(get_list<std::uint64_t>(snapshot.get(), "l").len(), 0u);
    // The count is read instead of assumed, so the expected identifier holds whatever was
    // registered before.
    const std::uint64_t before = count(fork);
    EXPECT_FALSE(record(fork, "l"));
    get_list<std::uint64_t>(&fork, "l");
    EXPECT_EQ(record(fork, "l"), (IndexMetadata<Bytes>{before + 1, IndexType::List, std::nullopt}));
  }
  {  // another type at the address
    get_map<std::string, std::string>(&fork, "m");
    // Opening with from_access hands the refusal back as an error; the get_ functions further down
    // turn the same error into a panic with a prefix.
    auto refused = ProofListIndex<Fork*, Hash>::from_access(&fork, "m");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "Error accessing " + debug_string(IndexAddress("m")) +
                                             ": Wrong index type: expected ProofList, but got Map");
    // The refusal must leave the record as it was, which is why the right type still opens
    // afterwards.
    EXPECT_EQ(record(fork, "m")->index_type, IndexType::Map);
    EXPECT_TRUE((MapIndex<Fork*, std::string, std::string>::from_access(&fork, "m").has_value()));
    EXPECT_THROW_MSG(get_proof_list<Hash>(&fork, "m"), tarvel::Panic,
                     "MerkleDB error: " + refused.error().message());
  }
  {  // list states of 9 and 7 bytes; stray state bytes of a stateless type
    // A list's state is its length in eight little-endian bytes. The first eight bytes give 3 and
    // the ninth is ignored; seven bytes cannot fill the number and stop the opening.
    put_record(fork, "nine", IndexType::List, Bytes{3, 0, 0, 0, 0, 0, 0, 0, 1});
    EXPECT_EQ(get_list<std::uint64_t>(&fork, "nine").len(), 3u);
    put_record(fork, "seven", IndexType::List, Bytes(7));
    EXPECT_THROW_MSG(get_list<std::uint64_t>(&fork, "seven"), tarvel::Panic,
                     "Error while reading state for index with type List: failed to fill whole buffer. This can be "
                     "caused by database corruption");
    // A plain entry keeps no state, so these three bytes are never decoded and the entry simply
    // opens as empty.
    put_record(fork, "stray", IndexType::Entry, Bytes{1, 2, 3});
    EXPECT_FALSE(get_entry<std::string>(&fork, "stray").get());
  }
  {  // a proof entry without state has no hash
    // The two accessors report a missing state differently: value_hash gives nothing, object_hash
    // gives the zero hash.
    auto entry = get_proof_entry<std::string>(&fork, "pe");
    EXPECT_FALSE(entry.value_hash());
    EXPECT_EQ(entry.object_hash(), Hash::zero());
  }
  {  // prefixed access
    // The prefix and the name are joined with a dot, as the looked-up record shows.
    auto map = get_map<std::string, std::string>(Prefixed<Fork*>("svc", &fork), "wallets");
    map.put("k", "v");
    EXPECT_TRUE(record(fork, "svc.wallets"));
  }
}

TEST(PlainIndexes, EntryAndMap) {
  MemoryDatabase db;
  Fork fork = db.fork();
  {
    auto entry = get_entry<std::string>(&fork, "e");
    EXPECT_FALSE(entry.get());
    entry.set("x");
    EXPECT_EQ(entry.get(), "x");
    // Taking returns the value and removes it, so a second take finds nothing.
    EXPECT_EQ(entry.take(), "x");
    EXPECT_FALSE(entry.exists());
    EXPECT_FALSE(entry.take());
  }
  {
    auto map = get_map<std::string, std::uint64_t>(&fork, "m");
    // The keys go in out of order, so the iteration below shows that rows come in key order and
    // not in order of insertion.
    map.put("b", 2);
    map.put("a", 1);
    map.put("c", 3);
    map.remove("c");
    EXPECT_TRUE(map.contains("a"));
    EXPECT_FALSE(map.contains("c"));
    auto it = map.iter();
    EXPECT_EQ(it.next(), std::make_pair(std::string("a"), std::uint64_t{1}));
    EXPECT_EQ(it.next(), std::make_pair(std::string("b"), std::uint64_t{2}));
    EXPECT_FALSE(it.next());
    // An exhausted iterator stays exhausted when asked again.
    EXPECT_FALSE(it.next());
    map.clear();
    EXPECT_FALSE(map.iter().next());
  }
}

TEST(PlainIndexes, ListIndex) {
  MemoryDatabase db;
  Fork fork = db.fork();
  {
    auto list = get_list<std::uint64_t>(&fork, "l");
    // Extending by nothing still stores a length, eight zero bytes, whereas a list that was merely
    // opened has no state at all.
    list.extend(std::vector<std::uint64_t>{});
  }
  EXPECT_EQ(record(fork, "l")->state, (Bytes{0, 0, 0, 0, 0, 0, 0, 0}));
  {
    auto list = get_list<std::uint64_t>(&fork, "l");
    list.extend(std::vector<std::uint64_t>{10, 11, 12, 13, 14});
    EXPECT_EQ(list.len(), 5u);
    // An index past the end, here 7 of 5, gives nothing and does not panic.
    EXPECT_EQ(list.get(7), std::nullopt);
    EXPECT_EQ(list.last(), 14u);
    // Clearing must reset the length and drop the rows: the next push lands at index 0, and
    // iteration ends after it instead of running on into the old values 11 to 14.
    list.clear();
    EXPECT_EQ(list.len(), 0u);
    EXPECT_FALSE(list.iter().next());
    list.push(99);
    EXPECT_EQ(list.get(0), 99u);
    auto it = list.iter();
    EXPECT_EQ(it.next(), 99u);
    EXPECT_FALSE(it.next());
  }
  EXPECT_EQ(record(fork, "l")->state, (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
  // Making the patch consumes the fork, so what follows reads from a new snapshot.
  ASSERT_TRUE(db.merge(std::move(fork).into_patch()).has_value());
  auto snapshot = db.snapshot();
  auto list = get_list<std::uint64_t>(snapshot.get(), "l");
  list.extend(std::vector<std::uint64_t>{});  // no rows: does not stop
  EXPECT_THROW_MSG(list.push(1), tarvel::Panic, std::string(kReadonly));
}

TEST(PlainIndexes, KeySetAndReadOnlyWrites) {
  MemoryDatabase db;
  Fork fork = db.fork();
  {
    auto set = get_key_set<std::string>(&fork, "ks");
    for (auto key : {"b", "a", "c"}) set.insert(key);
    set.remove("c");
    EXPECT_TRUE(set.contains("a"));
    auto it = set.iter();
    EXPECT_EQ(it.next(), "a");
    EXPECT_EQ(it.next(), "b");
    EXPECT_FALSE(it.next());
    // After clearing, membership is checked by key, which would reveal a row left behind.
    set.clear();
    EXPECT_FALSE(set.contains("a"));
  }
  fork.flush();
  auto ro = fork.readonly();
  // This map was never registered, yet opening it read-only succeeds; the panic comes with the
  // write.
  auto map = get_map<std::string, std::string>(ro, "m");
  EXPECT_THROW_MSG(map.put("k", "v"), tarvel::Panic, std::string(kReadonly));
  EXPECT_THROW_MSG(get_key_set<std::string>(ro, "ks").insert("k"), tarvel::Panic, std::string(kReadonly));
  EXPECT_THROW_MSG(get_entry<std::string>(ro, "e").set("v"), tarvel::Panic, std::string(kReadonly));
}

TEST(PlainIndexes, ValueSet) {
  MemoryDatabase db;
  const std::vector<std::string> values{"alpha", "beta", "gamma", "delta"};
  commit(db, [&](Fork& fork) {
    auto set = get_value_set<std::string>(&fork, "vs");
    for (const auto& v : values) set.insert(v);
    set.insert("alpha");  // again: still one row
    // Rows are keyed by the value's object hash, so removing by hash or by value reaches the same
    // row; two of the four values remain.
    set.remove_by_hash(object_hash(std::string("gamma")));
    set.remove(std::string("delta"));
  });
  auto snapshot = db.snapshot();
  auto set = get_value_set<std::string>(snapshot.get(), "vs");
  EXPECT_TRUE(set.contains("alpha"));
  EXPECT_FALSE(set.contains("gamma"));
  EXPECT_TRUE(set.contains_by_hash(object_hash(std::string("beta"))));
  EXPECT_EQ(set.get_by_hash(object_hash(std::string("beta"))), "beta");
  EXPECT_EQ(set.get_by_hash(Hash::zero()), std::nullopt);
  // Rows are the hash, then the value's own bytes; iteration in hash order.
  std::vector<std::pair<Hash, std::string>> expected{{object_hash(std::string("alpha")), "alpha"},
                                                     {object_hash(std::string("beta")), "beta"}};
  // Pairs sort by hash first, which gives the row order whatever the alphabetical order of the
  // values.
  std::sort(expected.begin(), expected.end());
  std::vector<std::pair<Hash, std::string>> seen;
  for (auto it = set.iter(); auto e = it.next();) seen.push_back(std::move(*e));
  EXPECT_EQ(seen, expected);
  // The same rows in the same order, with the hashes left out.
  auto vals = set.values();
  EXPECT_EQ(vals.next(), expected[0].second);
  EXPECT_EQ(vals.next(), expected[1].second);
  EXPECT_FALSE(vals.next());
  Fork check = db.fork();
  EXPECT_EQ(record(check, "vs")->index_type, IndexType::ValueSet);
  // Not merkelised: the state hash stays that of an empty database.
  EXPECT_EQ(SystemSchema<const Snapshot*>(snapshot.get()).state_hash(), empty_map_hash());
  EXPECT_THROW_MSG(get_value_set<std::string>(snapshot.get(), "vs").insert("x"), tarvel::Panic, std::string(kReadonly));
}

TEST(PlainIndexes, PrefixIterators) {
  MemoryDatabase db;
  Fork fork = db.fork();
  // Works on raw rows at a resolved address, below any index type; the first byte of each key
  // serves as the prefix.
  View<Fork*> view(&fork, ResolvedAddress("two-part", 1));
  view.put_bytes(Bytes{1, 9}, b("a"));
  view.put_bytes(Bytes{2, 1}, b("b"));
  view.put_bytes(Bytes{2, 5}, b("c"));
  view.put_bytes(Bytes{3, 0}, b("d"));
  using E = std::vector<std::pair<Bytes, std::string>>;
  auto all = [](auto entries) {
    E out;
    while (auto e = entries.next()) out.emplace_back(std::move(e->first), std::move(e->second));
    return out;
  };
  EXPECT_EQ(all(Entries<Bytes, std::string>::with_prefix(view, std::uint8_t{2})), (E{{{2, 1}, "b"}, {{2, 5}, "c"}}));
  // Without detaching, a start key is the whole key including the prefix: 02 02 skips 02 01 and
  // begins at 02 05.
  const Bytes whole_start{2, 2};
  EXPECT_EQ(all(Entries<Bytes, std::string>::with_prefix(view, std::uint8_t{2}, &whole_start)), (E{{{2, 5}, "c"}}));
  // Detaching takes the prefix byte off the returned keys, and a start key is then given without
  // it as well.
  EXPECT_EQ(all(Entries<Bytes, std::string>::with_detached_prefix(view, std::uint8_t{2})), (E{{{1}, "b"}, {{5}, "c"}}));

  // A 32-byte start key after the prefix byte 02.
  const Hash start = Hash::from_slice(Bytes(32, 0x10)).value();
  // One row lies just under the start key, 02 0F.., and one exactly on it, 02 10... The rows 02 01
  // and 02 05 from above sort lower too, so the first result is right only if the prefix is put
  // before the start key and the start is inclusive.
  Bytes below{2};
  below.resize(33, 0x0F);
  Bytes at{2};
  at.resize(33, 0x10);
  view.put_bytes(below, b("below"));
  view.put_bytes(at, b("at"));
  auto detached = Entries<Hash, std::string>::with_detached_prefix(view, std::uint8_t{2}, &start);
  auto first = detached.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, start);
  EXPECT_EQ(first->second, "at");

  // A row that does not decode stops only when it is reached.
  view.put_bytes(Bytes{4, 0}, Bytes{1});
  // The value type needs four bytes and the row has one. Making the iterator succeeds, and the
  // panic comes from next.
  auto values = Entries<Bytes, std::uint32_t>::with_prefix(view, std::uint8_t{4});
  EXPECT_THROW_MSG(values.next(), tarvel::Panic, "Unable to decode value from bytes: failed to fill whole buffer");
  view.put_bytes(Bytes{5, 0}, Bytes{1, 0, 0, 0});
  view.put_bytes(Bytes{5, 1}, Bytes{1});
  auto late = Entries<Bytes, std::uint32_t>::with_prefix(view, std::uint8_t{5});
  // The good first row is returned although the second is broken, so rows are decoded one at a
  // time and not ahead.
  EXPECT_EQ(late.next()->second, 1u);
  EXPECT_THROW(late.next(), tarvel::Panic);
}

TEST(ProofEntryIndex, StateIsTheValuesObjectHash) {
  MemoryDatabase db;
  Fork fork = db.fork();
  Hash written;
  {
    auto text = get_proof_entry<std::string>(&fork, "text");
    text.set("abc");
    // Kept outside the block to compare the state held in memory with the stored record and with
    // the state read after the merge.
    written = text.object_hash();
    EXPECT_EQ(written, tarvel_crypto::hash(Bytes{'a', 'b', 'c'}));
    const IndexMetadata<Bytes> once = *record(fork, "text");
    // Setting the same value again must leave the whole record unchanged, identifier included.
    text.set("abc");
    EXPECT_EQ(*record(fork, "text"), once);
    EXPECT_EQ(text.get(), "abc");
    auto hashes = get_proof_entry<Hash>(&fork, "hash");
    // A hash stored as a value is its own object hash, so the state equals the value itself.
    const Hash value = Hash::from_slice(Bytes(32, 3)).value();
    hashes.set(value);
    EXPECT_EQ(hashes.object_hash(), value);
    auto empty = get_proof_entry<std::string>(&fork, "empty");
    // Removing from an entry that never had a value leaves the state absent in the record; the
    // zero hash is only what object_hash reports for that.
    empty.remove();
    EXPECT_EQ(empty.object_hash(), Hash::zero());
  }
  EXPECT_EQ(record(fork, "empty")->state, std::nullopt);
  EXPECT_EQ(record(fork, "text")->state, Bytes(written.as_slice().begin(), written.as_slice().end()));
  ASSERT_TRUE(db.merge(std::move(fork).into_patch()).has_value());
  auto snapshot = db.snapshot();
  auto entry = get_proof_entry<std::string>(snapshot.get(), "text");
  EXPECT_EQ(entry.object_hash(), written);
  // The panic is caught here so that the same entry object can be examined after the refused
  // write.
  try {
    entry.set("other");
    ADD_FAILURE() << "set through a snapshot did not stop";
  } catch (const tarvel::Panic& e) {
    EXPECT_EQ(std::string(e.what()), kReadonly);
  }
  // The object takes over the new state before the row write is refused, so after this panic its
  // hash no longer matches the database, where the old value remains.
  EXPECT_EQ(entry.object_hash(), tarvel_crypto::hash(Bytes{'o', 't', 'h', 'e', 'r'}));
}

}  // namespace
}  // namespace tarvel_merkledb
