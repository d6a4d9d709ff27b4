/*
 * Stores connect lists in a node's config file from a background thread, so the caller doesn't
 * wait for file work. store_connect_list copies a list into a channel under its mutex; the
 * detached worker takes the lists out one by one and runs the update step on each, by default a
 * load, replace and save. Manager and worker share the channel through a shared_ptr, so the worker
 * can outlive the manager. An error returned by the step is logged and the loop goes on, but an
 * exception ends the worker, and later stores panic.
 */
#include "tarvel_cli/config_manager.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <spdlog/spdlog.h>

#include "tarvel_base/log.h"
#include "tarvel_base/panic.h"
#include "tarvel_cli/config.h"
#include "tarvel_cli/io.h"

namespace tarvel_cli {

// An unbounded first-in, first-out queue with one receiver, which ends when
// it is empty and every sender is gone.
struct DefaultConfigManager::Channel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<tarvel_node::ConnectListConfig> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
};

namespace {

using Channel = DefaultConfigManager::Channel;

// The worker's loop; it owns all it uses, so nothing it touches goes away
// under it, not even at the process's exit.
void work(std::shared_ptr<Channel> channel, std::filesystem::path path, DefaultConfigManager::UpdateStep step,
          std::shared_ptr<spdlog::logger> log) {
  std::optional<std::string> failure;
  try {
    for (;;) {
      tarvel_node::ConnectListConfig list;
      {
        std::unique_lock lock(channel->mutex);
        channel->ready.wait(lock, [&] { return !channel->queue.empty() || channel->senders == 0; });
        // An empty queue here means that no sender is left. Lists queued before the manager's
        // destructor ran are therefore still handed to the step first.
        if (channel->queue.empty()) break;
        list = std::move(channel->queue.front());
        channel->queue.pop_front();
      }
      // Runs with the mutex released; holding it would make store_connect_list wait for the file.
      auto done = step(list, path);
      if (!done) log->error("Unable to update config: {}", done.error().top_line());
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  {
    // Flag and clear share one lock, so a sender either queues before the clear or sees the flag
    // down.
    std::lock_guard lock(channel->mutex);
    channel->receiver_alive = false;
    channel->queue.clear();
  }
  // A sender that comes now finds the worker gone.
  if (failure) log->error("Config manager thread failed: {}", *failure);
}

}  // namespace

std::expected<void, Error> update_connect_list(const tarvel_node::ConnectListConfig& list,
                                               const std::filesystem::path& path) {
  // Reads the file anew for each update, so edits made to it since the last save are carried over.
  auto loaded = load_config_file<config::NodeConfig>(path);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  loaded->private_config.connect_list = list;
  return save_config_file(*loaded, path);
}

DefaultConfigManager::DefaultConfigManager(std::filesystem::path path)
    : DefaultConfigManager(std::move(path), update_connect_list) {}

DefaultConfigManager::DefaultConfigManager(std::filesystem::path path, UpdateStep step)
    : channel_(std::make_shared<Channel>()) {
  std::thread(work, channel_, std::move(path), std::move(step), tarvel::logger_for("tarvel_cli::config_manager"))
      .detach();
}

DefaultConfigManager::~DefaultConfigManager() {
  {
    std::lock_guard lock(channel_->mutex);
    --channel_->senders;
  }
  channel_->ready.notify_all();
}

void DefaultConfigManager::store_connect_list(const tarvel_node::ConnectListConfig& connect_list) {
  {
    std::lock_guard lock(channel_->mutex);
    if (channel_->receiver_alive) {
      channel_->queue.push_back(connect_list);
      channel_->ready.notify_one();
      return;
    }
  }
  tarvel::panic("Can't message to ConfigManager thread");
}

}  // namespace tarvel_cli
