/*
 * Drives the websocket hub through its messages, without any sockets. Small actors stand in for
 * the connections: the hub is told of a subscription, then of a committed block's hash, and the
 * texts or the close message it sends out are recorded by the actors. Hub and reading clients run
 * on a loop with a thread of its own, while the test thread commits, posts and waits for a number
 * of messages. Since the hub handles its messages in order, the tests use a later block that
 * surely arrives as the sign that an earlier one has been dealt with. The last two tests look at
 * how connections end, when a client does not read and when the service goes away.
 */
#include "tarvel_explorer_service/api/websocket/hub.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tarvel_explorer_testing/ledger.h"

namespace {

namespace asio = boost::asio;
using tarvel_explorer::api::SubscriptionType;
using tarvel_explorer::api::TransactionFilter;
using tarvel_explorer_test::Ledger;
using tarvel_explorer_test::make_tx;
using namespace tarvel_explorer_service;
using Subs = std::vector<SubscriptionType>;

// Without a method the filter matches every transaction of the instance.
SubscriptionType filtered(tarvel::InstanceId instance, std::optional<std::uint32_t> method = std::nullopt) {
  return SubscriptionType::transactions(TransactionFilter{instance, method});
}

// A loop run by a thread of its own.
struct Loop {
  // The order of the members matters: the thread starts as soon as it is constructed and uses
  // `io`, so it must come last. The guard keeps `run()` from returning while there is nothing to
  // do yet.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  // Stopping is needed besides dropping the guard, since actors that still wait for messages could
  // keep `run()` busy. The join comes before `io` is destroyed.
  ~Loop() {
    guard.reset();
    io.stop();
    thread.join();
  }
};

// What the hub hands a connection.
using Delivered = std::variant<SessionText, SessionClose>;

// A connection that reads everything the hub gives it. Its record outlives
// it, since its actor may still be handed something after the test.
class Collector {
 public:
  // The handler captures the shared state, not the collector, so it stays valid when the collector
  // is gone. For that `state_` has to be declared, and so initialised, before `address_`.
  explicit Collector(Loop& loop)
      : state_(std::make_shared<State>()),
        address_(tarvel_async::start_actor<SessionMessage>(
            loop.io.get_executor(), SESSION_QUEUE_CAPACITY,
            [state = state_](tarvel_async::Context<SessionMessage>&, SessionMessage message) -> asio::awaitable<void> {
              {
                // The handler runs on the loop's thread while the test reads from its own. The
                // lock is released before the waiter is woken, so that it need not block again at
                // once.
                std::lock_guard lock(state->mutex);
                if (auto* text = std::get_if<SessionText>(&message)) state->got.emplace_back(std::move(*text));
                if (auto* close = std::get_if<SessionClose>(&message)) state->got.emplace_back(std::move(*close));
              }
              state->changed.notify_all();
              co_return;
            })) {}

  const Recipient& address() const { return address_; }

  // Everything received once there are at least `count` messages.
  std::vector<Delivered> wait_for(std::size_t count) {
    // `count` is the total since the collector was created, not the number of new messages, and
    // the wait has no time limit. More than `count` may be there already, which is why callers
    // compare the size as well. The result is a copy, so it does not change while further messages
    // arrive.
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->got.size() >= count; });
    return state_->got;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Delivered> got;
  };
  std::shared_ptr<State> state_;
  Recipient address_;
};

// Works for both variants used here, `Delivered` and `SessionMessage`. A close message in place of
// a text throws and so fails the test.
template <typename Message>
std::string text_of(const Message& message) {
  return std::get<SessionText>(message).text;
}

// Returns the id the hub gave the subscription. Since the hub has answered by then, a block posted
// afterwards is sure to find it in place.
std::uint64_t subscribe(Loop& loop, const HubAddress& hub, const Recipient& recipient, Subs list) {
  auto task = [&]() -> asio::awaitable<std::uint64_t> {
    auto id = co_await hub.request<std::uint64_t>([&](tarvel_async::Reply<std::uint64_t> reply) {
      return HubMessage{SubscribeRequest{recipient, list, std::move(reply)}};
    });
    co_return id.value();
  };
  // Blocks until the coroutine is done, which is what lets the lambda capture by reference. It
  // must be called from outside the loop's thread, which would otherwise wait for itself.
  return asio::co_spawn(loop.io, task(), asio::use_future).get();
}

class HubTest : public ::testing::Test {
 protected:
  Loop loop;
  Ledger ledger;
};

