/*
 * Runs jobs on a named thread pool that is created by the first submit, so a pool that gets no job
 * starts no threads.
 */
#include "tarvel_api/blocking.h"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "tarvel/guard.h"

namespace tarvel_api {

struct BlockingPool::Impl {
  std::size_t threads;
  std::string name;
  std::once_flag started;
  std::unique_ptr<boost::asio::thread_pool> pool;
};

// A count of 0 is raised to 1, since a pool without threads would take jobs and run none.
BlockingPool::BlockingPool(std::size_t threads, std::string name)
    : impl_(std::make_unique<Impl>(std::max<std::size_t>(1, threads), std::move(name))) {}

BlockingPool::~BlockingPool() {
  // The pool is null when nothing was ever submitted; otherwise join waits until the queued jobs
  // have run.
  if (impl_->pool) impl_->pool->join();
}

std::size_t BlockingPool::size() const { return impl_->threads; }

void BlockingPool::submit(std::function<void()> job) {
  std::call_once(impl_->started, [this] { impl_->pool = std::make_unique<boost::asio::thread_pool>(impl_->threads); });
  // Linux allows a thread name 15 characters plus the terminator, and pthread_setname_np fails on
  // a longer one, hence the cut.
  boost::asio::post(*impl_->pool, [job = std::move(job), name = impl_->name.substr(0, 15)] {
    thread_local bool named = false;
    if (!named) {
      pthread_setname_np(pthread_self(), name.c_str());
      named = true;
    }
    tarvel::run_guarded(job);
  });
}

BlockingPool& blocking_pool() {
  // Never destroyed: jobs may still be queued when static destruction runs,
  // and their requesters' loops are gone by then anyway.
  static auto* pool = new BlockingPool(std::max<std::size_t>(2, std::thread::hardware_concurrency()), "blocking");
  return *pool;
}

}  // namespace tarvel_api
