/*
 * Keeps repeated refusals from flooding the log. The first is logged at once and opens an
 * interval; later ones are only counted, with the last text kept. An interval that counted some
 * ends in one summary and is followed by another, while a quiet one closes the run, so the next
 * refusal is logged at once again.
 */
#include "tarvel_node/transport/network/refusal_log.h"

#include <utility>

#include <spdlog/spdlog.h>

#include "network_log.h"

namespace tarvel_node {

std::shared_ptr<RefusalLog> RefusalLog::create(std::chrono::milliseconds interval) {
  return std::shared_ptr<RefusalLog>(new RefusalLog(interval));
}

void RefusalLog::refused(const tarvel_async::Executor& loop, std::string text) {
  {
    std::lock_guard lock(mutex_);
    if (running_) {
      ++counted_;
      last_ = std::move(text);
      return;
    }
    running_ = true;
  }
  network_log()->warn("{}", text);
  std::weak_ptr<RefusalLog> self = weak_from_this();
  tarvel_async::post_after(loop, interval_, [self, loop] {
    if (auto log = self.lock()) log->end_interval(loop);
  });
}

void RefusalLog::end_interval(const tarvel_async::Executor& loop) {
  std::size_t counted = 0;
  std::string last;
  {
    std::lock_guard lock(mutex_);
    counted = std::exchange(counted_, 0);
    last = std::exchange(last_, {});
    if (counted == 0) {
      // Cleared under the same lock that read the count, so a concurrent refusal is either counted
      // before or starts a new run.
      running_ = false;
      return;
    }
  }
  network_log()->warn("Rejected {} more incoming peer connections in the last {} ms; the last: {}", counted,
                      interval_.count(), last);
  std::weak_ptr<RefusalLog> self = weak_from_this();
  tarvel_async::post_after(loop, interval_, [self, loop] {
    if (auto log = self.lock()) log->end_interval(loop);
  });
}

}  // namespace tarvel_node