TEST_F(HubTest, FansOutBlocksAndTransactionsByKey) {
  const auto hub = start_hub(loop.io.get_executor(), ledger.blockchain());
  Collector blocks(loop), exact(loop), instance(loop), all(loop), twice(loop), other_method(loop);
  // Ids are handed out from 0 in the order of subscribing.
  EXPECT_EQ(subscribe(loop, hub, blocks.address(), {SubscriptionType::blocks()}), 0u);
  EXPECT_EQ(subscribe(loop, hub, exact.address(), {filtered(3, 1)}), 1u);
  subscribe(loop, hub, instance.address(), {filtered(3)});
  subscribe(loop, hub, all.address(), {SubscriptionType::transactions()});
  subscribe(loop, hub, twice.address(), {SubscriptionType::transactions(), filtered(3)});
  // Method 7 is never called below, so this client sees only the two blocks. It subscribed last,
  // and so serves as the marker for the end of the second broadcast.
  subscribe(loop, hub, other_method.address(), {filtered(3, 7), SubscriptionType::blocks()});

  // The first transaction calls method 1 of instance 3, the second method 0 of instance 4. The
  // first therefore matches all the filters for instance 3 except the one for method 7, and the
  // second only the unfiltered subscriptions.
  const auto first = make_tx(3, 1, 1);
  const auto second = make_tx(4, 0, 2);
  const auto hash = ledger.commit({first, second});
  ASSERT_TRUE(hub.post(Broadcast{hash}).has_value());
  // A second, empty block: its notification marks the end of the first's.
  const auto empty = ledger.commit({});
  ASSERT_TRUE(hub.post(Broadcast{empty}).has_value());

  const auto block_texts = blocks.wait_for(2);
  ASSERT_EQ(block_texts.size(), 2u);
  EXPECT_TRUE(text_of(block_texts[0]).starts_with(R"({"type":"block","height":1,)"));
  EXPECT_TRUE(text_of(block_texts[1]).starts_with(R"({"type":"block","height":2,)"));

  const auto prefix = [](const tarvel_explorer_test::Tx& tx) {
    return R"({"type":"transaction","tx_hash":")" + tx.object_hash().to_hex() + "\"";
  };
  // Transactions arrive in the order they have in the block.
  const auto all_texts = all.wait_for(2);
  ASSERT_EQ(all_texts.size(), 2u);
  EXPECT_TRUE(text_of(all_texts[0]).starts_with(prefix(first)));
  EXPECT_TRUE(text_of(all_texts[1]).starts_with(prefix(second)));
  // Overlapping subscriptions are not merged: the first transaction matches both and is sent
  // twice, the second matches only the unfiltered one, 2 + 1 = 3.
  const auto twice_texts = twice.wait_for(3);
  ASSERT_EQ(twice_texts.size(), 3u);
  EXPECT_EQ(text_of(twice_texts[0]), text_of(twice_texts[1]));
  EXPECT_TRUE(text_of(twice_texts[2]).starts_with(prefix(second)));

  // Everyone has been served by the time the last block reached `other_method`.
  ASSERT_EQ(other_method.wait_for(2).size(), 2u);
  ASSERT_EQ(exact.wait_for(1).size(), 1u);
  EXPECT_TRUE(text_of(exact.wait_for(1)[0]).starts_with(prefix(first)));
  ASSERT_EQ(instance.wait_for(1).size(), 1u);
  EXPECT_TRUE(text_of(instance.wait_for(1)[0]).starts_with(prefix(first)));
}

TEST_F(HubTest, AnEmptyListClearsAndALaterListTakesEffect) {
  const auto hub = start_hub(loop.io.get_executor(), ledger.blockchain());
  Collector client(loop), marker(loop);
  const auto id = subscribe(loop, hub, client.address(), {SubscriptionType::blocks()});
  // Stays subscribed throughout, so its second message shows that the hub has handled everything
  // posted before the last block.
  subscribe(loop, hub, marker.address(), {SubscriptionType::blocks()});
  // An empty list takes away the subscriptions but keeps the id, which is used again below. The
  // block at height 1 is broadcast in this gap.
  ASSERT_TRUE(hub.post(UpdateSubscriptions{id, {}}).has_value());
  ASSERT_TRUE(hub.post(Broadcast{ledger.commit({})}).has_value());
  ASSERT_TRUE(hub.post(UpdateSubscriptions{id, {SubscriptionType::blocks()}}).has_value());
  // No client has the id 99. The message is accepted, and the hub must carry on as if it had not
  // come.
  ASSERT_TRUE(hub.post(UpdateSubscriptions{99, {SubscriptionType::blocks()}}).has_value());
  ASSERT_TRUE(hub.post(Broadcast{ledger.commit({})}).has_value());
  ASSERT_EQ(marker.wait_for(2).size(), 2u);
  // Had the block at height 1 been sent, it would be the first entry here and the height below
  // would be 1.
  const auto got = client.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(text_of(got[0]).starts_with(R"({"type":"block","height":2,)"));
}

