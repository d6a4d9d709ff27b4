// The logger writes to standard error and installs itself once per process,
// so every case runs in a child process with its own environment.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "tarvel_base/log.h"

namespace {

// Runs `body` in a child with the given TARVEL_LOG (none when null) and
// returns what the child wrote to standard error.
std::string child_stderr(const char* filter, const std::function<void()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    // Set before `body` runs, because `init_logger` reads the environment when it is called. The
    // style is fixed to "never" so that the expected texts need no colour codes.
    if (filter) {
      ::setenv("TARVEL_LOG", filter, 1);
    } else {
      ::unsetenv("TARVEL_LOG");
    }
    ::setenv("TARVEL_LOG_STYLE", "never", 1);
    body();
    // `_exit` runs no exit handlers or static destructors, so the loggers are shut down by hand
    // first.
    spdlog::shutdown();
    ::_exit(0);
  }
  ::close(fds[1]);
  // `read` returns 0 only when every write end is closed, so the parent has to give up its own
  // copy before this loop.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  // Waiting comes after reading: a child that filled the pipe would otherwise block while the
  // parent waited for it to end.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

void log_sample() {
  // Goes to the captured stream, so a failed set-up shows in the output that the assertions print.
  if (!tarvel::init_logger()) std::fputs("init failed\n", stderr);
  tarvel::logger_for("tarvel::runtime::dispatcher")->debug("dispatcher debug");
  tarvel::logger_for("tarvel::node")->debug("node debug");
  tarvel::logger_for("tarvel::node")->error("node error");
  // Goes through spdlog's default logger, which `init_logger` has replaced with the "tarvel" one.
  spdlog::error("default error");
}

TEST(Logger, OnlyErrorsWithoutAFilter) {
  const std::string out = child_stderr(nullptr, log_sample);
  EXPECT_EQ(out.find("debug"), std::string::npos) << out;
  EXPECT_NE(out.find("ERROR tarvel::node] node error\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ERROR tarvel] default error\n"), std::string::npos) << out;
}

TEST(Logger, FilterEnablesOneTarget) {
  const std::string out = child_stderr("tarvel::runtime=debug", log_sample);
  EXPECT_NE(out.find("DEBUG tarvel::runtime::dispatcher] dispatcher debug\n"), std::string::npos) << out;
  // The entry does not cover `tarvel::node`, which stays at the fallback: its debug record is
  // dropped and its error written.
  EXPECT_EQ(out.find("node debug"), std::string::npos) << out;
  EXPECT_NE(out.find("node error"), std::string::npos) << out;
}

TEST(Logger, LineLayout) {
  const std::string out = child_stderr("info", [] {
    (void)tarvel::init_logger();
    tarvel::logger_for("a::b")->warn("careful");
    tarvel::logger_for("a::b")->info("fyi");
  });
  // The raw string holds real line breaks, and `regex_match` must consume the whole output, so an
  // extra line would fail. WARN and INFO are followed by two spaces, one from the padding and one
  // from the pattern.
  const std::regex line(R"(\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{9}Z WARN  a::b\] careful
\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{9}Z INFO  a::b\] fyi
)");
  EXPECT_TRUE(std::regex_match(out, line)) << out;
}

TEST(Logger, SecondInstallFails) {
  const std::string out = child_stderr("info", [] {
    const bool first = tarvel::init_logger().has_value();
    const auto second = tarvel::init_logger();
    std::fprintf(stderr, "first=%d second=%d text=%s\n", first, second.has_value(),
                 second ? "" : second.error().message().c_str());
    // Shows that the refused second call left the first logger and its info level in force.
    tarvel::logger_for("t")->info("still works");
  });
  EXPECT_NE(out.find("first=1 second=0 text=a logger is already installed\n"), std::string::npos) << out;
  EXPECT_NE(out.find("INFO  t] still works"), std::string::npos) << out;
}

}  // namespace
