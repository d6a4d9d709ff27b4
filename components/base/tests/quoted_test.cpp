#include <gtest/gtest.h>

#include "tarvel/quoted.h"

namespace {

TEST(Quoted, EscapesQuotesBackslashesAndControlCharacters) {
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

}  // namespace
