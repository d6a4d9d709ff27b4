#pragma once
// Waiting in tests: running a coroutine to its end on a loop of its own, and
// waiting for a condition that another thread brings about.

#include <chrono>
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace tarvel_testing {

// Runs `task` on a fresh single-threaded loop and returns its result.
template <typename T>
T run_sync(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

// Whether `check` comes true within about ten seconds, asked every 5 ms:
// for events that give the test no signal of their own, such as a server
// starting to accept connections.
template <typename F>
bool eventually(F check) {
  for (int i = 0; i < 2000; ++i) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace tarvel_testing
