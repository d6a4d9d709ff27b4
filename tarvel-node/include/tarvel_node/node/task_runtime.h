#pragma once
// The task runtime a node runs on. One main loop, run by the thread that
// calls `block_on`, carries the node's run with its handler loop and parts,
// so that one thread alone touches the consensus handler. Worker loops, one
// thread each, take detached tasks in turn (timers, named sends, peer
// connections). A pool of threads takes blocking work (signature checks).
//
// The node's parts reach the runtime through `TaskSpawner`, which tests
// replace to control where and when work runs.

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "tarvel_api/loop.h"

namespace tarvel_node {

// Where detached tasks and blocking work go. Any thread may use it.
class TaskSpawner {
 public:
  virtual ~TaskSpawner() = default;
  // The loop for the next detached task (and whatever it owns, such as a
  // socket): the worker loops in turn.
  virtual tarvel_api::Executor next_loop() = 0;
  // Starts `task` detached on a worker loop. An exception escaping the task
  // is logged at error level and ends the process.
  virtual void spawn(std::function<boost::asio::awaitable<void>()> task) = 0;
  // Runs `work` on the pool for blocking work. When the pool stops first,
  // `work` is dropped unrun.
  virtual void spawn_blocking(std::function<void()> work) = 0;
};

class TaskRuntime final : public TaskSpawner {
 public:
  // `workers` worker loops and `blocking_threads` threads for blocking work
  // (each at least one).
  TaskRuntime(std::size_t workers, std::size_t blocking_threads);
  // One worker loop and one blocking thread per processor this process may
  // run on.
  TaskRuntime();
  // Stops the worker loops and the pool and joins their threads; what still
  // waits on any loop is destroyed unrun.
  ~TaskRuntime() override;
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  tarvel_api::Executor main_loop() const;
  std::size_t worker_count() const;

  tarvel_api::Executor next_loop() override;
  void spawn(std::function<boost::asio::awaitable<void>()> task) override;
  void spawn_blocking(std::function<void()> work) override;

  // Runs `operation` on the main loop, on the calling thread, until it ends;
  // rethrows what escaped it. The main loop stops with it: tasks still
  // waiting there do not run again. Not reentrant.
  void block_on(std::function<boost::asio::awaitable<void>()> operation);

  template <typename T>
  T block_on(std::function<boost::asio::awaitable<T>()> operation) {
    std::optional<T> result;
    block_on([&]() -> boost::asio::awaitable<void> { result.emplace(co_await operation()); });
    return std::move(*result);
  }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace detail {

template <typename T>
struct BlockingResult {
  explicit BlockingResult(tarvel_api::Executor loop) : event(std::move(loop)) {}

  void finish(std::optional<T> result) {
    {
      std::lock_guard lock(mutex);
      if (done) return;
      done = true;
      value = std::move(result);
    }
    event.notify();
  }

  std::mutex mutex;
  bool done = false;
  std::optional<T> value;
  tarvel_api::LoopEvent event;
};

// Shared by the copies of the pool's function object; the last one gone
// reports a job that never ran.
template <typename T>
struct BlockingJob {
  BlockingJob(std::shared_ptr<BlockingResult<T>> result, std::function<T()> work)
      : result(std::move(result)), work(std::move(work)) {}
  BlockingJob(const BlockingJob&) = delete;
  BlockingJob& operator=(const BlockingJob&) = delete;
  ~BlockingJob() { result->finish(std::nullopt); }

  std::shared_ptr<BlockingResult<T>> result;
  std::function<T()> work;
};

}  // namespace detail

// Runs `work` on the blocking pool of `spawner` and resumes on the caller's
// loop with its result: none when `work` threw or was dropped unrun.
// `spawner` must live until the call returns.
template <typename T>
boost::asio::awaitable<std::optional<T>> run_blocking(TaskSpawner& spawner, std::function<T()> work) {
  auto result = std::make_shared<detail::BlockingResult<T>>(co_await tarvel_api::current_loop());
  {
    auto job = std::make_shared<detail::BlockingJob<T>>(result, std::move(work));
    spawner.spawn_blocking([job] {
      std::optional<T> value;
      try {
        value.emplace(job->work());
      } catch (...) {
        // A failed job is reported like one that never ran.
      }
      job->result->finish(std::move(value));
    });
  }
  for (;;) {
    {
      std::lock_guard lock(result->mutex);
      if (result->done) co_return std::move(result->value);
    }
    co_await result->event.wait();
  }
}

// Flushes the log and standard streams and ends the process with `status`
// at once, without running static destructors or `atexit` handlers: threads
// that nobody joins (the HTTP thread) may still use the logger and their
// loops, and must not see them destroyed under them.
[[noreturn]] void exit_process(int status);

}  // namespace tarvel_node
