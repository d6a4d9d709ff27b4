#pragma once
// The supervisor's log target, "tarvel_supervisor".

#include <string_view>

namespace spdlog {
class logger;
}

namespace tarvel_supervisor {

spdlog::logger& supervisor_log();

// The stop of a migration request that has no stored state.
inline constexpr std::string_view MISSING_MIGRATION_STATE = "BUG: Migration succeed, but does not have a stored state";

}  // namespace tarvel_supervisor
