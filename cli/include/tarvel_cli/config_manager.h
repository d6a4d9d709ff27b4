#pragma once
// The configuration manager keeps the connect list of the node configuration
// file in step with the running node's. The node hands each new complete
// list to `store_connect_list`, which only queues it; one worker thread of
// the manager's own reloads the file, replaces its connect list whole and
// saves it (atomically, so a crash leaves the old or the new file), one list
// at a time in queue order. The file is read again for every list, so an
// operator's edits to other keys survive; a failed update is logged and the
// next list is taken.
//
// The worker is detached and never joined: it owns everything it touches
// (the queue, the path, its logger), so the process may exit while it works.
// It ends once the manager is gone and the queue is empty; lists still
// queued when the process exits are not written.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>

#include "tarvel_cli/error.h"
#include "tarvel_node/connect_list.h"
#include "tarvel_node/consensus/handler.h"

namespace tarvel_cli {

// The update step for one list: load the node configuration file at `path`,
// replace the connect list of its private part with `list`, save it to the
// same path. Fails with the load's or the save's error; a file that cannot
// be loaded is not created.
std::expected<void, Error> update_connect_list(const tarvel_node::ConnectListConfig& list,
                                               const std::filesystem::path& path);

class DefaultConfigManager final : public tarvel_node::ConfigManager {
 public:
  using UpdateStep =
      std::function<std::expected<void, Error>(const tarvel_node::ConnectListConfig&, const std::filesystem::path&)>;

  // Starts the worker for the file at `path`.
  explicit DefaultConfigManager(std::filesystem::path path);
  // The same with another update step in place of `update_connect_list`
  // (tests observe and hold the worker through it).
  DefaultConfigManager(std::filesystem::path path, UpdateStep step);
  // Lets the worker end once the queue is empty; does not wait for it.
  ~DefaultConfigManager() override;
  DefaultConfigManager(const DefaultConfigManager&) = delete;
  DefaultConfigManager& operator=(const DefaultConfigManager&) = delete;

  // Queues a copy of `connect_list` and returns at once; never touches the
  // file. Stops the program with "Can't message to ConfigManager thread"
  // when the worker has ended abnormally. Any thread.
  void store_connect_list(const tarvel_node::ConnectListConfig& connect_list) override;

  struct Channel;

 private:
  std::shared_ptr<Channel> channel_;
};

}  // namespace tarvel_cli
