#pragma once
// Refused incoming connections, logged at a bounded rate.
//
// A flood of connections must not become a flood of log lines: the first
// refusal of an interval is logged in full, at warning level; the ones after
// it are only counted, and when the interval ends one line gives their
// count ("Rejected {} more incoming peer connections in the last {} ms;
// the last: {}"). An interval that counted refusals is followed by another,
// so a steady flood costs one line per interval; a quiet one ends the
// series, and the next refusal is logged in full again.
//
// Shared by the listener and the incoming connection tasks on any thread.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "tarvel_async/loop.h"

namespace tarvel_node {

// How often refused incoming connections are summed up in the log.
inline constexpr std::chrono::milliseconds REFUSAL_LOG_INTERVAL{10000};

class RefusalLog : public std::enable_shared_from_this<RefusalLog> {
 public:
  static std::shared_ptr<RefusalLog> create(std::chrono::milliseconds interval = REFUSAL_LOG_INTERVAL);
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;

  // Reports one refusal whose full log text is `text`; the interval's
  // summary is written on `loop` when the interval ends.
  void refused(const tarvel_async::Executor& loop, std::string text);

 private:
  explicit RefusalLog(std::chrono::milliseconds interval) : interval_(interval) {}
  // Ends the running interval: logs its count, and starts the next one when
  // there was any.
  void end_interval(const tarvel_async::Executor& loop);

  std::chrono::milliseconds interval_;
  std::mutex mutex_;
  bool running_ = false;
  std::size_t counted_ = 0;
  std::string last_;
};

}  // namespace tarvel_node
