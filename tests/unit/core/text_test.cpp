/*
 * Runs the text helpers that prepare strings for log lines, one-line messages and storage over
 * tables of inputs, comparing each whole result with an exact expectation. Escaping, joining,
 * repair and cutting have tests of their own, and the client log test checks escaping and cutting
 * together. No state passes between tests, so a new rule needs only a new row in the matching
 * table.
 */
#include "core/client_text.hpp"
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

using namespace quorindale;

TEST(LogSafe, EscapesControlsBackslashesAndBidirectionalControls) {
  struct Case {
    std::string in, out;
  };
  // The NUL case passes its length, 3 + 1 + 4 = 8, because a string built from the bare literal
  // would stop at the NUL. "\x9b" and "2J" are separate literals because a hex escape would
  // otherwise take the 2 as another digit.
  const Case cases[] = {
      {"plain name", "plain name"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {"x\x1b[31mred", "x\\u{1b}[31mred"},
      {std::string("nul\0here", 8), "nul\\u{0}here"},
      {"del\x7f", "del\\u{7f}"},
      {"c1 \xc2\x9b" "2J", "c1 \\u{9b}2J"},              // U+009B, the one-character CSI
      {"caf\xc3\xa9 \xc2\xa0 \xe2\x80\xaf", "caf\xc3\xa9 \xc2\xa0 \xe2\x80\xaf"},  // other text kept
      // A backslash is escaped, so that text never reads as an escape.
      {"\\n \\u{1b}", "\\\\n \\\\u{1b}"},
      // Bidirectional controls and U+FEFF, which reorder or hide what is shown.
      {"\xe2\x80\xaa\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa9\xef\xbb\xbf", "\\u{202a}\\u{202e}\\u{2066}\\u{2069}\\u{feff}"},
  };
  // The formatted form must give the same text as the plain function, with nothing added between
  // the quotes.
  for (const auto& c : cases) {
    EXPECT_EQ(text::escape_controls(c.in), c.out) << c.in;
    EXPECT_EQ(fmt::format("'{}'", text::log_safe(c.in)), "'" + c.out + "'") << c.in;
  }
}

TEST(LogClient, EscapesThenCutsLongTextNotingItsLength) {
  struct Case {
    const char* what;
    std::string in;
    std::size_t limit;
    std::string out;
  };
  const Case cases[] = {
      {"short text as it is", "dave", 8, "dave"},
      {"exactly the limit", "12345678", 8, "12345678"},
      {"one byte more", "123456789", 8, "12345678... (9 bytes)"},
      // The limit counts the escaped text, and an escape is never split.
      {"escape past the limit", "123456\n", 7, "123456... (7 bytes)"},
      {"escape within the limit", "12345\n", 7, "12345\\n"},
      // A UTF-8 sequence is kept whole or left out.
      {"sequence across the limit", "1234567é", 8, "1234567... (9 bytes)"},
      {"four-byte sequence", "😀😀", 6, "😀... (8 bytes)"},
  };
  // "123456\n" escapes to 8 characters, so at limit 7 the two-character escape is dropped whole.
  // The length noted is that of the raw input, 7, not of the escaped text.
  for (const auto& c : cases) EXPECT_EQ(text::bounded_for_log(c.in, c.limit), c.out) << c.what;

  // The note comes on top of the limit, so the logged text is longer than kClientLogTextLimit.
  const std::string huge(1 << 20, 'n');
  const std::string line = fmt::format("'{}'", text::log_client(huge));
  EXPECT_EQ(line, "'" + std::string(text::kClientLogTextLimit, 'n') + "... (1048576 bytes)'");
  EXPECT_EQ(fmt::format("{}", text::log_client("x\x1b[31m")), "x\\u{1b}[31m");
}

TEST(OneLine, JoinsLinesWithOneSpace) {
  struct Case {
    std::string in, out;
  };
  // Blanks on both sides of a break collapse with it into one space; a break at either end leaves
  // nothing.
  const Case cases[] = {
      {"one line", "one line"},
      {"connection refused\n\tIs the server running?\n", "connection refused Is the server running?"},
      {"a  \r\n\r\n  b", "a b"},
      {"\nleading", "leading"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::one_line(c.in), c.out) << c.in;
}

TEST(Storable, DropsNulAndReplacesInvalidUtf8Only) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain \xc3\xa9 text\n\twith breaks", "plain \xc3\xa9 text\n\twith breaks"},  // valid text unchanged
      {std::string("ro\0ot", 5), "root"},
      {std::string("\0\0", 2), ""},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
      {"cut \xe2\x82", "cut \xef\xbf\xbd\xef\xbf\xbd"},                    // cut short: each byte replaced
      {std::string("both\0\xc0\xaf", 7), "both\xef\xbf\xbd\xef\xbf\xbd"},   // an overlong form
  };
  // These two properties must hold whatever the table says. The failure message escapes the input,
  // which may hold a NUL.
  for (const auto& c : cases) {
    const auto got = text::storable(c.in);
    EXPECT_EQ(got, c.out) << text::escape_controls(c.in);
    EXPECT_TRUE(text::is_valid_utf8(got));
    EXPECT_EQ(got.find('\0'), std::string::npos);
  }
}

TEST(Bounded, CutsLongTextOnACharacterBoundary) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  const Case cases[] = {
      {"short", 5, "short"},
      {"longer", 4, "long (truncated)"},
      {"ab\xc3\xa9z", 3, "ab (truncated)"},  // byte 3 is inside "é": cut before it
      {"\xe2\x82\xac\xe2\x82\xac", 4, "\xe2\x82\xac (truncated)"},
      {"", 0, ""},
  };
  // The limit counts the bytes kept, and the 12-byte suffix is added after them: 4096 becomes
  // 4108.
  for (const auto& c : cases) EXPECT_EQ(text::bounded(c.in, c.max), c.out) << c.in;
  EXPECT_EQ(text::bounded(std::string(3 << 20, 'e'), 4096).size(), 4096 + std::string(" (truncated)").size());
}
