// The registry's schema over a plain fork: the privilege rule, the two
// silent no-ops, the raw key mode of both maps and what reaches the state
// hash.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "tarvel_base/panic.h"
#include "tarvel_merkledb/indexes/proof_map.h"
#include "tarvel_merkledb/views/system_schema.h"
#include "tarvel_merkledb_testing/memory_db.h"
#include "tarvel_testing/expect.h"
#include "vask/schema.h"

namespace {

namespace mdb = tarvel_merkledb;
using vask::Privileges;
using Fork = mdb::Fork;

// Keys differ only in their first byte, so distinct arguments give distinct keys and the same
// argument names the same user again.
tarvel_crypto::PublicKey key(std::uint8_t first) {
  std::array<std::uint8_t, 32> bytes{};
  bytes[0] = first;
  bytes[31] = 0x55;
  return tarvel_crypto::PublicKey(bytes);
}

// Each call to schema() opens the indexes afresh over the one fork, so what one handle writes the
// next one reads. db is declared before fork because fork is initialised from it.
struct SchemaTest : ::testing::Test {
  vask::Schema<Fork*> schema() { return vask::open_schema(mdb::Prefixed<Fork*>("vask", &fork)); }

  tarvel_merkledb_testing::MemoryDatabase db;
  Fork fork = db.fork();
};

// An admin listed in the config holds every privilege, with or without a user record, and an empty
// list in that record takes nothing away. Anyone else holds just what their record lists.
TEST_F(SchemaTest, PrivilegeRule) {
  auto s = schema();
  const auto admin = key(1), admin_user = key(2), reader = key(3), stranger = key(4), empty = key(5);
  // The tested admins come second and third, so a check of the first entry alone would fail.
  s.config.set(vask::Config{{key(9), admin, admin_user}});
  s.add_user(vask::User{"au", admin_user, {}, ""});
  s.add_user(vask::User{"r", reader, {Privileges::GetInfo, Privileges::GetInfo}, ""});
  s.add_user(vask::User{"e", empty, {}, ""});
  const struct {
    const char* name;
    tarvel_crypto::PublicKey key;
    bool upload, download, get_info;
  } cases[] = {
      {"admin without a user record", admin, true, true, true},
      {"admin with an empty list", admin_user, true, true, true},
      {"user with GetInfo twice", reader, false, false, true},
      {"user with no privileges", empty, false, false, false},
      {"stranger", stranger, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s.has_privilege(c.key, Privileges::Upload), c.upload) << c.name;
    EXPECT_EQ(s.can_upload(c.key), c.upload) << c.name;
    EXPECT_EQ(s.has_privilege(c.key, Privileges::Download), c.download) << c.name;
    EXPECT_EQ(s.has_privilege(c.key, Privileges::GetInfo), c.get_info) << c.name;
  }
}

// Opening the schema works without a config; the privilege check is what panics, instead of
// answering false.
TEST_F(SchemaTest, StopsWithoutConfig) {
  auto s = schema();
  EXPECT_THROW_MSG(s.has_privilege(key(1), Privileges::GetInfo), tarvel::Panic, "Can't get service config");
  EXPECT_THROW_MSG(s.can_upload(key(1)), tarvel::Panic, "Can't get service config");
}

TEST_F(SchemaTest, IndexOfAnotherTypeStops) {
  // Occupies the config's address, prefix "vask" plus ".config", with a proof map, so that opening
  // the schema meets an index of another type.
  mdb::ProofMapIndex<Fork*, tarvel_crypto::Hash, std::uint64_t>::from_access(
      &fork, mdb::IndexAddress::from_root("vask.config"))
      .value()
      .put(tarvel_crypto::Hash{}, 1);
  try {
    schema();
    ADD_FAILURE() << "no stop";
  } catch (const tarvel::Panic& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Cannot create schema: Error accessing ")) << e.what();
  }
}

TEST_F(SchemaTest, NoOpsLeaveTheMapAlone) {
  auto s = schema();
  const vask::User first{"first", key(1), {Privileges::Download}, "f"};
  s.add_user(first);
  // Taken after the first user is stored, this root is the baseline that both no-ops below must
  // leave unchanged.
  const auto root = s.users.object_hash();
  // Adding a user under a taken key keeps the old record whole, name, privileges and email alike.
  s.add_user(vask::User{"second", key(1), {}, "s"});
  EXPECT_EQ(s.users.get(key(1)), first);
  // Setting privileges for an unknown key creates no record.
  s.set_privileges(key(2), {Privileges::Upload});
  EXPECT_FALSE(s.users.contains(key(2)));
  EXPECT_EQ(s.users.object_hash(), root);

  // The new list replaces the old one as given, in order and with duplicates, and leaves name and
  // email alone. An empty list clears it.
  s.set_privileges(key(1), {Privileges::GetInfo, Privileges::Upload, Privileges::GetInfo});
  EXPECT_EQ(s.users.get(key(1)),
            (vask::User{"first", key(1), {Privileges::GetInfo, Privileges::Upload, Privileges::GetInfo}, "f"}));
  s.set_privileges(key(1), {});
  EXPECT_EQ(s.users.get(key(1)), (vask::User{"first", key(1), {}, "f"}));
}

// Stores the same three users in the schema's map, a raw map and a map with the default key mode.
// Only the key mode differs, so equal roots show which one the schema uses.
TEST_F(SchemaTest, MapsUseRawKeys) {
  auto s = schema();
  mdb::ProofMapIndex<Fork*, tarvel_crypto::PublicKey, vask::User, mdb::Raw> raw =
      mdb::ProofMapIndex<Fork*, tarvel_crypto::PublicKey, vask::User, mdb::Raw>::from_access(
          &fork, mdb::IndexAddress::from_root("raw"))
          .value();
  auto hashed = mdb::ProofMapIndex<Fork*, tarvel_crypto::PublicKey, vask::User>::from_access(
                    &fork, mdb::IndexAddress::from_root("hashed"))
                    .value();
  for (std::uint8_t i = 1; i <= 3; ++i) {
    const vask::User user{"u", key(i), {}, ""};
    s.add_user(user);
    raw.put(key(i), user);
    hashed.put(key(i), user);
  }
  EXPECT_EQ(s.users.object_hash(), raw.object_hash());
  // Shows that the root does depend on the key mode; otherwise the equality above would prove
  // nothing.
  EXPECT_NE(s.users.object_hash(), hashed.object_hash());
}

TEST_F(SchemaTest, OnlyTheMapsReachTheStateHash) {
  // The state hash is read from a snapshot, which sees only merged data. Merging consumes the
  // fork, so a new one replaces it, and each later step calls schema() again.
  auto state_hash = [&] {
    EXPECT_TRUE(db.merge(std::move(fork).into_patch()).has_value());
    fork = db.fork();
    const auto snapshot = db.snapshot();
    return mdb::SystemSchema<const mdb::Snapshot*>(snapshot.get()).state_hash();
  };
  // Opening the schema first puts its indexes into the baseline, so later differences come from
  // their contents.
  schema();
  const auto opened = state_hash();
  schema().config.set(vask::Config{{key(1)}});
  EXPECT_EQ(state_hash(), opened);
  // Overwriting the config is tried as well as first setting it; neither may move the state hash.
  schema().config.set(vask::Config{{key(2), key(3)}});
  EXPECT_EQ(state_hash(), opened);
  schema().add_user(vask::User{"u", key(4), {}, ""});
  const auto with_user = state_hash();
  EXPECT_NE(with_user, opened);
  // Changing an existing record must move the hash just as adding one does.
  schema().set_privileges(key(4), {Privileges::Upload});
  const auto changed = state_hash();
  EXPECT_NE(changed, with_user);
  const vask::DocumentInfo info{tarvel_crypto::Hash{}, "n", 1, key(4), {}};
  schema().documents.put(info.content_hash, vask::Document{info, tarvel_crypto::Hash{}});
  EXPECT_NE(state_hash(), changed);
}

}  // namespace
