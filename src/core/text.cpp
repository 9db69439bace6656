/*
 * Makes text fit for one log line, a database column or a size limit, and holds small ASCII,
 * hexadecimal and environment helpers. control_at alone decides what counts as a control, so
 * has_controls and the escaping loop agree. escape_controls and bounded_for_log share that loop,
 * append_escaped, and differ in the limit they pass. trim and trim_end return views into the
 * caller's text, which must outlive them; the string-returning functions give copies.
 */
#include "core/text.hpp"
#include "core/client_text.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "core/utf8.hpp"

namespace quorindale::text {

namespace {

// The length of the character at s[i] that escape_controls writes as an escape, or 0: a control
// (1 byte, or 2 for a C1 character in UTF-8), the backslash (so that text can never pass for an
// escape), or a bidirectional control or U+FEFF (3 bytes; they reorder or hide what a viewer shows).
std::size_t control_at(std::string_view s, std::size_t i) {
  // Read as unsigned, since where char is signed a byte such as 0xC2 would be negative and pass
  // the test for below 0x20.
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x20 || c == 0x7F || c == '\\') return 1;
  // The size check keeps a sequence cut short at the end from being read past it. As an example,
  // C2 85 is U+0085 and gives 2, while C2 A9 is a printable character and gives 0.
  if (c == 0xC2 && i + 1 < s.size()) {
    const auto next = static_cast<unsigned char>(s[i + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  if ((c == 0xE2 || c == 0xEF) && i + 2 < s.size()) {
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    const auto b2 = static_cast<unsigned char>(s[i + 2]);
    const bool embedding = c == 0xE2 && b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE;  // U+202A..U+202E
    const bool isolate = c == 0xE2 && b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9;    // U+2066..U+2069
    const bool bom = c == 0xEF && b1 == 0xBB && b2 == 0xBF;                       // U+FEFF
    if (embedding || isolate || bom) return 3;
  }
  return 0;
}

bool is_line_break(char c) { return c == '\n' || c == '\r'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool has_controls(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (control_at(s, i)) return true;
  }
  return false;
}

namespace {

// The escape of the control character of length `n` at s[i].
void append_escape(std::string& out, std::string_view s, std::size_t i, std::size_t n) {
  switch (s[i]) {
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\\': out += "\\\\"; break;
    default: {
      const auto b = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(s[i + k])); };
      // Rebuilds the code point from its UTF-8 bytes: E2 80 AE gives 0x2000 | 0 | 0x2E, which is
      // 202e. For two bytes the lead is C2, so the second byte already equals the code point: C2
      // 85 is 85.
      const unsigned code = n == 3 ? ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F) : n == 2 ? b(1) : b(0);
      out += fmt::format("\\u{{{:x}}}", code);
    }
  }
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Appends `s` escaped to `out` as long as `out` stays within `limit` bytes, never cutting an escape
// or a UTF-8 sequence; returns how much of `s` went in.
std::size_t append_escaped(std::string& out, std::string_view s, std::size_t limit) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = control_at(s, i);
    if (n > 0) {
      // The length of an escape is known only once it is written, so it is appended first and
      // taken back whole if it passes the limit.
      const std::size_t before = out.size();
      append_escape(out, s, i, n);
      if (out.size() > limit) {
        out.resize(before);
        return i;
      }
      i += n;
      continue;
    }
    // Takes a lead byte with its continuation bytes, at most four bytes in all, so the limit falls
    // between characters. Invalid bytes are copied as they are.
    std::size_t end = i + 1;
    while (end < s.size() && is_continuation(s[end]) && end - i < 4) ++end;
    if (out.size() + (end - i) > limit) return i;
    out.append(s.substr(i, end - i));
    i = end;
  }
  return i;
}

}  // namespace

std::string escape_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  // With npos as the limit nothing is held back, so the returned count needs no check.
  append_escaped(out, s, std::string::npos);
  return out;
}

std::string bounded_for_log(std::string_view s, std::size_t limit) {
  std::string out;
  out.reserve(std::min(s.size(), limit) + 8);
  // The limit applies to the escaped text, not to the note added after it, so the result can be
  // longer than the limit. The note gives the size of the original, unescaped text.
  if (append_escaped(out, s, limit) < s.size()) out += fmt::format("... ({} bytes)", s.size());
  return out;
}

std::string bounded(std::string_view s, std::size_t max_bytes, std::string_view mark) {
  if (s.size() <= max_bytes) return std::string(s);
  // s[cut] is the first byte left out and exists because s is longer than max_bytes. While it is a
  // continuation byte, the cut would split a character, so it moves back: for 61 C3 A9 and a
  // maximum of 2, it goes from 2 to 1 and keeps only the 61.
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  std::string out(s.substr(0, cut));
  out += mark;
  return out;
}

std::string bounded(std::string_view s, std::size_t max_bytes) { return bounded(s, max_bytes, " (truncated)"); }

std::string one_line(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (!is_line_break(s[i])) {
      out += s[i++];
      continue;
    }
    while (!out.empty() && is_blank(out.back())) out.pop_back();
    while (i < s.size() && (is_line_break(s[i]) || is_blank(s[i]))) ++i;
    // No space is added at the start or end of the result. For "a \r\n\tb" the blank after a has
    // been popped and the break and tab skipped, so this one space gives "a b".
    if (!out.empty() && i < s.size()) out += ' ';
  }
  return out;
}

bool is_valid_utf8(std::string_view s) { return !utf8::validate(s).has_value(); }

std::string storable(std::string_view s) {
  std::string without_nul;
  if (s.find('\0') != std::string_view::npos) {
    without_nul.reserve(s.size());
    for (char c : s) {
      if (c != '\0') without_nul.push_back(c);
    }
    // The view now points into without_nul, which is declared outside the block so that it lives
    // until the return. Validation comes after the removal because dropping a NUL can join bytes:
    // C3 00 A9 becomes the valid C3 A9.
    s = without_nul;
  }
  if (is_valid_utf8(s)) return std::string(s);
  return utf8::lossy(s);
}

std::optional<std::string> env_utf8(const char* name) {
  const char* v = std::getenv(name);
  // The null test must come first, since a string_view cannot be built from a null pointer.
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s, std::string_view blanks) {
  const auto begin = s.find_first_not_of(blanks);
  // Text made only of blanks, or empty, ends here with an empty view, because substr would throw
  // on npos.
  if (begin == std::string_view::npos) return {};
  return trim_end(s.substr(begin), blanks);
}

std::string_view trim_end(std::string_view s, std::string_view blanks) {
  const auto last = s.find_last_not_of(blanks);
  return last == std::string_view::npos ? std::string_view{} : s.substr(0, last + 1);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::system_category().message(err), err);
}

}  // namespace quorindale::text
