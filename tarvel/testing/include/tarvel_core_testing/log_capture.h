#pragma once
// Capturing the records of one logging target in tests.
//
// Each target gets one collecting hub, attached to its logger once and never
// detached; captures add and remove their own sinks under the hub's lock, so
// threads may keep logging while captures come and go. A capture lowers the
// logger's level while it lives (loggers start with the environment's
// filter, errors only by default).

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

namespace spdlog {
class logger;
}

namespace tarvel_core_testing {

class CollectingSink;

class LogCapture {
 public:
  // Captures the records of `target` at `level` and above.
  explicit LogCapture(std::string_view target = "tarvel::runtime::dispatcher",
                      spdlog::level::level_enum level = spdlog::level::trace);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every captured record as "<level>|<text>" ("info|...", "error|..."),
  // oldest first.
  std::vector<std::string> lines() const;
  // The texts of the records at `level` ("info", "warning", "error", ...).
  std::vector<std::string> texts(std::string_view level) const;
  // Blocks until `count` records at `level` were captured, then returns
  // their texts: for records logged by other threads.
  std::vector<std::string> wait_texts(std::string_view level, std::size_t count) const;
  // Blocks until a record at `level` with exactly `text` was captured.
  void wait_text(std::string_view level, std::string_view text) const;

 private:
  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum old_level_;
  std::shared_ptr<CollectingSink> sink_;
};

}  // namespace tarvel_core_testing
