/*
 * Owns the node's threads and hands work to them. A main loop runs on the caller's thread inside
 * `block_on`, each worker thread runs a loop of its own, and a separate pool takes plain functions
 * that may block. Coroutines passed to `spawn` are dealt to the worker loops in turn, while
 * `submit` goes to the pool.
 */
#include "tarvel_node/node/task_runtime.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <spdlog/spdlog.h>

#include "tarvel_base/guard.h"
#include "tarvel_base/panic.h"
#include "tarvel_async/loop.h"

namespace tarvel_node {

namespace asio = boost::asio;

struct TaskRuntime::Impl {
  struct Worker {
    asio::io_context loop{1};
    // Keeps `run()` from returning while the loop is idle; without it a worker thread would end
    // before its first task arrived.
    asio::executor_work_guard<asio::io_context::executor_type> guard{loop.get_executor()};
    std::thread thread;
  };

  Impl(std::size_t workers, std::size_t blocking_threads) : pool(std::max<std::size_t>(blocking_threads, 1)) {
    workers = std::max<std::size_t>(workers, 1);
    for (std::size_t i = 0; i < workers; ++i) {
      auto worker = std::make_unique<Worker>();
      auto* loop = &worker->loop;
      const std::string name = "tarvel-worker-" + std::to_string(i);
      worker->thread = tarvel::spawn_guarded([loop, name] {
        // Linux allows 15 characters plus the terminator: "tarvel-worker-10" has 16 and is cut to
        // "tarvel-worker-1".
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        loop->run();
      });
      this->workers.push_back(std::move(worker));
    }
  }

  ~Impl() {
    // All loops are told to stop before the first join, so they wind down together. Stopping
    // abandons handlers still queued.
    for (auto& worker : workers) {
      worker->guard.reset();
      worker->loop.stop();
    }
    for (auto& worker : workers) worker->thread.join();
    pool.stop();
    pool.join();
  }

  asio::io_context main{1};
  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<std::size_t> next{0};
  asio::thread_pool pool;
};

TaskRuntime::TaskRuntime(std::size_t workers, std::size_t blocking_threads)
    : impl_(std::make_unique<Impl>(workers, blocking_threads)) {}

TaskRuntime::TaskRuntime()
    : TaskRuntime(tarvel_async::available_processors(), tarvel_async::available_processors()) {}

TaskRuntime::~TaskRuntime() = default;

tarvel_async::Executor TaskRuntime::main_loop() const { return impl_->main.get_executor(); }

std::size_t TaskRuntime::worker_count() const { return impl_->workers.size(); }

tarvel_async::Executor TaskRuntime::next_loop() {
  // The constructor raises zero workers to one, so the modulo never divides by zero. Four workers
  // give 0, 1, 2, 3, 0.
  const auto index = impl_->next.fetch_add(1, std::memory_order_relaxed) % impl_->workers.size();
  return impl_->workers[index]->loop.get_executor();
}

void TaskRuntime::spawn(std::function<asio::awaitable<void>()> task) { tarvel_async::spawn_on(next_loop(), std::move(task)); }

void TaskRuntime::submit(std::function<void()> work) { asio::post(impl_->pool, std::move(work)); }

void TaskRuntime::block_on(std::function<asio::awaitable<void>()> operation) {
  auto& main = impl_->main;
  // Clears the stopped state left by an earlier call's `main.stop()`; otherwise `run()` would
  // return at once.
  main.restart();
  std::exception_ptr failure;
  bool ended = false;
  asio::co_spawn(main, std::move(operation), [&](std::exception_ptr error) {
    failure = error;
    ended = true;
    main.stop();
  });
  main.run();
  if (failure) std::rethrow_exception(failure);
  if (!ended) tarvel::panic("The main loop stopped before its operation ended");
}

// `_Exit` runs no destructors or exit handlers and flushes no streams, so both flushes must come
// first.
void exit_process(int status) {
  if (auto logger = spdlog::default_logger()) logger->flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace tarvel_node
