// A node in a child process: termination signals, SIGHUP, the exit through
// the shutdown handle while both HTTP servers run, and the stop on a refused
// configuration.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tarvel_testing/ports.h"
#include "tarvel_testing/temp_dir.h"

// Runs the node program as a separate process and judges it by its exit status and its log lines.
// The Child class spawns the program with both output streams on pipes, and one reader thread per
// pipe cuts the bytes into lines kept under a shared mutex. A test blocks until an expected line
// appears, then sends a signal or waits for the exit. The full error log is read by joining the
// readers first, which works only when the child has exited or is about to.
extern char** environ;

namespace {

// A child process with its standard output and error read into lines.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int out[2];
    int err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The write ends become descriptors 1 and 2 of the child, and its copies of the read ends are
    // closed.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    // The loop below leaves out inherited entries that start with TARVEL_LOG, so the child logs
    // the same way whatever the environment of the test run.
    std::vector<std::string> env{"TARVEL_LOG=info", "TARVEL_LOG_STYLE=never"};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).starts_with("TARVEL_LOG")) continue;
      env.emplace_back(*e);
    }
    std::vector<char*> argv{const_cast<char*>(TARVEL_NODE_CHILD)};
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // These arrays point into `args` and `env`, so neither vector may change before posix_spawn
    // returns. Both end with a null pointer, as the call requires.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The child starts with default signal handling and nothing blocked.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // Without these flags posix_spawn ignores the mask and the default set stored above, and the
    // child would inherit signals that the test process blocks or ignores.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (posix_spawn(&pid_, TARVEL_NODE_CHILD, &actions, &attributes, argv.data(), envp.data()) != 0) {
      throw std::runtime_error("spawn");
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]);
    ::close(err[1]);
    // The parent's write ends are closed by now; if they were still open, the readers would never
    // see the end of the streams.
    readers_.emplace_back([this, fd = out[0]] { read_lines(fd, out_); });
    readers_.emplace_back([this, fd = err[0]] { read_lines(fd, err_); });
  }
  ~Child() {
    // A failed assertion can leave the test while the child still runs. Killing and reaping it
    // closes its pipe ends, so that the joins below can finish.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    for (auto& reader : readers_) reader.join();
  }

  void signal(int number) const { ::kill(pid_, number); }

  // Waits (up to a minute) until the output holds `count` lines containing
  // `text`; false if the output ended first.
  bool wait_out(const std::string& text, std::size_t count = 1) { return wait_for(out_, text, count); }
  bool wait_err(const std::string& text, std::size_t count = 1) { return wait_for(err_, text, count); }

  // The exit status once the child has ended.
  int wait() {
    // A process can be reaped only once, so the status is kept for later calls and for the
    // destructor.
    if (!status_) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      status_ = status;
    }
    return *status_;
  }
  std::size_t count_err(const std::string& text) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(err_.lines.begin(), err_.lines.end(), [&](const auto& l) { return l.find(text) != l.npos; }));
  }
  std::string err_text() {
    // Blocks until both streams have ended. After that no thread adds lines, so they are read
    // without the lock, and the emptied list lets a second call and the destructor skip the joins.
    for (auto& reader : readers_) reader.join();
    readers_.clear();
    std::string all;
    for (const auto& line : err_.lines) all += line + "\n";
    return all;
  }

 private:
  struct Stream {
    std::vector<std::string> lines;
    bool ended = false;
  };

  // Collects bytes until a newline, since a read can stop anywhere: "REA" followed by "DY\n" is
  // stored as the single line READY.
  void read_lines(int fd, Stream& stream) {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const auto n = ::read(fd, buffer, sizeof(buffer));
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t newline;
      while ((newline = pending.find('\n')) != std::string::npos) {
        std::lock_guard lock(mutex_);
        stream.lines.push_back(pending.substr(0, newline));
        pending.erase(0, newline + 1);
        changed_.notify_all();
      }
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    // Text after the last newline still counts as a line. It is stored before `ended` is set, so a
    // waiter woken by the end sees all lines.
    if (!pending.empty()) stream.lines.push_back(pending);
    stream.ended = true;
    changed_.notify_all();
  }

  bool wait_for(Stream& stream, const std::string& text, std::size_t count) {
    std::unique_lock lock(mutex_);
    auto found = [&] {
      return static_cast<std::size_t>(std::count_if(stream.lines.begin(), stream.lines.end(), [&](const auto& l) {
               return l.find(text) != l.npos;
             })) >= count;
    };
    // Checks again after each new line and at the end of the stream. The result comes from a last
    // count, so a match in the final line is still found, and a timeout gives false.
    changed_.wait_for(lock, std::chrono::minutes(1), [&] { return found() || stream.ended; });
    return found();
  }

  pid_t pid_ = 0;
  // The raw value from waitpid, to be read with the W macros; empty until the child has been
  // reaped.
  std::optional<int> status_;
  // Guards the lines and the end flag of both streams while the readers run.
  std::mutex mutex_;
  std::condition_variable changed_;
  Stream out_;
  Stream err_;
  std::vector<std::thread> readers_;
};

