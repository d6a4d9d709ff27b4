/*
 * Holds the key file to fixed results: known seeds and a known file must give known public keys,
 * damaged or exposed files must give exact error texts, and new files must reopen to the keys
 * their creation returned. The file tests share a fixture class that writes a text into a
 * temporary directory and reports how opening it ends. Tests that change the umask or the logger
 * put them back before they assert, while the file size limit is lowered only in a child process.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "tarvel_base/log.h"
#include "tarvel_keys/keys.h"
#include "tarvel_testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tarvel_crypto::ByteSpan;
using tarvel_keys::Keys;

// Selects the byte form of the calls under test; passing a string directly goes through the
// template instead. The span points into the text, which must outlive it.
ByteSpan text_bytes(std::string_view text) {
  return ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Opens with PASSPHRASE to the same public keys as the counting seed in the derivation test. Line
// order and spacing matter, because some expected errors name a line and column of this text.
const std::string FIXTURE =
    "[key]\n"
    "ciphertext = \"bbd6dbd110a48fdde7b829cfa82da6eaf4918d0284e65fef64f7ef53c4a5fc71\"\n"
    "mac = \"b2be347f5d65b966592a45d1993d5881\"\n"
    "kdf = \"scrypt-nacl\"\n"
    "cipher = \"xsalsa20-poly1305\"\n"
    "\n"
    "[key.kdfparams]\n"
    "salt = \"202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f\"\n"
    "memlimit = 16777216\n"
    "opslimit = 524288\n"
    "\n"
    "[key.cipherparams]\n"
    "iv = \"404142434445464748494a4b4c4d4e4f5051525354555657\"\n";

const std::string PASSPHRASE = "test-passphrase";
// The expected public keys for the seed bytes 0 to 31, used both for the bare derivation and for
// opening the fixture. If only the second fails, the fault lies in the file handling and not in
// the labels.
const std::string CONSENSUS_1 = "feb81da572fffc136cce8424770bf674615b42a1481ae61b14768752ac9588fd";
const std::string SERVICE_1 = "67a40f888324de5c0f51c8fea9693528998d24987f12fd7edd3c875482b6914e";

// Changes the first match only and fails the test when there is none, since a case would otherwise
// run on the unchanged fixture. Replacing "2021" with "2121" thus alters just the first salt byte,
// from 20 to 21.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

class KeyFile : public ::testing::Test {
 protected:
  // The mode is set by chmod after writing, so the umask has no say in it. Calls that keep the
  // default name overwrite the same file, so a returned path holds the latest text only.
  fs::path write(const std::string& text, mode_t mode = 0600, const std::string& name = "master.key.toml") {
    const fs::path path = dir_ / name;
    // The unnamed stream is closed at the end of this statement, so the text is in the file before
    // anything reads it.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }

  // A success becomes the text "<opened>", so a file that opens against expectation shows up as a
  // plain difference between strings.
  std::string open_error(const fs::path& path, std::string_view passphrase = PASSPHRASE) {
    auto keys = tarvel_keys::read_keys_from_file(path, passphrase);
    return keys ? std::string("<opened>") : keys.error().message();
  }

  // Must stay ahead of the next member, which is initialized from it: members are initialized in
  // the order of declaration.
  const tarvel_testing::TempDir temp_{"keys"};
  const fs::path dir_ = temp_.path();
};

TEST(Derivation, KnownMasterSeeds) {
  std::array<std::uint8_t, 32> counting{};
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
  const Keys keys = tarvel_keys::generate_keys_from_master_password(tarvel_crypto::Seed(counting));
  EXPECT_EQ(keys.consensus_pk().to_hex(), CONSENSUS_1);
  EXPECT_EQ(keys.service_pk().to_hex(), SERVICE_1);
  EXPECT_EQ(keys.consensus_sk(), keys.consensus.secret_key());

  const Keys zero = tarvel_keys::generate_keys_from_master_password(tarvel_crypto::Seed::zero());
  EXPECT_EQ(zero.consensus_pk().to_hex(), "f10537f24ec64a8a0d8dc703482f9c0c6e3762a4247a67ccd19bbb46b7a8be04");
  EXPECT_EQ(zero.service_pk().to_hex(), "b4218278dcc9626f4148169a0b6b2376b2f745a92b28f529b8fc7c564eefe838");
}

TEST(FileMode, GroupAndOtherBitsAreRefused) {
  // The last value carries the file type bits that stat reports for a regular file; they must not
  // count as permissions.
  for (std::uint32_t mode : {0600u, 0400u, 0700u, 0100600u}) EXPECT_TRUE(tarvel_keys::validate_file_mode(mode)) << mode;
  // One stray bit is enough for a refusal, even execute alone, as in 0601 and 0610.
  for (std::uint32_t mode : {0640u, 0604u, 0601u, 0610u, 0777u}) {
    auto checked = tarvel_keys::validate_file_mode(mode);
    ASSERT_FALSE(checked) << mode;
    EXPECT_EQ(checked.error().message(), "Wrong file's mode");
  }
}

// The fixture with the hex of its four byte strings in upper case.
std::string upper_case_hex(const std::string& text) {
  std::istringstream in(text);
  std::string out, line;
  while (std::getline(in, line)) {
    for (const char* key : {"ciphertext = ", "mac = ", "salt = ", "iv = "}) {
      if (line.starts_with(key)) {
        // The whole line is raised and its key then put back, because TOML keys are
        // case-sensitive: `mac = "b2` becomes `MAC = "B2` and then `mac = "B2`. The kdf and cipher
        // lines stay as they are, since their values are compared exactly.
        for (char& c : line) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        line.replace(0, std::string_view(key).size(), key);
      }
    }
    out += line + "\n";
  }
  return out;
}

TEST_F(KeyFile, OpensTheFixtureInEitherCase) {
  for (const std::string& text : {FIXTURE, upper_case_hex(FIXTURE)}) {
    auto keys = tarvel_keys::read_keys_from_file(write(text), text_bytes(PASSPHRASE));
    ASSERT_TRUE(keys) << keys.error().message();
    EXPECT_EQ(keys->consensus_pk().to_hex(), CONSENSUS_1);
    EXPECT_EQ(keys->service_pk().to_hex(), SERVICE_1);
  }
  // Guards the helper: if it stopped changing the text, the second round would merely repeat the
  // first.
  EXPECT_NE(upper_case_hex(FIXTURE).find("BBD6DBD1"), std::string::npos);
}

TEST_F(KeyFile, RefusesTamperedMalformedAndExposedFiles) {
  const std::string salt = "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";
  const std::string iv = "404142434445464748494a4b4c4d4e4f5051525354555657";
  const std::string ciphertext = "bbd6dbd110a48fdde7b829cfa82da6eaf4918d0284e65fef64f7ef53c4a5fc71";
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  // The expected text shows how far reading got. Changed digits of the right length reach the tag
  // check; bad names, lengths and limits stop while the box is restored, with each limit tried at
  // one above its ceiling. Faults in the records themselves carry a position: `ciphertext = `
  // takes 13 characters, so its value starts at column 14.
  const Case cases[] = {
      {"changed ciphertext digit", replaced(FIXTURE, "bbd6", "bbd7"), "Couldn't open an encrypted key"},
      {"changed salt", replaced(FIXTURE, "2021", "2121"), "Couldn't open an encrypted key"},
      {"unknown kdf", replaced(FIXTURE, "\"scrypt-nacl\"", "\"argon2\""), "Couldn't restore a secret key"},
      {"plain scrypt", replaced(FIXTURE, "\"scrypt-nacl\"", "\"scrypt\""), "Couldn't restore a secret key"},
      {"unknown cipher", replaced(FIXTURE, "\"xsalsa20-poly1305\"", "\"chacha20-poly1305\""),
       "Couldn't restore a secret key"},
      {"short iv", replaced(FIXTURE, iv, iv.substr(0, 46)), "Couldn't restore a secret key"},
      {"short salt", replaced(FIXTURE, salt, salt.substr(0, 62)), "Couldn't restore a secret key"},
      {"salt not hex", replaced(FIXTURE, salt, "zz" + salt.substr(2)), "Couldn't restore a secret key"},
      {"short tag", replaced(FIXTURE, "b2be347f5d65b966592a45d1993d5881", "b2be347f5d65b966592a45d1993d58"),
       "Couldn't restore a secret key"},
      {"negative memlimit", replaced(FIXTURE, "memlimit = 16777216", "memlimit = -1"), "Couldn't restore a secret key"},
      {"missing opslimit", replaced(FIXTURE, "opslimit = 524288\n", ""), "Couldn't restore a secret key"},
      {"memlimit above the ceiling", replaced(FIXTURE, "memlimit = 16777216", "memlimit = 1073741825"),
       "Couldn't restore a secret key"},
      {"opslimit above the ceiling", replaced(FIXTURE, "opslimit = 524288", "opslimit = 33554433"),
       "Couldn't restore a secret key"},
      {"short ciphertext", replaced(FIXTURE, ciphertext, ciphertext.substr(0, 62)),
       "Sealed master key must be 32 bytes long"},
      {"no mac", replaced(FIXTURE, "mac = \"b2be347f5d65b966592a45d1993d5881\"\n", ""),
       "missing field `mac` for key `key` at line 1 column 1"},
      {"ciphertext not hex", replaced(FIXTURE, "bbd6", "xbd6"), "Invalid hex for key `key.ciphertext` at line 2 column 14"},
      {"kdfparams not a table", replaced(FIXTURE, "[key.kdfparams]\n", "kdfparams = 1\n"),
       "invalid type: integer `1`, expected a table for key `key.kdfparams` at line 7 column 13"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(open_error(write(c.text)), c.error) << c.name;
  }
  // An intact file with the wrong passphrase must give the same message as changed content.
  EXPECT_EQ(open_error(write(FIXTURE), "wrong"), "Couldn't open an encrypted key");
  // Only the line number is pinned for broken TOML, which leaves the rest of the wording free to
  // change.
  EXPECT_NE(open_error(write("[key]\nciphertext = \n")).find("at line 2"), std::string::npos);
}

TEST_F(KeyFile, ModeIsCheckedBeforeTheContent) {
  for (mode_t mode : {0640, 0604}) {
    EXPECT_EQ(open_error(write(FIXTURE, mode)), "Wrong file's mode") << mode;
    // This text could not be parsed, so getting the mode error shows that the mode is judged
    // first.
    EXPECT_EQ(open_error(write("not toml at all", mode)), "Wrong file's mode") << mode;
  }
  // Comes last because the file is now read-only, and an ordinary user could not write to the same
  // name again.
  EXPECT_EQ(open_error(write(FIXTURE, 0400)), "<opened>");

  auto missing = tarvel_keys::read_keys_from_file(dir_ / "absent.toml", text_bytes(PASSPHRASE));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_os());
  EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);
}

TEST_F(KeyFile, GeneratedFilesReopenWithTheirLayoutAndMode) {
  // The match must cover the whole text, so it pins key order, blank lines and lower-case hex. Its
  // two groups capture the salt and the nonce for the comparison after the loop.
  const std::regex layout(
      "\\[key\\]\n"
      "ciphertext = \"[0-9a-f]{64}\"\n"
      "mac = \"[0-9a-f]{32}\"\n"
      "kdf = \"scrypt-nacl\"\n"
      "cipher = \"xsalsa20-poly1305\"\n"
      "\n"
      "\\[key.kdfparams\\]\n"
      "salt = \"([0-9a-f]{64})\"\n"
      "memlimit = 16777216\n"
      "opslimit = 524288\n"
      "\n"
      "\\[key.cipherparams\\]\n"
      "iv = \"([0-9a-f]{48})\"\n");
  std::vector<std::string> salts, nonces;
  std::vector<Keys> generated;
  // With a umask of 0, any extra permission asked for would stay. With 0277, creation alone would
  // leave 0400, since the owner's write bit is cleared, so 0600 appears only if the mode is set
  // again afterwards.
  for (mode_t umask_value : {0000, 0277}) {
    // The umask belongs to the whole process, so it is put back right after the call, before an
    // assertion can leave the test.
    const mode_t previous = ::umask(umask_value);
    // The number is printed in decimal, so 0277 gives "keys-191.toml"; each round needs its own
    // name because existing files are refused.
    const fs::path path = dir_ / ("keys-" + std::to_string(umask_value) + ".toml");
    auto keys = tarvel_keys::generate_keys(path, text_bytes(PASSPHRASE));
    ::umask(previous);
    ASSERT_TRUE(keys) << keys.error().message();

    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u) << umask_value;
    const std::string text = read_file(path);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match, layout)) << text;
    salts.push_back(match[1]);
    nonces.push_back(match[2]);

    auto reopened = tarvel_keys::read_keys_from_file(path, text_bytes(PASSPHRASE));
    ASSERT_TRUE(reopened) << reopened.error().message();
    EXPECT_EQ(*reopened, *keys);
    EXPECT_NE(keys->consensus_pk(), keys->service_pk());
    generated.push_back(*keys);
  }
  // A constant salt, nonce or seed would still reopen correctly, so only comparing two runs under
  // one passphrase can reveal it.
  EXPECT_NE(salts[0], salts[1]);
  EXPECT_NE(nonces[0], nonces[1]);
  EXPECT_NE(generated[0].consensus_pk(), generated[1].consensus_pk());
}

TEST_F(KeyFile, ExistingFilesAndLinksAreLeftUntouched) {
  const fs::path existing = write("keep me", 0644);
  auto over_file = tarvel_keys::generate_keys(existing, PASSPHRASE);
  ASSERT_FALSE(over_file);
  EXPECT_EQ(over_file.error().code(), std::errc::file_exists);
  EXPECT_EQ(read_file(existing), "keep me");

  const fs::path target = dir_ / "target";
  const fs::path link = dir_ / "link";
  fs::create_symlink(target, link);  // dangling: nothing may be created through it
  auto through_link = tarvel_keys::generate_keys(link, text_bytes(PASSPHRASE));
  ASSERT_FALSE(through_link);
  EXPECT_TRUE(through_link.error().is_os());
  // A missing target shows that the link was not followed, and the surviving link shows that a
  // refused creation removes nothing.
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(KeyFile, FailedWriteLeavesNoFile) {
  const fs::path path = dir_ / "master.key.toml";
  // In a child process: files may grow to 16 bytes only.
  const auto generate_with_tiny_file_limit = [&path] {
    // Writing past the limit raises this signal, which ends the process by default. Once it is
    // ignored, the write fails with an error code that the call can return.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    // Lowering the hard limit cannot be undone by an ordinary process, hence the child.
    limit.rlim_cur = limit.rlim_max = 16;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The file's text is far longer than 16 bytes, so the failure comes after the file exists and
    // its removal is put to the test.
    auto keys = tarvel_keys::generate_keys(path, text_bytes(PASSPHRASE));
    const bool refused = !keys && keys.error().code() == std::errc::file_too_large;
    // The result travels in the exit code, as the parent does not see the child's variables. _Exit
    // also skips destructors and exit handlers, so the child does not clean up objects copied from
    // the parent.
    std::_Exit(refused && !fs::exists(path) ? 0 : 1);
  };
  EXPECT_EXIT(generate_with_tiny_file_limit(), ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(KeyFile, EmptyPassphraseWorksAndWarns) {
  std::ostringstream log;
  const auto logger = tarvel::logger_for("tarvel_keys");
  // The logger is shared with other tests, so its sinks and level are kept here and restored
  // before the first assertion can return.
  const auto previous_sinks = logger->sinks();
  const auto previous_level = logger->level();
  logger->sinks() = {std::make_shared<spdlog::sinks::ostream_sink_mt>(log)};
  // Lets warnings through whatever level was set before.
  logger->set_level(spdlog::level::warn);
  const fs::path path = dir_ / "empty.toml";
  // The braces give an empty byte span, so both calls also take the path in scrypt that
  // substitutes a pointer for an empty passphrase.
  auto created = tarvel_keys::generate_keys(path, {});
  auto opened = tarvel_keys::read_keys_from_file(path, {});
  logger->sinks() = previous_sinks;
  logger->set_level(previous_level);

  ASSERT_TRUE(created && opened);
  EXPECT_EQ(*created, *opened);
  const std::string text = log.str();
  const std::string warning = "The master key file is protected by an empty passphrase";
  EXPECT_NE(text.find(warning), std::string::npos) << text;
  // Searching again from one character past the first match demands a second warning: one from
  // creating the file and one from opening it.
  EXPECT_NE(text.find(warning, text.find(warning) + 1), std::string::npos) << text;
  EXPECT_NE(text.find("[warning]"), std::string::npos) << text;
}

}  // namespace
