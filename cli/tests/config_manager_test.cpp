// The configuration manager: the worker's updates in queue order, what
// survives them, how failures are logged, that the node never waits, and
// that a killed process leaves a file that parses.

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "config_support.h"
#include "file_support.h"
#include "tarvel_base/log.h"
#include "tarvel_base/panic.h"
#include "tarvel_cli/config_manager.h"
#include "tarvel_cli/io.h"
#include "tarvel_testing/expect.h"
#include "tarvel_testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tarvel_cli_testing::read_file;
using tarvel_cli::DefaultConfigManager;
using tarvel_cli::Error;
using tarvel_cli::config::NodeConfig;
using tarvel_node::ConnectInfo;
using tarvel_node::ConnectListConfig;

// Upper bound for the timed waits, so a lost update or log line fails the test and does not hang
// it.
constexpr auto LONG = std::chrono::minutes(1);

// The lines logged under the manager's target, as "target|level|text",
// with a wait for the next ones.
class Lines : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Installed once, before any worker runs.
  static Lines& get() {
    static const std::shared_ptr<Lines> lines = [] {
      auto sink = std::make_shared<Lines>();
      tarvel::logger_for("tarvel_cli::config_manager")->sinks().push_back(sink);
      return sink;
    }();
    return *lines;
  }
  // Waits until `count` lines were logged; all of them.
  std::vector<std::string> wait(std::size_t count) {
    // mutex_ belongs to base_sink, which holds it while it calls sink_it_. Waiting on the same
    // mutex means no line can slip in between the check and the sleep.
    std::unique_lock lock(mutex_);
    // On a timeout the lines so far are returned, so callers check the size themselves. A count of
    // 0 returns at once and serves as a snapshot.
    changed_.wait_for(lock, LONG, [&] { return lines_.size() >= count; });
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back(std::string(msg.logger_name.data(), msg.logger_name.size()) + "|" +
                     std::string(spdlog::level::to_string_view(msg.level).data()) + "|" +
                     std::string(msg.payload.data(), msg.payload.size()));
    changed_.notify_all();
  }
  void flush_() override {}

 private:
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

ConnectListConfig peers(std::vector<std::string> addresses) {
  ConnectListConfig list;
  std::uint8_t n = 1;
  for (auto& address : addresses) {
    // Each peer gets a distinct key: the first byte counts up from 1 and the other 31 stay zero.
    // Calls with the same addresses thus build equal lists, which the comparisons below rely on.
    list.peers.push_back(ConnectInfo{std::move(address), tarvel_crypto::PublicKey(std::array<std::uint8_t, 32>{n++})});
  }
  return list;
}

// Counts the worker's finished updates, so a test waits for them.
struct Progress {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t done = 0;

  DefaultConfigManager::UpdateStep step() {
    // The step captures `this`, so the Progress has to outlive every update run with it.
    return [this](const ConnectListConfig& list, const fs::path& path) {
      auto result = tarvel_cli::update_connect_list(list, path);
      {
        std::lock_guard lock(mutex);
        // Counted after the update has returned, whether it succeeded or not, so a test that saw
        // the count can read the finished file.
        ++done;
      }
      changed.notify_all();
      return result;
    };
  }
  // False if the count was not reached within LONG.
  bool wait(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, LONG, [&] { return done >= count; });
  }
};

// n0's node file, as `finalize` would write it.
class ConfigManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Puts the sink in place before a test starts its worker, since the logger's sink list is
    // changed without a lock.
    Lines::get();
    ASSERT_TRUE(tarvel_cli::save_config_file(tarvel_cli_testing::node_config(), path()));
    // The exact bytes are kept, so tests can tell an untouched or restored file from one that
    // merely parses to the same values.
    original_ = read_file(path());
  }
  fs::path path() const { return dir_.path() / "n0" / "node.toml"; }
  NodeConfig loaded() const { return tarvel_cli::load_config_file<NodeConfig>(path()).value(); }

  tarvel_testing::TempDir dir_{"cli-config-manager"};
  std::string original_;
};

TEST_F(ConfigManagerTest, ListsAreWrittenInQueueOrder) {
  Progress progress;
  DefaultConfigManager manager(path(), progress.step());
  manager.store_connect_list(peers({"10.0.0.1:6333", "10.0.0.2:6333"}));
  manager.store_connect_list(peers({"10.0.0.3:6333"}));
  ASSERT_TRUE(progress.wait(2));
  // Only the second list's peer is there: an update replaces the stored list and does not merge
  // into it.
  EXPECT_EQ(loaded().private_config.connect_list, peers({"10.0.0.3:6333"}));

  // A list, then none: the file is back to its first bytes.
  manager.store_connect_list(peers({"10.0.0.4:6333"}));
  manager.store_connect_list(ConnectListConfig{});
  ASSERT_TRUE(progress.wait(4));
  EXPECT_EQ(read_file(path()), original_);
  // Shows that the starting file already spelled out an empty list, which is why storing an empty
  // one can restore it byte for byte.
  EXPECT_NE(original_.find("[private_config.connect_list]\npeers = []\n"), std::string::npos);
}

