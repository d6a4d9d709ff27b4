#pragma once
// The dispatcher's logger (target "tarvel::runtime::dispatcher"), shared by
// the dispatcher, its migration workers and the supervisor extensions.

#include <spdlog/spdlog.h>

namespace tarvel {

spdlog::logger& dispatcher_log();

}  // namespace tarvel
