// The `generate-config` command: its options, the peer address resolution
// behind the listen address, and the three files it creates, in the order
// of its steps.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config_support.h"
#include "file_support.h"
#include "parse_support.h"
#include "tarvel_cli/command/generate_config.h"
#include "tarvel_cli/io.h"
#include "tarvel_keys/keys.h"
#include "tarvel_testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tarvel_cli_testing::read_file;
using tarvel_cli_testing::mode_of;
using tarvel_async::SocketAddress;
using tarvel_cli::Error;
using tarvel_cli::GenerateConfig;
using ParsedGenerateConfig = tarvel_cli_testing::Parsed<GenerateConfig>;

// One command line uses each option and the other just the required words, so the stored value and
// the empty state of the optional arguments are both checked. The first line carries -n together
// with --master-key-pass: parsing keeps both, and the choice between them is left to execution,
// which NoPasswordBeatsAGivenMethod covers.
TEST(GenerateConfigOptions, Values) {
  ParsedGenerateConfig p;
  const GenerateConfig command =
      p.command({"t/common.toml", "n0", "-a", "node0.example:7000", "-l", "[::]:7000", "-n", "--master-key-pass",
                 "pass:x", "--master-key-path", "kdir"});
  EXPECT_EQ(command.args.common_config, "t/common.toml");
  EXPECT_EQ(command.args.output_dir, "n0");
  EXPECT_EQ(command.args.peer_address, "node0.example:7000");
  // The brackets belong to the text form alone: "[::]:7000" is stored as the address "::" and the
  // port 7000.
  EXPECT_EQ(command.args.listen_address, (SocketAddress{"::", 7000}));
  EXPECT_TRUE(command.args.no_password);
  // The "pass:" prefix selects the method and is not part of the passphrase, so "pass:x" yields
  // "x".
  EXPECT_EQ(command.args.master_key_pass->passphrase().as_str(), "x");
  EXPECT_EQ(command.args.master_key_path, fs::path("kdir"));

  ParsedGenerateConfig q;
  const GenerateConfig plain = q.command({"c.toml", "out", "--peer-address", "10.0.0.5"});
  // Parsing leaves an omitted listen address empty instead of filling in a default. Execution
  // derives it from the peer address later, so an empty value here means "derive it".
  EXPECT_FALSE(plain.args.listen_address);
  EXPECT_FALSE(plain.args.no_password);
  EXPECT_FALSE(plain.args.master_key_pass);
  EXPECT_FALSE(plain.args.master_key_path);
  EXPECT_FALSE(GenerateConfig::is_group());
}

TEST(GenerateConfigOptions, RejectedValues) {
  struct Case {
    std::vector<std::string> words;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{"c", "o", "-a", "x", "-l", "0.0.0.0"}, "invalid IP address syntax"},
           {{"c", "o", "-a", "x", "-l", "localhost:9000"}, "invalid IP address syntax"},
           {{"c", "o", "-a", "x", "--master-key-pass", "file:secret"}, "Failed to parse passphrase input method"},
           {{"c", "o"}, "--peer-address is required"},
       }) {
    ParsedGenerateConfig p;
    const std::string message = p.parse(c.words);
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    // The value of a refused passphrase option must not be echoed to the user. The "file:secret"
    // row gives this check its force, as no other row contains that word.
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
  }
}

TEST(GenerateConfigOptions, HelpAndVersion) {
  // This sentence tells the two help forms apart: --help must contain it and -h must leave it out.
  const std::string port_line = "If no port is provided, the default Tarvel port 6333 is used.";
  ParsedGenerateConfig p;
  const std::string long_help = p.answer({"--help"});
  EXPECT_NE(long_help.find(port_line), std::string::npos) << long_help;
  EXPECT_NE(long_help.find("Generate public and private configs of the node"), std::string::npos);
  EXPECT_NE(long_help.find("If not provided it combined from all-zeros (0.0.0.0) IP address"), std::string::npos);
  ParsedGenerateConfig q;
  const std::string short_help = q.answer({"-h"});
  EXPECT_EQ(short_help.find(port_line), std::string::npos) << short_help;
  EXPECT_NE(short_help.find("Path to the master key file. If empty, file will be placed to <output_dir>"),
            std::string::npos);
  ParsedGenerateConfig r;
  EXPECT_EQ(r.answer({"-V"}), "1.0.0");
}

