// The program's command tree and the application's `run`, parsed and
// executed in-process (the real binary's exit statuses are in
// program_test.cpp).

#include "tarvel_testing/expect.h"
#include "vask/cmd.h"

#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tarvel_base/panic.h"
#include "tarvel_testing/temp_dir.h"
#include "vask/pool.h"

namespace vask {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs command lines through the program's parser with its output caught in strings, then executes
// the parsed commands for real in a temporary folder. A result without a command is not
// necessarily a failure: its int is 0 after help or a subcommand's version and nonzero for refused
// words. What was printed for the user is kept in out and err. The last test depends on the order
// of its steps, since later commands take files that earlier ones wrote and POOL is shared by the
// whole process.
struct Parsed {
  std::expected<Command, int> command;
  std::string out;
  std::string err;
};

Parsed parse(std::vector<std::string> words) {
  // The parser expects the program's name first, as in a real argv, so parse({"run"}) hands over
  // two words, vask and run.
  words.insert(words.begin(), "vask");
  std::vector<const char*> argv;
  // These pointers lead into words, which must not change from here until the parser returns.
  for (const auto& word : words) argv.push_back(word.c_str());
  std::ostringstream out;
  std::ostringstream err;
  auto command = Command::parse(static_cast<int>(argv.size()), argv.data(), out, err);
  return Parsed{std::move(command), out.str(), err.str()};
}

TEST(CommandTree, ShowsTheProgramAndItsFiveCommandsInOrder) {
  // No words at all count as a request for help, with status 0, and not as an error.
  for (const auto& words : {std::vector<std::string>{}, std::vector<std::string>{"--help"},
                            std::vector<std::string>{"-h"}}) {
    auto parsed = parse(words);
    ASSERT_FALSE(parsed.command);
    EXPECT_EQ(parsed.command.error(), 0);
    const auto& help = parsed.out;
    EXPECT_THAT(help, HasSubstr("Vask backend"));
    EXPECT_THAT(help, HasSubstr("vask"));
    // Each search starts where the last one matched, so a description that comes out of order is
    // not found.
    std::size_t at = 0;
    for (const char* about : {"Generate common part of the nodes configuration",
                              "Generate public and private configs of the node",
                              "Generate final node configuration using public configs of other nodes in the network",
                              "Run the node with provided node configuration", "Perform different maintenance actions"}) {
      auto found = help.find(about, at);
      ASSERT_NE(found, std::string::npos) << about << " in\n" << help;
      at = found;
    }
  }
}

// After a subcommand, --version prints the version and ends with 0. Directly after the program's
// name it is refused with a nonzero status.
TEST(CommandTree, EverySubcommandHasVersionOneAndTheProgramNone) {
  for (const char* name : {"generate-template", "generate-config", "finalize", "run", "maintenance"}) {
    auto parsed = parse({name, "--version"});
    ASSERT_FALSE(parsed.command) << name;
    EXPECT_EQ(parsed.command.error(), 0);
    EXPECT_THAT(parsed.out, HasSubstr("1.0.0")) << name;
  }
  auto program = parse({"--version"});
  ASSERT_FALSE(program.command);
  EXPECT_NE(program.command.error(), 0);
  EXPECT_THAT(program.out, Not(HasSubstr("1.0.0")));
}

TEST(CommandTree, RunTakesTheServersHostAndPort) {
  auto help = parse({"run", "--help"});
  ASSERT_FALSE(help.command);
  EXPECT_THAT(help.out, HasSubstr("Run the node with provided node configuration"));
  EXPECT_THAT(help.out, Not(HasSubstr("node config\n")));
  EXPECT_THAT(help.out, HasSubstr("--host"));
  EXPECT_THAT(help.out, HasSubstr("--port"));

  // With a port the words must be accepted and message is unused. Without one, message must turn
  // up in the error text.
  struct Case {
    std::vector<std::string> words;
    std::optional<std::uint16_t> port;  // none: refused
    std::string message;
  };
  // Complete but for the host and the port, so what a case adds decides the outcome.
  const std::vector<std::string> base = {"run", "-c", "node.toml", "-d", "db"};
  auto with = [&](std::vector<std::string> more) {
    auto words = base;
    words.insert(words.end(), more.begin(), more.end());
    return words;
  };
  // 0 and 65535 are the ends of the 16-bit range, and 65536 is just past it. The -1 is joined to
  // its option with =, which ties it to the port instead of leaving it to look like another
  // option. When an option is missing or repeated, the message must name it.
  const Case cases[] = {
      {with({"--host", "db.example", "--port", "0"}), 0, ""},
      {with({"--host", "db.example", "--port", "65535"}), 65535, ""},
      {with({"--host", "db.example", "--port=5432"}), 5432, ""},
      {with({"--host", "db.example", "--port", "65536"}), std::nullopt, "number too large to fit in target type"},
      {with({"--host", "db.example", "--port=-1"}), std::nullopt, "invalid digit found in string"},
      {with({"--host", "db.example", "--port", "abc"}), std::nullopt, "invalid digit found in string"},
      {with({"--port", "5432"}), std::nullopt, "--host"},
      {with({"--host", "db.example"}), std::nullopt, "--port"},
      {with({"--host", "a", "--host", "b", "--port", "1"}), std::nullopt, "--host"},
      {with({"--host", "a", "--port", "1", "--port", "2"}), std::nullopt, "--port"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.words);
    const std::string words = ::testing::PrintToString(c.words);
    if (c.port) {
      ASSERT_TRUE(parsed.command) << words << parsed.err;
      // Null if the words were parsed as another command.
      auto* run = std::get_if<vask::Run>(&parsed.command->command);
      ASSERT_NE(run, nullptr) << words;
      EXPECT_EQ(run->args.host, "db.example");
      EXPECT_EQ(run->args.port, *c.port);
      EXPECT_EQ(run->args.run.node_config, "node.toml");
      EXPECT_EQ(run->args.run.db_path, "db");
    } else {
      ASSERT_FALSE(parsed.command) << words;
      EXPECT_NE(parsed.command.error(), 0) << words;
      EXPECT_THAT(parsed.err, HasSubstr(c.message)) << words;
    }
  }
}

// The preparing commands, then `run`, on a one-validator network in a
// temporary folder: only a `run` that succeeds fills `POOL`, once.
TEST(Commands, OnlyASuccessfulRunFillsThePoolAndOnlyOnce) {
  tarvel_testing::TempDir dir("vask-cmd");
  const std::string d = dir.path().string();
  // The command is moved out of the parse result and used up by execute, so each call parses its
  // words anew.
  auto execute = [](std::vector<std::string> words) {
    auto parsed = parse(std::move(words));
    EXPECT_TRUE(parsed.command) << parsed.err;
    return std::move(*parsed.command).execute();
  };

  // Writes the common part for one validator, which generate-config takes next to make the node's
  // files under n.
  auto written = execute({"generate-template", d + "/common.toml", "--validators-count", "1"});
  ASSERT_TRUE(written) << written.error().debug_string();
  EXPECT_TRUE(std::holds_alternative<tarvel_cli::TemplateWritten>(*written));
  auto configs = execute({"generate-config", d + "/common.toml", d + "/n", "-a", "127.0.0.1:6333", "-l",
                          "127.0.0.1:6333", "--master-key-pass", "pass:secret"});
  ASSERT_TRUE(configs) << configs.error().debug_string();
  EXPECT_TRUE(std::holds_alternative<tarvel_cli::ConfigsWritten>(*configs));
  // Joins the secret and the public part made above into node.toml, the file that run loads.
  auto finalized = execute({"finalize", d + "/n/sec.toml", d + "/n/node.toml", "-p", d + "/n/pub.toml"});
  ASSERT_TRUE(finalized) << finalized.error().debug_string();
  EXPECT_TRUE(std::holds_alternative<tarvel_cli::NodeConfigWritten>(*finalized));
  // POOL lives as long as the process, so this holds only while nothing earlier in the same
  // process has completed a run.
  EXPECT_EQ(POOL.get(), nullptr);

  // Two runs that must fail without setting the pool: the first has no config file to load, the
  // second has the wrong password for the master key.
  auto missing = execute({"run", "-c", d + "/missing.toml", "-d", d + "/db", "--host", "h", "--port", "1"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().top_line(), "loading config from " + d + "/missing.toml");
  auto wrong = execute({"run", "-c", d + "/n/node.toml", "-d", d + "/db", "--master-key-pass", "pass:wrong", "--host",
                        "h", "--port", "1"});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().top_line(), "Could not read master_key_path from file");
  EXPECT_EQ(POOL.get(), nullptr);

  // Kept for an identical second call at the end. As these words succeed once, the panic there
  // comes from the pool being set and not from the arguments.
  const std::vector<std::string> run = {"run",    "-c",        d + "/n/node.toml", "-d",     d + "/db",
                                        "--master-key-pass", "pass:secret", "--host", "127.0.0.1", "--port", "5999"};
  // A successful run comes back with the parameters to start a node with; the test only looks at
  // them.
  auto ready = execute(run);
  ASSERT_TRUE(ready) << ready.error().debug_string();
  auto* params = std::get_if<tarvel_cli::ReadyToRun>(&*ready);
  ASSERT_NE(params, nullptr);
  EXPECT_EQ(params->params->db_path, d + "/db");
  EXPECT_EQ(params->params->node_config_path, d + "/n/node.toml");
  ASSERT_NE(POOL.get(), nullptr);
  EXPECT_EQ(POOL.get()->settings().host, "127.0.0.1");
  EXPECT_EQ(POOL.get()->settings().port, 5999);
  // Filling the pool records where the database is but opens no connection, so no server has to
  // listen on port 5999.
  EXPECT_EQ(POOL.get()->open_connections(), 0u);

  // The pool was set already.
  EXPECT_THROW_MSG((void)execute(run), tarvel::Panic, "Cannot set pool");
}

}  // namespace
}  // namespace vask
