#include "tarvel_async/actor.h"

#include <pthread.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tarvel_testing/async.h"

namespace tarvel_async {
namespace {

// A loop run by a thread of its own for the test's duration.
class LoopThread {
 public:
  LoopThread() : work_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~LoopThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  Executor loop() { return io_.get_executor(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

struct Message {
  int value = 0;
  std::optional<Reply<int>> reply;
};

// What the actor under test saw, shared with the test thread.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> entries;
  std::atomic<bool> release{false};
  std::atomic<bool> stopped{false};

  void add(std::string entry) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(entry));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return entries;
  }
};

using tarvel_testing::eventually;

// An actor whose behaviour each message value chooses:
//   0..9    record "start v", wait 10 ms, record "end v";
//   10      wait until the test releases it;
//   20      answer the reply with 2 * 20;
//   30      stop without answering;
//   40      send itself 41 after 10 ms;
//   other   record "got v".
Address<Message> start_test_actor(Executor loop, std::size_t capacity,
                                  std::shared_ptr<Journal> journal) {
  return start_actor<Message>(
      loop, capacity,
      [journal](Context<Message>& context, Message message) -> boost::asio::awaitable<void> {
        if (!journal->stopped.exchange(true)) {
          // First message: register the stop hook once.
          context.on_stop([journal] { journal->add("stopped"); });
        }
        int v = message.value;
        if (v < 10) {
          journal->add(fmt::format("start {}", v));
          co_await sleep_for(std::chrono::milliseconds(10));
          journal->add(fmt::format("end {}", v));
        } else if (v == 10) {
          journal->add("waiting");
          while (!journal->release.load()) co_await sleep_for(std::chrono::milliseconds(2));
          journal->add("released");
        } else if (v == 20) {
          message.reply->send(2 * v);
        } else if (v == 30) {
          context.stop();
        } else if (v == 40) {
          context.notify_later(Message{41, std::nullopt}, std::chrono::milliseconds(10));
        } else {
          journal->add(fmt::format("got {}", v));
        }
      });
}

std::expected<int, SendError> ask(const Address<Message>& address, int value) {
  return tarvel_testing::run_sync(address.request<int>([value](Reply<int> reply) {
    return Message{value, std::move(reply)};
  }));
}

TEST(Actor, OperationsTable) {
  LoopThread loop;
  auto journal = std::make_shared<Journal>();
  auto actor = start_test_actor(loop.loop(), 2, journal);

  // One message at a time, in order, even across a handler's waits.
  ASSERT_TRUE(actor.post(Message{1, {}}).has_value());
  ASSERT_TRUE(actor.post(Message{2, {}}).has_value());
  ASSERT_TRUE(eventually([&] { return journal->get().size() == 4; }));
  EXPECT_EQ(journal->get(), (std::vector<std::string>{"start 1", "end 1", "start 2", "end 2"}));

  // A request gets its answer.
  EXPECT_EQ(ask(actor, 20), 40);

  // Delayed delivery to itself.
  ASSERT_TRUE(actor.post(Message{40, {}}).has_value());
  EXPECT_TRUE(eventually([&] { return journal->get().back() == "got 41"; }));

  // Bounded posts fail when the mailbox is full; unbounded ones do not.
  ASSERT_TRUE(actor.post(Message{10, {}}).has_value());
  ASSERT_TRUE(eventually([&] { return journal->get().back() == "waiting"; }));
  ASSERT_TRUE(actor.try_post(Message{50, {}}).has_value());
  ASSERT_TRUE(actor.try_post(Message{51, {}}).has_value());
  EXPECT_EQ(actor.try_post(Message{52, {}}), std::unexpected(SendError::full()));
  EXPECT_TRUE(actor.post(Message{53, {}}).has_value());
  journal->release = true;
  EXPECT_TRUE(eventually([&] { return journal->get().back() == "got 53"; }));

  // A request to an actor that stops before answering fails; afterwards the
  // actor is gone.
  EXPECT_TRUE(actor.connected());
  EXPECT_EQ(ask(actor, 30), std::unexpected(SendError::gone()));
  EXPECT_TRUE(eventually([&] { return !actor.connected(); }));
  EXPECT_EQ(journal->get().back(), "stopped");
  EXPECT_EQ(actor.post(Message{1, {}}), std::unexpected(SendError::gone()));
  EXPECT_EQ(actor.try_post(Message{1, {}}), std::unexpected(SendError::gone()));
  EXPECT_EQ(ask(actor, 20), std::unexpected(SendError::gone()));
  EXPECT_EQ(to_string(SendError::Kind::Full), "full");
  EXPECT_EQ(to_string(SendError::Kind::Gone), "gone");
}

TEST(Actor, RequestWhoseRequesterGaveUpIsSkipped) {
  LoopThread loop;
  auto journal = std::make_shared<Journal>();
  auto actor = start_test_actor(loop.loop(), 4, journal);
  ASSERT_TRUE(actor.post(Message{10, {}}).has_value());
  ASSERT_TRUE(eventually([&] { return journal->get() == std::vector<std::string>{"waiting"}; }));
  {
    // The requester's loop goes away while the actor is busy, with the
    // request in the mailbox: polling runs the requester until it waits for
    // the answer, which is after the push.
    boost::asio::io_context requester;
    boost::asio::co_spawn(requester, actor.request<int>([](Reply<int> reply) {
      return Message{60, std::move(reply)};
    }), boost::asio::detached);
    requester.poll();
  }
  ASSERT_TRUE(actor.post(Message{61, {}}).has_value());
  journal->release = true;
  ASSERT_TRUE(eventually([&] { return journal->get().back() == "got 61"; }));
  EXPECT_EQ(journal->get(), (std::vector<std::string>{"waiting", "released", "got 61"}));
}

TEST(Actor, StopsWithItsLoop) {
  auto journal = std::make_shared<Journal>();
  std::optional<Address<Message>> actor;
  {
    LoopThread loop;
    actor.emplace(start_test_actor(loop.loop(), 4, journal));
    ASSERT_TRUE(actor->post(Message{70, {}}).has_value());
    ASSERT_TRUE(eventually([&] { return !journal->get().empty(); }));
  }
  EXPECT_FALSE(actor->connected());
  EXPECT_EQ(journal->get(), (std::vector<std::string>{"got 70", "stopped"}));
  EXPECT_EQ(actor->post(Message{1, {}}), std::unexpected(SendError::gone()));
}

// A loop that is torn down while the actor's task waits on it may never run
// that task again: the actor must still end, failing a waiting requester.
TEST(Actor, StopsWhenItsLoopIsTornDownWithTheActorBusy) {
  auto journal = std::make_shared<Journal>();
  std::optional<Address<Message>> actor;
  boost::asio::io_context requester;
  std::optional<std::expected<int, SendError>> answer;
  {
    auto io = std::make_unique<boost::asio::io_context>();
    actor.emplace(start_test_actor(io->get_executor(), 4, journal));
    ASSERT_TRUE(actor->post(Message{70, {}}).has_value());
    ASSERT_TRUE(actor->post(Message{10, {}}).has_value());
    while (journal->get().size() < 2) io->run_one();
    EXPECT_EQ(journal->get(), (std::vector<std::string>{"got 70", "waiting"}));
    // The request waits in the mailbox of an actor that never runs again.
    boost::asio::co_spawn(requester, actor->request<int>([](Reply<int> reply) { return Message{20, std::move(reply)}; }),
                          [&](std::exception_ptr, std::expected<int, SendError> result) { answer = result; });
    requester.poll();
    ASSERT_FALSE(answer.has_value());
    io.reset();
  }
  EXPECT_FALSE(actor->connected());
  requester.run();
  EXPECT_EQ(answer, std::unexpected(SendError::gone()));
  EXPECT_EQ(journal->get(), (std::vector<std::string>{"got 70", "waiting", "stopped"}));
  EXPECT_EQ(actor->post(Message{1, {}}), std::unexpected(SendError::gone()));
}

TEST(Actor, StopsWhenItsLoopIsTornDownBeforeItRan) {
  std::optional<Address<Message>> actor;
  {
    boost::asio::io_context io;
    actor.emplace(start_test_actor(io.get_executor(), 4, std::make_shared<Journal>()));
  }
  EXPECT_FALSE(actor->connected());
  EXPECT_EQ(actor->post(Message{1, {}}), std::unexpected(SendError::gone()));
}

TEST(Actor, NamedSystemRunsOneOperation) {
  std::string name;
  std::thread system = run_system("tarvel-node", [&]() -> boost::asio::awaitable<void> {
    char buffer[16] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
    auto journal = std::make_shared<Journal>();
    auto loop = co_await current_loop();
    auto actor = start_test_actor(loop, 4, journal);
    co_await actor.request<int>([](Reply<int> reply) { return Message{20, std::move(reply)}; });
  });
  system.join();
  EXPECT_EQ(name, "tarvel-node");
}

// ---------------------------------------------------------------- loops ending under posts

// Rounds of each race below: every round ends one loop while another thread
// keeps reaching into it, so that a post into a freed loop would show.
constexpr int ENDING_LOOP_ROUNDS = 300;

// An actor that answers every request with its value; `first` (on the
// actor's loop) is signalled when the first message arrives.
Address<Message> start_echo_actor(Executor loop, std::optional<LoopEvent> first = std::nullopt) {
  return start_actor<Message>(
      loop, 8, [first](Context<Message>&, Message message) mutable -> boost::asio::awaitable<void> {
        if (first) std::exchange(first, std::nullopt)->notify();
        if (message.reply) message.reply->send(message.value);
        co_return;
      });
}

// Another thread posts to an actor without pause while the actor's loop ends
// under it; every post either reaches the actor or fails with `Gone`.
void post_while_the_actors_loop_ends() {
  for (int round = 0; round < ENDING_LOOP_ROUNDS; ++round) {
    std::promise<Address<Message>> started;
    std::thread system = run_system("actor-loop", [&]() -> boost::asio::awaitable<void> {
      LoopEvent first(co_await current_loop());
      started.set_value(start_echo_actor(first.loop(), first));
      // End the loop only once the posts are arriving.
      co_await first.wait();
    });
    auto actor = started.get_future().get();
    std::thread sender([actor] {
      while (actor.post(Message{1, {}}).has_value()) {
      }
    });
    system.join();
    sender.join();
    if (actor.connected()) std::exit(2);
  }
  std::exit(0);
}

// An actor on a loop that lives on answers requests from a loop that ends
// while answers are on their way: requesters that ask again as soon as they
// have their answer, until their loop ends under them.
void answer_while_the_requesters_loop_ends() {
  LoopThread actor_loop;
  auto actor = start_echo_actor(actor_loop.loop());
  for (int round = 0; round < ENDING_LOOP_ROUNDS; ++round) {
    std::thread requester = run_system("requester", [&]() -> boost::asio::awaitable<void> {
      auto loop = co_await current_loop();
      for (int i = 0; i < 32; ++i) {
        spawn_on(loop, [actor, i]() -> boost::asio::awaitable<void> {
          for (;;) {
            co_await actor.request<int>([i](Reply<int> reply) { return Message{i, std::move(reply)}; });
          }
        });
      }
      for (int i = 0; i < 16; ++i) {
        auto answer = co_await actor.request<int>([](Reply<int> reply) { return Message{-1, std::move(reply)}; });
        if (answer != -1) std::exit(3);
      }
    });
    requester.join();
  }
  std::exit(0);
}

TEST(ActorDeathTest, PostsRaceTheEndOfTheActorsLoop) {
  EXPECT_EXIT(post_while_the_actors_loop_ends(), ::testing::ExitedWithCode(0), "");
}

TEST(ActorDeathTest, AnswersRaceTheEndOfTheRequestersLoop) {
  EXPECT_EXIT(answer_while_the_requesters_loop_ends(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarvel_async
