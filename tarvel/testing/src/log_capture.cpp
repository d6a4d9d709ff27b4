/*
 * Collects a logger's records in memory so that a test can read them or wait for them. A record
 * passes from the logger through its hub to the attached sinks, which store it as a line and wake
 * any waiters; the capture's methods copy those lines and filter them by level. Waiting has no
 * time limit.
 */
#include "tarvel_core_testing/log_capture.h"

#include <algorithm>
#include <map>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include "tarvel_base/log.h"

namespace tarvel_core_testing {

class CollectingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  template <typename Predicate>
  std::vector<std::string> wait_until(Predicate done) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping, so records captured earlier count. The base sink
    // holds this same mutex around `sink_it_`, so no record slips in between test and sleep.
    added_.wait(lock, [&] { return done(lines_); });
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    const auto level = spdlog::level::to_string_view(message.level);
    lines_.push_back(std::string(level.data(), level.size()) + "|" +
                     std::string(message.payload.data(), message.payload.size()));
    added_.notify_all();
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
  std::condition_variable added_;
};

namespace {

// The hub of `target`, attached to its logger on first use.
std::shared_ptr<spdlog::sinks::dist_sink_mt> hub_for(const std::shared_ptr<spdlog::logger>& logger) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<spdlog::sinks::dist_sink_mt>, std::less<>> hubs;
  std::lock_guard lock(mutex);
  // Keyed by logger name, so a later capture of the same target reuses the hub.
  auto& hub = hubs[logger->name()];
  if (!hub) {
    hub = std::make_shared<spdlog::sinks::dist_sink_mt>();
    logger->sinks().push_back(hub);
  }
  return hub;
}

std::vector<std::string> texts_at(const std::vector<std::string>& lines, std::string_view level) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    // Splits at the first bar only: "info|a|b" yields the text "a|b".
    const auto bar = line.find('|');
    if (std::string_view(line).substr(0, bar) == level) out.push_back(line.substr(bar + 1));
  }
  return out;
}

}  // namespace

LogCapture::LogCapture(std::string_view target, spdlog::level::level_enum level)
    : logger_(tarvel::logger_for(target)), old_level_(logger_->level()), sink_(std::make_shared<CollectingSink>()) {
  // Attached before the level changes, so newly enabled records already find the sink.
  hub_for(logger_)->add_sink(sink_);
  logger_->set_level(level);
}

LogCapture::~LogCapture() {
  // Restores the level found at construction, so overlapping captures of one target must end in
  // reverse order.
  logger_->set_level(old_level_);
  hub_for(logger_)->remove_sink(sink_);
}

std::vector<std::string> LogCapture::lines() const { return sink_->lines(); }

std::vector<std::string> LogCapture::texts(std::string_view level) const { return texts_at(lines(), level); }

std::vector<std::string> LogCapture::wait_texts(std::string_view level, std::size_t count) const {
  return texts_at(sink_->wait_until([&](const std::vector<std::string>& lines) {
                    return texts_at(lines, level).size() >= count;
                  }),
                  level);
}

void LogCapture::wait_text(std::string_view level, std::string_view text) const {
  sink_->wait_until([&](const std::vector<std::string>& lines) {
    const auto found = texts_at(lines, level);
    return std::find(found.begin(), found.end(), text) != found.end();
  });
}

}  // namespace tarvel_core_testing
