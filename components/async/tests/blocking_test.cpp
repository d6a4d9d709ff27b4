/*
 * Exercises `run_blocking` and `try_run_blocking`, which take a callable from a coroutine to a
 * pool thread and resume the coroutine on its own loop with the outcome. The coroutines are driven
 * by `run_sync` or by an `io_context` local to the test. Where a test has to hold pool threads in
 * place, its jobs wait on a shared future that the test releases through a promise. What a job
 * wrote is read only after the `co_await`, or once a barrier or the pending count shows that the
 * pool is past it.
 */
#include "tarvel_async/blocking.h"

#include <atomic>
#include <barrier>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tarvel_testing/async.h"

namespace tarvel_async {
namespace {

TEST(RunBlocking, RunsTheJobOnThePoolAndResumesOnTheLoop) {
  const auto loop_thread = std::this_thread::get_id();
  // The lambda is called in place and its coroutine reaches the captures through the closure
  // object. That temporary lives until the end of this statement, so `run_sync` has to finish the
  // coroutine before it returns.
  auto result = tarvel_testing::run_sync([&]() -> boost::asio::awaitable<std::pair<int, bool>> {
    auto owned = std::make_unique<int>(41);
    std::thread::id job_thread;
    // A move-only job that owns its input and hands back a value.
    auto job = [owned = std::move(owned), &job_thread] {
      job_thread = std::this_thread::get_id();
      return *owned + 1;
    };
    // A job with a value yields an optional, which is dereferenced here: 41 goes in, 42 comes out.
    const int value = *co_await run_blocking(std::move(job));
    bool on_loop = std::this_thread::get_id() == loop_thread;
    auto nothing = [] {};
    co_await run_blocking(std::move(nothing));
    // True only if both resumptions were on the loop's thread and the first job ran on another
    // one.
    on_loop = on_loop && std::this_thread::get_id() == loop_thread && job_thread != loop_thread;
    co_return std::pair{value, on_loop};
  }());
  EXPECT_EQ(result, (std::pair{42, true}));
  EXPECT_GE(blocking_pool().size(), 2u);
}

TEST(RunBlocking, KeepsTheOrderOfOneRequestersJobs) {
  auto order = tarvel_testing::run_sync([]() -> boost::asio::awaitable<std::vector<int>> {
    // Shared by the coroutine and its jobs. The vector needs no lock because each job is awaited
    // before the next is made, so one push at a time is in flight.
    auto seen = std::make_shared<std::vector<int>>();
    for (int i = 0; i < 100; ++i) {
      auto job = [seen, i] { seen->push_back(i); };
      co_await run_blocking(std::move(job));
    }
    co_return *seen;
  }());
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(RunBlocking, DropsTheJobOfARequesterWhoseLoopIsGone) {
  BlockingPool pool(3, "test-pool");
  const std::size_t threads = pool.size();
  // Every pool thread waits until the requester's loop is gone.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // One blocker for each thread, so a job queued after them cannot start before the release.
  for (std::size_t i = 0; i < threads; ++i) {
    pool.submit([released] {
      released.wait();
    });
  }
  auto ran = std::make_shared<std::atomic<bool>>(false);
  {
    // The inner scope ends the loop's life, and with it the suspended coroutine, before the
    // blockers are released.
    boost::asio::io_context loop;
    boost::asio::co_spawn(
        loop,
        [ran, &pool]() -> boost::asio::awaitable<void> {
          auto job = [ran] { *ran = true; };
          co_await run_blocking(pool, std::move(job));
        },
        boost::asio::detached);
    // `poll` runs what is ready and returns. `run` would wait here forever, as the job cannot
    // start until the release below.
    loop.poll();  // the task is now waiting for its job
  }
  release.set_value();
  // Once every thread has taken one of these, the dropped job (queued
  // before them) has been dealt with.
  std::barrier all(static_cast<std::ptrdiff_t>(threads + 1));
  // A thread that arrives stays blocked until the barrier is full, so no thread can take two of
  // these jobs. The extra place is for the test's own thread.
  for (std::size_t i = 0; i < threads; ++i) pool.submit([&all] { all.arrive_and_wait(); });
  all.arrive_and_wait();
  EXPECT_FALSE(ran->load());
}

TEST(RunBlocking, APoolRunsNoMoreJobsAtOnceThanItHasThreads) {
  BlockingPool pool(2, "test-pair");
  auto active = std::make_shared<std::atomic<int>>(0);
  auto most = std::make_shared<std::atomic<int>>(0);
  boost::asio::io_context loop;
  for (int i = 0; i < 8; ++i) {
    // Eight tasks await 20 jobs each, so up to eight jobs compete for the two threads at a time.
    boost::asio::co_spawn(
        loop,
        [&pool, active, most]() -> boost::asio::awaitable<void> {
          for (int j = 0; j < 20; ++j) {
            auto job = [active, most] {
              const int now = ++*active;
              int seen = most->load();
              // Raises the maximum to `now` unless it is already that high. A failed exchange
              // reloads `seen`, so the body stays empty: with `now` 2 and `seen` 1, another thread
              // storing 2 first makes `seen` 2 and ends the loop.
              while (now > seen && !most->compare_exchange_weak(seen, now)) {
              }
              // Counted down inside the job, before its thread can take another, so `active`
              // cannot exceed the number of running jobs.
              --*active;
            };
            co_await run_blocking(pool, std::move(job));
          }
        },
        boost::asio::detached);
  }
  loop.run();
  // Two jobs need not ever overlap, so only a maximum of 1 is certain.
  EXPECT_GE(most->load(), 1);
  EXPECT_LE(most->load(), 2);
}

TEST(RunBlocking, ABoundedPoolRefusesJobsBeyondItsQueueAtOnce) {
  BlockingPool pool(2, "test-bounded", 3);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto ran = std::make_shared<std::atomic<int>>(0);
  const auto blocker = [released, ran] {
    released.wait();
    ++*ran;
  };
  // Two running and three waiting fill it; how far the threads got does
  // not matter.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(pool.try_submit(blocker)) << i;
  // Running and waiting jobs both count as pending.
  EXPECT_EQ(pool.pending(), 5u);
  EXPECT_FALSE(pool.try_submit(blocker));
  // A requester hears of the full queue at once; its job never runs.
  auto refused = tarvel_testing::run_sync([&pool, ran]() -> boost::asio::awaitable<std::optional<int>> {
    auto job = [ran] { return ++*ran; };
    co_return co_await try_run_blocking(pool, std::move(job));
  }());
  EXPECT_FALSE(refused.has_value());
  // `submit` is not bounded.
  pool.submit(blocker);
  EXPECT_EQ(pool.pending(), 6u);

  release.set_value();
  // Once the queue drains, jobs are taken again.
  auto taken = tarvel_testing::run_sync([&pool]() -> boost::asio::awaitable<std::optional<int>> {
    // The blockers were released only a moment ago, so the queue may still be full on the first
    // tries.
    for (;;) {
      auto job = [] { return 7; };
      auto answer = co_await try_run_blocking(pool, std::move(job));
      if (answer) co_return answer;
      // Still full: wait for one of the blockers behind a job of our own.
      auto wait = [] {};
      co_await run_blocking(pool, std::move(wait));
    }
  }());
  EXPECT_EQ(taken, std::optional<int>(7));
  // The pool's other thread may still be in its last blocker.
  while (pool.pending() != 0) std::this_thread::yield();
  // Five blockers from `try_submit` and one from `submit`; the two refused jobs would have raised
  // the count.
  EXPECT_EQ(ran->load(), 6);
}

TEST(RunBlocking, AnUnboundedPoolTakesEveryJob) {
  BlockingPool pool(1, "test-open");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Without a third constructor argument there is no limit: at most one of these jobs is running,
  // and the rest wait.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(pool.try_submit([released] { released.wait(); }));
  release.set_value();
  auto last = tarvel_testing::run_sync([&pool]() -> boost::asio::awaitable<std::optional<int>> {
    auto job = [] { return 1; };
    co_return co_await try_run_blocking(pool, std::move(job));
  }());
  EXPECT_EQ(last, std::optional<int>(1));
}

TEST(RunBlocking, AJobThatThrowsGivesNothingAndThePoolGoesOn) {
  BlockingPool pool(1, "test-throw");
  auto answers = tarvel_testing::run_sync(
      [&pool]() -> boost::asio::awaitable<std::pair<std::optional<int>, std::optional<int>>> {
        // The return type is spelled out because a body that only throws would be deduced as void,
        // and the outcome could not be an optional int.
        auto failing = []() -> int { throw std::runtime_error("no value"); };
        auto failed = co_await run_blocking(pool, std::move(failing));
        auto working = [] { return 3; };
        // The pool has a single thread, so this value arrives only if the throw before it did not
        // stop the pool from working.
        auto worked = co_await run_blocking(pool, std::move(working));
        co_return std::pair{failed, worked};
      }());
  EXPECT_EQ(answers.first, std::nullopt);
  EXPECT_EQ(answers.second, std::optional<int>(3));
}

}  // namespace
}  // namespace tarvel_async
