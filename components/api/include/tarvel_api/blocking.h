#pragma once
// Pools for blocking work: fixed sets of threads that run jobs which would
// stall an event loop (hashing large inputs, password hashing), so that the
// HTTP workers' loops stay free. The framework has one for everybody
// (`blocking_pool`); work that must be bounded on its own (say, at most two
// memory-hungry jobs at once) gets a pool of its own size.
//
// A task on a loop awaits `run_blocking(job)`: the job runs on a pool thread
// and the task resumes on its own loop with the job's result. Jobs of one
// pool start in the order they were handed in. A job whose requester is gone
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

#include "tarvel_api/loop.h"

namespace tarvel_api {

class BlockingPool {
 public:
  // A pool of `threads` threads (at least one), named `name`, started on
  // first use.
  BlockingPool(std::size_t threads, std::string name);
  // Waits for the queued jobs and joins the threads.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  std::size_t size() const;
  // Queues `job`. An exception escaping it ends the process, as at the top
  // of any thread.
  void submit(std::function<void()> job);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The framework's pool: one thread per processor, at least two. Lives until
// the process ends.
BlockingPool& blocking_pool();

// Runs `job` on `pool` and completes with its result on the calling task's
// loop. `job` is called at most once, and not at all when the requester is
// gone first.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool& pool, F job) {
  using R = std::invoke_result_t<F&>;
  using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;
  struct Call {
    Call(F job, Executor loop) : job(std::move(job)), done(std::move(loop)) {}
    F job;
    std::optional<Stored> result;
    LoopEvent done;
  };
  // The waiting task's frame holds the only owning reference: when the loop
  // is torn down with the task waiting, the call goes with it and the job
  // finds nothing to do.
  Executor loop = co_await current_loop();
  auto call = std::make_shared<Call>(std::move(job), std::move(loop));
  // Named, not a temporary of the call: g++ 12 destroys some temporaries
  // of a coroutine's full-expressions twice.
  const std::weak_ptr<Call> weak = call;
  std::function<void()> task = [weak] {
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
  pool.submit(std::move(task));
  co_await call->done.wait();
  if constexpr (!std::is_void_v<R>) co_return std::move(*call->result);
}

// `run_blocking` on the framework's pool.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F job) {
  return run_blocking(blocking_pool(), std::move(job));
}

}  // namespace tarvel_api
