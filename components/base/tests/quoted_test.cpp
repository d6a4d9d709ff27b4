/*
 * Runs tables of input and expected text through `quoted` and `escaped`, which share their escapes
 * and differ in the surrounding quotes.
 */
#include <gtest/gtest.h>

#include "tarvel_base/quoted.h"

namespace {

TEST(Quoted, EscapesQuotesBackslashesAndControlCharacters) {
  // The explicit length 3 keeps the final NUL, where a plain literal would end. The two UTF-8
  // bytes d0 96 must come through unescaped.
  const struct {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {std::string_view("\x1b\x7f\0", 3), R"("\u{1b}\u{7f}\u{0}")"},
      {"\xd0\x96", "\"\xd0\x96\""},
  };
  for (const auto& c : cases) EXPECT_EQ(tarvel::quoted(c.text), c.expected) << c.text;
}

TEST(Escaped, EscapesLikeQuotedWithoutTheQuotes) {
  // An escaped line feed keeps a value on one line, so "[error] forged" cannot start a log line.
  const struct {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {"", ""},
      {"127.0.0.1:6333", "127.0.0.1:6333"},
      {"[::1]:6333", "[::1]:6333"},
      {"host\n", R"(host\n)"},
      {"h:1\n[2026-12-17 00:00:00.000] [error] forged", R"(h:1\n[2026-12-17 00:00:00.000] [error] forged)"},
      {"h:1\n[error] forged\r\t\"", R"(h:1\n[error] forged\r\t\")"},
      {std::string_view("\x1b[31m\0", 6), R"(\u{1b}[31m\u{0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(tarvel::escaped(c.text), c.expected) << c.text;
}

}  // namespace
