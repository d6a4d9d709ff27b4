#pragma once
// Capturing log lines in tests: the default logger's, or those of named
// logging targets.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "tarvel_base/log.h"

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

// The hub of the logger of `target` (`tarvel::logger_for`), attached to it
// once on first use, like the default logger's.
inline std::shared_ptr<spdlog::sinks::dist_sink_mt> target_hub(std::string_view target) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<spdlog::sinks::dist_sink_mt>, std::less<>> hubs;
  std::lock_guard lock(mutex);
  if (auto found = hubs.find(target); found != hubs.end()) return found->second;
  auto hub = std::make_shared<spdlog::sinks::dist_sink_mt>();
  tarvel::logger_for(target)->sinks().push_back(hub);
  hubs.emplace(std::string(target), hub);
  return hub;
}

// Captures records at `level` and above as "<logger name>|<level>|<text>"
// lines while it lives: the default logger's, or those of the given logging
// targets, in the order they were logged.
class LogCapture {
 public:
  explicit LogCapture(spdlog::level::level_enum level = spdlog::level::trace)
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1024)) {
    sink_->set_pattern("%n|%l|%v");
    attach(spdlog::default_logger(), capture_hub(), level);
  }
  explicit LogCapture(const std::vector<std::string_view>& targets,
                      spdlog::level::level_enum level = spdlog::level::trace)
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1024)) {
    sink_->set_pattern("%n|%l|%v");
    for (const auto target : targets) attach(tarvel::logger_for(target), target_hub(target), level);
  }
  ~LogCapture() {
    for (auto& held : held_) {
      held.hub->remove_sink(sink_);
      held.logger->set_level(held.old_level);
    }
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
  struct Held {
    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> hub;
    spdlog::level::level_enum old_level;
  };

  void attach(std::shared_ptr<spdlog::logger> logger, std::shared_ptr<spdlog::sinks::dist_sink_mt> hub,
              spdlog::level::level_enum level) {
    hub->add_sink(sink_);
    const auto old_level = logger->level();
    logger->set_level(level);
    held_.push_back(Held{std::move(logger), std::move(hub), old_level});
  }

  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::vector<Held> held_;
};

}  // namespace tarvel_testing
