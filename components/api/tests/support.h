#pragma once
// Test helpers: running a coroutine to its end, and capturing the
// framework's log lines.

#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tarvel_testing/async.h"
#include "tarvel_testing/log_capture.h"

namespace tarvel_api::testing {

using tarvel_testing::run_sync;

using tarvel_testing::capture_hub;
using tarvel_testing::LogCapture;

// Every logging target of the framework: the answers, the web backend and
// the API manager.
inline const std::vector<std::string_view> API_LOG_TARGETS = {"tarvel_api", "tarvel_api::web", "tarvel_api::manager"};

}  // namespace tarvel_api::testing
