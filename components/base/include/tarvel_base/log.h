#pragma once
// The process's loggers, one per logging target: one line per record on
// standard error,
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
//
// Code logs through the logger of its target (`target_logger`), never
// through spdlog's default logger directly, so that the filter can tell the
// targets apart. Any thread.

#include <algorithm>
#include <cstddef>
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

// Installs a plain default logger on standard error at error level, once,
// for programs and tests that do not call `init_logger`. Later calls do
// nothing.
void init_default_logger();

// The logger of `target`, created on first use with the level the filter
// gives it.
std::shared_ptr<spdlog::logger> logger_for(std::string_view target);

// A logging target's name as a template argument.
template <std::size_t N>
struct LogTarget {
  constexpr LogTarget(const char (&text)[N]) { std::copy_n(text, N, name); }
  char name[N];
};

// The logger of `target`, looked up on the first call only: what a file
// logs through, e.g. `tarvel::target_logger<"tarvel_node::handler">()->info(...)`.
template <LogTarget target>
const std::shared_ptr<spdlog::logger>& target_logger() {
  static const std::shared_ptr<spdlog::logger> logger = logger_for(target.name);
  return logger;
}

}  // namespace tarvel
