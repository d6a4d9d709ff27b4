// The `generate-template` command: its option checks, help and version, and
// the template it writes.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config_support.h"
#include "file_support.h"
#include "parse_support.h"
#include "tarvel_cli/command/generate_template.h"
#include "tarvel_cli/io.h"
#include "tarvel_testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tarvel_cli_testing::read_file;
using tarvel_cli::GenerateTemplate;
using tarvel_supervisor::Mode;
using ParsedGenerateTemplate = tarvel_cli_testing::Parsed<GenerateTemplate>;

// The rows cover both ends of the 32-bit count, 0 and 4294967295, and the mode that applies when
// none is given, Simple. The last row joins the count with "=" and puts the path at the end, so
// neither the spelling nor the order matters.
TEST(GenerateTemplateOptions, ValuesAndDefaults) {
  struct Case {
    std::vector<std::string> words;
    std::uint32_t count;
    Mode mode;
  };
  for (const Case& c : std::vector<Case>{
           {{"t/common.toml", "--validators-count", "4"}, 4, Mode::Simple},
           {{"t/common.toml", "--validators-count", "0", "--supervisor-mode", "decentralized"}, 0, Mode::Decentralized},
           {{"--validators-count=4294967295", "--supervisor-mode", "simple", "t/common.toml"}, 4294967295u, Mode::Simple},
       }) {
    ParsedGenerateTemplate p;
    const GenerateTemplate command = p.command(c.words);
    EXPECT_EQ(command.args.common_config, "t/common.toml");
    EXPECT_EQ(command.args.validators_count, c.count);
    EXPECT_EQ(command.args.supervisor_mode, c.mode);
  }
  EXPECT_FALSE(GenerateTemplate::is_group());
}

// 4294967296 is one above the largest 32-bit value and must be refused, not wrapped to 0. The "="
// ties "-1" to its option as a value, where a separate word with a leading dash could be read as
// another option. Mode names must match exactly, including case, and the last two rows each leave
// out one required argument.
TEST(GenerateTemplateOptions, RejectedValues) {
  struct Case {
    std::vector<std::string> words;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{"c.toml", "--validators-count", "4294967296"}, "number too large to fit in target type"},
           {{"c.toml", "--validators-count", ""}, "cannot parse integer from empty string"},
           {{"c.toml", "--validators-count=-1"}, "invalid digit found in string"},
           {{"c.toml", "--validators-count", "4x"}, "invalid digit found in string"},
           {{"c.toml", "--validators-count", "4", "--supervisor-mode", "Simple"},
            "Invalid supervisor mode: Simple. Should be 'simple' or 'decentralized'"},
           {{"c.toml", "--validators-count", "4", "--supervisor-mode", "decentralised"},
            "Invalid supervisor mode: decentralised. Should be 'simple' or 'decentralized'"},
           {{"c.toml"}, "--validators-count is required"},
           {{"--validators-count", "4"}, "common-config is required"},
       }) {
    ParsedGenerateTemplate p;
    const std::string message = p.parse(c.words);
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
  }
}

TEST(GenerateTemplateOptions, HelpAndVersion) {
  ParsedGenerateTemplate p;
  const std::string help = p.answer({"--help"});
  EXPECT_NE(help.find("Generate common part of the nodes configuration"), std::string::npos) << help;
  EXPECT_NE(help.find("Supervisor service mode. Possible options are \"simple\" and \"decentralized\""),
            std::string::npos)
      << help;
  EXPECT_NE(help.find("Number of validators in the network"), std::string::npos);
  ParsedGenerateTemplate q;
  EXPECT_EQ(q.answer({"--version"}), "1.0.0");
}

TEST(GenerateTemplateCommand, WritesTheTemplate) {
  tarvel_testing::TempDir dir("cli-template");
  // Neither "a" nor "b" exists, so the command has to create the parent directories itself.
  const fs::path path = dir.path() / "a" / "b" / "common.toml";
  GenerateTemplate command;
  command.args.common_config = path;
  command.args.validators_count = 4;
  // Executing consumes the command, which is why the second run below builds a new one.
  auto outcome = std::move(command).execute();
  ASSERT_TRUE(outcome) << outcome.error().debug_string();
  EXPECT_EQ(std::get<tarvel_cli::TemplateWritten>(*outcome).common_config_path, path);
  EXPECT_EQ(read_file(path), tarvel_cli_testing::template_text(4));

  auto loaded = tarvel_cli::load_config_file<tarvel_cli::config::NodePublicConfig>(path);
  ASSERT_TRUE(loaded);
  // The template carries the default consensus settings. The keys and the address belong to a
  // single node, so they must be absent here and not present as empty values.
  EXPECT_EQ(loaded->consensus, tarvel::ConsensusConfig{});
  EXPECT_FALSE(loaded->validator_keys);
  EXPECT_FALSE(loaded->address);

  // A second run replaces the file.
  GenerateTemplate again;
  again.args.common_config = path;
  again.args.validators_count = 0;
  // The count and the mode both differ from the first run, so the comparison of the whole text
  // would reveal anything left over from the old file.
  again.args.supervisor_mode = Mode::Decentralized;
  ASSERT_TRUE(std::move(again).execute());
  EXPECT_EQ(read_file(path), tarvel_cli_testing::template_text(0, "decentralized"));
}

TEST(GenerateTemplateCommand, FailedSaveNamesTheFile) {
  tarvel_testing::TempDir dir("cli-template");
  // A parent that is a regular file cannot become a directory.
  const fs::path blocker = dir.path() / "file";
  { std::ofstream(blocker) << "x"; }
  GenerateTemplate command;
  // A path below a regular file cannot be created by anyone, root included, so the test does not
  // depend on the user who runs it, as one built on permission bits would.
  command.args.common_config = blocker / "common.toml";
  command.args.validators_count = 1;
  auto outcome = std::move(command).execute();
  ASSERT_FALSE(outcome);
  // The top line names the file that was to be saved. The system's own reason lies beneath it as
  // the cause and is not compared here.
  EXPECT_EQ(outcome.error().top_line(), "saving config to " + (blocker / "common.toml").string());
}

}  // namespace
