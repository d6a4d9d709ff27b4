#include "tarvel_async/loop.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarvel_base/guard.h"

namespace tarvel_async {

namespace asio = boost::asio;

namespace {

// Whether a loop's context still takes posts. Another thread may free the
// context as soon as its teardown has begun, so a post happens only under the
// lock and only while the context is open; its teardown closes it under the
// same lock, before it destroys any queued work or frees anything.
struct LoopLife {
  std::mutex mutex;
  bool open = true;
  // Teardown hooks by registration number.
  std::uint64_t next_hook = 0;
  std::map<std::uint64_t, std::function<void()>> hooks;
};

// Owned by the loop's context, which shuts its services down (this one among
// the first: it is added after the context's own scheduler) before it
// destroys queued work and frees them.
class LoopLifeService final : public asio::execution_context::service {
 public:
  using key_type = LoopLifeService;
  static asio::execution_context::id id;

  explicit LoopLifeService(asio::execution_context& context)
      : asio::execution_context::service(context), life(std::make_shared<LoopLife>()) {}

  const std::shared_ptr<LoopLife> life;

 private:
  void shutdown() override {
    std::map<std::uint64_t, std::function<void()>> hooks;
    {
      std::lock_guard lock(life->mutex);
      life->open = false;
      hooks.swap(life->hooks);
    }
    // Outside the lock: a hook may wake tasks, which takes it.
    for (auto& [number, hook] : hooks) hook();
  }
};

asio::execution_context::id LoopLifeService::id;

std::shared_ptr<LoopLife> life_of(const Executor& loop) {
  return asio::use_service<LoopLifeService>(asio::query(loop, asio::execution::context)).life;
}

}  // namespace

struct LoopTeardownHook::Registration {
  std::shared_ptr<LoopLife> life;
  std::uint64_t number = 0;
};

LoopTeardownHook::LoopTeardownHook(const Executor& loop, std::function<void()> hook)
    : registration_(std::make_unique<Registration>()) {
  registration_->life = life_of(loop);
  {
    std::lock_guard lock(registration_->life->mutex);
    if (registration_->life->open) {
      registration_->number = registration_->life->next_hook++;
      registration_->life->hooks.emplace(registration_->number, std::move(hook));
      return;
    }
  }
  hook();
}

LoopTeardownHook::~LoopTeardownHook() {
  std::lock_guard lock(registration_->life->mutex);
  registration_->life->hooks.erase(registration_->number);
}

// Touched only on the loop: `timer` and `signalled` need no lock. The timer
// belongs to the waiting task's frame, so that it goes away with the task
// (also when the loop is torn down with the task still waiting).
struct LoopEvent::State {
  explicit State(Executor loop) : loop(std::move(loop)), life(life_of(this->loop)) {}
  Executor loop;
  std::shared_ptr<LoopLife> life;
  bool signalled = false;
  asio::steady_timer* timer = nullptr;
};

LoopEvent::LoopEvent(Executor loop) : state_(std::make_shared<State>(std::move(loop))) {}

const Executor& LoopEvent::loop() const { return state_->loop; }

void LoopEvent::notify() const {
  std::lock_guard lock(state_->life->mutex);
  // A loop whose teardown has begun runs nothing any more: nobody to wake.
  if (!state_->life->open) return;
  asio::post(state_->loop, [state = state_] {
    state->signalled = true;
    if (state->timer != nullptr) state->timer->cancel();
  });
}

asio::awaitable<void> LoopEvent::wait() const {
  auto state = state_;
  if (state->signalled) {
    state->signalled = false;
    co_return;
  }
  asio::steady_timer timer(state->loop, asio::steady_timer::time_point::max());
  state->timer = &timer;
  struct Release {
    State* state;
    ~Release() { state->timer = nullptr; }
  } release{state.get()};
  while (!state->signalled) {
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  state->signalled = false;
}

void spawn_on(const Executor& loop, std::function<asio::awaitable<void>()> task) {
  asio::co_spawn(loop, std::move(task), [](std::exception_ptr error) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (...) {
        tarvel::die_with_current_exception();
      }
    }
  });
}

void post_after(const Executor& loop, std::chrono::nanoseconds delay, std::function<void()> action) {
  auto timer = std::make_shared<asio::steady_timer>(loop, delay);
  timer->async_wait([timer, action = std::move(action)](const boost::system::error_code& error) {
    if (!error) action();
  });
}

asio::awaitable<void> sleep_for(std::chrono::nanoseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<Executor> current_loop() { co_return co_await asio::this_coro::executor; }

std::thread run_system(std::string name, std::function<asio::awaitable<void>()> operation) {
  return tarvel::spawn_guarded([name = std::move(name), operation = std::move(operation)]() mutable {
    // Thread names are limited to 15 bytes; a longer name is cut.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    asio::io_context loop(1);
    std::exception_ptr failure;
    asio::co_spawn(loop, std::move(operation), [&](std::exception_ptr error) {
      failure = error;
      loop.stop();
    });
    loop.run();
    if (failure) std::rethrow_exception(failure);
  });
}

std::size_t available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace tarvel_async
