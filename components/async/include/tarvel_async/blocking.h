#pragma once
// Pools for blocking work: fixed sets of threads that run jobs which would
// stall an event loop (hashing large inputs, password hashing), so that the
// HTTP workers' loops stay free. The framework has one for everybody
// (`blocking_pool`); work that must be bounded on its own (say, at most two
// memory-hungry jobs at once) gets a pool of its own size.
//
// A task on a loop awaits `run_blocking(job)`: the job runs on a pool thread
// and the task resumes on its own loop with the job's result. Jobs of one
// pool start in the order they were handed in. A pool made with a bound on
// its waiting jobs refuses more through `try_run_blocking` at once, so that
// callers can turn a full queue into an answer instead of an unbounded wait. A job whose requester is gone
// before it starts (its loop torn down with the task still waiting) is not
// run; one that finishes after that is dropped with its result. Jobs own
// what they need: nothing of the task's frame may be borrowed. With g++ 12,
// pass a named job (`co_await run_blocking(std::move(job))`): a lambda with
// captures made inside the awaited expression may be destroyed twice.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "tarvel_async/loop.h"

namespace tarvel_api {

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

// The framework's pool: one thread per processor, at least two. Lives until
// the process ends.
BlockingPool& blocking_pool();

namespace detail {

// One job on its way to a pool and its result on the way back.
template <typename F>
struct BlockingCall {
  using R = std::invoke_result_t<F&>;
  using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;
  BlockingCall(F job, Executor loop) : job(std::move(job)), done(std::move(loop)) {}
  F job;
  std::optional<Stored> result;
  LoopEvent done;

  // The pool's side: runs the job unless the requester is gone. The waiting
  // task's frame holds the only owning reference: when the loop is torn down
  // with the task waiting, the call goes with it and the job finds nothing
  // to do.
  static std::function<void()> task(const std::shared_ptr<BlockingCall>& call) {
    std::weak_ptr<BlockingCall> weak = call;
    return [weak] {
      auto held = weak.lock();
      if (!held) return;
      if constexpr (std::is_void_v<R>) {
        held->job();
        held->result.emplace(true);
      } else {
        held->result.emplace(held->job());
      }
      held->done.notify();
    };
  }
};

}  // namespace detail

// Runs `job` on `pool` and completes with its result on the calling task's
// loop. `job` is called at most once, and not at all when the requester is
// gone first.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool& pool, F job) {
  using Call = detail::BlockingCall<F>;
  Executor loop = co_await current_loop();
  auto call = std::make_shared<Call>(std::move(job), std::move(loop));
  // Named, not a temporary of the call: g++ 12 destroys some temporaries
  // of a coroutine's full-expressions twice.
  std::function<void()> task = Call::task(call);
  pool.submit(std::move(task));
  co_await call->done.wait();
  if constexpr (!std::is_void_v<typename Call::R>) co_return std::move(*call->result);
}

// As `run_blocking`, but through `try_submit`: completes with nothing, at
// once and without calling `job`, when the pool's queue is full.
template <typename F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> try_run_blocking(BlockingPool& pool, F job) {
  using Call = detail::BlockingCall<F>;
  static_assert(!std::is_void_v<typename Call::R>, "a job run through try_run_blocking returns a value");
  Executor loop = co_await current_loop();
  auto call = std::make_shared<Call>(std::move(job), std::move(loop));
  std::function<void()> task = Call::task(call);
  if (!pool.try_submit(std::move(task))) co_return std::nullopt;
  co_await call->done.wait();
  co_return std::move(*call->result);
}

// `run_blocking` on the framework's pool.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F job) {
  return run_blocking(blocking_pool(), std::move(job));
}

}  // namespace tarvel_api