// A resolver that records what it is asked and answers from a table.
struct StubResolver {
  // Calls are kept in order with their repeats, so comparing the whole list catches a superfluous
  // lookup as well as a wrong host or port.
  std::vector<std::pair<std::string, std::uint16_t>> asked;
  // A host that is absent from the table makes the lookup fail, while a host mapped to an empty
  // list is a successful lookup without addresses. The two cases end in different messages.
  std::map<std::string, std::vector<std::string>> answers;

  // The returned function holds a pointer to this stub, so the stub must outlive it and must not
  // be copied or moved between get() and the calls.
  tarvel_cli::Resolver get() {
    return [this](const std::string& host, std::uint16_t port)
               -> std::expected<std::vector<SocketAddress>, Error> {
      asked.emplace_back(host, port);
      auto found = answers.find(host);
      if (found == answers.end()) return std::unexpected(Error("unknown host " + host));
      std::vector<SocketAddress> out;
      for (const auto& ip : found->second) out.push_back(SocketAddress{ip, port});
      return out;
    };
  }
};

TEST(ResolvePeerAddress, LiteralsSplitsAndTheDefaultPort) {
  struct Case {
    std::string text;
    std::string result;  // the address, or "error: " and the message
    std::vector<std::pair<std::string, std::uint16_t>> asked;
  };
  // Address literals are taken as they are and leave the resolver unasked. Other text is split at
  // its last colon if a valid port follows: "2001:db8::1" without brackets becomes the host
  // "2001:db8:" and port 1. Where no valid port follows, as in "host:abc" or "v4:65536" (one above
  // the largest port), the whole text is the host and the port is 6333. Of several answers the
  // first is taken, so "dual" gives ::1.
  const std::vector<Case> cases = {
      {"10.0.0.5", "10.0.0.5:6333", {}},
      {"10.0.0.5:7000", "10.0.0.5:7000", {}},
      {"[2001:db8::1]:7000", "[2001:db8::1]:7000", {}},
      {"host:abc", "error: unknown host host:abc", {{"host:abc", 6333}}},
      {"2001:db8::1", "error: unknown host 2001:db8:", {{"2001:db8:", 1}}},
      {"name", "error: No one IP address is related to the domain: name:6333", {{"name", 6333}}},
      {"dual:7000", "[::1]:7000", {{"dual", 7000}}},
      {"v4", "192.0.2.1:6333", {{"v4", 6333}}},
      {"v4:65536", "error: unknown host v4:65536", {{"v4:65536", 6333}}},
  };
  for (const Case& c : cases) {
    // A fresh stub for each case keeps the lookups of earlier rows out of `asked`.
    StubResolver stub;
    stub.answers = {{"name", {}}, {"dual", {"::1", "127.0.0.1"}}, {"v4", {"192.0.2.1"}}};
    auto resolved = GenerateConfig::resolve_peer_address(c.text, false, stub.get());
    // Success and failure are folded into one string so that a single column of the table can
    // state either.
    const std::string shown = resolved ? resolved->to_string() : "error: " + resolved.error().top_line();
    EXPECT_EQ(shown, c.result) << c.text;
    EXPECT_EQ(stub.asked, c.asked) << c.text;
  }
}

// Leaving out the third argument selects the system's resolver. The names used need no network:
// one is the local host and the other is a numeric address.
TEST(ResolvePeerAddress, SystemResolverForLocalhostAndLiterals) {
  auto localhost = GenerateConfig::resolve_peer_address("localhost", false);
  ASSERT_TRUE(localhost) << localhost.error().debug_string();
  // Which loopback family comes first depends on the machine's own setup, so either is accepted.
  EXPECT_TRUE(localhost->ip == "127.0.0.1" || localhost->ip == "::1") << localhost->ip;
  EXPECT_EQ(localhost->port, 6333);
  auto numeric = tarvel_cli::resolve_host("127.0.0.1", 80);
  ASSERT_TRUE(numeric);
  // The whole list is compared, so an address returned twice would fail as well.
  EXPECT_EQ(*numeric, (std::vector<SocketAddress>{{"127.0.0.1", 80}}));
}

