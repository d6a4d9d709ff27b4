// The node's channels and the records that travel on them, the handshake
// parameters made at start, and the task runtime's blocking work.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tarvel_async/blocking.h"
#include "tarvel_async/channel.h"
#include "tarvel_crypto/crypto.h"
#include "tarvel_crypto/x25519.h"
#include "tarvel_node/node/channel.h"
#include "tarvel_node/events.h"
#include "tarvel_node/transport/noise/handshake.h"
#include "tarvel_node/shared_connect_list.h"
#include "tarvel_node/node/task_runtime.h"
#include "tarvel_testing/async.h"

namespace {
namespace channel_test {  // this file's own names, apart from the test files compiled with it

using boost::asio::awaitable;
using tarvel_node::TaskRuntime;
using Poll = tarvel_async::Poll;

TEST(NodeChannel, CapacityZeroHoldsOneItemAndCarriesItemsInOrder) {
  auto [tx, rx] = tarvel_node::channel<int>(0);
  EXPECT_EQ(tx.capacity(), 1u);
  EXPECT_TRUE((tx.try_send(1)).has_value());
  EXPECT_EQ(tx.try_send(2), std::unexpected(tarvel_async::SendError::full()));
  std::optional<int> first;
  ASSERT_EQ(rx.try_receive(first), Poll::Item);
  EXPECT_EQ(first, 1);

  // A sending task that waits while the one slot is taken, and a receiving
  // task on another loop.
  TaskRuntime runtime(1, 1);
  runtime.spawn([tx = tx]() -> awaitable<void> {
    for (int i = 10; i < 13; ++i) EXPECT_TRUE(co_await tx.send_message(i));
  });
  { auto gone = std::move(tx); }
  auto received = runtime.block_on(std::function<awaitable<std::vector<int>>()>(
      [&rx]() -> awaitable<std::vector<int>> {
        std::vector<int> items;
        while (auto item = co_await rx.receive()) items.push_back(*item);
        co_return items;
      }));
  EXPECT_EQ(received, (std::vector<int>{10, 11, 12}));
}

TEST(NodeChannel, HugeCapacityReservesNothing) {
  // Would fail or exhaust memory if the buffer were reserved up front.
  auto [tx, rx] = tarvel_node::channel<std::array<std::uint8_t, 4096>>(std::uint64_t{1} << 63);
  EXPECT_EQ(tx.capacity(), std::size_t{1} << 63);
  EXPECT_TRUE((tx.try_send({})).has_value());
}

TEST(NodeChannel, EndIsSeenAfterDrainingOnceTheLastSenderIsGone) {
  auto [tx, rx] = tarvel_node::channel<int>(4);
  std::optional<tarvel_node::Sender<int>> copy(tx);
  ASSERT_TRUE((tx.try_send(1)).has_value());
  { auto gone = std::move(tx); }

  std::optional<int> out;
  EXPECT_EQ(rx.try_receive(out), Poll::Item);
  // One copy is left: empty, not ended.
  EXPECT_EQ(rx.try_receive(out), Poll::Empty);
  ASSERT_TRUE((copy->try_send(2)).has_value());
  copy.reset();
  // The queued item still comes out before the end.
  out.reset();
  EXPECT_EQ(rx.try_receive(out), Poll::Item);
  EXPECT_EQ(out, 2);
  EXPECT_EQ(rx.try_receive(out), Poll::Closed);
  EXPECT_EQ(rx.try_receive(out), Poll::Closed);
}

TEST(NodeChannel, DroppedReceiverFailsEverySend) {
  auto [tx, rx] = tarvel_node::channel<int>(1);
  ASSERT_TRUE((tx.try_send(1)).has_value());
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(2), std::unexpected(tarvel_async::SendError::gone()));
  auto result = tarvel_testing::run_sync(tx.send_message(3));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Failed to send API request to the node: the node is being shut down");
}

// Senders waiting for space are woken one per freed slot: the work of a
// receive does not grow with the number of waiting senders, and every one of
// them gets through, first come first served.
TEST(NodeChannel, AReceiveWakesOneWaitingSender) {
  constexpr int WAITING = 200;
  tarvel_async::Channel<int> channel(1);
  ASSERT_TRUE((channel.try_send(-1)).has_value());
  boost::asio::io_context senders;
  for (int i = 0; i < WAITING; ++i) {
    boost::asio::co_spawn(
        senders, [&channel, i]() -> awaitable<void> { EXPECT_TRUE(co_await channel.send(i)); },
        boost::asio::detached);
  }
  senders.poll();
  std::vector<int> received;
  std::size_t steps = 0;
  for (;;) {
    std::optional<int> item;
    if (channel.try_receive(item) != Poll::Item) break;
    received.push_back(*item);
    senders.restart();
    steps += senders.poll();
  }
  std::vector<int> expected{-1};
  for (int i = 0; i < WAITING; ++i) expected.push_back(i);
  EXPECT_EQ(received, expected);
  // A few loop steps per item; waking every waiter on every receive takes
  // about WAITING * WAITING / 2.
  EXPECT_LT(steps, std::size_t{10} * WAITING);
}

TEST(NodeEvents, ConnectedPeerAddrDebugForms) {
  const auto v4 = *tarvel_async::SocketAddress::parse("127.0.0.1:80");
  const auto v6 = *tarvel_async::SocketAddress::parse("[::1]:80");
  struct Case {
    tarvel_node::ConnectedPeerAddr addr;
    std::string expected;
  };
  const Case cases[] = {
      {{tarvel_node::ConnectedPeerAddr::In{v4}}, "In(127.0.0.1:80)"},
      {{tarvel_node::ConnectedPeerAddr::Out{"localhost:80", v4}}, "Out(\"localhost:80\", 127.0.0.1:80)"},
      {{tarvel_node::ConnectedPeerAddr::In{v6}}, "In([::1]:80)"},
      {{tarvel_node::ConnectedPeerAddr::Out{"localhost:80", v6}}, "Out(\"localhost:80\", [::1]:80)"},
  };
  for (const auto& c : cases) EXPECT_EQ(tarvel_node::debug_string(c.addr), c.expected);
}

TEST(NodeEvents, HandshakeParamsKeepTheConvertedSecretAndNoRemoteKey) {
  const auto keys = tarvel_crypto::KeyPair::from_seed(
      tarvel_crypto::Seed::from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60").value());
  tarvel::SignedMessage connect;
  connect.author = keys.public_key();
  auto list = std::make_shared<tarvel_node::SharedConnectList>(tarvel_node::ConnectList{});
  const auto params = tarvel_node::HandshakeParams::create(keys, list, connect, 1024);
  EXPECT_EQ(tarvel_crypto::hex_encode(params.secret_key.as_slice()),
            "307c83864f2833cb427a2ef1c00a013cfdff2768d980c0a3a520f006904de94f");
  EXPECT_FALSE(params.remote_key.has_value());
  EXPECT_EQ(params.max_message_len.get(), 1024u);
}

// A blocking pool that holds its jobs until the test runs or drops them.
class HeldPool final : public tarvel_node::TaskSpawner {
 public:
  tarvel_async::Executor next_loop() override { throw std::logic_error("no loops here"); }
  void spawn(std::function<awaitable<void>()>) override { ADD_FAILURE() << "no tasks expected"; }
  void submit(std::function<void()> work) override {
    std::lock_guard lock(mutex);
    jobs.push_back(std::move(work));
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return jobs.size();
  }
  std::mutex mutex;
  std::vector<std::function<void()>> jobs;
};

TEST(NodeTaskRuntime, BlockingWorkReturnsItsResultOrNothingWhenDroppedOrFailed) {
  TaskRuntime runtime(2, 2);
  HeldPool pool;
  std::vector<std::optional<int>> results(3);
  std::atomic<int> finished{0};
  // One at a time, so that the pool holds the jobs in this order.
  auto wait_for = [&](std::size_t i, std::function<int()> work) {
    runtime.spawn([&, i, work]() -> awaitable<void> {
      results[i] = co_await tarvel_async::run_blocking(pool, work);
      ++finished;
    });
    ASSERT_TRUE(tarvel_testing::eventually([&] { return pool.size() == i + 1; }));
  };
  wait_for(0, [] { return 7; });
  wait_for(1, [] { return 8; });
  wait_for(2, []() -> int { throw std::runtime_error("boom"); });
  std::vector<std::function<void()>> jobs;
  {
    std::lock_guard lock(pool.mutex);
    jobs.swap(pool.jobs);
  }
  jobs[2]();
  jobs[0]();
  jobs.clear();  // job 1 dropped unrun
  ASSERT_TRUE(tarvel_testing::eventually([&] { return finished.load() == 3; }));
  EXPECT_EQ(results[0], 7);
  EXPECT_EQ(results[1], std::nullopt);
  EXPECT_EQ(results[2], std::nullopt);
}

TEST(NodeTaskRuntime, BlockOnRunsOnTheMainLoopAndReturnsTheResult) {
  TaskRuntime runtime(1, 1);
  auto loop = runtime.main_loop();
  const bool on_main = runtime.block_on(std::function<awaitable<bool>()>([&]() -> awaitable<bool> {
    co_return (co_await tarvel_async::current_loop()) == loop;
  }));
  EXPECT_TRUE(on_main);
  // A second run on the same runtime.
  EXPECT_EQ(runtime.block_on(std::function<awaitable<int>()>([]() -> awaitable<int> { co_return 5; })), 5);
}

}  // namespace channel_test
}  // namespace