TEST_F(ConfigManagerTest, OperatorEditsOfKnownKeysSurvive) {
  std::string edited = original_;
  const std::string anchor = "[private_config]\n";
  // Inserted right behind the section header, so that both keys belong to that table and not to a
  // later one.
  edited.insert(edited.find(anchor) + anchor.size(), "# an operator's note\nthread_pool_size = 7\nunknown_key = 1\n");
  ASSERT_TRUE(tarvel_cli::write_config_text(path(), edited));
  Progress progress;
  DefaultConfigManager manager(path(), progress.step());
  manager.store_connect_list(peers({"10.0.0.1:6333"}));
  ASSERT_TRUE(progress.wait(1));
  const NodeConfig config = loaded();
  EXPECT_EQ(config.private_config.thread_pool_size, std::optional<std::uint8_t>(7));
  EXPECT_EQ(config.private_config.connect_list, peers({"10.0.0.1:6333"}));
  // The update writes out the parsed structure, so a key with no field in it is dropped, while
  // thread_pool_size comes through.
  EXPECT_EQ(read_file(path()).find("unknown_key"), std::string::npos);

  // The same list again rewrites the file all the same: the comment goes.
  ASSERT_TRUE(tarvel_cli::write_config_text(path(), "# an operator's note\n" + read_file(path())));
  manager.store_connect_list(peers({"10.0.0.1:6333"}));
  ASSERT_TRUE(progress.wait(2));
  EXPECT_EQ(read_file(path()).find("an operator's note"), std::string::npos);
  EXPECT_EQ(loaded().private_config.thread_pool_size, std::optional<std::uint8_t>(7));
}

TEST_F(ConfigManagerTest, DeletedFileIsLoggedAndNotCreated) {
  Lines& lines = Lines::get();
  // The sink is shared by all tests in the process, so earlier tests may have left lines; only
  // what comes after this count belongs here.
  const std::size_t before = lines.wait(0).size();
  // With the file gone the update's load fails, and it returns before the save that could have
  // created a new one.
  fs::remove(path());
  DefaultConfigManager manager(path());
  manager.store_connect_list(peers({"10.0.0.1:6333"}));
  const auto logged = lines.wait(before + 1);
  ASSERT_EQ(logged.size(), before + 1);
  // Only the error's top line is logged, which is the loading context and not the system's reason
  // beneath it.
  EXPECT_EQ(logged.back(),
            "tarvel_cli::config_manager|error|Unable to update config: loading config from " + path().string());
  EXPECT_FALSE(fs::exists(path()));
  // The direct step fails the same way.
  auto direct = tarvel_cli::update_connect_list(ConnectListConfig{}, path());
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().top_line(), "loading config from " + path().string());
  EXPECT_FALSE(fs::exists(path()));
}

