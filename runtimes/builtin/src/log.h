#pragma once
// The service runtime's logger (target "tarvel_builtin::runtime"), shared by
// the runtime, its builder and the broadcasters.

#include <spdlog/spdlog.h>

namespace tarvel_builtin {

spdlog::logger& runtime_log();

}  // namespace tarvel_builtin
