// The `run` command: its options as the parser checks them, the help texts,
// the argument-vector wipe, and its execution (key path, overrides, the
// order of load, passphrase and key read).

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include "config_support.h"
#include "tarvel_cli/command/run.h"
#include "tarvel_cli/io.h"
#include "tarvel_testing/temp_dir.h"
#include "terminal_support.h"

namespace {

namespace fs = std::filesystem;
using RunRecord = tarvel_cli::Run;

// Parses `words` (after the program name) as the `run` command's options.
struct ParsedRun {
  CLI::App app;
  RunRecord::Args args;
  ParsedRun() { RunRecord::add_options(app, args); }
  // The parser's message, or "" when the words parse.
  std::string parse(std::vector<std::string> words) {
    std::reverse(words.begin(), words.end());
    try {
      app.parse(words);
      return {};
    } catch (const CLI::ParseError& e) {
      return e.what();
    }
  }
};

TEST(RunOptions, CheckedWhileParsing) {
  {
    ParsedRun p;
    EXPECT_EQ(p.parse({"-c", "D/node.toml", "-d", "db", "--public-api-address", "[::1]:8080",
                       "--private-api-address", "127.0.0.1:8081", "--master-key-pass", "env:X"}),
              "");
    const RunRecord record = RunRecord::from_args(std::move(p.args));
    EXPECT_EQ(record.args.node_config, "D/node.toml");
    EXPECT_EQ(record.args.db_path, "db");
    EXPECT_EQ(record.args.public_api_address, (tarvel_async::SocketAddress{"::1", 8080}));
    EXPECT_EQ(record.args.private_api_address, (tarvel_async::SocketAddress{"127.0.0.1", 8081}));
    EXPECT_EQ(record.args.master_key_pass->variable(), "X");
  }
  struct Case {
    std::vector<std::string> words;
    std::string part;
  };
  for (const Case& c : std::vector<Case>{
           {{"-c", "n", "-d", "db", "--public-api-address", "127.0.0.1"}, "invalid IP address syntax"},
           {{"-c", "n", "-d", "db", "--private-api-address", "host:80"}, "invalid IP address syntax"},
           {{"-c", "n", "-d", "db", "--master-key-pass", "file:x"}, "Failed to parse passphrase input method"},
           {{"-d", "db"}, "--node-config is required"},
       }) {
    ParsedRun p;
    const std::string message = p.parse(c.words);
    EXPECT_NE(message.find(c.part), std::string::npos) << message;
    EXPECT_EQ(message.find("file:x"), std::string::npos) << message;
  }
  EXPECT_FALSE(RunRecord::is_group());
}

TEST(RunOptions, ShortAndLongHelp) {
  ParsedRun p;
  EXPECT_NE(p.parse({"-h"}), "");
  const std::string short_help = p.app.help();
  EXPECT_NE(short_help.find("Run the node with provided node config"), std::string::npos);
  EXPECT_NE(short_help.find("Passphrase entry method for master key"), std::string::npos);
  EXPECT_EQ(short_help.find("Possible values"), std::string::npos);
  ParsedRun q;
  EXPECT_NE(q.parse({"--help"}), "");
  const std::string long_help = q.app.help();
  EXPECT_NE(long_help.find("Possible values are: `stdin`, `env{:ENV_VAR_NAME}`, `pass:PASSWORD`."), std::string::npos)
      << long_help;
  EXPECT_NE(long_help.find("Public API is used mainly for sending API requests to user services."), std::string::npos);
  EXPECT_NE(long_help.find("With `env`, the variable is read once and then removed from the node's environment"),
            std::string::npos)
      << long_help;
  // Both end with the log filter: its variables, the default and an example.
  for (const auto& help : {short_help, long_help}) {
    for (const std::string part : {"TARVEL_LOG ", "Without TARVEL_LOG only errors are written.",
                                   "Example: TARVEL_LOG=info,tarvel_node::events::network=debug",
                                   "TARVEL_LOG_STYLE  colour: auto (the default), always or never"}) {
      EXPECT_NE(help.find(part), std::string::npos) << part << "\n" << help;
    }
  }
}

// The passphrase given inline leaves the process's argument vector, and the
// parser's own copy is wiped.
TEST(RunOptions, InlinePassphraseLeavesTheArgumentVector) {
  std::vector<std::string> words = {"run", "-c", "n.toml", "-d", "db", "--master-key-pass", "pass:secret"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  ParsedRun p;
  p.app.parse(static_cast<int>(argv.size()), argv.data());
  tarvel_cli::wipe_passphrase_arguments(static_cast<int>(argv.size()), argv.data());
  EXPECT_STREQ(argv[6], "pass*******");
  EXPECT_EQ(p.args.master_key_pass->passphrase().as_str(), "secret");
  for (const auto& result : p.app.get_option("--master-key-pass")->results()) {
    EXPECT_EQ(result.find("secret"), std::string::npos);
  }

  std::string joined = "--master-key-pass=pass:abc";
  std::string env = "--master-key-pass=env:NAME";
  char* other[] = {words[0].data(), joined.data(), env.data()};
  tarvel_cli::wipe_passphrase_arguments(3, other);
  EXPECT_STREQ(other[1], "--master-key-pass=pass****");
  EXPECT_STREQ(other[2], "--master-key-pass=env:NAME");
}

// A node directory D with its configuration and key file (passphrase "pw").
class RunCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root() / "D");
    fs::create_directories(root() / "elsewhere");
    keys_ = tarvel_keys::generate_keys(root() / "D" / "master.key.toml", std::string_view("pw")).value();
    ASSERT_TRUE(tarvel_cli::save_config_file(tarvel_cli_testing::node_config(), root() / "D" / "node.toml"));
    previous_ = fs::current_path();
  }
  void TearDown() override { fs::current_path(previous_); }

  const fs::path& root() const { return dir_.path(); }

  static RunRecord run(fs::path node_config, std::string pass = "pass:pw") {
    RunRecord run;
    run.args.node_config = std::move(node_config);
    run.args.db_path = "db";
    run.args.master_key_pass = tarvel_cli::PassInputMethod::from_str(pass).value();
    return run;
  }

  static std::expected<tarvel_cli::RunParams, tarvel_cli::Error> execute(RunRecord run) {
    auto outcome = std::move(run).execute();
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return std::move(*std::get<tarvel_cli::ReadyToRun>(*outcome).params);
  }

  tarvel_testing::TempDir dir_{"cli-run"};
  std::optional<tarvel_keys::Keys> keys_;
  fs::path previous_;
};

