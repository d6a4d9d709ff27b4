#include "tarvel/blockchain/pool_admission.h"

#include <algorithm>
#include <vector>

#include "tarvel_async/loop.h"

namespace tarvel {

// One waiting submission, woken on its own loop either by `set_pooled`
// (taken off the queue then) or by its deadline.
struct PoolAdmission::Waiter {
  explicit Waiter(tarvel_async::LoopEvent event) : event(std::move(event)) {}
  tarvel_async::LoopEvent event;
};

bool PoolAdmission::try_reserve() {
  const std::uint64_t limit = submission_capacity();
  std::uint64_t current = in_flight_.load(std::memory_order_relaxed);
  for (;;) {
    if (pooled() + current >= limit) return false;
    if (in_flight_.compare_exchange_weak(current, current + 1, std::memory_order_relaxed)) return true;
  }
}

void PoolAdmission::release() {
  std::uint64_t current = in_flight_.load(std::memory_order_relaxed);
  while (current > 0 && !in_flight_.compare_exchange_weak(current, current - 1, std::memory_order_relaxed)) {
  }
}

std::uint64_t PoolAdmission::room() const {
  const std::uint64_t taken = pooled() + in_flight();
  const std::uint64_t limit = submission_capacity();
  return taken >= limit ? 0 : limit - taken;
}

void PoolAdmission::set_pooled(std::uint64_t len) {
  pooled_.store(len, std::memory_order_relaxed);
  if (waiting_count_.load(std::memory_order_acquire) == 0) return;
  std::uint64_t room_left = room();
  std::lock_guard lock(mutex_);
  while (room_left > 0 && !waiters_.empty()) {
    waiters_.front()->event.notify();
    waiters_.pop_front();
    --room_left;
  }
  waiting_count_.store(waiters_.size(), std::memory_order_release);
}

std::size_t PoolAdmission::waiting() const { return waiting_count_.load(std::memory_order_acquire); }

bool PoolAdmission::enqueue(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  if (waiters_.size() >= MAX_WAITING_SUBMISSIONS) return false;
  waiters_.push_back(waiter);
  waiting_count_.store(waiters_.size(), std::memory_order_release);
  return true;
}

void PoolAdmission::dequeue(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  const auto found = std::find(waiters_.begin(), waiters_.end(), waiter);
  if (found == waiters_.end()) return;
  waiters_.erase(found);
  waiting_count_.store(waiters_.size(), std::memory_order_release);
}

boost::asio::awaitable<bool> PoolAdmission::wait_until(std::chrono::steady_clock::time_point deadline) {
  if (!refuses_submissions()) co_return true;
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) co_return false;
  const auto loop = co_await tarvel_async::current_loop();
  auto waiter = std::make_shared<Waiter>(tarvel_async::LoopEvent(loop));
  // The deadline's wake-up; one that comes after the wait ended finds
  // nobody waiting and is dropped with the event.
  tarvel_async::post_after(loop, left, [event = waiter->event] { event.notify(); });
  for (;;) {
    if (!enqueue(waiter)) co_return false;
    // Room that came between the check and the enqueue woke nobody.
    if (!refuses_submissions()) {
      dequeue(waiter);
      co_return true;
    }
    co_await waiter->event.wait();
    dequeue(waiter);
    if (!refuses_submissions()) co_return true;
    // Woken for room that another submission took first: wait on, as long
    // as the deadline allows.
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
  }
}

boost::asio::awaitable<bool> PoolAdmission::wait_for_room() {
  return wait_until(std::chrono::steady_clock::now() + patience_);
}

boost::asio::awaitable<bool> PoolAdmission::reserve_waiting() {
  const auto deadline = std::chrono::steady_clock::now() + patience_;
  while (!try_reserve()) {
    if (!co_await wait_until(deadline)) co_return false;
  }
  co_return true;
}

}  // namespace tarvel
