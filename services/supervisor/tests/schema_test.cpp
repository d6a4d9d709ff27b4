// The supervisor's schema, its confirmation registers and their stored sets.

#include "tarvel_supervisor/schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarvel_base/panic.h"
#include "tarvel_merkledb/access/extensions.h"
#include "tarvel_merkledb/views/pool.h"
#include "tarvel_merkledb/views/system_schema.h"
#include "tarvel_merkledb_testing/memory_db.h"
#include "tarvel_testing/expect.h"
#include "tarvel_testing/hex.h"

namespace tarvel_supervisor {
namespace {

namespace mdb = tarvel_merkledb;
using mdb::Fork;
using mdb::IndexType;
using mdb::Prefixed;
using mdb::Snapshot;
using tarvel_crypto::Hash;
using tarvel_merkledb_testing::MemoryDatabase;
using tarvel_testing::hex;

// Checks the stored form of a key set, the names, types and order of the schema's indexes, and how
// confirmation registers grow and are cut down to the current validators. Keys are made from one
// fill byte, so expected sets and bytes can be written by hand. Tests open the schema over a fork,
// change it through its registers, and either read it back there, inspect the fork's patch, or
// merge it into the memory database and compare state hashes. Where the fork is moved away, the
// schema that points to it is closed first.
PublicKey key(std::uint8_t fill) { return *PublicKey::from_slice(Bytes(32, fill)); }

// Order and repeats in `fills` do not matter, since the set keeps one copy of each key in
// ascending order.
BinarySet<PublicKey> keys(const std::vector<std::uint8_t>& fills) {
  BinarySet<PublicKey> set;
  for (auto f : fills) set.insert(key(f));
  return set;
}

// Validators whose service keys are `fills`; each consensus key is another.
std::vector<tarvel::ValidatorKeys> validators(std::initializer_list<std::uint8_t> fills) {
  std::vector<tarvel::ValidatorKeys> out;
  // The consensus key comes first in the pair and the service key second. Fill 1 gives keys 101
  // and 1, so with small fills no consensus key equals a service key of the same list.
  for (auto f : fills) out.push_back({key(static_cast<std::uint8_t>(f + 100)), key(f)});
  return out;
}

Bytes item(std::uint8_t fill) {
  // One stored key is an 8-byte little-endian length, here 0x20 = 32, and then the key. Resizing
  // from 8 to 40 fills only the 32 new bytes.
  Bytes out = hex("20 00 00 00 00 00 00 00");
  out.resize(40, fill);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A failed ASSERT leaves this helper but not the test that called it; the test is marked failed
// and runs on.
void merge(MemoryDatabase& db, Fork fork) { ASSERT_TRUE(db.merge(std::move(fork).into_patch()).has_value()); }

Hash state_hash(const MemoryDatabase& db) {
  // The snapshot is kept in a local because the schema only borrows a pointer to it. The hash is
  // returned by value and outlives both.
  auto snapshot = db.snapshot();
  return mdb::SystemSchema<const Snapshot*>(snapshot.get()).state_hash();
}

TEST(BinarySetForm, Vectors) {
  BinarySet<PublicKey> two;
  two.insert(key(2));
  two.insert(key(1));
  EXPECT_EQ(two.to_bytes(), cat({item(1), item(2)}));
  // Three items of 8 + 32 bytes each. There is no count in front, which is why the empty set is
  // written as no bytes at all.
  EXPECT_EQ(keys({3, 1, 2}).to_bytes().size(), 120u);
  EXPECT_EQ(BinarySet<PublicKey>{}.to_bytes(), Bytes{});
  EXPECT_EQ(BinarySet<PublicKey>::from_bytes({}), BinarySet<PublicKey>{});
  // Any order and repeats read; writing again is ascending.
  auto read = BinarySet<PublicKey>::from_bytes(cat({item(2), item(1), item(2)}));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, two);
  EXPECT_EQ(read->to_bytes(), cat({item(1), item(2)}));

  // The length says 33 and 32 bytes follow, so the bounds check fails. The short item below
  // announces 31 and has them, so it gets past that check and is refused by the key itself, with
  // another message.
  Bytes long_item = hex("21 00 00 00 00 00 00 00");
  long_item.resize(40, 1);
  Bytes short_item = hex("1f 00 00 00 00 00 00 00");
  short_item.resize(39, 1);
  const std::string insufficient = "Insufficient buffer size";
  struct Case {
    const char* name;
    Bytes input;
    std::string error;
  };
  // The huge lengths guard the bounds arithmetic: 8 + (2^64 - 1) wraps round to 7, which would
  // look as if it fitted into the 11 bytes given. A broken tail fails the whole read, even after a
  // good item.
  const Case cases[] = {
      {"seven bytes", Bytes(7, 0), insufficient},
      {"length 33 with 32 bytes", long_item, insufficient},
      {"length 31 with 31 bytes", short_item, "Unable to decode PublicKey from bytes: buffer size does not match"},
      {"length 2^64 - 1", hex("ff ff ff ff ff ff ff ff 01 02 03"), insufficient},
      {"length 2^63 with nothing after", hex("00 00 00 00 00 00 00 80"), insufficient},
      {"a good item then a short tail", cat({item(1), Bytes(3, 0)}), insufficient},
  };
  for (const auto& c : cases) {
    auto r = BinarySet<PublicKey>::from_bytes(c.input);
    // This has to be an ASSERT, because the next line reads the error, which exists only when
    // there is no value.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

TEST(SupervisorSchema, OpensFourteenIndexesInOrder) {
  MemoryDatabase db;
  Fork fork = db.fork();
  // `from_root` hands a failure back as a result, while `open_schema` panics on it.
  auto schema = SchemaImpl<Fork*>::from_root(Prefixed<Fork*>(std::string(SUPERVISOR_NAME), &fork));
  ASSERT_TRUE(schema.has_value());
  // The rows stand in the order in which the indexes must be opened. Moving one in the schema
  // changes the identifiers handed out and fails the loop below.
  const std::pair<std::string_view, IndexType> expected[] = {
      {"configuration", IndexType::ProofEntry},      {"pending_proposal", IndexType::ProofEntry},
      {"vacant_instance_id", IndexType::Entry},      {"deploy_requests", IndexType::ProofMap},
      {"deploy_confirmations", IndexType::ProofMap}, {"deploy_states", IndexType::ProofMap},
      {"pending_deployments", IndexType::ProofMap},  {"config_confirms", IndexType::ProofMap},
      {"configuration_number", IndexType::Entry},    {"migration_requests", IndexType::ProofMap},
      {"migration_states", IndexType::ProofMap},     {"migration_confirmations", IndexType::ProofMap},
      {"pending_migrations", IndexType::ValueSet},   {"migrations_to_flush", IndexType::ValueSet},
  };
  {
    mdb::View<mdb::ReadonlyFork> pool(fork.readonly(), mdb::pool_address());
    // Identifiers must rise strictly from row to row. Starting at 0 also demands that the first
    // one be at least 1.
    std::uint64_t previous = 0;
    for (const auto& [name, type] : expected) {
      const mdb::IndexAddress address("supervisor." + std::string(name));
      auto record = pool.get<mdb::IndexMetadata<Bytes>>(mdb::ByteSpan(address.fully_qualified_name()));
      ASSERT_TRUE(record.has_value()) << name;
      EXPECT_EQ(record->index_type, type) << name;
      EXPECT_GT(record->identifier, previous) << name << " opens after the one before";
      previous = record->identifier;
    }
  }

  // Over a snapshot without them, every index reads as empty.
  auto snapshot = db.snapshot();
  auto empty = open_schema(Prefixed<const Snapshot*>(std::string(SUPERVISOR_NAME), snapshot.get()));
  EXPECT_FALSE(empty.configuration.get().has_value());
  EXPECT_EQ(empty.deploy_requests.confirmations(DeployRequest{}), 0u);
  EXPECT_FALSE(empty.pending_migrations.iter().next().has_value());
  EXPECT_THROW_MSG(load_config(empty), tarvel::Panic,
                   "Supervisor entity was not configured; unable to load configuration");

  schema->configuration.set(SupervisorConfig{Mode::Decentralized});
  EXPECT_EQ(load_config(*schema), SupervisorConfig{Mode::Decentralized});
}

TEST(SupervisorSchema, IndexOfAnotherType) {
  MemoryDatabase db;
  Fork fork = db.fork();
  // A list takes the name that the schema wants for a proof map. The first opening then returns an
  // error, and `open_schema` turns the same mismatch into a panic.
  mdb::get_list<std::uint64_t>(&fork, "supervisor.deploy_states").push(1);
  auto schema = SchemaImpl<Fork*>::from_root(Prefixed<Fork*>(std::string(SUPERVISOR_NAME), &fork));
  EXPECT_FALSE(schema.has_value());
  EXPECT_THROW(open_schema(Prefixed<Fork*>(std::string(SUPERVISOR_NAME), &fork)), tarvel::Panic);
}

TEST(SupervisorSchema, WhatEntersTheStateHash) {
  MemoryDatabase db;
  {
    Fork fork = db.fork();
    open_schema(Prefixed<Fork*>(std::string(SUPERVISOR_NAME), &fork));
    merge(db, std::move(fork));
  }
  // The baseline is taken after the indexes exist, so that later differences can come only from
  // their contents and not from their creation.
  const Hash opened = state_hash(db);
  {
    // The inner scope ends the schema, which points into the fork, before the fork is moved into
    // the merge.
    Fork fork = db.fork();
    {
      auto schema = open_schema(Prefixed<Fork*>(std::string(SUPERVISOR_NAME), &fork));
      // These three indexes are of the plain Entry and ValueSet types, not of a proof type, so
      // writing to them must leave the state hash alone.
      schema.vacant_instance_id.set(1024);
      schema.configuration_number.set(7);
      schema.pending_migrations.insert(MigrationRequest{});
    }
    merge(db, std::move(fork));
  }
  EXPECT_EQ(state_hash(db), opened);
  {
    Fork fork = db.fork();
    // `configuration` is a proof entry, so even a default value changes the hash: what counts is
    // that the entry is now present. The temporary schema is gone by the end of the statement,
    // before the merge.
    open_schema(Prefixed<Fork*>(std::string(SUPERVISOR_NAME), &fork)).configuration.set(SupervisorConfig{});
    merge(db, std::move(fork));
  }
  EXPECT_NE(state_hash(db), opened);
  auto snapshot = db.snapshot();
  // Shows that the earlier writes did reach the database, so the equal hash was not the result of
  // lost changes.
  auto entry = mdb::get_entry<std::uint32_t>(snapshot.get(), "supervisor.vacant_instance_id");
  EXPECT_EQ(entry.get(), 1024u);
}

TEST(ConfirmationRegisters, Table) {
  MemoryDatabase db;
  Fork fork = db.fork();
  auto schema = open_schema(Prefixed<Fork*>(std::string(SUPERVISOR_NAME), &fork));
  // The trailing underscore is needed because `register` is a reserved word in C++.
  auto& register_ = schema.config_confirms;
  const Hash id = tarvel_crypto::hash(Bytes{1});
  const Hash other = tarvel_crypto::hash(Bytes{2});

  EXPECT_FALSE(register_.confirmed_by(id, key(1)));
  // `confirm` returns the size of the set after the call, so two different keys give 1 and then 2.
  EXPECT_EQ(register_.confirm(id, key(1)), 1u);
  EXPECT_EQ(register_.confirm(id, key(2)), 2u);
  EXPECT_EQ(register_.confirm(id, key(1)), 2u);  // a repeat: the old size
  EXPECT_TRUE(register_.confirmed_by(id, key(2)));
  EXPECT_FALSE(register_.confirmed_by(id, key(3)));
  EXPECT_FALSE(register_.confirmed_by(other, key(1)));
  EXPECT_EQ(register_.confirmations(id), 2u);
  EXPECT_EQ(register_.confirmations(other), 0u);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> confirmed;
    std::vector<tarvel::ValidatorKeys> validators;
    std::vector<std::uint8_t> stored;
    bool all;
  };
  auto consensus_only = validators({1, 2});
  consensus_only.push_back({key(3), key(4)});  // 3 is only a consensus key
  const std::vector<Case> cases = {
      {"a left validator dropped, one missing", {1, 2, 4}, validators({1, 2, 3}), {1, 2}, false},
      {"a left validator dropped, all present", {1, 2, 3}, validators({1, 2}), {1, 2}, true},
      {"unchanged", {1, 2}, validators({1, 2}), {1, 2}, true},
      {"a duplicate validator counts once", {1}, validators({1, 1}), {1}, true},
      {"consensus keys do not count", {1, 2, 3}, consensus_only, {1, 2}, false},
  };
  // Each case takes the next seed, starting at 1, which makes its request a different map key.
  // Without that, confirmations of one case would still be stored when the next one runs.
  std::uint64_t seed = 0;
  for (const auto& c : cases) {
    auto& requests = schema.deploy_requests;
    const DeployRequest request{tarvel::ArtifactId{}, {}, tarvel::Height{1}, ++seed};
    for (auto f : c.confirmed) requests.confirm(request, key(f));
    // The call does two things: it stores the confirmations that belong to current validators, and
    // it tells whether every validator is among them. With 1, 2 and 4 confirmed and validators 1,
    // 2 and 3, it stores {1, 2} and returns false because 3 is missing.
    EXPECT_EQ(requests.intersect_with_validators(request, c.validators), c.all) << c.name;
    EXPECT_EQ(requests.index().get(request), keys(c.stored)) << c.name;
  }

  // After C confirms, all of {A, B, C} have.
  auto& confirmations = schema.deploy_confirmations;
  const DeployRequest request{};
  for (auto f : {1, 2, 4}) confirmations.confirm(request, key(static_cast<std::uint8_t>(f)));
  EXPECT_FALSE(confirmations.intersect_with_validators(request, validators({1, 2, 3})));
  // The result is 3 and not 4, because the intersection above has already removed key 4 from the
  // stored set.
  EXPECT_EQ(confirmations.confirm(request, key(3)), 3u);
  EXPECT_TRUE(confirmations.intersect_with_validators(request, validators({1, 2, 3})));
}

// The value written for `key` of the proof map `name` in `patch`, if any.
std::optional<std::optional<Bytes>> written(const mdb::Patch& patch, std::string_view name, const Bytes& key) {
  for (const auto& [address, changes] : patch.changes()) {
    if (address.name != name) continue;
    // Paths of values start with the byte 2 and go on with the key's bytes, the form that
    // `to_value_path` gives in the last test.
    Bytes path{2};
    path.insert(path.end(), key.begin(), key.end());
    return changes.get(path);
  }
  return std::nullopt;
}

TEST(ConfirmationRegisters, UnchangedSetsAreStillWritten) {
  MemoryDatabase db;
  const Hash id = tarvel_crypto::hash(Bytes{1});
  const Bytes id_bytes(id.as_slice().begin(), id.as_slice().end());
  const MigrationRequest request{};
  const Bytes request_bytes = mdb::to_bytes(request);
  {
    Fork fork = db.fork();
    {
      auto schema = open_schema(Prefixed<Fork*>(std::string(SUPERVISOR_NAME), &fork));
      schema.config_confirms.confirm(id, key(1));
      schema.migration_requests.confirm(request, key(1));
    }
    merge(db, std::move(fork));
  }
  // A fresh fork starts with no changes of its own, so whatever its patch holds comes from the two
  // calls below. Neither alters its set: one repeats key 1, the other keeps the only validator.
  Fork fork = db.fork();
  {
    auto schema = open_schema(Prefixed<Fork*>(std::string(SUPERVISOR_NAME), &fork));
    EXPECT_EQ(schema.config_confirms.confirm(id, key(1)), 1u);
    EXPECT_TRUE(schema.migration_requests.intersect_with_validators(request, validators({1})));
  }
  const mdb::Patch patch = std::move(fork).into_patch();
  EXPECT_EQ(written(patch, "supervisor.config_confirms", id_bytes), std::optional<Bytes>(item(1)));
  EXPECT_EQ(written(patch, "supervisor.migration_requests", request_bytes), std::optional<Bytes>(item(1)));
}

TEST(ConfirmationRegisters, AnEmptySetIsStored) {
  MemoryDatabase db;
  Fork fork = db.fork();
  auto schema = open_schema(Prefixed<Fork*>(std::string(SUPERVISOR_NAME), &fork));
  auto& migrations = schema.migration_requests;
  const MigrationRequest request{};
  // Taken while the map has no rows, to compare with the map that has one row holding an empty
  // set.
  const Hash absent = migrations.index().object_hash();
  migrations.confirm(request, key(9));
  // Key 9 is not a validator, so nothing is left of the set. The row must stay with an empty
  // value; removing it would bring the hash back to `absent`.
  EXPECT_FALSE(migrations.intersect_with_validators(request, validators({1})));
  ASSERT_TRUE(migrations.index().get(request).has_value());
  EXPECT_TRUE(migrations.index().get(request)->empty());
  EXPECT_NE(migrations.index().object_hash(), absent);
  // Nobody confirmed and nobody is a validator: the empty set is written and
  // counts as everyone.
  const MigrationRequest untouched{tarvel::ArtifactId{}, "x", tarvel::Height{}, 0};
  EXPECT_TRUE(migrations.intersect_with_validators(untouched, {}));
  EXPECT_TRUE(migrations.index().get(untouched).has_value());
}

TEST(ConfirmationRegisters, RequestRowsStoreTheRequestBytes) {
  MemoryDatabase db;
  Fork fork = db.fork();
  auto schema = open_schema(Prefixed<Fork*>(std::string(SUPERVISOR_NAME), &fork));
  const DeployRequest request{
      tarvel::ArtifactId::from_raw_parts(0, "foo", tarvel::Version::parse("1.0.0").value()), {}, tarvel::Height{10}, 0};
  schema.deploy_requests.confirm(request, key(1));
  using Map = mdb::ProofMapIndex<Fork*, DeployRequest, BinarySet<PublicKey>>;
  // After the leading 2 come the request's protobuf bytes: the 12-byte artifact, then 18 0a for
  // height 10. The empty spec, the zero seed and the zero runtime id take no space.
  EXPECT_EQ(Map::to_value_path(request), hex("02 0a 0c 12 03 66 6f 6f 1a 05 31 2e 30 2e 30 18 0a"));
  // The full request can be read back from the stored key, since the key holds its bytes and not a
  // hash of them.
  auto keys_it = schema.deploy_requests.index().keys();
  EXPECT_EQ(keys_it.next(), request);
  EXPECT_FALSE(keys_it.next().has_value());
}

}  // namespace
}  // namespace tarvel_supervisor