// A working directory with a template "t/common.toml" of four validators,
// under umask 022.
class GenerateConfigCommand : public ::testing::Test {
 protected:
  // The umask and the working directory belong to the process, not to the test, so the old values
  // are saved before they are replaced and TearDown puts them back. The tests use relative paths
  // and exact permission bits, and both depend on this setup.
  void SetUp() override {
    previous_umask_ = ::umask(022);
    previous_dir_ = fs::current_path();
    fs::current_path(dir_.path());
    fs::create_directories("t");
    // A fatal failure in SetUp makes the framework skip the test body, so no test runs without its
    // template.
    ASSERT_TRUE(tarvel_cli::write_config_text("t/common.toml", tarvel_cli_testing::template_text(4)));
  }
  // TearDown runs before the fixture's members are destroyed, so the process has already left the
  // temporary directory when `dir_` goes away.
  void TearDown() override {
    fs::current_path(previous_dir_);
    ::umask(previous_umask_);
  }

  // The listen address, the key path and the no-password flag keep their defaults here. Tests that
  // need them set the fields on the returned command before executing it.
  static GenerateConfig command(std::string out, std::string peer, std::string pass = "pass:pw") {
    GenerateConfig c;
    c.args.common_config = "t/common.toml";
    c.args.output_dir = std::move(out);
    c.args.peer_address = std::move(peer);
    c.args.master_key_pass = tarvel_cli::PassInputMethod::from_str(pass).value();
    // No name reaches the system's resolver here.
    c.resolver = [](const std::string& host, std::uint16_t) -> std::expected<std::vector<SocketAddress>, Error> {
      // The host is part of the message, so a test can recognise that a failure came from this
      // resolver and see which name was asked.
      return std::unexpected(Error("unresolvable " + host));
    };
    return c;
  }

  // The command is consumed by its run, hence the parameter by value and the move. The outcome is
  // a variant, and std::get throws if it holds something other than ConfigsWritten, which the
  // framework reports as a failed test.
  static std::expected<tarvel_cli::ConfigsWritten, Error> execute(GenerateConfig c) {
    auto outcome = std::move(c).execute();
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return std::get<tarvel_cli::ConfigsWritten>(std::move(*outcome));
  }

  tarvel_testing::TempDir dir_{"cli-generate-config"};
  mode_t previous_umask_ = 0;
  fs::path previous_dir_;
};

TEST_F(GenerateConfigCommand, WritesTheKeyFileAndBothConfigurations) {
  // Neither "deep" nor "deep/n0" exists yet, so the run also has to create both levels of the
  // output directory.
  auto written = execute(command("deep/n0", "10.0.0.5"));
  ASSERT_TRUE(written) << written.error().debug_string();
  EXPECT_EQ(written->public_config_path, "deep/n0/pub.toml");
  EXPECT_EQ(written->private_config_path, "deep/n0/sec.toml");
  // The key path is reported relative to the output directory, unlike the two paths above. The
  // same short form goes into sec.toml, while the file itself lies at deep/n0/master.key.toml.
  EXPECT_EQ(written->master_key_path, "master.key.toml");

  // Opening the file with "pw" shows that the given passphrase protects it. It also supplies the
  // public keys from which the expected text of both configurations is built below.
  auto keys = tarvel_keys::read_keys_from_file("deep/n0/master.key.toml", std::string_view("pw"));
  ASSERT_TRUE(keys);
  const std::string consensus = keys->consensus_pk().to_hex();
  const std::string service = keys->service_pk().to_hex();
  EXPECT_EQ(read_file("deep/n0/pub.toml"), tarvel_cli_testing::pub_text("10.0.0.5", consensus, service));
  // The peer address without a port listens on 6333 and is kept as given.
  EXPECT_EQ(read_file("deep/n0/sec.toml"),
            tarvel_cli_testing::sec_body(consensus, "10.0.0.5", "0.0.0.0:6333", "master.key.toml") +
                tarvel_cli_testing::sec_tables(""));

  // The key file is for its owner alone. The other modes follow from the umask 022: 0666 becomes
  // 0644 for files, and 0777 becomes 0755 for directories.
  EXPECT_EQ(mode_of("deep/n0/master.key.toml"), 0600u);
  EXPECT_EQ(mode_of("deep/n0/pub.toml"), 0644u);
  EXPECT_EQ(mode_of("deep/n0/sec.toml"), 0644u);
  EXPECT_EQ(mode_of("deep"), 0755u);
  EXPECT_EQ(mode_of("deep/n0"), 0755u);
}