// The exit code has a meaning only after a normal exit, so a child killed by a signal gives false
// for every code.
bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

TEST(NodeSignals, WithoutServersEachTerminationSignalStopsTheNodeOnce) {
  for (int number : {SIGINT, SIGTERM, SIGQUIT}) {
    SCOPED_TRACE(number);
    tarvel_testing::TempDir dir("node-signal");
    Child child({"run", dir.path().string(), "-", "-", "signal"});
    ASSERT_TRUE(child.wait_out("READY"));
    child.signal(number);
    EXPECT_TRUE(exited_with(child.wait(), 0)) << child.err_text();
    const auto log = child.err_text();
    const auto shut = log.find("Shutting down node handler");
    const auto end = log.find("Node terminated with status Ok(())");
    ASSERT_NE(shut, std::string::npos) << log;
    ASSERT_NE(end, std::string::npos) << log;
    EXPECT_LT(shut, end);
    // Searching from one past the first match finds a second shutdown, if there was one.
    EXPECT_EQ(log.find("Shutting down node handler", shut + 1), std::string::npos);
  }
}

TEST(NodeSignals, SighupIsLoggedAndIgnoredWithAndWithoutServers) {
  struct Case {
    std::string public_port;
    std::string private_port;
  };
  const Case cases[] = {{"-", "-"}, {std::to_string(tarvel_testing::free_port()), std::to_string(tarvel_testing::free_port())}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.public_port);
    tarvel_testing::TempDir dir("node-sighup");
    Child child({"run", dir.path().string(), c.public_port, c.private_port, "signal"});
    ASSERT_TRUE(child.wait_out("READY"));
    for (std::size_t i = 1; i <= 3; ++i) {
      child.signal(SIGHUP);
      // Each signal waits for the log line of the one before: pending signals of the same number
      // are merged, so three sent at once could arrive as one.
      ASSERT_TRUE(child.wait_err("Received SIGHUP; ignoring", i));
    }
    // Still running: a termination signal ends it cleanly.
    EXPECT_EQ(child.count_err("Node terminated"), 0u);
    child.signal(SIGTERM);
    EXPECT_TRUE(exited_with(child.wait(), 0)) << child.err_text();
    EXPECT_EQ(child.count_err("Received SIGHUP; ignoring"), 3u);
  }
}

TEST(NodeSignals, WithServersSigtermStopsTheServersAndThenTheNode) {
  tarvel_testing::TempDir dir("node-sigterm");
  Child child({"run", dir.path().string(), std::to_string(tarvel_testing::free_port()), std::to_string(tarvel_testing::free_port()), "signal"});
  ASSERT_TRUE(child.wait_out("READY"));
  child.signal(SIGTERM);
  EXPECT_TRUE(exited_with(child.wait(), 0)) << child.err_text();
  const auto log = child.err_text();
  const auto servers = log.find("terminated in response to a signal");
  const auto end = log.find("Node terminated with status Ok(())");
  ASSERT_NE(servers, std::string::npos) << log;
  ASSERT_NE(end, std::string::npos) << log;
  EXPECT_LT(servers, end);
  EXPECT_NE(log.find("Shutting down node handler"), std::string::npos);
}

TEST(NodeSignals, StoppingThroughTheHandleWhileServersRunExitsCleanlyEveryTime) {
  // Every run has a fresh database and fresh ports, and a failure that depends on timing gets
  // twenty chances to show.
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    tarvel_testing::TempDir dir("node-exit");
    Child child({"run", dir.path().string(), std::to_string(tarvel_testing::free_port()), std::to_string(tarvel_testing::free_port()), "handle"});
    ASSERT_TRUE(child.wait_out("READY"));
    ASSERT_TRUE(exited_with(child.wait(), 0)) << child.err_text();
  }
}

TEST(NodeSignals, ARefusedConfigurationStopsTheProgramWithItsText) {
  Child child({"bad-config"});
  const int status = child.wait();
  EXPECT_FALSE(exited_with(status, 0));
  // Together with the line above this asks for an end that is neither success nor exit code 1;
  // death by a signal passes as well.
  EXPECT_FALSE(exited_with(status, 1));
  const auto log = child.err_text();
  EXPECT_NE(log.find("Node configuration is inconsistent: "), std::string::npos) << log;
  EXPECT_NE(log.find("internal_events_capacity(2) must be strictly larger than 2"), std::string::npos) << log;
}

}  // namespace
