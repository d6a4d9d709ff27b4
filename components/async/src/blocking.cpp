/*
 * Runs blocking jobs on an Asio thread pool that starts with the first job, and counts the jobs
 * not yet finished. `submit` and `try_submit` raise `pending` before they call `Impl::post`, whose
 * wrapper lowers it after the job has run, so the count covers queued and running jobs alike.
 */
#include "tarvel_async/blocking.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "tarvel_base/guard.h"

namespace tarvel_async {

struct BlockingPool::Impl {
  std::size_t threads;
  std::string name;
  std::optional<std::size_t> max_waiting;
  std::once_flag started;
  std::unique_ptr<boost::asio::thread_pool> pool;
  // Jobs handed in and not finished.
  std::atomic<std::size_t> pending{0};

  void post(std::function<void()> job);
};

BlockingPool::BlockingPool(std::size_t threads, std::string name, std::optional<std::size_t> max_waiting)
    : impl_(std::make_unique<Impl>(std::max<std::size_t>(1, threads), std::move(name), max_waiting)) {}

BlockingPool::~BlockingPool() {
  // Posted jobs hold a raw pointer to `Impl`, so they must finish before it is freed; `pool` is
  // null if nothing was ever posted.
  if (impl_->pool) impl_->pool->join();
}

std::size_t BlockingPool::size() const { return impl_->threads; }

void BlockingPool::Impl::post(std::function<void()> job) {
  std::call_once(started, [this] { pool = std::make_unique<boost::asio::thread_pool>(threads); });
  boost::asio::post(*pool, [this, job = std::move(job), short_name = name.substr(0, 15)] {
    thread_local bool named = false;
    if (!named) {
      pthread_setname_np(pthread_self(), short_name.c_str());
      named = true;
    }
    tarvel::run_guarded(job);
    pending.fetch_sub(1);
  });
}

void BlockingPool::submit(std::function<void()> job) {
  impl_->pending.fetch_add(1);
  impl_->post(std::move(job));
}

bool BlockingPool::try_submit(std::function<void()> job) {
  if (impl_->max_waiting) {
    // With 4 threads and `max_waiting` 2 the limit is 6, so a seventh unfinished job is refused.
    const std::size_t limit = impl_->threads + *impl_->max_waiting;
    std::size_t now = impl_->pending.load();
    // A failed exchange reloads `now`, so the limit is checked again and racing callers cannot
    // pass it together.
    do {
      if (now >= limit) return false;
    } while (!impl_->pending.compare_exchange_weak(now, now + 1));
  } else {
    impl_->pending.fetch_add(1);
  }
  impl_->post(std::move(job));
  return true;
}

std::size_t BlockingPool::pending() const { return impl_->pending.load(); }

BlockingPool& blocking_pool() {
  // Never destroyed: jobs may still be queued when static destruction runs,
  // and their requesters' loops are gone by then anyway.
  static auto* pool = new BlockingPool(std::max<std::size_t>(2, std::thread::hardware_concurrency()), "blocking");
  return *pool;
}

}  // namespace tarvel_async
