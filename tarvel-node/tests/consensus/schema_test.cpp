// The node's local stores: the message cache, the round entry and the peers
// cache, written through `PersistChanges`.

#include "tarvel_node/consensus/schema.h"

#include <gtest/gtest.h>

#include "node_test_util.h"
#include "tarvel_base/panic.h"
#include "tarvel_merkledb_testing/memory_db.h"
#include "tarvel_testing/expect.h"

namespace tarvel_node {
namespace {

using namespace node_test;
using tarvel_merkledb::Fork;
using tarvel_merkledb::Snapshot;

// A database whose merges can be made to fail.
struct Store {
  // Held by shared pointer and created anew with each Store, so no test sees another's data.
  std::shared_ptr<tarvel_merkledb_testing::MemoryDatabase> db =
      std::make_shared<tarvel_merkledb_testing::MemoryDatabase>();
  // Checked before the patch reaches the database, so a refused merge leaves the stored data as it
  // was.
  bool fail_merges = false;

  Fork fork() const { return db->fork(); }
  std::expected<void, tarvel_merkledb::Error> merge(tarvel_merkledb::Patch patch) {
    if (fail_merges) return std::unexpected(tarvel_merkledb::Error("disk full"));
    return db->merge(std::move(patch));
  }
};

// Tests write through `persist`, or through a fork they merge themselves, and read back through a
// new snapshot each time, so they see merged data only.
class NodeSchemaTest : public ::testing::Test {
 protected:
  // The key pair is derived from the validator number plus one, so validator 0 signs with
  // keypair(1) and validator 2 with keypair(3). The cast to eight bits keeps keys distinct only
  // for numbers up to 254: 255 would wrap to seed 0. Height and propose hash are fixed, so two
  // prevotes differ just by validator and round.
  Verified<Prevote> prevote(std::uint16_t validator, std::uint32_t round) const {
    const auto pair = keypair(static_cast<std::uint8_t>(validator + 1));
    return Verified<Prevote>::from_value(Prevote{ValidatorId{validator}, Height{1}, Round{round}, hash_of(9), Round{}},
                                         pair.public_key(), pair.secret_key());
  }
  static Message as_message(const Verified<Prevote>& p) { return Message{Consensus{p}}; }

  // Returns the messages in list order. The snapshot is a local that outlives the cache and
  // iterator reading from it, and the messages are moved out before it goes.
  std::vector<Message> cached() const {
    auto snapshot = store.db->snapshot();
    std::vector<Message> out;
    auto cache = NodeSchema<const Snapshot*>(snapshot.get()).consensus_messages_cache();
    auto it = cache.iter();
    while (auto m = it.next()) out.push_back(std::move(*m));
    return out;
  }
  Round round() const {
    auto snapshot = store.db->snapshot();
    return NodeSchema<const Snapshot*>(snapshot.get()).consensus_round();
  }