TEST_F(RunCommand, KeyPathFollowsTheConfigurationFile) {
  // In D's parent, from a sibling directory, by a bare name, absolute.
  fs::current_path(root());
  auto params = execute(run("D/node.toml"));
  ASSERT_TRUE(params) << params.error().debug_string();
  EXPECT_EQ(params->keys, *keys_);
  EXPECT_EQ(params->node_config_path, "D/node.toml");
  EXPECT_EQ(params->db_path, "db");
  EXPECT_EQ(params->node_config, tarvel_cli_testing::node_config());

  fs::current_path(root() / "elsewhere");
  EXPECT_EQ(execute(run("../D/node.toml"))->keys, *keys_);
  EXPECT_EQ(execute(run(root() / "D" / "node.toml"))->keys, *keys_);

  fs::current_path(root() / "D");
  EXPECT_EQ(execute(run("node.toml"))->keys, *keys_);

  // An absolute key path is taken as it is.
  auto config = tarvel_cli_testing::node_config();
  config.private_config.master_key_path = root() / "D" / "master.key.toml";
  ASSERT_TRUE(tarvel_cli::save_config_file(config, root() / "elsewhere" / "abs.toml"));
  fs::current_path("/");
  EXPECT_EQ(execute(run(root() / "elsewhere" / "abs.toml"))->keys, *keys_);
  // A bare name whose key file is not in the current directory fails.
  fs::copy_file(root() / "D" / "node.toml", root() / "elsewhere" / "node.toml");
  fs::current_path(root() / "elsewhere");
  auto missing = execute(run("node.toml"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().top_line(), "Could not read master_key_path from file");
  EXPECT_EQ(missing.error().cause(), "No such file or directory");
}

TEST_F(RunCommand, OverridesChangeOnlyTheReturnedRecord) {
  const fs::path path = root() / "D" / "node.toml";
  RunRecord command = run(path);
  command.args.public_api_address = tarvel_async::SocketAddress{"127.0.0.1", 9000};
  command.args.private_api_address = tarvel_async::SocketAddress{"::1", 9001};
  auto params = execute(std::move(command));
  ASSERT_TRUE(params) << params.error().debug_string();
  auto expected = tarvel_cli_testing::node_config();
  expected.private_config.api.public_api_address = tarvel_async::SocketAddress{"127.0.0.1", 9000};
  expected.private_config.api.private_api_address = tarvel_async::SocketAddress{"::1", 9001};
  EXPECT_EQ(params->node_config, expected);
  EXPECT_EQ(tarvel_cli::load_config_file<tarvel_cli::config::NodeConfig>(path).value(),
            tarvel_cli_testing::node_config());
}

TEST_F(RunCommand, FailuresInOrder) {
  const fs::path path = root() / "D" / "node.toml";
  // The passphrase is asked only after the load: a missing file fails as
  // such even with an unset variable.
  ::unsetenv("TARVEL_TEST_UNSET");
  auto missing = execute(run(root() / "none.toml", "env:TARVEL_TEST_UNSET"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().top_line(), "loading config from " + (root() / "none.toml").string());
  // The variable fails before the key file is read (here it is missing).
  fs::remove(root() / "D" / "master.key.toml");
  auto unset = execute(run(path, "env:TARVEL_TEST_UNSET"));
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().top_line(), "Failed to get password from env variable TARVEL_TEST_UNSET");
}

TEST_F(RunCommand, AnEnvironmentPassphraseIsReadOnceAndRemoved) {
  const fs::path path = root() / "D" / "node.toml";
  ::setenv("TARVEL_TEST_RUN_PASS", "pw", 1);
  // Where the value lies; the environment keeps its strings allocated.
  const char* value = std::getenv("TARVEL_TEST_RUN_PASS");
  ASSERT_NE(value, nullptr);
  auto params = execute(run(path, "env:TARVEL_TEST_RUN_PASS"));
  ASSERT_TRUE(params) << params.error().debug_string();
  EXPECT_EQ(params->keys, *keys_);
  EXPECT_EQ(std::getenv("TARVEL_TEST_RUN_PASS"), nullptr);
  EXPECT_EQ(std::string(value, 2), std::string(2, '\0')) << "overwritten where it lay";
  // So a second read finds nothing.
  auto again = execute(run(path, "env:TARVEL_TEST_RUN_PASS"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().top_line(), "Failed to get password from env variable TARVEL_TEST_RUN_PASS");

  // The default variable, and one whose key file does not open, go too.
  ::setenv("TARVEL_MASTER_PASS", "wrong", 1);
  auto wrong = execute(run(path, "env"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().top_line(), "Could not read master_key_path from file");
  EXPECT_EQ(std::getenv("TARVEL_MASTER_PASS"), nullptr);
}

TEST_F(RunCommand, WrongPassphraseAtThePrompt) {
  const fs::path path = root() / "D" / "node.toml";
  tarvel_cli_testing::TerminalChild child([&] {
    auto params = execute(run(path, "stdin"));
    if (params) return std::string("ran");
    return params.error().top_line() + " / " + params.error().cause();
  });
  ASSERT_TRUE(child.wait_for("Enter master key passphrase: "));
  child.type("wrong\n");
  EXPECT_EQ(child.report(), "Could not read master_key_path from file / Couldn't open an encrypted key");
  EXPECT_EQ(child.shown(), "Enter master key passphrase: \r\n");  // asked once
}

// A file that does not load ends the command before any prompt: here the
// child has no terminal at all, so a prompt would fail otherwise.
TEST_F(RunCommand, FailingLoadPromptsNothing) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    auto params = execute(run(root() / "none.toml", "stdin"));
    ::_exit(!params && params.error().top_line().starts_with("loading config from ") ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
