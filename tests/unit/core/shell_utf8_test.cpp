// The shell quoting helper and the lossy UTF-8 decoder that remote output goes through.
#include <gtest/gtest.h>

#include <string>

#include "core/shell.hpp"
#include "core/utf8.hpp"

using namespace quorindale;

TEST(ShellQuote, EveryValueBecomesOneLiteralWord) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "''"},
      {"/var/log/syslog", "'/var/log/syslog'"},
      {"/var/log/it's.log", "'/var/log/it'\\''s.log'"},
      {"$(rm -rf /); `x` \"y\" \\ ;|&", "'$(rm -rf /); `x` \"y\" \\ ;|&'"},
      {"''", "''\\'''\\'''"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::quote(c.in), c.out) << c.in;
}

TEST(DecodeLossy, CarriesSplitCharactersAndReplacesInvalidBytes) {
  const std::string euro = "\xE2\x82\xAC";
  std::string carry, out;
  utf8::decode_lossy("a" + euro.substr(0, 1), carry, out);
  EXPECT_EQ(out, "a");
  EXPECT_EQ(carry, euro.substr(0, 1));
  utf8::decode_lossy(euro.substr(1, 1), carry, out);
  utf8::decode_lossy(euro.substr(2) + "b", carry, out);
  EXPECT_EQ(out, "a" + euro + "b");
  EXPECT_TRUE(carry.empty());

  EXPECT_EQ(utf8::decode_lossy("x\xFFy"), "x\xEF\xBF\xBDy");
  EXPECT_EQ(utf8::decode_lossy("\xC3"), "\xEF\xBF\xBD");  // cut short at the very end
  out.clear();
  utf8::decode_lossy("\xC3", carry, out, true);
  EXPECT_EQ(out, "\xEF\xBF\xBD");
  EXPECT_TRUE(carry.empty());
}

TEST(UpperCase, FullMappingsThatChangeLengthAndSimpleOnes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"warning", "WARNING"},
      {"é-straße", "É-STRASSE"},
      {"ﬁnal ﬀ", "FINAL FF"},
      {"ŉ ǰ", "ʼN J̌"},
      {"ᾳ ᾷ ῼ", "ΑΙ Α͂Ι ΩΙ"},       // subscript iota becomes a capital one
      {"ᾀ ᾯ", "ἈΙ ὯΙ"},             // the vowels with breathing marks, lower and title case
      {"ΐ", "\u0399\u0308\u0301"},
      {"ω σ ς ж ǆ ǅ", "Ω Σ Σ Ж Ǆ Ǆ"},  // one code point each
      {"ÀÉ 123", "ÀÉ 123"},
      {"a\xFF" "b", "A\xFF" "B"},  // an invalid byte stays
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::to_upper(c.in), c.out) << c.in;
}
