#pragma once
// The node's logger: one line per record on standard error,
//
//   [2024-05-01T10:00:00.123456789Z INFO  tarvel::runtime::dispatcher] text
//
// with the UTC time to the nanosecond, the level padded to five characters
// and the logging target. The level filter comes from the environment
// variable TARVEL_LOG: a comma-separated list of "level" (the default) and
// "target=level" entries, where a target also covers the targets below it
// ("tarvel::runtime" covers "tarvel::runtime::dispatcher"); levels are error,
// warn, info, debug, trace and off. Without TARVEL_LOG only errors are
// written. TARVEL_LOG_STYLE chooses colour: "auto" (the default), "always" or
// "never".

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

namespace tarvel {

struct LoggerError {
  std::string text;
  const std::string& message() const { return text; }
};

// Installs the logger, once per process, and makes it spdlog's default
// logger (target "tarvel"). A second call returns an error and changes
// nothing.
std::expected<void, LoggerError> init_logger();

// The logger of `target`, created on first use with the level the filter
// gives it. Any thread.
std::shared_ptr<spdlog::logger> logger_for(std::string_view target);

}  // namespace tarvel