TEST_F(HubTest, AClientThatDoesNotReadIsClosedAtTheBound) {
  const auto hub = start_hub(loop.io.get_executor(), ledger.blockchain());
  // The slow client's loop does not run until the end: nothing it is given
  // is read, so its queue holds whatever the hub managed to put there.
  asio::io_context stalled;
  // Needs no lock, unlike the collector's record: the handler runs only inside `poll()`, on the
  // test's own thread.
  std::vector<SessionMessage> queued;
  const Recipient slow = tarvel_async::start_actor<SessionMessage>(
      stalled.get_executor(), SESSION_QUEUE_CAPACITY,
      [&queued](tarvel_async::Context<SessionMessage>&, SessionMessage message) -> asio::awaitable<void> {
        queued.push_back(std::move(message));
        co_return;
      });
  Collector good(loop);
  subscribe(loop, hub, slow, {SubscriptionType::blocks(), SubscriptionType::transactions()});
  subscribe(loop, hub, good.address(), {SubscriptionType::blocks()});

  // The same empty block is broadcast every time, so all the texts are equal and the transaction
  // subscription adds none.
  const auto hash = ledger.commit({});
  // Ten more than the queue holds, so the bound is passed while broadcasts are still coming.
  const std::size_t rounds = SESSION_QUEUE_CAPACITY + 10;
  // In batches the reading client takes in full before the next one, so
  // that only the stalled client can fall behind.
  for (std::size_t sent = 0; sent < rounds;) {
    for (std::size_t i = 0; i < 100 && sent < rounds; ++i, ++sent) {
      ASSERT_TRUE(hub.post(Broadcast{hash}).has_value());
    }
    // `sent` is the running total, which matches how `wait_for` counts. The next batch of at most
    // 100 starts only once the reading client has everything so far.
    ASSERT_EQ(good.wait_for(sent).size(), sent);
  }
  const auto texts = good.wait_for(rounds);

  // Runs what is ready and returns without waiting, so the queue's whole content is in `queued`
  // afterwards.
  stalled.poll();
  // The close comes first: the connection need not send what it holds.
  ASSERT_EQ(queued.size(), SESSION_QUEUE_CAPACITY + 1);
  // Starts at 1 because entry 0 is the close. The queue kept its full capacity of texts and took
  // the close on top; the broadcasts beyond that were not added.
  for (std::size_t i = 1; i <= SESSION_QUEUE_CAPACITY; ++i) ASSERT_EQ(text_of(queued[i]), text_of(texts[0]));
  const auto* close = std::get_if<SessionClose>(&queued.front());
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->code, CLOSE_POLICY_VIOLATION);
  EXPECT_EQ(close->reason, SLOW_CLIENT_REASON);
}

TEST_F(HubTest, DroppingTheSlotClosesEveryConnectionEvenWhenARequestHoldsIt) {
  // Each round builds its own slot, hub and clients; the rounds differ only in whether something
  // else holds the slot's inner state when the slot is dropped.
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held);
    auto state = std::make_unique<SharedState>();
    // Refers to the slot without keeping it alive, as the last check of the round relies on.
    const SharedStateRef ref(*state);
    state->broadcast_block(tarvel_crypto::Hash::zero());  // no hub yet: nothing happens
    EXPECT_EQ(state->debug_string(), "SharedState { inner: SharedStateInner { server_addr: None } }");
    // Starts the hub on first use, which the debug text shows by going from `None` to
    // `Some(Addr)`.
    const auto hub = ref.ensure_server(loop.io.get_executor(), ledger.blockchain());
    ASSERT_TRUE(hub.has_value());
    EXPECT_EQ(state->debug_string(), "SharedState { inner: SharedStateInner { server_addr: Some(Addr) } }");
    Collector a(loop), b(loop), c(loop);
    subscribe(loop, *hub, a.address(), {SubscriptionType::blocks(), SubscriptionType::transactions()});
    subscribe(loop, *hub, b.address(), {});
    subscribe(loop, *hub, c.address(), {filtered(3)});

    // A connection request in progress holds the slot while the service goes.
    auto holder = held ? state->inner() : nullptr;
    // Dropping the slot comes first and the holder second, so in the second round the inner state
    // outlives its owner for a moment. In the first round the holder is null and its reset does
    // nothing.
    state.reset();
    holder.reset();
    for (auto* collector : {&a, &c}) {
      const auto got = collector->wait_for(1);
      // Nothing was broadcast after the hub started, so the close is the first message these
      // clients get.
      const auto* close = std::get_if<SessionClose>(&got[0]);
      ASSERT_NE(close, nullptr);
      EXPECT_EQ(close->code, CLOSE_GOING_AWAY);
      EXPECT_EQ(close->reason, SHUTDOWN_REASON);
    }
    // With the slot gone, a late connection request must be refused instead of starting a second
    // hub.
    EXPECT_FALSE(ref.ensure_server(loop.io.get_executor(), ledger.blockchain()).has_value());
  }
}

}  // namespace
