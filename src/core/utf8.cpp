/*
 * Checks, repairs and case-maps UTF-8 text. validate is the base: it reports the first bad
 * sequence, and the decoders use that report to decide what to replace or hold back. trim,
 * to_lower and to_upper walk the text through next_code_point, which marks invalid bytes so that
 * they are passed along unchanged instead of being taken for characters. Case mapping combines
 * rules written out here with the C library's table, reached through one locale object that is
 * created on first use and shared by later calls.
 */
#include "core/utf8.hpp"

#include <fmt/format.h>

#include "core/json.hpp"

#include <algorithm>
#include <clocale>
#include <iterator>
#include <cwctype>
#include <locale.h>
#include <vector>

namespace quorindale::utf8 {

// Returns nullopt for good text, so a result that tests true means an error. error_len tells a
// broken sequence from one the text merely cuts short: E2 82 41 gives index 0 and length 2, while
// E2 82 at the end gives index 0 and no length, since more bytes could still complete it.
std::optional<Utf8Error> validate(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  auto cont = [](unsigned char b) { return b >= 0x80 && b <= 0xBF; };
  std::size_t i = 0;
  while (i < n) {
    unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    // Width 0 covers stray continuation bytes, C0 and C1 (which could only start overlong forms)
    // and F5 and above (beyond U+10FFFF).
    std::size_t width = (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    if (width == 0) return Utf8Error{i, 1};
    if (i + 1 >= n) return Utf8Error{i, std::nullopt};
    unsigned char b1 = s[i + 1];
    bool second_ok;
    if (width == 3 && b == 0xE0) {
      second_ok = b1 >= 0xA0 && b1 <= 0xBF;  // no overlong forms
    } else if (width == 3 && b == 0xED) {
      second_ok = b1 >= 0x80 && b1 <= 0x9F;  // no surrogates
    } else if (width == 4 && b == 0xF0) {
      second_ok = b1 >= 0x90 && b1 <= 0xBF;
    } else if (width == 4 && b == 0xF4) {
      second_ok = b1 >= 0x80 && b1 <= 0x8F;  // nothing above U+10FFFF
    } else {
      second_ok = cont(b1);
    }
    // The second byte is judged before any missing third one, so E0 80 at the end of the text
    // counts as broken, not as incomplete: nothing that follows could make it valid.
    if (!second_ok) return Utf8Error{i, 1};
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) return Utf8Error{i, std::nullopt};
      if (!cont(s[i + k])) return Utf8Error{i, k};
    }
    i += width;
  }
  return std::nullopt;
}

std::string describe(const Utf8Error& e) {
  if (e.error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *e.error_len, e.valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", e.valid_up_to);
}

namespace {

// One code point from valid UTF-8 at `i`, advancing `i`; an invalid byte comes back as itself with
// `valid` false.
std::uint32_t next_code_point(std::string_view s, std::size_t& i, bool& valid) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t width = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
  // Validates just the bytes of this one sequence. On failure the caller moves on by a single
  // byte, so every byte of a broken sequence is seen by itself.
  valid = width > 0 && i + width <= s.size() && !validate(s.substr(i, width));
  if (!valid) {
    ++i;
    return b;
  }
  // Drops the length marker from the lead byte; each further byte then adds six bits: E2 82 AC
  // gives 2, then 0x82, then 0x20AC.
  std::uint32_t cp = width == 1 ? b : width == 2 ? (b & 0x1F) : width == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < width; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += width;
  return cp;
}

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The C library's Unicode case table, independent of the process's own locale.
locale_t utf8_locale() {
  // Created once, thread-safely, and kept for the life of the process. Systems spell the locale's
  // name differently, hence two attempts; if both fail the result is null, and callers must test
  // it before using the _l functions.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (!l) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

// ASCII is answered without the locale, so it works even when utf8_locale found none; other
// letters then count as uncased.
bool is_cased_letter(std::uint32_t cp, locale_t loc) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  return loc && (iswupper_l(static_cast<wint_t>(cp), loc) || iswlower_l(static_cast<wint_t>(cp), loc));
}

}  // namespace

