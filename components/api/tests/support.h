#pragma once
// Test helpers: running a coroutine to its end, and capturing log lines of
// the default logger.

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tarvel_testing/log_capture.h"

namespace tarvel_api::testing {

// Runs `task` on a fresh single-threaded loop and returns its result.
template <typename T>
T run_sync(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

using tarvel_testing::capture_hub;
using tarvel_testing::LogCapture;

}  // namespace tarvel_api::testing
