// Passphrase input: parsing the method, the environment, and the terminal
// (in a child on a pseudo-terminal).

#include <signal.h>
#include <stdlib.h>
#include <termios.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvel_cli/password.h"
#include "terminal_support.h"

namespace {

using tarvel_cli::PassInputMethod;
using tarvel_cli::Passphrase;
using tarvel_cli::PassphrasePurpose;
using Kind = PassInputMethod::Kind;

// Checks how a method is read from its text. The part before the first colon names the method, the
// next part is its value, and anything after a second colon is dropped: "env:A:B" gives the
// variable "A" and "pass:a:b" the passphrase "a".
TEST(PassInputMethod, Parsing) {
  struct Case {
    std::string text;
    Kind kind;
    std::optional<std::string> value;  // the variable's name or the passphrase
  };
  const std::vector<Case> cases = {
      {"", Kind::Prompt, {}},
      {"stdin", Kind::Prompt, {}},
      {"env", Kind::Environment, {}},
      {"environment", Kind::Environment, {}},
      {"env:", Kind::Environment, ""},
      {"env:A", Kind::Environment, "A"},
      {"env:A:B", Kind::Environment, "A"},
      {"pass", Kind::Inline, ""},
      {"pass:", Kind::Inline, ""},
      {"password", Kind::Inline, ""},
      {"pass:secret", Kind::Inline, "secret"},
      {"pass:a:b", Kind::Inline, "a"},
      {"pass: spaced ", Kind::Inline, " spaced "},
  };
  for (const auto& c : cases) {
    auto method = PassInputMethod::from_str(c.text);
    ASSERT_TRUE(method) << c.text;
    EXPECT_EQ(method->kind(), c.kind) << c.text;
    // The value is compared as an optional, because "env" names no variable while "env:" names an
    // empty one. For inline methods both "pass" and "pass:" mean the empty passphrase, so each of
    // those rows has a value to dereference.
    if (c.kind == Kind::Environment) {
      EXPECT_EQ(method->variable(), c.value) << c.text;
    }
    if (c.kind == Kind::Inline) {
      EXPECT_EQ(method->passphrase().as_str(), *c.value) << c.text;
    }
  }
  // Method names are matched whole, in lower case and without trimming.
  for (const char* text : {"STDIN", "st", "file:x", " env", "Pass:x"}) {
    auto method = PassInputMethod::from_str(text);
    ASSERT_FALSE(method) << text;
    EXPECT_EQ(method.error(), "Failed to parse passphrase input method");
  }
}

// Neither the environment nor an inline value is treated like typed input: bytes are kept as they
// are, including spaces and a final newline, and an empty value is accepted even for Create, where
// the prompt would ask again.
TEST(PassInputMethod, Environment) {
  ::setenv("TARVEL_TEST_PASS", " with spaces\n", 1);
  ::setenv("TARVEL_TEST_EMPTY", "", 1);
  ::setenv("TARVEL_TEST_BAD", "a\xFF", 1);
  ::unsetenv("TARVEL_MASTER_PASS");
  const auto get = [](const char* text, PassphrasePurpose purpose = PassphrasePurpose::Create) {
    return PassInputMethod::from_str(text).value().get_passphrase(purpose);
  };
  EXPECT_EQ(get("env:TARVEL_TEST_PASS")->as_str(), " with spaces\n");
  EXPECT_EQ(get("env:TARVEL_TEST_EMPTY")->as_str(), "");
  EXPECT_EQ(get("pass")->as_str(), "");
  EXPECT_EQ(get("pass:x", PassphrasePurpose::Unlock)->as_str(), "x");
  ::setenv("TARVEL_MASTER_PASS", "default", 1);
  // "env" without a name falls back to TARVEL_MASTER_PASS. The variable is removed again right
  // after, since the first failing case below needs it to be unset.
  EXPECT_EQ(get("env")->as_str(), "default");
  ::unsetenv("TARVEL_MASTER_PASS");

  struct Case {
    const char* text;
    const char* top;
    const char* cause;
  };
  // "env:" looks up the empty name and not the default variable, so its message ends in a space.
  // The last row's value holds the byte 0xFF, which cannot occur in UTF-8; that is reported apart
  // from a variable that is not set.
  for (const Case& c : {
           Case{"env", "Failed to get password from env variable TARVEL_MASTER_PASS", "environment variable not found"},
           Case{"env:", "Failed to get password from env variable ", "environment variable not found"},
           Case{"env:TARVEL_TEST_UNSET", "Failed to get password from env variable TARVEL_TEST_UNSET",
                "environment variable not found"},
           Case{"env:TARVEL_TEST_BAD", "Failed to get password from env variable TARVEL_TEST_BAD",
                "environment variable was not valid unicode"},
       }) {
    auto passphrase = get(c.text);
    ASSERT_FALSE(passphrase) << c.text;
    EXPECT_EQ(passphrase.error().top_line(), c.top);
    EXPECT_EQ(passphrase.error().cause(), c.cause);
  }
}

TEST(Passphrase, GrowsAndCompares) {
  Passphrase p;
  const std::string long_text(1000, 'x');
  // A thousand single pushes, so whatever growing happens on the way has to carry the earlier
  // characters along.
  for (char c : long_text) p.push_back(c);
  EXPECT_EQ(p.as_str(), long_text);
  Passphrase moved = std::move(p);
  EXPECT_TRUE(p.empty());  // NOLINT: a moved-from passphrase is empty
  EXPECT_EQ(moved, Passphrase(long_text));
  moved.clear();
  EXPECT_TRUE(moved.empty());
}

// Turns the result into text, the form in which the child reports back. The brackets tell an empty
// passphrase, "[]", from a missing report.
std::string unlock_in_child() {
  auto passphrase = PassInputMethod().get_passphrase(PassphrasePurpose::Unlock);
  if (!passphrase) return "error: " + passphrase.error().top_line();
  return "[" + std::string(passphrase->as_str()) + "]";
}

// The echo flag of the controlling terminal, as the child sees it.
std::string echo_state() {
  const int tty = ::open("/dev/tty", O_RDWR);
  termios settings{};
  ::tcgetattr(tty, &settings);
  ::close(tty);
  // `settings` starts zeroed, so a failed query reads as "echo off" and cannot pass for a restored
  // terminal.
  return (settings.c_lflag & ECHO) != 0 ? " echo on" : " echo off";
}

TEST(PassphraseTerminal, UnlockReadsOneQuietLine) {
  tarvel_cli_testing::TerminalChild child([] {
    // The line typed below ends in "\r\n", and the report shows that both characters are removed.
    // A terminal usually turns a typed carriage return into a newline, in which case the reader
    // would not get to see it.
    tarvel_cli_testing::keep_carriage_returns();
    return unlock_in_child() + echo_state();
  });
  ASSERT_TRUE(child.wait_for("Enter master key passphrase: "));
  // Looked at while the child waits for its line, after the prompt and before anything is typed.
  // The " echo on" in the report then shows that the setting was put back.
  EXPECT_FALSE(child.echoing());
  child.type("abc\r\n");
  EXPECT_EQ(child.report(), "[abc] echo on");
  EXPECT_EQ(child.shown(), "Enter master key passphrase: \r\n");  // the newline only
  EXPECT_EQ(child.standard_output(), "");
  EXPECT_EQ(child.standard_error(), "");
}

TEST(PassphraseTerminal, EndOfInputIsAnEmptyLine) {
  tarvel_cli_testing::TerminalChild child([] { return unlock_in_child() + echo_state(); });
  ASSERT_TRUE(child.wait_for("Enter master key passphrase: "));
  // Ctrl-D on an empty line makes the read return no bytes. For Unlock that counts as an empty
  // passphrase, not as an error.
  child.type("\x04");
  EXPECT_EQ(child.report(), "[] echo on");
}

TEST(PassphraseTerminal, CreateAsksUntilTwoEqualEntries) {
  tarvel_cli_testing::TerminalChild child([] {
    auto passphrase = PassInputMethod().get_passphrase(PassphrasePurpose::Create);
    return passphrase ? "[" + std::string(passphrase->as_str()) + "]" : "error";
  });
  const std::string first = "Enter master key passphrase: ";
  const std::string second = "Enter same passphrase again: ";
  // The second argument is how many times the prompt must have appeared, since earlier ones stay
  // in the output. Waiting for each new one keeps the typed lines in step with the child.
  ASSERT_TRUE(child.wait_for(first, 1));
  child.type("\n");  // empty: asked again, without the second prompt
  ASSERT_TRUE(child.wait_for(first, 2));
  child.type("a\n");
  ASSERT_TRUE(child.wait_for(second, 1));
  child.type("b\n");
  ASSERT_TRUE(child.wait_for(first, 3));
  child.type("x\n");
  ASSERT_TRUE(child.wait_for(second, 2));
  child.type("x\n");
  EXPECT_EQ(child.report(), "[x]");
  EXPECT_EQ(child.standard_error(), "Passphrase must not be empty. Try again.\nPassphrases do not match. Try again.\n");
  EXPECT_EQ(child.standard_output(), "");
  // Five entries give five prompts, three first and two second, each followed by just a newline:
  // nothing typed is shown, and the complaints went to standard error instead.
  EXPECT_EQ(child.shown(), first + "\r\n" + first + "\r\n" + second + "\r\n" + first + "\r\n" + second + "\r\n");
}

// A terminal that hangs up while a new passphrase is asked for ends the
// loop with the OS error (once gone, its settings cannot be looked at).
TEST(PassphraseTerminal, HangUpEndsTheLoop) {
  tarvel_cli_testing::TerminalChild child([] {
    ::signal(SIGHUP, SIG_IGN);  // outlive the hang-up to see the error
    // Create asks again after an empty entry, so a hang-up taken for an empty line would keep the
    // loop going for ever. It has to come out as the read error, EIO.
    auto passphrase = PassInputMethod().get_passphrase(PassphrasePurpose::Create);
    return passphrase ? std::string("read") : passphrase.error().top_line();
  });
  ASSERT_TRUE(child.wait_for("Enter master key passphrase: "));
  child.hang_up();
  EXPECT_EQ(child.report(), "Input/output error");
}

// Without a controlling terminal the prompt fails with the OS error.
TEST(PassphraseTerminal, NoTerminal) {
  // Empties the stdio buffers before the fork, so the child does not start with a copy of output
  // that is still unwritten.
  std::fflush(nullptr);
  int result[2];
  ASSERT_EQ(::pipe(result), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    // The child has just called setsid(), which leaves it in a new session without a controlling
    // terminal, so opening /dev/tty fails with ENXIO. It then leaves through _exit, without
    // running the test program's own exit handlers.
    auto passphrase = PassInputMethod().get_passphrase(PassphrasePurpose::Unlock);
    const std::string text = passphrase ? "read" : passphrase.error().top_line();
    (void)!::write(result[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(result[1]);
  std::string text;
  char buffer[256];
  // Reads until the end of the pipe, which comes only when no write end is left open. That is why
  // the parent closed its own copy first; otherwise this loop would wait for ever.
  for (ssize_t n; (n = ::read(result[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(result[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(text, "No such device or address");
}

}  // namespace
