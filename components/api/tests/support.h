#pragma once
// Test helpers: running a coroutine to its end, and capturing log lines of
// the default logger.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

namespace tarvel_api::testing {

// Runs `task` on a fresh single-threaded loop and returns its result.
template <typename T>
T run_sync(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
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
    logger_->sinks().push_back(sink_);
    logger_->set_level(level);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    std::erase(sinks, sink_);
    logger_->set_level(old_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const { return sink_->last_formatted(); }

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

}  // namespace tarvel_api::testing