TEST_F(GenerateConfigCommand, ListenAddressFromThePeerAddress) {
  struct Case {
    std::string peer;
    std::string listen;
  };
  int i = 0;
  for (const Case& c : std::vector<Case>{{"10.0.0.5:7000", "0.0.0.0:7000"}, {"[2001:db8::1]:7000", "[::]:7000"}}) {
    // Each case gets its own directory, because a second run into the same one would be refused at
    // the existing key file.
    const std::string out = "n" + std::to_string(i++);
    auto written = execute(command(out, c.peer, "pass"));
    ASSERT_TRUE(written) << written.error().debug_string();
    auto sec = tarvel_cli::load_config_file<tarvel_cli::config::NodePrivateConfig>(out + "/sec.toml");
    EXPECT_EQ(sec->listen_address.to_string(), c.listen);
    EXPECT_EQ(sec->external_address, c.peer);
  }
  // A given listen address leaves the peer address unresolved and unchecked.
  GenerateConfig given = command("n9", "no.such.host", "pass");
  given.args.listen_address = SocketAddress{"0.0.0.0", 9000};
  auto written = execute(std::move(given));
  ASSERT_TRUE(written) << written.error().debug_string();
  auto sec = tarvel_cli::load_config_file<tarvel_cli::config::NodePrivateConfig>("n9/sec.toml");
  EXPECT_EQ(sec->listen_address.to_string(), "0.0.0.0:9000");
  // The unresolvable name is stored as plain text, exactly as it was given.
  EXPECT_EQ(sec->external_address, "no.such.host");
  // Without it, the resolver's failure ends the command before anything is
  // created.
  auto failed = execute(command("n8", "no.such.host", "pass"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().top_line(), "unresolvable no.such.host");
  // A missing output directory shows that the address is settled before the first directory is
  // made.
  EXPECT_FALSE(fs::exists("n8"));
}

TEST_F(GenerateConfigCommand, RepeatRunRefusesTheKeyFileAfterThePassphrase) {
  ASSERT_TRUE(execute(command("n0", "127.0.0.1:7000")));
  const std::string pub = read_file("n0/pub.toml");
  const std::string sec = read_file("n0/sec.toml");
  const std::string key = read_file("n0/master.key.toml");

  // The port differs from the first run, so a configuration rewritten by this refused run would
  // differ from the text saved above.
  auto again = execute(command("n0", "127.0.0.1:7001"));
  ASSERT_FALSE(again);
  // Comparing the full debug text, not just the top line, also shows that the error carries no
  // list of causes.
  EXPECT_EQ(again.error().debug_string(), "Failed to create secret key file. File exists: n0/master.key.toml");
  // The passphrase step comes first: an unset variable fails there.
  ::unsetenv("TARVEL_TEST_UNSET");
  // Two things are wrong in this run, the existing key file and the unset variable, so the error
  // that is reported tells which step runs first.
  auto unset = execute(command("n0", "127.0.0.1:7001", "env:TARVEL_TEST_UNSET"));
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().top_line(), "Failed to get password from env variable TARVEL_TEST_UNSET");

  EXPECT_EQ(read_file("n0/pub.toml"), pub);
  EXPECT_EQ(read_file("n0/sec.toml"), sec);
  EXPECT_EQ(read_file("n0/master.key.toml"), key);
}

