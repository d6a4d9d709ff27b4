// g++ 12 reports a false mismatched delete on the coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "vask/upload_budget.h"

#include <algorithm>
#include <utility>

#include "tarvel_async/loop.h"

namespace vask {

// A request waiting for the budget: woken whenever some of it comes back
// and once at its deadline, it then tries again.
struct UploadBudget::Waiter {
  explicit Waiter(tarvel_async::Executor loop) : wake(std::move(loop)) {}
  tarvel_async::LoopEvent wake;
};

UploadBudget::UploadBudget(std::size_t bytes) : limit_(bytes) {}

// The caller must hold mutex_: the check and the addition have to be one step, or two callers
// could both fit into the same free bytes. With a limit of 100 and 80 reserved, 20 is taken and 21
// is refused with nothing changed.
bool UploadBudget::try_take(std::size_t bytes) {
  if (reserved_ + bytes > limit_) return false;
  reserved_ += bytes;
  return true;
}

void UploadBudget::give_back(std::size_t bytes) {
  std::list<std::shared_ptr<Waiter>> woken;
  {
    const std::lock_guard lock(mutex_);
    reserved_ -= bytes;
    // Copied so that notify runs without the mutex; the shared pointers keep a waiter alive even
    // if it leaves the list meanwhile.
    woken = waiters_;
  }
  for (const auto& waiter : woken) waiter->wake.notify();
}

void UploadBudget::add_held(std::size_t bytes) {
  const std::size_t now = held_.fetch_add(bytes) + bytes;
  std::size_t peak = peak_held_.load();
  // Raises the peak to this total unless another thread stored a higher one. A failed exchange
  // reloads peak, so the comparison is made afresh.
  while (now > peak && !peak_held_.compare_exchange_weak(peak, now)) {
  }
}

std::size_t UploadBudget::reserved() const {
  const std::lock_guard lock(mutex_);
  return reserved_;
}

boost::asio::awaitable<std::optional<UploadBudget::Reservation>> UploadBudget::reserve(
    std::size_t bytes, std::chrono::milliseconds patience) {
  // A request over the whole limit is cut to it, so it can still succeed once nothing else is
  // reserved.
  bytes = std::min(bytes, limit_);
  {
    const std::lock_guard lock(mutex_);
    if (try_take(bytes)) co_return Reservation(this, bytes);
  }
  const auto loop = co_await tarvel_async::current_loop();
  auto waiter = std::make_shared<Waiter>(loop);
  std::list<std::shared_ptr<Waiter>>::iterator place;
  {
    const std::lock_guard lock(mutex_);
    // Registered before the next try: bytes given back since the failed try above are found by the
    // loop's first try, and later ones wake the waiter.
    place = waiters_.insert(waiters_.end(), waiter);
  }
  // Leaves the list however the wait ends, its task torn down included.
  struct Leave {
    UploadBudget* budget;
    std::list<std::shared_ptr<Waiter>>::iterator place;
    ~Leave() {
      const std::lock_guard lock(budget->mutex_);
      budget->waiters_.erase(place);
    }
  } leave{this, place};
  const auto deadline = std::chrono::steady_clock::now() + patience;
  // Weak, so the timer doesn't keep the waiter past the end of the wait.
  const std::weak_ptr<Waiter> weak = waiter;
  tarvel_async::post_after(loop, patience, [weak] {
    if (auto held = weak.lock()) held->wake.notify();
  });
  for (;;) {
    {
      const std::lock_guard lock(mutex_);
      // The lock's scope ends before that of leave, whose destructor takes the same mutex.
      if (try_take(bytes)) co_return Reservation(this, bytes);
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    co_await waiter->wake.wait();
  }
}

UploadBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)),
      held_(std::exchange(other.held_, 0)) {}

UploadBudget::Reservation& UploadBudget::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

UploadBudget::Reservation::~Reservation() { release(); }

// The argument is the new total, not a change: holding(100) and then holding(40) takes 60 off
// held_.
void UploadBudget::Reservation::holding(std::size_t bytes) {
  if (budget_ == nullptr) return;
  if (bytes >= held_) {
    budget_->add_held(bytes - held_);
  } else {
    budget_->held_.fetch_sub(held_ - bytes);
  }
  held_ = bytes;
}

void UploadBudget::Reservation::release() {
  if (budget_ == nullptr) return;
  // Held bytes go first, while budget_ is still set; clearing it afterwards makes a second release
  // do nothing.
  holding(0);
  budget_->give_back(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

UploadBudget& upload_budget() {
  // Never destroyed: reservations may be dropped by tasks torn down late.
  static auto* budget = new UploadBudget(UPLOAD_BUDGET);
  return *budget;
}

}  // namespace vask