// The branches follow the number of bits to store: 7, 11, 16 or 21. U+20AC needs three bytes:
// 0xE0|2, 0x80|2, 0x80|0x2C, which is E2 82 AC. The value is not checked, so the caller must pass
// a real code point.
void append(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void decode_lossy(std::string_view bytes, std::string& carry, std::string& out, bool final) {
  std::string joined;
  std::string_view data = bytes;
  if (!carry.empty()) {
    joined = std::move(carry);
    joined.append(bytes);
    // `data` now points into `joined`, which therefore has to live as long as the loop.
    data = joined;
  }
  // A moved-from string has an unspecified value; clearing makes sure that only a tail found in
  // this call is left in `carry`.
  carry.clear();
  while (!data.empty()) {
    auto bad = validate(data);
    if (!bad) {
      out.append(data);
      break;
    }
    out.append(data.substr(0, bad->valid_up_to));
    if (!bad->error_len) {
      if (final) {
        // The whole unfinished tail becomes a single U+FFFD, however many bytes it has.
        append(out, 0xFFFD);
      } else {
        carry.assign(data.substr(bad->valid_up_to));
      }
      break;
    }
    append(out, 0xFFFD);
    // error_len is at least 1, so the loop always advances. The byte that broke the sequence is
    // not skipped: E2 82 41 yields one U+FFFD and then "A".
    data.remove_prefix(bad->valid_up_to + *bad->error_len);
  }
}

std::string decode_lossy(std::string_view bytes) {
  std::string carry, out;
  decode_lossy(bytes, carry, out, true);
  return out;
}

// Returns a view into `text`, not a copy, so the result is usable only as long as the caller's
// bytes are.
std::string_view trim(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    std::size_t i = begin;
    bool valid;
    // `valid` is set by the call on the left, so the order matters. The test is needed because a
    // stray byte 0x85 or 0xA0 comes back as its own value, which would pass for white space.
    if (!is_white_space(next_code_point(text, i, valid)) || !valid) break;
    begin = i;
  }
  while (end > begin) {
    std::size_t start = end - 1;  // back to the lead byte of the last code point
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t i = start;
    bool valid;
    std::uint32_t cp = next_code_point(text, i, valid);
    // The code point must end exactly at `end`. In "a" + blank + stray 0x85 the step back lands on
    // the blank, which is one byte long and stops short of `end`, so trimming stops and the stray
    // byte is kept.
    if (!valid || i != end || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string to_lower(std::string_view text) {
  struct Unit {
    std::uint32_t cp;
    bool valid;
  };
  // Decoded in full first, because the sigma rule has to look at the code points on both sides.
  std::vector<Unit> units;
  for (std::size_t i = 0; i < text.size();) {
    bool valid;
    std::uint32_t cp = next_code_point(text, i, valid);
    units.push_back({cp, valid});
  }
  locale_t loc = utf8_locale();
  std::string out;
  out.reserve(text.size());
  for (std::size_t k = 0; k < units.size(); ++k) {
    auto [cp, valid] = units[k];
    if (!valid) {
      out += static_cast<char>(cp);
    } else if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
    } else if (cp == 0x130) {
      append(out, 'i');  // capital I with dot above: i and a combining dot
      append(out, 0x307);
    } else if (cp == 0x3A3) {
      // Capital sigma ends a word as the final form.
      bool after_letter = k > 0 && units[k - 1].valid && is_cased_letter(units[k - 1].cp, loc);
      bool before_letter = k + 1 < units.size() && units[k + 1].valid && is_cased_letter(units[k + 1].cp, loc);
      // The final form needs a letter before and none after: the last sigma of "ΟΔΟΣ" becomes "ς",
      // while one at the start of a word, or standing alone, becomes "σ".
      append(out, after_letter && !before_letter ? 0x3C2 : 0x3C3);
    } else {
      // Without a locale the character stays as it is.
      append(out, loc ? static_cast<std::uint32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp);
    }
  }
  return out;
}

namespace {

// The upper-case forms longer than one code point (Unicode's unconditional special casing); every
// other letter has a single upper-case form, which the C library's table gives.
struct LongUpper {
  std::uint32_t cp;
  std::uint32_t upper[3];  // 0 after the last
};
// Searched from front to back, so the order of entries does not affect the result. The
// replacements are appended without being mapped again and must already be upper case. An entry
// from U+1F80 to U+1FAF would never be reached, as to_upper handles that range before the search.
constexpr LongUpper kLongUpper[] = {
    {0x00DF, {0x53, 0x53}},           {0x0149, {0x2BC, 0x4E}},          {0x01F0, {0x4A, 0x30C}},
    {0x0390, {0x399, 0x308, 0x301}},  {0x03B0, {0x3A5, 0x308, 0x301}},  {0x0587, {0x535, 0x552}},
    {0x1E96, {0x48, 0x331}},          {0x1E97, {0x54, 0x308}},          {0x1E98, {0x57, 0x30A}},
    {0x1E99, {0x59, 0x30A}},          {0x1E9A, {0x41, 0x2BE}},          {0x1F50, {0x3A5, 0x313}},
    {0x1F52, {0x3A5, 0x313, 0x300}},  {0x1F54, {0x3A5, 0x313, 0x301}},  {0x1F56, {0x3A5, 0x313, 0x342}},
    {0x1FB2, {0x1FBA, 0x399}},        {0x1FB3, {0x391, 0x399}},         {0x1FB4, {0x386, 0x399}},
    {0x1FB6, {0x391, 0x342}},         {0x1FB7, {0x391, 0x342, 0x399}},  {0x1FBC, {0x391, 0x399}},
    {0x1FC2, {0x1FCA, 0x399}},        {0x1FC3, {0x397, 0x399}},         {0x1FC4, {0x389, 0x399}},
    {0x1FC6, {0x397, 0x342}},         {0x1FC7, {0x397, 0x342, 0x399}},  {0x1FCC, {0x397, 0x399}},
    {0x1FD2, {0x399, 0x308, 0x300}},  {0x1FD3, {0x399, 0x308, 0x301}},  {0x1FD6, {0x399, 0x342}},
    {0x1FD7, {0x399, 0x308, 0x342}},  {0x1FE2, {0x3A5, 0x308, 0x300}},  {0x1FE3, {0x3A5, 0x308, 0x301}},
    {0x1FE4, {0x3A1, 0x313}},         {0x1FE6, {0x3A5, 0x342}},         {0x1FE7, {0x3A5, 0x308, 0x342}},
    {0x1FF2, {0x1FFA, 0x399}},        {0x1FF3, {0x3A9, 0x399}},         {0x1FF4, {0x38F, 0x399}},
    {0x1FF6, {0x3A9, 0x342}},         {0x1FF7, {0x3A9, 0x342, 0x399}},  {0x1FFC, {0x3A9, 0x399}},
    {0xFB00, {0x46, 0x46}},           {0xFB01, {0x46, 0x49}},           {0xFB02, {0x46, 0x4C}},
    {0xFB03, {0x46, 0x46, 0x49}},     {0xFB04, {0x46, 0x46, 0x4C}},     {0xFB05, {0x53, 0x54}},
    {0xFB06, {0x53, 0x54}},           {0xFB13, {0x544, 0x546}},         {0xFB14, {0x544, 0x535}},
    {0xFB15, {0x544, 0x53B}},         {0xFB16, {0x54E, 0x546}},         {0xFB17, {0x544, 0x53D}},
};

}  // namespace

std::string to_upper(std::string_view text) {
  locale_t loc = utf8_locale();
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    bool valid;
    std::uint32_t cp = next_code_point(text, i, valid);
    if (!valid) {
      out += static_cast<char>(cp);
    } else if (cp < 0x80) {
      out += static_cast<char>(cp >= 'a' && cp <= 'z' ? cp - 32 : cp);
    } else if (cp >= 0x1F80 && cp <= 0x1FAF) {
      // Greek vowels with a subscript iota (also their title-case forms): the capital vowel and a
      // capital iota.
      std::uint32_t vowels = cp < 0x1F90 ? 0x1F08 : cp < 0x1FA0 ? 0x1F28 : 0x1F68;
      // Each block of 16 holds eight small letters and their eight title-case forms in the same
      // order, so the low three bits pick the vowel: U+1F95 and U+1F9D both give 0x1F28 + 5 =
      // U+1F2D.
      append(out, vowels + (cp & 0x7u));
      append(out, 0x399);
    } else if (auto it = std::find_if(std::begin(kLongUpper), std::end(kLongUpper),
                                      [cp](const LongUpper& l) { return l.cp == cp; });
               it != std::end(kLongUpper)) {
      for (auto u : it->upper) {
        if (u != 0) append(out, u);
      }
    } else {
      append(out, loc ? static_cast<std::uint32_t>(towupper_l(static_cast<wint_t>(cp), loc)) : cp);
    }
  }
  return out;
}

// Needs i < s.size(). Unlike validate, it decodes first and judges the resulting value.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  std::uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Values too small for their length are overlong: E0 80 80 decodes to 0. Two-byte forms need no
  // such test, since a lead of C2 or more already gives at least 0x80.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

// Replaces byte by byte, where decode_lossy replaces a broken sequence as a whole: E2 82 41 gives
// two U+FFFD and "A" here, but only one there.
std::string lossy(std::string_view s) {
  if (!validate(s)) return std::string(s);
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = sequence_length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace quorindale::utf8
