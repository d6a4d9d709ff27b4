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
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "tarvel_async/loop.h"

namespace tarvel_node {

// Where detached tasks and blocking work go. Any thread may use it.
class TaskSpawner {
 public:
  virtual ~TaskSpawner() = default;
  // The loop for the next detached task (and whatever it owns, such as a
  // socket): the worker loops in turn.
  virtual tarvel_async::Executor next_loop() = 0;
  // Starts `task` detached on a worker loop. An exception escaping the task
  // is logged at error level and ends the process.
  virtual void spawn(std::function<boost::asio::awaitable<void>()> task) = 0;
  // Queues `work` on the pool for blocking work (`tarvel_async::run_blocking`
  // takes the spawner for a pool). When the pool stops first, `work` is
  // dropped unrun.
  virtual void submit(std::function<void()> work) = 0;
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

  tarvel_async::Executor main_loop() const;
  std::size_t worker_count() const;

  tarvel_async::Executor next_loop() override;
  void spawn(std::function<boost::asio::awaitable<void>()> task) override;
  void submit(std::function<void()> work) override;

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

// Flushes the log and standard streams and ends the process with `status`
// at once, without running static destructors or `atexit` handlers: threads
// that nobody joins (the HTTP thread) may still use the logger and their
// loops, and must not see them destroyed under them.
[[noreturn]] void exit_process(int status);

}  // namespace tarvel_node
