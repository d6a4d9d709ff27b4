// A validator killed between taking a lock and the flush of the transaction
// cache keeps its lock: whatever the flush strategy, after the restart it
// prevotes nothing but the propose it precommitted until it sees a newer
// quorum, and it still commits that propose once the transaction is back.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "handler_fixture.h"

namespace {

using namespace handler_test;

struct Strategy {
  std::string name;
  tarvel_node::FlushPoolStrategy flush;
};

TEST(HandlerRestart, LockSurvivesAKillAtEveryStepBeforeTheFlush) {
  const Strategy strategies[] = {{"never", tarvel_node::FlushPoolStrategy::never()},
                                 {"timeout", tarvel_node::FlushPoolStrategy::timeout(20)},
                                 {"immediate", tarvel_node::FlushPoolStrategy::immediate()}};
  const auto tx = service_tx(0, 77);
  for (const auto& strategy : strategies) {
    // Round 2 of epoch 1 is led by validator 3; its propose carries one
    // transaction that reaches the node after the propose.
    const char* step_names[] = {"last transaction", "first prevote", "lock and precommit", "flush timeout"};
    // Only the timeout strategy arms a flush timer.
    const bool flushes = std::holds_alternative<tarvel_node::FlushPoolStrategy::Timeout>(strategy.flush.kind);
    for (std::size_t kill_after = 0; kill_after < (flushes ? 4u : 3u); ++kill_after) {
      const std::string name = strategy.name + ", killed after the " + step_names[kill_after];
      auto db = std::make_shared<tarvel_merkledb_testing::MemoryDatabase>();
      tarvel_crypto::Hash propose_hash;
      std::optional<tarvel::Precommit> precommitted;
      {
        Node node(4, 2, {}, strategy.flush, std::make_unique<tarvel_node::StandardPoolManager>(), db);
        node.handler->initialize();
        node.handle(Event{InternalEvent::jump_to_round(Height{1}, Round{2})});
        const auto propose = propose_of(3, 1, 2, node.handler->state().last_hash(), {tx.object_hash()});
        propose_hash = std::get<Verified<tarvel_node::Propose>>(propose.kind).object_hash();
        node.consensus(propose);
        const std::function<void()> steps[] = {
            [&] { ASSERT_TRUE(node.steps().handle_tx(tx)); },
            [&] { node.consensus(prevote_for(0, 2, propose_hash)); },
            [&] { node.consensus(prevote_for(1, 2, propose_hash)); },
            [&] { node.timeout(TimeoutKind{TimeoutKind::FlushPool{}}); },
        };
        for (std::size_t s = 0; s <= kill_after; ++s) steps[s]();
        const auto precommits = cached_of<tarvel::Precommit>(node, 2);
        if (!precommits.empty()) precommitted = precommits.back();
        // Killed: no shutdown, so nothing more is flushed.
      }
      ASSERT_EQ(precommitted.has_value(), kill_after >= 2) << name;

      Node node(4, 2, {}, strategy.flush, std::make_unique<tarvel_node::StandardPoolManager>(), db);
      node.handler->initialize();
      if (precommitted) {
        EXPECT_EQ(node.handler->state().locked_round(), Round{2}) << name;
        EXPECT_EQ(node.handler->state().locked_propose(), propose_hash) << name;
      }
      // Round 3, led by validator 0, proposes an empty block that validators
      // 0 and 1 prevote: with the node's prevote that would be a quorum.
      node.timeout(TimeoutKind{TimeoutKind::Round{Height{1}, Round{2}}});
      ASSERT_EQ(node.handler->state().round(), Round{3}) << name;
      const auto other = propose_of(0, 1, 3, node.handler->state().last_hash());
      const auto other_hash = std::get<Verified<tarvel_node::Propose>>(other.kind).object_hash();
      node.consensus(other);
      for (std::size_t v : {0, 1}) node.consensus(prevote_for(v, 3, other_hash));

      std::vector<tarvel_crypto::Hash> prevoted_in_3;
      for (const auto& prevote : cached_of<tarvel_node::Prevote>(node, 2)) {
        if (prevote.round == Round{3}) prevoted_in_3.push_back(prevote.propose_hash);
      }
      // Without a lock the node is free to take the new propose.
      if (!precommitted) continue;
      for (const auto& precommit : cached_of<tarvel::Precommit>(node, 2)) {
        EXPECT_EQ(precommit.propose_hash, propose_hash) << name << ": precommitted another propose";
      }
      EXPECT_EQ(prevoted_in_3, std::vector<tarvel_crypto::Hash>{propose_hash}) << name;
      EXPECT_EQ(node.handler->state().locked_propose(), propose_hash) << name;

      // The transaction comes back (from a peer, or it is in the pool) and
      // the others' precommits of round 2 arrive: the node commits the block
      // it precommitted.
      (void)node.steps().handle_tx(tx);
      for (std::size_t v : {0, 1}) node.consensus(precommit_for(v, 2, propose_hash, precommitted->block_hash));
      EXPECT_EQ(node.committed_height(), Height{1}) << name;
      auto snapshot = node.db->snapshot();
      EXPECT_EQ(node.schema(snapshot.get()).last_block().object_hash(), precommitted->block_hash) << name;
    }
  }
}

}  // namespace
