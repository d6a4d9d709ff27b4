#pragma once
// Test helpers: running a coroutine to its end, and capturing log lines of
// the default logger.

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tarvel_testing/async.h"
#include "tarvel_testing/log_capture.h"

namespace tarvel_api::testing {

using tarvel_testing::run_sync;

using tarvel_testing::capture_hub;
using tarvel_testing::LogCapture;

}  // namespace tarvel_api::testing
