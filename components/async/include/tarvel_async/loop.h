#pragma once
// Small tools over single-threaded event loops: a wake-up event that any
// thread may signal, starting a task or a delayed call on a loop, and the
// named system thread that runs one operation to its end.
//
// A loop is an Asio executor whose context one thread runs. Everything that
// a loop owns is touched only from that thread; other threads reach it by
// posting (which these tools do for them).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>

namespace tarvel_async {

using Executor = boost::asio::any_io_executor;

// A wake-up signal for one task on one loop. `notify` may be called from any
// thread, also while another thread tears the loop down (once the teardown
// has begun it does nothing); `wait` only from a task on the event's loop,
// one at a time. A notification that arrives while nobody waits is kept
// (once) for the next `wait`, so none is lost.
class LoopEvent {
 public:
  explicit LoopEvent(Executor loop);

  // Wakes the waiting task, or the next one to wait.
  void notify() const;
  // Completes after a notification; consumes it.
  boost::asio::awaitable<void> wait() const;

  const Executor& loop() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Runs a hook once when a loop's context begins its teardown: on the thread
// that tears it down, when nothing runs on the loop any more and before its
// queued work is destroyed (a task waiting there may never run again, not
// even its destructors). When the teardown has begun already, the hook runs
// at once, in the constructor. Dropping the handle unregisters the hook. The
// hook must not block; it may post to other loops.
class LoopTeardownHook {
 public:
  LoopTeardownHook(const Executor& loop, std::function<void()> hook);
  ~LoopTeardownHook();
  LoopTeardownHook(const LoopTeardownHook&) = delete;
  LoopTeardownHook& operator=(const LoopTeardownHook&) = delete;

 private:
  struct Registration;
  std::unique_ptr<Registration> registration_;
};

// Starts `task` on `loop`. An exception that escapes the task is logged at
// error level and ends the process, as at the top of a thread.
void spawn_on(const Executor& loop, std::function<boost::asio::awaitable<void>()> task);

// Calls `action` on `loop` after `delay` (unless the loop stops first).
void post_after(const Executor& loop, std::chrono::nanoseconds delay, std::function<void()> action);

// Waits `delay` on the current loop.
boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds delay);

// The loop the calling task runs on.
boost::asio::awaitable<Executor> current_loop();

// A named system: one thread, named `name`, with one single-threaded loop
// that runs `operation` to its end and then stops. Join the returned thread
// to wait for it. An exception from the operation ends the process.
std::thread run_system(std::string name, std::function<boost::asio::awaitable<void>()> operation);

// The number of processors this process may run on (its CPU affinity): how
// many loops or pool threads keep it busy.
std::size_t available_processors();

}  // namespace tarvel_async