// Runs `body` in a child process; its exit status.
int in_child(const std::function<int()>& body) {
  // Flushes first, because output still buffered at the fork would be copied into the child and
  // could be printed twice.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  // _exit skips the exit handlers and static destructors inherited from the test program, which
  // are the parent's to run.
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A death by signal is mapped above 128, as shells do: signal 9 gives 137, which can't be
  // mistaken for the small codes the body returns.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(ConfigManagerTest, ReadOnlyFileIsLoggedAndKept) {
  // The child drops root, which would write anything; it may read the file
  // and pass through its folders, but not write either.
  fs::permissions(path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  for (fs::path folder = path().parent_path(); ::geteuid() == 0 && folder != folder.root_path();
       folder = folder.parent_path()) {
    if ((fs::status(folder).permissions() & fs::perms::others_exec) == fs::perms::none) {
      fs::permissions(folder, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    }
  }
  Lines& lines = Lines::get();
  const int status = in_child([&] {
    // Groups go first and the user last, because once the user id is given up the process may no
    // longer change its groups. Status 2 marks a failed set-up, 3 a wrong number of lines and 4 a
    // wrong text.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) return 2;
    const std::size_t before = lines.wait(0).size();
    // Created inside the child, since fork copies only the calling thread and a worker started
    // earlier would not exist here.
    DefaultConfigManager manager(path());
    manager.store_connect_list(peers({"10.0.0.1:6333"}));
    const auto logged = lines.wait(before + 1);
    if (logged.size() != before + 1) return 3;
    // The file can still be read, so the load succeeds and the message names the saving step.
    const std::string expected =
        "tarvel_cli::config_manager|error|Unable to update config: saving config to " + path().string();
    return logged.back() == expected ? 0 : 4;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(path()), original_);
}

TEST_F(ConfigManagerTest, StoreNeverWaitsForTheWorker) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  Progress progress;
  auto update = progress.step();
  // Read and written only by the worker's calls, which run one after another, so it needs no lock.
  bool first = true;
  DefaultConfigManager manager(path(), [&](const ConnectListConfig& list, const fs::path& file) {
    if (first) {
      first = false;
      // Tells the test that the worker has taken the first list and is inside the update.
      entered.set_value();
      released.wait();  // held inside the update
    }
    return update(list, file);
  });
  manager.store_connect_list(peers({"10.0.0.1:6333"}));
  entered.get_future().wait();
  // The worker is held; these return all the same.
  for (int i = 2; i <= 5; ++i) manager.store_connect_list(peers({"10.0.0." + std::to_string(i) + ":6333"}));
  // Reached only because the four stores above returned while the first update was still held. A
  // store that waited for the worker would block before this line.
  release.set_value();
  // One held update and four queued ones make five.
  ASSERT_TRUE(progress.wait(5));
  EXPECT_EQ(loaded().private_config.connect_list, peers({"10.0.0.5:6333"}));
}

TEST_F(ConfigManagerTest, GoneWorkerStopsTheSender) {
  Lines& lines = Lines::get();
  const std::size_t before = lines.wait(0).size();
  // Throws where a failing step would return an error: a returned error is logged and the loop
  // goes on, but an exception ends the worker.
  DefaultConfigManager manager(path(), [](const ConnectListConfig&, const fs::path&) -> std::expected<void, Error> {
    throw std::runtime_error("broken");
  });
  manager.store_connect_list(ConnectListConfig{});
  const auto logged = lines.wait(before + 1);
  ASSERT_EQ(logged.size(), before + 1);
  EXPECT_EQ(logged.back(), "tarvel_cli::config_manager|error|Config manager thread failed: broken");
  // The worker marks itself gone before it logs the failure, so once the line has been seen this
  // store is sure to panic.
  EXPECT_THROW_MSG(manager.store_connect_list(ConnectListConfig{}), tarvel::Panic,
                   "Can't message to ConfigManager thread");
}

TEST_F(ConfigManagerTest, KilledDuringUpdatesLeavesAFileThatParses) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    const int out = pipe_fds[1];
    Progress progress;
    auto update = progress.step();
    DefaultConfigManager manager(path(), [&](const ConnectListConfig& list, const fs::path& file) {
      (void)!::write(out, "u", 1);  // an update begins
      return update(list, file);
    });
    // Has no end of its own; the child runs until the parent kills it.
    for (std::size_t round = 0;; ++round) {
      std::vector<std::string> addresses;
      // Lists grow from 1 peer in round 0 to 50 in round 49, then start again at 1. The file's
      // length keeps changing, so an update cut short in place would leave a broken mix of old and
      // new text.
      for (std::size_t i = 0; i < 1 + round % 50; ++i) {
        addresses.push_back("10.0." + std::to_string(round % 250) + "." + std::to_string(i) + ":6333");
      }
      manager.store_connect_list(peers(addresses));
      // At most a few lists wait in the queue.
      if (round >= 4) progress.wait(round - 4);
    }
  }
  ::close(pipe_fds[1]);
  char buffer[16];
  std::size_t begun = 0;
  // Waits for 20 updates to begin, so the kill comes while the child is busy saving. One read may
  // return several bytes, hence the sum.
  while (begun < 20) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    // Zero would mean the child ended early; the parent has closed its own write end, so the pipe
    // then reports end of file.
    ASSERT_GT(n, 0);
    begun += static_cast<std::size_t>(n);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(pipe_fds[0]);
  auto config = tarvel_cli::load_config_file<NodeConfig>(path());
  ASSERT_TRUE(config) << config.error().debug_string();
  // The updates touch only the connect list, so the public part must equal the one first saved.
  EXPECT_EQ(config->public_config, tarvel_cli_testing::node_config().public_config);
  // No temporary file is left beside it but the one a killed save may leave.
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(path().parent_path())) {
    (void)entry;
    ++files;
  }
  // The config file itself and at most one temporary: a single worker saves one list at a time, so
  // no more than one save can be cut off.
  EXPECT_LE(files, 2u);
}

}  // namespace
