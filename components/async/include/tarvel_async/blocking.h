#pragma once
// Pools for blocking work: fixed sets of threads that run jobs which would
// stall an event loop (hashing large inputs, password hashing, signature
// checks), so that the loops stay free. There is one shared pool
// (`blocking_pool`); work that must be bounded on its own (say, at most two
// memory-hungry jobs at once) gets a pool of its own size.
//
// A task on a loop awaits `run_blocking(pool, job)`: the job runs on a pool
// thread and the task resumes on its own loop with the job's result, or
// with nothing when the job threw or was dropped unrun. Jobs of one pool
// start in the order they were handed in. A pool made with a bound on its
// waiting jobs refuses more through `try_run_blocking` at once, so that
// callers can turn a full queue into an answer instead of an unbounded
// wait. A job whose requester is gone before it starts (its loop torn down
// with the task still waiting) is not run; one that finishes after that is
// dropped with its result. Jobs own what they need: nothing of the task's
// frame may be borrowed. Pass a named job (`co_await
// run_blocking(std::move(job))`; see "Awaited temporaries" in
// ARCHITECTURE.md).

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "tarvel_async/loop.h"

namespace tarvel_async {

class BlockingPool {
 public:
  // A pool of `threads` threads (at least one), named `name`, started on
  // first use. With `max_waiting`, `try_submit` refuses a job while that many
  // jobs wait for a free thread.
  BlockingPool(std::size_t threads, std::string name, std::optional<std::size_t> max_waiting = std::nullopt);
  // Waits for the queued jobs and joins the threads.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  std::size_t size() const;
  // Queues `job`, whatever the bound. An exception escaping it ends the
  // process, as at the top of any thread.
  void submit(std::function<void()> job);
  // Queues `job` as `submit` does, unless the pool has a bound and every
  // thread is busy with `max_waiting` jobs waiting behind them: then false,
  // and the job is dropped unrun.
  bool try_submit(std::function<void()> job);
  // Jobs handed in and not finished yet (running or waiting).
  std::size_t pending() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The shared pool: one thread per processor, at least two. Lives until
// the process ends.
BlockingPool& blocking_pool();

// What takes blocking jobs: a `BlockingPool`, or anything else that queues
// a job with `submit` (the node's task spawner). A job it drops unrun is
// destroyed without being called.
template <typename P>
concept BlockingJobs = requires(P& pool, std::function<void()> job) { pool.submit(std::move(job)); };

namespace detail {

// What a job of type F hands back: its result, or nothing for a job that
// returns nothing.
template <typename F>
using BlockingValue = std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, std::monostate,
                                         std::invoke_result_t<F&>>;

// The requester's side of one call: the job's value once it is known, and
// the event that wakes the requester then.
template <typename F>
struct BlockingCall {
  explicit BlockingCall(Executor loop) : done(std::move(loop)) {}

  // Keeps the first outcome: a value, or nothing for a job that threw or
  // was dropped unrun.
  void finish(std::optional<BlockingValue<F>> outcome) {
    {
      std::lock_guard lock(mutex);
      if (finished) return;
      finished = true;
      value = std::move(outcome);
    }
    done.notify();
  }

  std::mutex mutex;
  bool finished = false;
  std::optional<BlockingValue<F>> value;
  LoopEvent done;
};

// The pool's side, shared by the copies of the function object the pool
// holds. The waiting task's frame holds the only owning reference to the
// call: when the loop is torn down with the task waiting, the call goes with
// it and the job is not run. The last copy gone reports a job that never
// ran.
template <typename F>
struct BlockingJob {
  BlockingJob(const std::shared_ptr<BlockingCall<F>>& call, F job) : call(call), job(std::move(job)) {}
  BlockingJob(const BlockingJob&) = delete;
  BlockingJob& operator=(const BlockingJob&) = delete;
  ~BlockingJob() {
    if (auto held = call.lock()) held->finish(std::nullopt);
  }

  void run() {
    auto held = call.lock();
    if (!held) return;
    std::optional<BlockingValue<F>> value;
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        job();
        value.emplace();
      } else {
        value.emplace(job());
      }
    } catch (...) {
      // A job that failed is reported like one that never ran.
    }
    held->finish(std::move(value));
  }

  std::weak_ptr<BlockingCall<F>> call;
  F job;
};

// The function object a pool queues for `job`.
template <typename F>
std::function<void()> blocking_task(const std::shared_ptr<BlockingCall<F>>& call, F job) {
  auto owned = std::make_shared<BlockingJob<F>>(call, std::move(job));
  return [owned] { owned->run(); };
}

// Waits on the requester's loop for the call's outcome.
template <typename F>
boost::asio::awaitable<std::optional<BlockingValue<F>>> blocking_outcome(std::shared_ptr<BlockingCall<F>> call) {
  for (;;) {
    {
      std::lock_guard lock(call->mutex);
      if (call->finished) co_return std::move(call->value);
    }
    co_await call->done.wait();
  }
}

}  // namespace detail

// Runs `job` on `pool` and completes on the calling task's loop with its
// result (`std::monostate` for a job that returns nothing), or with nothing
// when the job threw or the pool dropped it unrun. `job` is called at most
// once, and not at all when the requester is gone first. `pool` must live
// until the call completes.
template <BlockingJobs P, typename F>
boost::asio::awaitable<std::optional<detail::BlockingValue<F>>> run_blocking(P& pool, F job) {
  auto call = std::make_shared<detail::BlockingCall<F>>(co_await current_loop());
  // Named, not a temporary of the call (ARCHITECTURE.md, "Awaited
  // temporaries").
  std::function<void()> task = detail::blocking_task(call, std::move(job));
  pool.submit(std::move(task));
  co_return co_await detail::blocking_outcome(std::move(call));
}

// As `run_blocking`, but through `try_submit`: completes with nothing, at
// once and without calling `job`, when the pool's queue is full.
template <typename F>
boost::asio::awaitable<std::optional<detail::BlockingValue<F>>> try_run_blocking(BlockingPool& pool, F job) {
  auto call = std::make_shared<detail::BlockingCall<F>>(co_await current_loop());
  std::function<void()> task = detail::blocking_task(call, std::move(job));
  if (!pool.try_submit(std::move(task))) co_return std::nullopt;
  co_return co_await detail::blocking_outcome(std::move(call));
}

// `run_blocking` on the shared pool.
template <typename F>
boost::asio::awaitable<std::optional<detail::BlockingValue<F>>> run_blocking(F job) {
  return run_blocking(blocking_pool(), std::move(job));
}

}  // namespace tarvel_async