TEST_F(GenerateConfigCommand, DanglingLinkAtTheKeyPathIsRefused) {
  fs::create_directories("n1");
  // A check that follows links would call this path missing, because its target does not exist.
  // The refusal shows that the link itself counts as an existing file.
  fs::create_symlink("nowhere", "n1/master.key.toml");
  auto written = execute(command("n1", "127.0.0.1:7000"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().debug_string(), "Failed to create secret key file. File exists: n1/master.key.toml");
  EXPECT_FALSE(fs::exists("nowhere"));
  // The key file is created ahead of the public configuration, so a refusal at the key leaves no
  // configuration behind.
  EXPECT_FALSE(fs::exists("n1/pub.toml"));
}

TEST_F(GenerateConfigCommand, NonUtf8KeyPathShowsReplacementCharacters) {
  // The byte 0xFF cannot occur in valid UTF-8. The directory on disk keeps it, while the message
  // shows U+FFFD in its place, encoded as EF BF BD. The key file put there beforehand provokes the
  // error that prints the path.
  const std::string out = "n\xff";
  fs::create_directories(out);
  { std::ofstream(out + "/master.key.toml") << "x"; }
  auto written = execute(command(out, "127.0.0.1:7000"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().top_line(), "Failed to create secret key file. File exists: n\xEF\xBF\xBD/master.key.toml");
}

TEST_F(GenerateConfigCommand, KeyDirectoryIsMadeAbsolute) {
  fs::create_directories("kdir");
  fs::create_symlink("kdir", "klink");
  GenerateConfig c = command("n3", "127.0.0.1:7003", "pass:p3");
  // The key directory is given as a relative path through a link, so both making it absolute and
  // resolving the link are exercised.
  c.args.master_key_path = "klink";
  auto written = execute(std::move(c));
  ASSERT_TRUE(written) << written.error().debug_string();
  // canonical() resolves links, so the expected path runs through "kdir" and not "klink".
  const fs::path absolute = fs::canonical("kdir") / "master.key.toml";
  EXPECT_EQ(written->master_key_path, absolute);
  EXPECT_TRUE(fs::exists(absolute));
  EXPECT_FALSE(fs::exists("n3/master.key.toml"));
  auto sec = tarvel_cli::load_config_file<tarvel_cli::config::NodePrivateConfig>("n3/sec.toml");
  // With a key directory of its own, the private configuration stores the absolute path instead of
  // the bare file name used by default.
  EXPECT_EQ(sec->master_key_path, absolute);
  EXPECT_TRUE(tarvel_keys::read_keys_from_file(absolute, std::string_view("p3")));

  // A directory that does not exist fails before the passphrase is asked
  // (the unset variable would fail otherwise), and nothing is created.
  ::unsetenv("TARVEL_TEST_UNSET");
  GenerateConfig missing = command("n4", "127.0.0.1:7004", "env:TARVEL_TEST_UNSET");
  missing.args.master_key_path = "no-kdir";
  auto failed = execute(std::move(missing));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().top_line(), "No such file or directory");
  EXPECT_FALSE(fs::exists("n4"));
}

TEST_F(GenerateConfigCommand, NoPasswordBeatsAGivenMethod) {
  GenerateConfig c = command("n2", "127.0.0.1:7002", "pass:x");
  c.args.no_password = true;
  ASSERT_TRUE(execute(std::move(c)));
  EXPECT_TRUE(tarvel_keys::read_keys_from_file("n2/master.key.toml", std::string_view("")));
  // Both checks are needed: the first shows that the empty passphrase opens the file, and this one
  // that "x" was really ignored.
  EXPECT_FALSE(tarvel_keys::read_keys_from_file("n2/master.key.toml", std::string_view("x")));
}

TEST_F(GenerateConfigCommand, MissingTemplateCreatesNothing) {
  GenerateConfig c = command("n5", "127.0.0.1:7005");
  c.args.common_config = "t/none.toml";
  auto failed = execute(std::move(c));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().top_line(), "loading config from t/none.toml");
  // The template is loaded before the output directory is made, so a mistyped template path leaves
  // nothing to clean up.
  EXPECT_FALSE(fs::exists("n5"));
}

}  // namespace
