/*
 * Tests the persistent transaction pool, the API sender and the pool admission against an
 * in-memory database and channels of small capacity. The pool tests write through a fork, merge it
 * and then read through a snapshot, so each snapshot has to be taken after the last write. The
 * sender and admission tests spawn coroutines on an io_context and step it by hand, so an
 * operation that waits shows up as a result that has not landed yet. Completion handlers write to
 * locals by reference, so those locals must outlive the operation. The last test runs two senders
 * on threads of their own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "tarvel/blockchain/api_sender.h"
#include "tarvel/blockchain/tx_pool.h"
#include "tarvel_base/panic.h"
#include "tarvel_merkledb_testing/memory_db.h"
#include "tarvel_testing/expect.h"

namespace {

namespace mdb = tarvel_merkledb;
using tarvel::AnyTx;
using tarvel::Verified;
using Tx = Verified<AnyTx>;
using SnapshotPool = tarvel::PersistentPool<const mdb::Snapshot*>;

// The key pair is built once from a fixed seed, so two calls with the same n have to give equal
// transactions. Tests rely on this when they compare a received item with a fresh tx(3).
Tx tx(std::uint32_t n) {
  static const auto keys = tarvel_crypto::KeyPair::from_seed(tarvel_crypto::Seed::from_hex(
                                                                 "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")
                                                                 .value());
  // Only n varies in the signed value, which is what gives different transactions different
  // hashes.
  return Tx::from_value(AnyTx{tarvel::CallInfo{5, n}, {}}, keys.public_key(), keys.secret_key());
}

// What a walk yields: each hash with whether it was lent from memory.
std::vector<std::pair<tarvel_crypto::Hash, bool>> walk(tarvel::TransactionsIter& it) {
  std::vector<std::pair<tarvel_crypto::Hash, bool>> out;
  while (auto item = it.next()) {
    // Asks every item for its body, pooled ones included, so a walk also shows that each hash it
    // yields leads to the transaction of that hash.
    EXPECT_EQ(item->transaction().object_hash(), item->hash);
    out.emplace_back(item->hash, item->is_lent());
  }
  return out;
}

// Pools each transaction (body and hash), and stores each committed body
// without pooling it.
void store(mdb::Database& db, const std::vector<Tx>& pooled, const std::vector<Tx>& committed = {}) {
  // Writes to a fork become visible to snapshots only once its patch is merged, so callers take
  // their snapshot after this returns.
  auto fork = db.fork();
  tarvel::CoreSchema<mdb::Fork*> schema(&fork);
  for (const auto& t : pooled) schema.add_transaction_into_pool(t);
  // Writes the body table alone. A lookup by hash then finds the transaction, while membership and
  // walks do not report it.
  for (const auto& t : committed) schema.transactions().put(t.object_hash(), t);
  // Turning the fork into a patch consumes it, so the schema pointing at it must not be used from
  // here on. A failed ASSERT leaves this helper only, and the calling test goes on.
  ASSERT_TRUE(db.merge(std::move(fork).into_patch()).has_value());
}

// Takes the transaction's body away, leaving its hash pooled.
void lose_body(mdb::Database& db, const Tx& t) {
  auto fork = db.fork();
  // The temporary schema may end with this statement because its change is held by the fork.
  tarvel::CoreSchema<mdb::Fork*>(&fork).transactions().remove(t.object_hash());
  ASSERT_TRUE(db.merge(std::move(fork).into_patch()).has_value());
}

// Each row fills cache, pool and committed bodies, then checks lookup, membership and the whole
// walk for all four transactions.
TEST(PersistentPoolTest, LookupsAndWalks) {
  // Transactions 0..3 sorted by hash, so rows can name their expected order.
  std::vector<Tx> t;
  for (std::uint32_t n = 0; n < 4; ++n) t.push_back(tx(n));
  std::sort(t.begin(), t.end(), [](const Tx& a, const Tx& b) { return a.object_hash() < b.object_hash(); });

  struct Case {
    std::string name;
    // Indices into the sorted t, in insertion order. Rows such as {2, 0} and {3, 1} insert against
    // hash order, so walks giving 0, 2 and 1, 3 show that the order comes from the hashes.
    std::vector<int> cached, pooled, committed;
    // Expected walk: index into t and whether lent from the cache.
    std::vector<std::pair<int, bool>> walk;
    // What get_transaction and contains_transaction should answer. They part only for a body that
    // is stored but neither cached nor pooled: t[0] in the last row is found (true) but not
    // contained (false).
    std::vector<bool> found, contained;  // per t[0..3]
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}, {}, {}, {false, false, false, false}, {false, false, false, false}},
      {"cache only", {2, 0}, {}, {}, {{0, true}, {2, true}}, {true, false, true, false}, {true, false, true, false}},
      {"pool only, in hash order", {}, {3, 1}, {}, {{1, false}, {3, false}},
       {false, true, false, true}, {false, true, false, true}},
      {"cache first, then pool", {3}, {0, 2}, {}, {{3, true}, {0, false}, {2, false}},
       {true, false, true, true}, {true, false, true, true}},
      {"in both: twice, cached first", {1}, {1, 0}, {}, {{1, true}, {0, false}, {1, false}},
       {true, true, false, false}, {true, true, false, false}},
      {"committed: found, not contained, not walked", {}, {2}, {0}, {{2, false}},
       {true, false, true, false}, {false, false, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Database and cache are new for each row, so no row sees the transactions of an earlier one.
    tarvel_merkledb_testing::MemoryDatabase db_;
    tarvel::InMemoryTxCache cache;
    for (int i : c.cached) cache.insert(t[i]);
    std::vector<Tx> pooled, committed;
    for (int i : c.pooled) pooled.push_back(t[i]);
    for (int i : c.committed) committed.push_back(t[i]);
    store(db_, pooled, committed);

    // The pool is given a raw pointer to this snapshot, so the snapshot must live as long as the
    // pool is used.
    const auto snapshot = db_.snapshot();
    const SnapshotPool pool(snapshot.get(), cache);
    for (int i = 0; i < 4; ++i) {
      const auto got = pool.get_transaction(t[i].object_hash());
      EXPECT_EQ(got.has_value(), c.found[i]) << i;
      if (got) {
        EXPECT_EQ(*got, t[i]);
      }
      EXPECT_EQ(pool.contains_transaction(t[i].object_hash()), c.contained[i]) << i;
    }
    std::vector<std::pair<tarvel_crypto::Hash, bool>> expected;
    for (auto [i, lent] : c.walk) expected.emplace_back(t[i].object_hash(), lent);
    // Comparing whole lists checks order, lent flags and repeats together. With {1} cached and {1,
    // 0} pooled the walk has three items for two transactions: 1 lent, then 0 and 1 from the
    // database.
    EXPECT_EQ(walk(*pool.transactions()), expected);
  }
}

TEST(PersistentPoolTest, LostBodyStopsWhenReachedAlsoWhileSkipping) {
  tarvel_merkledb_testing::MemoryDatabase db_;
  std::vector<Tx> t{tx(0), tx(1), tx(2)};
  std::sort(t.begin(), t.end(), [](const Tx& a, const Tx& b) { return a.object_hash() < b.object_hash(); });
  store(db_, t);
  // t[2] has the greatest hash, so the pooled part of the walk reaches it last and the two before
  // it stay readable.
  lose_body(db_, t[2]);
  tarvel::InMemoryTxCache cache;
  // Cached but not pooled, so it heads the walk and shifts the rest by one: position 0 is tx(9), 1
  // is t[0], 2 is t[1] and 3 is the lost t[2].
  cache.insert(tx(9));
  const auto snapshot = db_.snapshot();
  const SnapshotPool pool(snapshot.get(), cache);

  // The items before the lost one are read without a stop.
  auto it = pool.transactions();
  // nth counts from zero and uses up what it passes, so the next() after it lands on position 3,
  // the lost body.
  EXPECT_EQ(it->nth(2)->hash, t[1].object_hash());
  EXPECT_THROW_MSG(it->next(), tarvel::Panic, "Transaction in pool is lost");

  // Skipping four items has to step over position 3, and that stops just as reading it does. Both
  // calls here begin a fresh walk, as the one above has already stopped.
  EXPECT_THROW_MSG(pool.transactions()->advance(4), tarvel::Panic, "Transaction in pool is lost");
  EXPECT_THROW_MSG(pool.transactions()->nth(3), tarvel::Panic, "Transaction in pool is lost");
}

// ---- Sender -----------------------------------------------------------------

using Sender = tarvel::ApiSender<int>;
using Result = Sender::Result;

// Starts `op` on `io`; its result lands in `out`.
void start(boost::asio::io_context& io, boost::asio::awaitable<Result> op, std::optional<Result>& out) {
  // Spawning only queues the operation, and it makes progress when the io runs. Until the handler
  // fires, `out` stays empty, which is how the tests recognise a send that waits.
  boost::asio::co_spawn(io, std::move(op), [&out](std::exception_ptr error, Result result) {
    // An exception thrown from a handler comes out of poll(), so a failed operation is not
    // mistaken for one that still waits.
    if (error) std::rethrow_exception(error);
    out = result;
  });
}

// Runs what is ready on `io`, also after it ran out of work before.
void poll(boost::asio::io_context& io) {
  // An io_context that ran out of work counts as stopped and would run nothing more without the
  // restart. The poll after it never blocks, so suspended operations simply stay suspended.
  io.restart();
  io.poll();
}

// Takes items until try_receive answers anything other than Item, without waiting for more to
// come.
std::vector<int> drain(tarvel::ApiReceiver<int>& receiver) {
  std::vector<int> out;
  std::optional<int> item;
  while (receiver.try_receive(item) == tarvel_async::Poll::Item) {
    out.push_back(*item);
    item.reset();
  }
  return out;
}

// The texts are compared word for word, so any rewording has to be made here as well.
TEST(ApiSenderTest, ErrorTexts) {
  EXPECT_EQ(tarvel_async::SendError::gone().message(), "Failed to send API request to the node: the node is being shut down");
  EXPECT_EQ(tarvel_async::SendError::gone().debug_string(), "SendError(())");
  EXPECT_EQ(tarvel::api_channel<int>(1).first.debug_string(), "ApiSender(..)");
}

TEST(ApiSenderTest, FullChannelWaitsUntilAReceive) {
  auto [sender, receiver] = tarvel::api_channel<int>(1);
  boost::asio::io_context io;
  std::optional<Result> first, second;
  start(io, sender.send_message(1), first);
  // Both sends are queued before the io runs. The first fills the single slot, which leaves the
  // second suspended.
  start(io, sender.send_message(2), second);
  poll(io);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->has_value());
  EXPECT_FALSE(second.has_value()) << "a full channel must make the send wait";

  std::optional<int> item;
  // Taking the item frees the slot, but the waiting send resumes only when the io runs again,
  // hence the second poll before its result is checked.
  ASSERT_EQ(receiver.try_receive(item), tarvel_async::Poll::Item);
  EXPECT_EQ(item, 1);
  poll(io);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->has_value());
  EXPECT_EQ(drain(receiver), std::vector<int>{2});
}

TEST(ApiSenderTest, GoneReceiverFailsWaitingAndLaterSends) {
  auto [sender, receiver] = tarvel::api_channel<int>(1);
  boost::asio::io_context io;
  std::optional<Result> first, waiting, later;
  start(io, sender.send_message(1), first);
  start(io, sender.send_message(2), waiting);
  poll(io);
  EXPECT_FALSE(waiting.has_value());
  { auto gone = std::move(receiver); }
  // The receiver ended with the block above. The waiting send reports that only once the io runs.
  poll(io);
  ASSERT_TRUE(waiting.has_value());
  EXPECT_EQ(*waiting, std::unexpected(tarvel_async::SendError::gone()));
  // A send started after the receiver's end gets the same error, instead of waiting for a slot
  // nobody will free.
  start(io, sender.send_message(3), later);
  poll(io);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(*later, std::unexpected(tarvel_async::SendError::gone()));
}

TEST(ApiSenderTest, AnOperationNeverAwaitedSendsNothing) {
  auto [sender, receiver] = tarvel::api_channel<Tx>(4);
  {
    // An awaitable starts suspended, so destroying it without awaiting it runs none of its body
    // and nothing reaches the channel.
    auto dropped = sender.broadcast_transaction(tx(1));
    auto also_dropped = sender.send_message(tx(2));
  }
  std::optional<Tx> item;
  EXPECT_EQ(receiver.try_receive(item), tarvel_async::Poll::Empty);

  boost::asio::io_context io;
  std::optional<std::expected<void, tarvel_async::SendError>> done;
  boost::asio::co_spawn(io, sender.broadcast_transaction(tx(3)),
                        [&done](std::exception_ptr, std::expected<void, tarvel_async::SendError> r) { done = r; });
  poll(io);
  // The outer optional tells whether the handler ran, the inner expected whether the send
  // succeeded. The order of the checks keeps an empty optional from being read.
  ASSERT_TRUE(done.has_value() && done->has_value());
  ASSERT_EQ(receiver.try_receive(item), tarvel_async::Poll::Item);
  EXPECT_EQ(*item, tx(3));
}

// Clients' submissions stop at the validators' equal share of the pool;
// peers' transactions may fill the rest.
TEST(PoolAdmissionTest, SubmissionsStopAtTheValidatorsShare) {
  struct Case {
    std::uint64_t capacity;
    std::size_t validators;
    std::uint64_t share;
  };
  // The share is the capacity divided by the validators, rounded down, but at least one while
  // there is any capacity: 10 / 3 gives 3, 2 / 4 gives 1 and 0 / 4 stays 0. A count of zero
  // validators leaves the whole capacity, so 12 / 0 gives 12.
  for (const auto& c : std::vector<Case>{{12, 4, 3}, {12, 1, 12}, {12, 0, 12}, {10, 3, 3}, {2, 4, 1}, {0, 4, 0}}) {
    tarvel::PoolAdmission admission(c.capacity);
    admission.set_validators_count(c.validators);
    EXPECT_EQ(admission.submission_capacity(), c.share) << c.capacity << " / " << c.validators;
  }

  tarvel::PoolAdmission admission(12);
  admission.set_validators_count(4);
  // The share is 12 / 4 = 3. Two pooled and one reserved use it up, so the second reservation
  // fails although the pool as a whole is far from its 12.
  admission.set_pooled(2);
  EXPECT_TRUE(admission.try_reserve());
  EXPECT_FALSE(admission.try_reserve());
  EXPECT_FALSE(admission.is_full());
  admission.set_pooled(12);
  EXPECT_TRUE(admission.is_full());
}

// Four validators whose clients all fill their submission share at once,
// before any gossip arrives: each pool still takes every transaction the
// other three admitted, so no validator drops what a peer will propose.
TEST(PoolAdmissionTest, EveryValidatorFillingItsShareLeavesRoomForTheOthersGossip) {
  constexpr std::size_t VALIDATORS = 4;
  constexpr std::uint64_t CAPACITY = 20'000;
  // Held through pointers, so growing the vector never moves an admission.
  std::vector<std::unique_ptr<tarvel::PoolAdmission>> pools;
  std::vector<std::uint64_t> own(VALIDATORS, 0);
  for (std::size_t i = 0; i < VALIDATORS; ++i) {
    pools.push_back(std::make_unique<tarvel::PoolAdmission>(CAPACITY));
    pools[i]->set_validators_count(VALIDATORS);
    pools[i]->set_pooled(0);
  }
  for (std::size_t i = 0; i < VALIDATORS; ++i) {
    while (pools[i]->try_reserve()) {
      // Turns the reservation into a pooled transaction: the place is given back before the pooled
      // count rises. Kept, it would count twice, and the loop would end near 2'500 instead of at
      // the share of 20'000 / 4 = 5'000.
      pools[i]->release();
      pools[i]->set_pooled(++own[i]);
    }
  }
  for (std::size_t i = 0; i < VALIDATORS; ++i) {
    std::uint64_t pooled = own[i];
    for (std::size_t peer = 0; peer < VALIDATORS; ++peer) {
      if (peer == i) continue;
      for (std::uint64_t k = 0; k < own[peer]; ++k) {
        // Checked before each arrival. The last check sees 5'000 own and 14'999 from peers, 19'999
        // in all, so the final transaction still fits and fills the pool exactly.
        ASSERT_FALSE(pools[i]->is_full()) << "validator " << i << " drops gossip of validator " << peer;
        pools[i]->set_pooled(++pooled);
      }
    }
  }
}

// A submission that finds the pool full waits for room, first come first
// served, and is taken as soon as a commit makes room for it: only as many
// waiters wake as there is room for.
TEST(PoolAdmissionTest, WaitingSubmissionsAreTakenInTurnAsRoomComes) {
  // No validators count is set, so submissions may use all ten places. The hour of patience keeps
  // the deadline from ending a wait during the test.
  tarvel::PoolAdmission admission(10, std::chrono::hours(1));
  admission.set_pooled(10);
  boost::asio::io_context io;
  std::vector<int> taken;
  for (int i = 0; i < 3; ++i) {
    boost::asio::co_spawn(io, admission.reserve_waiting(), [&taken, i](std::exception_ptr, bool ok) {
      if (ok) taken.push_back(i);
    });
  }
  poll(io);
  EXPECT_EQ(admission.waiting(), 3u);
  EXPECT_TRUE(taken.empty());

  // Waiter 0 takes the free place and holds it as in flight, so 9 + 1 is again 10 and the other
  // two keep waiting.
  admission.set_pooled(9);  // room for one
  poll(io);
  EXPECT_EQ(taken, std::vector<int>{0});
  EXPECT_EQ(admission.waiting(), 2u);
  EXPECT_EQ(admission.in_flight(), 1u);

  // Seven pooled and one in flight leave 10 - 8 = 2 places.
  admission.set_pooled(7);  // room for the other two
  poll(io);
  EXPECT_EQ(taken, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(admission.waiting(), 0u);
  EXPECT_EQ(admission.in_flight(), 3u);
}

// The wait is bounded: in time (the patience; none refuses at once) and in
// how many submissions may wait at once.
TEST(PoolAdmissionTest, AWaitForRoomEndsAtThePatienceAndAtTheWaitersBound) {
  boost::asio::io_context io;
  tarvel::PoolAdmission impatient(10);
  impatient.set_pooled(10);
  std::optional<bool> done;
  boost::asio::co_spawn(io, impatient.wait_for_room(), [&done](std::exception_ptr, bool ok) { done = ok; });
  poll(io);
  EXPECT_EQ(done, false) << "no patience: refused at once";

  tarvel::PoolAdmission brief(10, std::chrono::milliseconds(1));
  brief.set_pooled(10);
  done.reset();
  boost::asio::co_spawn(io, brief.wait_for_room(), [&done](std::exception_ptr, bool ok) { done = ok; });
  // The earlier poll ran the io out of work, so it needs a restart. run_one then blocks until the
  // timer is due, where poll would return too early.
  io.restart();
  while (!done) io.run_one();  // the deadline's wake-up
  EXPECT_EQ(done, false);
  // A wait that timed out must leave the queue, or it would go on using up the waiters' bound.
  EXPECT_EQ(brief.waiting(), 0u);

  tarvel::PoolAdmission crowded(10, std::chrono::hours(1));
  crowded.set_pooled(10);
  std::size_t woken = 0;
  // Fills the queue exactly to its bound, so the one spawned after the loop is the one refused.
  for (std::size_t i = 0; i < tarvel::MAX_WAITING_SUBMISSIONS; ++i) {
    boost::asio::co_spawn(io, crowded.wait_for_room(), [&woken](std::exception_ptr, bool ok) { woken += ok; });
  }
  done.reset();
  boost::asio::co_spawn(io, crowded.wait_for_room(), [&done](std::exception_ptr, bool ok) { done = ok; });
  poll(io);
  EXPECT_EQ(done, false) << "one waiter too many is refused at once";
  EXPECT_EQ(crowded.waiting(), tarvel::MAX_WAITING_SUBMISSIONS);
  crowded.set_pooled(2);
  poll(io);
  EXPECT_EQ(woken, 8u) << "room for eight wakes eight";
  EXPECT_EQ(crowded.waiting(), tarvel::MAX_WAITING_SUBMISSIONS - 8);
}

// A transaction sender with the pool's admission: a submission takes a place
// or is refused with nothing sent; the node's own sends take one whatever the
// fill; a failed send gives its place back.
TEST(ApiSenderTest, SubmissionsHoldPlacesAndAFullPoolRefusesThem) {
  // Eight slots are more than this test ever fills, so a refusal can come only from the admission
  // and not from a full channel.
  auto [sender, receiver] = tarvel::api_channel<Tx>(8);
  auto admission = std::make_shared<tarvel::PoolAdmission>(3);
  sender.set_pool_admission(admission);
  // One pooled transaction leaves two of the three places: submissions 1 and 2 fit, and 3 is
  // refused.
  admission->set_pooled(1);
  boost::asio::io_context io;
  using Submitted = std::expected<void, tarvel::SubmitError>;
  auto submit = [&](std::uint32_t n) {
    std::optional<Submitted> done;
    boost::asio::co_spawn(io, sender.submit_transaction(tx(n)), [&done](std::exception_ptr, Submitted r) { done = r; });
    poll(io);
    EXPECT_TRUE(done.has_value());
    // An empty result has already been recorded as a failure above. The fallback only avoids
    // reading it.
    return done.value_or(Submitted{});
  };
  EXPECT_TRUE(submit(1).has_value());
  EXPECT_TRUE(submit(2).has_value());
  EXPECT_EQ(admission->in_flight(), 2u);
  const auto refused = submit(3);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, tarvel::SubmitError::Kind::PoolFull);
  EXPECT_EQ(refused.error().message(), "The transaction pool is full, try again later");
  EXPECT_EQ(admission->in_flight(), 2u);

  // The node's own transactions are never refused.
  std::optional<std::expected<void, tarvel_async::SendError>> own;
  boost::asio::co_spawn(io, sender.broadcast_transaction(tx(4)),
                        [&own](std::exception_ptr, std::expected<void, tarvel_async::SendError> r) { own = r; });
  poll(io);
  ASSERT_TRUE(own.has_value() && own->has_value());
  EXPECT_TRUE((sender.try_send(tx(5))).has_value());
  // Two submissions, the broadcast and the try_send hold four places. With the one pooled that is
  // five against a capacity of three, so the node's own sends are counted but not limited.
  EXPECT_EQ(admission->in_flight(), 4u);
  std::vector<Tx> arrived;
  std::optional<Tx> item;
  while (receiver.try_receive(item) == tarvel_async::Poll::Item) {
    arrived.push_back(*item);
    item.reset();
  }
  // tx(3) is absent, as a refused submission sends nothing.
  EXPECT_EQ(arrived, (std::vector<Tx>{tx(1), tx(2), tx(4), tx(5)}));

  // Places come back as the node takes them, never below none.
  for (int i = 0; i < 6; ++i) admission->release();
  // Six releases met four held places, so the count has to stop at zero rather than wrap around.
  EXPECT_EQ(admission->in_flight(), 0u);
  { auto gone = std::move(receiver); }
  // There is room again, one pooled of three, so this submission passes the admission and fails at
  // the channel: the kind is Gone, not PoolFull.
  const auto lost = submit(6);
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().kind, tarvel::SubmitError::Kind::Gone);
  EXPECT_EQ(lost.error().message(), tarvel_async::SendError::gone().message());
  EXPECT_EQ(sender.try_send(tx(7)), std::unexpected(tarvel_async::SendError::gone()));
  EXPECT_EQ(admission->in_flight(), 0u);
}

// Three slots for 400 messages make the senders wait and resume again and again across threads.
// How the two streams interleave is left open, and only the order within each is checked.
TEST(ApiSenderTest, EachSendersOrderHoldsAcrossThreads) {
  constexpr int kPerSender = 200;
  auto [sender, receiver] = tarvel::api_channel<int>(3);
  auto run_sender = [](Sender copy, int base) {
    boost::asio::io_context io;
    // The lambda itself is handed over, not its awaitable, so co_spawn keeps the closure and its
    // captured sender alive while the coroutine runs.
    boost::asio::co_spawn(
        io,
        [copy, base]() -> boost::asio::awaitable<void> {
          for (int i = 0; i < kPerSender; ++i) {
            auto sent = co_await copy.send_message(base + i);
            if (!sent) throw std::runtime_error("send failed");
          }
        },
        [](std::exception_ptr error) {
          if (error) std::rethrow_exception(error);
        });
    io.run();
  };
  // The bases keep the values apart, 0 to 199 and 1000 to 1199, so each value names its sender.
  std::thread a(run_sender, sender, 0);
  std::thread b(run_sender, sender, 1000);
  { auto last = std::move(sender); }

  // The original sender is gone by now, so the channel ends when both threads have dropped their
  // copies. Otherwise the receive loop below would never finish.
  std::vector<int> received;
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        while (auto item = co_await receiver.receive()) received.push_back(*item);
      },
      [](std::exception_ptr error) {
        if (error) std::rethrow_exception(error);
      });
  // Receiving comes before the joins: with only three slots the threads cannot finish until their
  // messages are taken.
  io.run();
  a.join();
  b.join();

  std::vector<int> from_a, from_b;
  for (int v : received) (v < 1000 ? from_a : from_b).push_back(v);
  // Fatal on a wrong size, since the loop below indexes both lists up to 199.
  ASSERT_EQ(from_a.size(), static_cast<std::size_t>(kPerSender));
  ASSERT_EQ(from_b.size(), static_cast<std::size_t>(kPerSender));
  for (int i = 0; i < kPerSender; ++i) {
    EXPECT_EQ(from_a[i], i);
    EXPECT_EQ(from_b[i], 1000 + i);
  }
}

}  // namespace
