#pragma once
// Loggers named after the code that logs ("tarvel_api::manager"), writing to
// the process-wide logger's sinks.

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace tarvel_api::internal {

// A logger with the given target name: the registered one of that name, or
// a copy of the default logger under that name.
inline std::shared_ptr<spdlog::logger> target_logger(const std::string& name) {
  if (auto registered = spdlog::get(name)) return registered;
  return spdlog::default_logger()->clone(name);
}

}  // namespace tarvel_api::internal
