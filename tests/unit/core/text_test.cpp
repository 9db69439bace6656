#include "core/text.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

using namespace quorindale;

TEST(LogSafe, EscapesControlCharactersOnly) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain name", "plain name"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {"x\x1b[31mred", "x\\u{1b}[31mred"},
      {std::string("nul\0here", 8), "nul\\u{0}here"},
      {"del\x7f", "del\\u{7f}"},
      {"c1 \xc2\x9b" "2J", "c1 \\u{9b}2J"},              // U+009B, the one-character CSI
      {"caf\xc3\xa9 \xc2\xa0 \\n", "caf\xc3\xa9 \xc2\xa0 \\n"},  // other text, backslashes included, kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::escape_controls(c.in), c.out) << c.in;
    EXPECT_EQ(fmt::format("'{}'", text::log_safe(c.in)), "'" + c.out + "'") << c.in;
  }
}

TEST(OneLine, JoinsLinesWithOneSpace) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"one line", "one line"},
      {"connection refused\n\tIs the server running?\n", "connection refused Is the server running?"},
      {"a  \r\n\r\n  b", "a b"},
      {"\nleading", "leading"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::one_line(c.in), c.out) << c.in;
}
