#pragma once
// Capturing the default logger's lines in tests.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

namespace tarvel_testing {

// A sink installed once on the default logger, into which captures add and
// from which they remove their own sinks under its lock: server threads may
// still be logging while a capture ends, and a logger's own sink list must
// not change while others log through it.
inline std::shared_ptr<spdlog::sinks::dist_sink_mt> capture_hub() {
  static const auto hub = [] {
    auto h = std::make_shared<spdlog::sinks::dist_sink_mt>();
    spdlog::default_logger()->sinks().push_back(h);
    return h;
  }();
  return hub;
}

// Captures the default logger's records at `level` and above as
// "<logger name>|<level>|<text>" lines while it lives.
class LogCapture {
 public:
  explicit LogCapture(spdlog::level::level_enum level = spdlog::level::trace)
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1024)),
        logger_(spdlog::default_logger()),
        old_level_(logger_->level()) {
    sink_->set_pattern("%n|%l|%v");
    capture_hub()->add_sink(sink_);
    logger_->set_level(level);
  }
  ~LogCapture() {
    capture_hub()->remove_sink(sink_);
    logger_->set_level(old_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const { return sink_->last_formatted(); }

  // Waits (up to a few seconds) until `count` lines at `level` were captured:
  // other threads log after the client already saw the outcome.
  std::vector<std::string> wait_texts(std::string_view level, std::size_t count) const {
    for (int i = 0; i < 500; ++i) {
      auto found = texts(level);
      if (found.size() >= count) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return texts(level);
  }

  // The texts (without logger name and level) of the lines at `level`.
  std::vector<std::string> texts(std::string_view level) const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      auto first = line.find('|');
      auto second = line.find('|', first + 1);
      if (line.substr(first + 1, second - first - 1) == level) {
        auto text = line.substr(second + 1);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        out.push_back(text);
      }
    }
    return out;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum old_level_;
};

}  // namespace tarvel_testing