  // Declared before `persist`, which is initialised from it. `persist` works on this same object,
  // so a later change to `fail_merges` affects its next merge.
  Store store;
  PersistTo<Store> persist{store};
};

TEST_F(NodeSchemaTest, AFreshDatabaseIsInTheFirstRoundWithEmptyStores) {
  auto snapshot = store.db->snapshot();
  NodeSchema<const Snapshot*> schema(snapshot.get());
  EXPECT_EQ(schema.consensus_round(), Round{1});
  EXPECT_TRUE(schema.consensus_messages_cache().is_empty());
  EXPECT_FALSE(schema.peers_cache().iter().next().has_value());
}

// The second save goes back from round 3 to round 2, which shows that the stored round is the last
// one written, not the highest. The cache still grows, from one message to three, in the order
// saved.
TEST_F(NodeSchemaTest, SavingAppendsAndTheRoundFollowsTheLastSave) {
  const auto own = prevote(0, 3);
  persist.persist_changes([&](auto& schema) { schema.save_message(Round{3}, as_message(own)); },
                          "Cannot save `Prevote` to message cache");
  const std::vector<Verified<Prevote>> lock = {prevote(1, 2), prevote(2, 2)};
  persist.persist_changes([&](auto& schema) { schema.save_prevotes(Round{2}, lock); },
                          "Cannot save consensus messages");
  EXPECT_EQ(round(), Round{2});
  EXPECT_EQ(cached(), (std::vector<Message>{as_message(own), as_message(lock[0]), as_message(lock[1])}));
}

TEST_F(NodeSchemaTest, ClearingEmptiesTheCacheAndKeepsTheRound) {
  persist.persist_changes([&](auto& schema) { schema.save_message(Round{4}, as_message(prevote(0, 4))); }, "save");

  // Unmerged, clearing changes nothing.
  {
    // This fork is dropped at the end of the block without becoming a patch, so its clearing never
    // reaches the database.
    Fork fork = store.fork();
    clear_consensus_messages_cache(fork);
  }
  EXPECT_EQ(cached().size(), 1u);

  Fork fork = store.fork();
  clear_consensus_messages_cache(fork);
  ASSERT_TRUE(store.merge(std::move(fork).into_patch()).has_value());
  EXPECT_TRUE(cached().empty());
  EXPECT_EQ(round(), Round{4});

  persist.persist_changes([&](auto& schema) { schema.save_message(Round{5}, as_message(prevote(1, 5))); }, "save");
  // The schema's own clearing method must behave like the free function above: it empties the list
  // and leaves the round, here 5.
  persist.persist_changes([](auto& schema) { schema.clear_consensus_messages(); }, "Cannot clear consensus messages");
  EXPECT_TRUE(cached().empty());
  EXPECT_EQ(round(), Round{5});
}

TEST_F(NodeSchemaTest, PeersCacheReplacesAndIgnoresUnknownRemovals) {
  const auto peer = keypair(9);
  auto connect = [&](const char* host) {
    return Verified<Connect>::from_value(Connect::create(host, {}, "ua"), peer.public_key(), peer.secret_key());
  };
  persist.persist_changes([&](auto& schema) { schema.save_peer(peer.public_key(), connect("a:1")); }, "save");
  persist.persist_changes([&](auto& schema) { schema.save_peer(peer.public_key(), connect("b:2")); }, "save");
  // No peer was saved under this key, so the removal must pass without an error and leave the
  // other entry alone.
  persist.persist_changes([&](auto& schema) { schema.remove_peer_with_pubkey(key_of(0x55)); }, "remove");

  auto snapshot = store.db->snapshot();
  auto peers = NodeSchema<const Snapshot*>(snapshot.get()).peers_cache();
  auto it = peers.iter();
  auto first = it.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->second.inner().host, "b:2");
  // Both saves used one public key, so a second entry here would mean that the save of "b:2" had
  // added to "a:1" instead of replacing it.
  EXPECT_FALSE(it.next().has_value());

  persist.persist_changes([&](auto& schema) { schema.remove_peer_with_pubkey(peer.public_key()); }, "remove");
  auto after = store.db->snapshot();
  EXPECT_FALSE(NodeSchema<const Snapshot*>(after.get()).peers_cache().contains(peer.public_key()));
}

// The panic text is the caller's description, a colon and the printed merge error. The message
// must not be in the cache afterwards.
TEST_F(NodeSchemaTest, AFailedMergeStopsWithTheUsesText) {
  store.fail_merges = true;
  EXPECT_THROW_MSG(
      persist.persist_changes([&](auto& schema) { schema.save_message(Round{1}, as_message(prevote(0, 1))); },
                              "Cannot save `Prevote` to message cache"),
      tarvel::Panic, "Cannot save `Prevote` to message cache: Error { message: \"disk full\" }");
  store.fail_merges = false;
  EXPECT_TRUE(cached().empty());
}

TEST_F(NodeSchemaTest, ACachedMessageWithABrokenSignatureFailsItsRead) {
  // A stored entry is checked again when read back.
  const auto good = prevote(0, 1);
  // Copies the signed message and swaps just the signature, so the payload still parses and the
  // signature alone makes the read fail.
  SignedMessage broken = good.raw();
  broken.signature = tarvel_crypto::Signature{};
  Fork fork = store.fork();
  // Pushes to the list by its index name, since the broken message is a plain SignedMessage and
  // not a verified one.
  tarvel_merkledb::get_list<SignedMessage>(&fork, node_index::CONSENSUS_MESSAGES_CACHE).push(broken);
  ASSERT_TRUE(store.merge(std::move(fork).into_patch()).has_value());

  auto snapshot = store.db->snapshot();
  auto cache = NodeSchema<const Snapshot*>(snapshot.get()).consensus_messages_cache();
  // Opening the cache does not check the entries; the panic comes when the entry is fetched.
  EXPECT_THROW(cache.get(0), tarvel::Panic);
}

}  // namespace
}  // namespace tarvel_node
