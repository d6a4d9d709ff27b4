// Loading and saving configuration files: the context lines, the edge cases
// of paths, and the atomic replacement (permission bits, links, unwritable
// targets, a write stopped half-way, a process killed while saving).

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "config_support.h"
#include "tarvel_cli/config.h"
#include "tarvel_cli/io.h"
#include "tarvel_testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tarvel_cli::config::NodePublicConfig;

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Runs the test body in the directory `dir` and goes back afterwards.
class InDirectory {
 public:
  explicit InDirectory(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
  ~InDirectory() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

// Runs `body` in a child process and returns its exit status (the child
// exits 0 when `body` returns true).
int passes_in_child(const std::function<bool()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body() ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

mode_t stat_mode(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

const NodePublicConfig PUBLIC = tarvel_cli_testing::public_config();

TEST(ConfigLoad, FailuresNameTheFile) {
  tarvel_testing::TempDir dir("cli-io");
  InDirectory here(dir.path());
  fs::create_directory("conf");
  write_file("bad_utf8.toml", "# caf\xE9\naddress = \"x\"\n");
  write_file("syntax.toml", "address = \n");
  write_file("record.toml", "address = 5\n");
  struct Case {
    const char* path;
    const char* cause;
  };
  for (const Case& c : {
           Case{"x/missing.toml", "No such file or directory"},
           Case{"conf", "Is a directory"},
           Case{"bad_utf8.toml", "stream did not contain valid UTF-8"},
           Case{"syntax.toml", "Error while parsing key-value pair: expected value, saw '\\n' at line 1 column 11"},
           Case{"record.toml", "invalid type: integer `5`, expected a string for key `address` at line 1 column 11"},
       }) {
    auto loaded = tarvel_cli::load_config_file<NodePublicConfig>(c.path);
    ASSERT_FALSE(loaded) << c.path;
    EXPECT_EQ(loaded.error().top_line(), std::string("loading config from ") + c.path);
    EXPECT_EQ(loaded.error().cause(), c.cause) << c.path;
    EXPECT_EQ(loaded.error().lines().size(), 2u);
  }
  auto missing = tarvel_cli::do_load<NodePublicConfig>("x/missing.toml");
  EXPECT_EQ(missing.error().os_code(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(missing.error().lines().size(), 1u);
  EXPECT_FALSE(fs::exists("x"));
}

TEST(ConfigSave, PathsAndOverwrites) {
  tarvel_testing::TempDir dir("cli-io");
  InDirectory here(dir.path());
  // Two missing levels are created; a bare name creates nothing.
  ASSERT_TRUE(tarvel_cli::save_config_file(PUBLIC, "a/b/pub.toml"));
  EXPECT_EQ(tarvel_cli::load_config_file<NodePublicConfig>("a/b/pub.toml").value(), PUBLIC);
  ASSERT_TRUE(tarvel_cli::save_config_file(PUBLIC, "pub.toml"));
  EXPECT_EQ(entries("."), 2u);  // "a" and "pub.toml": no temporary left
  // A longer old file leaves no tail.
  write_file("long.toml", std::string(10000, '#'));
  ASSERT_TRUE(tarvel_cli::save_config_file(PUBLIC, "long.toml"));
  EXPECT_EQ(read_bytes("long.toml"), read_bytes("pub.toml"));
  // A saved empty optional field has no key and loads back empty.
  NodePublicConfig without = PUBLIC;
  without.address.reset();
  ASSERT_TRUE(tarvel_cli::save_config_file(without, "pub.toml"));
  EXPECT_EQ(read_bytes("pub.toml").find("address"), std::string::npos);
  EXPECT_EQ(tarvel_cli::load_config_file<NodePublicConfig>("pub.toml").value(), without);

  // An ancestor that is a file, and a directory as the target.
  struct Case {
    const char* path;
    const char* cause;
  };
  for (const Case& c : {Case{"pub.toml/x.toml", "Not a directory"}, Case{"a/b", "Is a directory"}}) {
    auto saved = tarvel_cli::save_config_file(PUBLIC, c.path);
    ASSERT_FALSE(saved) << c.path;
    EXPECT_EQ(saved.error().top_line(), std::string("saving config to ") + c.path);
    EXPECT_NE(saved.error().cause().find(c.cause), std::string::npos) << saved.error().cause();
  }
  EXPECT_EQ(entries("a/b"), 1u);
}

TEST(ConfigSave, PermissionBitsAndLinks) {
  tarvel_testing::TempDir dir("cli-io");
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(tarvel_cli::save_config_file(PUBLIC, dir.path() / "new.toml"));
  EXPECT_EQ(stat_mode(dir.path() / "new.toml"), 0644u);
  write_file(dir.path() / "secret.toml", "");
  ::chmod((dir.path() / "secret.toml").c_str(), 0600);
  ASSERT_TRUE(tarvel_cli::save_config_file(PUBLIC, dir.path() / "secret.toml"));
  EXPECT_EQ(stat_mode(dir.path() / "secret.toml"), 0600u);
  ::umask(old_mask);

  // A link is rewritten at its target, relative links and chains included;
  // a dangling link creates its target.
  fs::create_directory(dir.path() / "real");
  write_file(dir.path() / "real" / "node.toml", "old");
  fs::create_symlink("real/node.toml", dir.path() / "link1");
  fs::create_symlink(dir.path() / "link1", dir.path() / "link2");
  ASSERT_TRUE(tarvel_cli::save_config_file(PUBLIC, dir.path() / "link2"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link1"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link2"));
  EXPECT_EQ(fs::read_symlink(dir.path() / "link1"), "real/node.toml");
  EXPECT_EQ(read_bytes(dir.path() / "real" / "node.toml"), read_bytes(dir.path() / "new.toml"));
  fs::create_symlink("real/later.toml", dir.path() / "dangling");
  ASSERT_TRUE(tarvel_cli::save_config_file(PUBLIC, dir.path() / "dangling"));
  EXPECT_EQ(read_bytes(dir.path() / "real" / "later.toml"), read_bytes(dir.path() / "new.toml"));
  // A loop of links is refused.
  fs::create_symlink(dir.path() / "loop_b", dir.path() / "loop_a");
  fs::create_symlink(dir.path() / "loop_a", dir.path() / "loop_b");
  auto looped = tarvel_cli::save_config_file(PUBLIC, dir.path() / "loop_a");
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().os_code(), std::errc::too_many_symbolic_link_levels);
}

// A target the process may not write is refused and kept, even though the
// directory would allow a rename over it. Run in a child that drops root,
// whom no permission bit stops.
TEST(ConfigSave, ReadOnlyTargetIsRefused) {
  tarvel_testing::TempDir dir("cli-io");
  ::chmod(dir.path().c_str(), 0777);
  const fs::path target = dir.path() / "node.toml";
  write_file(target, "old");
  ::chmod(target.c_str(), 0444);
  const int status = passes_in_child([&] {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return false;
    auto saved = tarvel_cli::save_config_file(PUBLIC, target);
    return !saved && saved.error().top_line() == "saving config to " + target.string() &&
           saved.error().os_code() == std::errc::permission_denied;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_bytes(target), "old");
  EXPECT_EQ(entries(dir.path()), 1u);
}

// A write stopped by the file-size limit fails the save; the old file stays
// as it was and no temporary file is left.
TEST(ConfigSave, StoppedWriteKeepsTheOldFile) {
  tarvel_testing::TempDir dir("cli-io");
  const fs::path target = dir.path() / "node.toml";
  write_file(target, "old content");
  const int status = passes_in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{16, 16};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
    auto saved = tarvel_cli::save_config_file(PUBLIC, target);
    return !saved && saved.error().top_line() == "saving config to " + target.string() &&
           saved.error().os_code() == std::errc::file_too_large;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_bytes(target), "old content");
  EXPECT_EQ(entries(dir.path()), 1u);
}

// A process killed at any moment while it saves leaves a file that loads as
// one of the two records it was writing.
TEST(ConfigSave, KilledSaverLeavesAWholeFile) {
  tarvel_testing::TempDir dir("cli-io");
  const fs::path target = dir.path() / "pub.toml";
  NodePublicConfig other = PUBLIC;
  other.address = std::string(5000, 'a');
  ASSERT_TRUE(tarvel_cli::save_config_file(PUBLIC, target));
  std::mt19937 random(12345);
  for (int round = 0; round < 20; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      for (unsigned i = 0;; ++i) {
        if (!tarvel_cli::save_config_file(i % 2 == 0 ? other : PUBLIC, target)) ::_exit(1);
        const char tick = 1;
        if (::write(ready[1], &tick, 1) != 1) ::_exit(1);
      }
    }
    ::close(ready[1]);
    // Let it finish a random number of saves, then kill it mid-way through
    // whatever it is doing.
    const int saves = static_cast<int>(random() % 5) + 1;
    char tick;
    for (int i = 0; i < saves; ++i) ASSERT_EQ(::read(ready[0], &tick, 1), 1);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(ready[0]);
    auto loaded = tarvel_cli::load_config_file<NodePublicConfig>(target);
    ASSERT_TRUE(loaded) << loaded.error().debug_string();
    EXPECT_TRUE(*loaded == PUBLIC || *loaded == other);
  }
}

TEST(CliError, DebugTextListsTheCauses) {
  tarvel_cli::Error error = tarvel_cli::Error("Invalid hex").context("middle").context("top");
  EXPECT_EQ(error.top_line(), "top");
  EXPECT_EQ(error.debug_string(), "top\n\nCaused by:\n    middle\n    Invalid hex");
  EXPECT_EQ(tarvel_cli::Error("alone").debug_string(), "alone");
}

}  // namespace
