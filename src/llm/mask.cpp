#include "llm/mask.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <re2/re2.h>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace quorindale::llm {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// The steps of the masking that runs on this thread (see mask_secrets(text, steps)).
thread_local std::size_t t_steps = 0;
void step(std::size_t n = 1) { t_steps += n; }

// Byte-wise throughout: a configuration file or an output need not be valid UTF-8.
// One definition for every step: a blank separates words on a line, a break ends the line. Any
// other byte (a form feed, a vertical tab, a NUL) belongs to a word, as it does for a shell.
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_break(char c) { return c == '\n' || c == '\r'; }
bool is_gap(char c) { return is_blank(c) || is_break(c); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// ASCII letters and digits only, whatever the locale: a byte of a UTF-8 character is neither.
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_quote(char c) { return c == '"' || c == '\''; }
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// The characters of a name on the left of an assignment (`env[APP_SECRET]`, `$db_pass`, `--password`).
bool is_name_char(char c) { return is_alnum(c) || c == '_' || c == '.' || c == '-' || c == '[' || c == ']' || c == '$'; }

// A secret's name that is a bare word, no setting's name: `password required` is a sentence.
bool is_bare_secret_word(std::string_view name) {
  const std::string n = text::ascii_lower(name);
  static constexpr std::array<std::string_view, 14> kBare{"password", "passwords", "passwd", "pass", "pwd",
                                                          "secret",   "secrets",   "token",  "tokens", "credential",
                                                          "credentials", "auth",   "key",    "keys"};
  return std::find(kBare.begin(), kBare.end(), n) != kBare.end();
}

// Words that hold "pass" or end in "key" without speaking of a secret.
bool is_harmless_word(std::string_view part) {
  static constexpr std::array<std::string_view, 24> kWords{
      "passes",  "passed",  "passing", "passage", "passages", "passenger", "passengers", "passive",
      "compass", "bypass",  "bypassed", "surpass", "trespass", "impasse",  "passthrough", "passthru",
      "monkey",  "monkeys", "turkey",  "turkeys", "donkey",   "hockey",    "hotkey",     "hotkeys"};
  return std::find(kWords.begin(), kWords.end(), part) != kWords.end();
}

// A name that speaks of a secret: one of the words below anywhere in it, "pass" in one of its words
// (not in the words above: "passes", "bypass"), or one of its words that is "key" or ends in "key"
// or "keys" ("api_key", "APIKEY", "secret-key"; not "keyboard", "monkey_bars" or "hotkey"), or
// "auth" anywhere but in an author.
bool is_secret_name(std::string_view name) {
  step(name.size());
  const std::string n = text::ascii_lower(name);
  if (n.starts_with("putty-user-key-file")) return false;  // its value is the key's type
  for (std::string_view word : {"password", "passwd", "pwd", "secret", "token", "credential"}) {
    if (n.find(word) != std::string::npos) return true;
  }
  for (auto at = n.find("auth"); at != std::string::npos; at = n.find("auth", at + 1)) {
    std::string_view rest = std::string_view(n).substr(at);
    if (!rest.starts_with("author") || rest.starts_with("authoriz")) return true;
  }
  std::size_t i = 0;
  while (i < n.size()) {
    while (i < n.size() && !is_alnum(n[i])) ++i;
    const std::size_t start = i;
    while (i < n.size() && is_alnum(n[i])) ++i;
    std::string_view part(n.data() + start, i - start);
    if (is_harmless_word(part)) continue;
    if (part.find("pass") != std::string_view::npos) return true;
    if (part.size() >= 3 && (part.ends_with("key") || part.ends_with("keys"))) return true;
  }
  return false;
}

// Texts often arrive inside other texts that are not whole JSON (a cut output of a JSON file): there
// a line break is written `\n` and a quote `\"`, so both spellings count.
bool is_escaped_break(std::string_view t, std::size_t i) {
  return t[i] == '\\' && i + 1 < t.size() && (t[i + 1] == 'n' || t[i + 1] == 'r');
}
bool is_escaped_quote(std::string_view t, std::size_t i) {
  return t[i] == '\\' && i + 1 < t.size() && is_quote(t[i + 1]);
}
// The separators after which a quoted value ends, or before which an unquoted one does when they
// follow a quote (the end of the text around it: `"DB_PASSWORD=x",`).
bool is_separator(char c) { return std::string_view(",;)}]:").find(c) != std::string_view::npos; }

// Already masked: the mask alone or quoted, or the mask followed by what is not part of a word
// (`[REDACTED]@host` of a URL, `[REDACTED]'` inside a quoted header).
bool is_masked(std::string_view value) {
  if (value.starts_with(kRedacted) && (value.size() == kRedacted.size() || !is_alnum(value[kRedacted.size()]))) {
    return true;
  }
  for (std::string_view q : {"\"", "'", "\\\"", "\\'"}) {
    if (value.size() == kRedacted.size() + 2 * q.size() && value.starts_with(q) && value.ends_with(q) &&
        value.substr(q.size(), kRedacted.size()) == kRedacted) {
      return true;
    }
  }
  return false;
}

// The line breaks of a text, written or escaped, listed once so that the end of the line any
// position is on is found in a bounded number of steps, however often and from wherever it is
// asked: one bit a byte, and for each block of 64 bytes the first break at or after it. Every rule
// asks for the end of the line a value stands on, and values (a quote that does not close, a
// header's credentials) are many on one long line: a scan for each would take time that grows
// with the square of the line's length.
//
// A pass over a text lists its breaks while it runs (Lines below, held by each pass), and
// line_end() answers from the list of the text it is asked about; a text no pass holds is scanned.
class LineIndex {
 public:
  explicit LineIndex(std::string_view t) : t_(t) {}
  bool lists(std::string_view t) const { return t.data() == t_.data() && t.size() == t_.size(); }
  // The first break at or after `i`, or the text's end. The list is made when it is first asked
  // for: some passes never ask.
  std::size_t end_from(std::size_t i) const {
    if (bits_.empty()) build();
    step();
    if (i >= t_.size()) return t_.size();
    const std::uint64_t rest = bits_[i / 64] & (~std::uint64_t{0} << (i % 64));
    if (rest != 0) return i / 64 * 64 + static_cast<std::size_t>(__builtin_ctzll(rest));
    return next_[i / 64 + 1];
  }

 private:
  void build() const {
    const std::size_t n = t_.size();
    step(n / 8 + 1);
    bits_.assign(n / 64 + 1, 0);
    next_.assign(n / 64 + 2, n);
    const char* d = t_.data();
    for (std::size_t b = 0; b * 64 < n; ++b) {
      std::uint64_t w = 0;
      const std::size_t end = std::min(n, b * 64 + 64);
      for (std::size_t i = b * 64; i < end; ++i) {
        const char c = d[i];
        const char after = i + 1 < n ? d[i + 1] : '\0';
        const bool at_break = c == '\n' || c == '\r' || (c == '\\' && (after == 'n' || after == 'r'));
        w |= std::uint64_t{at_break} << (i - b * 64);
      }
      bits_[b] = w;
    }
    for (std::size_t b = bits_.size(); b-- > 0;) {
      next_[b] = bits_[b] != 0 ? b * 64 + static_cast<std::size_t>(__builtin_ctzll(bits_[b])) : next_[b + 1];
    }
  }
  std::string_view t_;
  mutable std::vector<std::uint64_t> bits_;
  mutable std::vector<std::size_t> next_;
};

// The indexes of the passes running on this thread, innermost last (a JSON string's text is
// masked inside the pass over the text around it).
thread_local std::vector<const LineIndex*> t_line_indexes;

// Lists the breaks of `t` for as long as it lives; held by each pass over `t`.
class Lines {
 public:
  explicit Lines(std::string_view t) : index_(t) { t_line_indexes.push_back(&index_); }
  ~Lines() { t_line_indexes.pop_back(); }
  Lines(const Lines&) = delete;
  Lines& operator=(const Lines&) = delete;

 private:
  LineIndex index_;
};

// The end of the line that `i` is on: its line break, written or escaped.
std::size_t line_end(std::string_view t, std::size_t i) {
  for (auto it = t_line_indexes.rbegin(); it != t_line_indexes.rend(); ++it) {
    if ((*it)->lists(t)) return (*it)->end_from(i);
  }
  for (; i < t.size(); ++i) {
    step();
    if (is_break(t[i]) || is_escaped_break(t, i)) return i;
  }
  return t.size();
}
// Where the next line starts after the break at `eol`.
std::size_t next_line(std::string_view t, std::size_t eol) { return eol < t.size() && t[eol] == '\\' ? eol + 2 : eol + 1; }
bool at_line_end(std::string_view t, std::size_t i) { return i >= t.size() || is_break(t[i]) || is_escaped_break(t, i); }

// The longest quoted text that a value may be: a closing quote further on is taken for another
// text's, and the value for an unclosed one (masked to the end of its line).
constexpr std::size_t kMaxQuoted = 64 * 1024;

// Where quoted texts close. A quote may open many times before the same closing quote (or before
// none), so each search remembers what it found: every byte is looked at a bounded number of times.
class Quotes {
 public:
  explicit Quotes(std::string_view t) : t_(t) {}

  // Past the closing quote of the quoted text that opens at `open` (`'`, `"`, `\'` or `\"`), or
  // npos when it does not close. Inside double quotes a backslash escapes the next byte; an escaped
  // quote's text closes with the same escaped quote on the same line.
  std::size_t past_close(std::size_t open) {
    if (is_escaped_quote(t_, open)) {
      const std::string_view q = t_.substr(open, 2);
      const std::size_t k = (q[1] == '"' ? escaped_double_ : escaped_single_).find(t_, q, open + 2, false);
      return k == npos || k > line_end_from(open + 2) ? npos : k + 2;
    }
    const char q = t_[open];
    const std::size_t k = (q == '"' ? double_ : single_).find(t_, std::string_view(&t_[open], 1), open + 1, q == '"');
    return k == npos || k - open > kMaxQuoted ? npos : k + 1;
  }

 private:
  // The first `needle` at or after `from` is at `at` (npos: none).
  struct Next {
    std::size_t from = npos;
    std::size_t at = npos;
    std::size_t find(std::string_view t, std::string_view needle, std::size_t i, bool escapes) {
      if (from != npos && i >= from && (at == npos || i <= at)) return at;
      std::size_t k = i;
      for (;;) {
        const std::size_t f = t.find(needle, k);
        step((f == npos ? t.size() : f) - k + 1);
        k = f;
        if (k == npos || !escapes) break;
        std::size_t run = 0;  // an even run of backslashes before it escapes nothing
        while (k > run && t[k - 1 - run] == '\\') ++run;
        step(run);
        if (run % 2 == 0) break;
        ++k;
      }
      from = i;
      at = k;
      return k;
    }
  };
  std::size_t line_end_from(std::size_t i) {
    if (line_from_ == npos || i < line_from_ || i > line_at_) {
      line_from_ = i;
      line_at_ = line_end(t_, i);
    }
    return line_at_;
  }
  std::string_view t_;
  Next single_, double_, escaped_single_, escaped_double_;
  std::size_t line_from_ = npos, line_at_ = npos;
};

bool opens_quote(std::string_view t, std::size_t j) { return is_quote(t[j]) || is_escaped_quote(t, j); }
bool at(std::string_view t, std::size_t j, std::string_view s) { return !s.empty() && t.substr(j, s.size()) == s; }

// The end of the value that starts at `i` on a line that ends at `eol`: one word as a shell reads it
// (quoted parts and escapes belong to it, and a quoted part may run on over further lines), up to
// the next blank or line break. A value that is one quoted text ends with its closing quote when a
// blank or a separator (`,;)}]:`) follows it; one whose quote does not close runs to the end of the
// line. An unquoted one ends at the quote that closes the text it stands in (`enclosing`, when it
// stands in one: `"DB_PASSWORD=x",`). With `at_semicolon` an unquoted `;` ends it too (an nginx
// statement). Escaped line breaks and tabs (`\n`, `\t`) end it, as they are written in a JSON text.
std::size_t value_end(std::string_view t, Quotes& quotes, std::size_t i, std::size_t eol, bool at_semicolon,
                      std::string_view enclosing = {}) {
  eol = std::min(eol, t.size());
  std::size_t end = eol;
  std::size_t j = i;
  if (j < end && opens_quote(t, j) && !at(t, j, enclosing)) {
    const std::size_t past = quotes.past_close(j);
    if (past == npos) return eol;
    j = past;
    if (j >= t.size() || is_gap(t[j]) || is_separator(t[j]) || t[j] == '\\') return j;
    end = std::max(end, line_end(t, j));
  }
  while (j < end && !is_gap(t[j])) {
    step();
    const char c = t[j];
    if (at_semicolon && c == ';') break;
    if (at(t, j, enclosing)) break;
    if (is_quote(c)) {
      const std::size_t past = quotes.past_close(j);
      if (past == npos) return std::max(end, eol);
      j = past;
      if (j > end) end = line_end(t, j);
    } else if (c == '\\') {
      if (is_escaped_break(t, j) || (j + 1 < t.size() && t[j + 1] == 't')) break;
      j = std::min(j + 2, end);
    } else {
      ++j;
    }
  }
  return j;
}

// The length of the mask that a masked value starts with, its quotes included.
std::size_t masked_length(std::string_view value) {
  if (value.starts_with(kRedacted)) return kRedacted.size();
  const std::size_t q = value.front() == '\\' ? 2 : 1;
  return kRedacted.size() + 2 * q;
}

// What stands for `value`: a value that is one quoted text keeps its quotes.
std::string masked(std::string_view value, Quotes& quotes, std::size_t begin) {
  if (value.size() >= 2 && opens_quote(value, 0) && quotes.past_close(begin) == begin + value.size()) {
    const std::string_view q = value.substr(0, value.front() == '\\' ? 2 : 1);
    if (value.size() >= 2 * q.size()) return std::string(q) + std::string(kRedacted) + std::string(q);
  }
  return std::string(kRedacted);
}

// Builds the masked copy of a text: the spans between replacements are copied as they are.
struct Rewrite {
  std::string_view in;
  Lines lines;
  std::string out;
  std::size_t copied = 0;
  Quotes quotes;
  explicit Rewrite(std::string_view t) : in(t), lines(t), quotes(t) { out.reserve(t.size()); }
  void replace(std::size_t begin, std::size_t end, std::string_view with) {
    if (begin < copied) return;  // inside what is masked already
    out.append(in.substr(copied, begin - copied));
    out.append(with);
    copied = end;
  }
  // Masks [begin, end) and says where the scan goes on: past the value, or, when it is masked
  // already, past its mask only, since what a previous masking left after it was not part of it.
  std::size_t mask(std::size_t begin, std::size_t end) {
    if (begin >= end) return end;
    const std::string_view value = in.substr(begin, end - begin);
    if (is_masked(value)) return begin + masked_length(value);
    const std::string with = masked(value, quotes, begin);
    replace(begin, end, with);
    return end;
  }
  std::string finish() {
    out.append(in.substr(std::min(copied, in.size())));
    return std::move(out);
  }
};

// ---- private key blocks and bodies -------------------------------------------------------------

bool mentions_private_key(std::string_view label) { return label.find("PRIVATE KEY") != npos; }

std::string mask_key_blocks(std::string_view t) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEnd = "-----END ";
  Rewrite r(t);
  std::size_t pos = 0;
  while ((pos = t.find(kBegin, pos)) != npos) {
    step(kBegin.size());
    const std::size_t label = pos + kBegin.size();
    // The label stays on its own line, as PEM writes it: looked for on that line only.
    std::size_t close = label;
    while (close < t.size() && t[close] != '\n' && !at(t, close, "-----")) {
      step();
      ++close;
    }
    if (close >= t.size() || t[close] == '\n' || !mentions_private_key(t.substr(label, close - label))) {
      pos = close;
      continue;
    }
    const std::size_t body = close + 5;
    const std::size_t end = std::min(t.find(kEnd, body), t.size());
    step(end - body + 1);
    std::string_view inside = t.substr(body, end - body);
    while (!inside.empty() && is_gap(inside.front())) inside.remove_prefix(1);
    while (!inside.empty() && is_gap(inside.back())) inside.remove_suffix(1);
    if (inside != kRedacted) {
      const std::string with = end < t.size() ? "\n" + std::string(kRedacted) + "\n" : "\n" + std::string(kRedacted);
      r.replace(body, end, with);
    }
    pos = end;
  }
  return r.finish();
}

bool is_base64(char c) { return is_alnum(c) || c == '+' || c == '/' || c == '='; }

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

std::string base64_prefix_decoded(std::string_view s, std::size_t most) {
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < s.size() && out.size() < most; ++i) {
    const int v = base64_value(s[i]);
    if (v < 0) break;
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

// "-----BEGIN " in base64, at each of the three offsets a file's base64 may start it at.
constexpr std::string_view kBase64Begin = "LS0tLS1CRUdJTi";

// A line that is base64 and nothing else (a CR before its break included): what a key body's lines
// are, and a key file's base64.
struct Line {
  std::size_t begin, end, next;  // [begin, end) without the CR; `next` starts the next line
};
Line line_at(std::string_view t, std::size_t i) {
  std::size_t e = i;
  while (e < t.size() && t[e] != '\n') {
    step();
    ++e;
  }
  const std::size_t next = e < t.size() ? e + 1 : e;
  if (e > i && t[e - 1] == '\r') --e;
  return {i, e, next};
}
bool base64_line(std::string_view t, const Line& l) {
  if (l.end == l.begin) return false;
  for (std::size_t k = l.begin; k < l.end; ++k) {
    if (!is_base64(t[k])) return false;
  }
  return true;
}
// A full line of a key body: PEM writes 64 columns, OpenSSH 70, base64(1) 76. Some byte of it is
// no hexadecimal digit, so that a line of a digest is not taken for one.
bool full_key_line(std::string_view t, const Line& l) {
  const std::size_t n = l.end - l.begin;
  if (n < 60 || n > 80 || !base64_line(t, l)) return false;
  for (std::size_t k = l.begin; k < l.end; ++k) {
    if (!std::isxdigit(static_cast<unsigned char>(t[k]))) return true;
  }
  return false;
}
bool end_of_private_key(std::string_view t, const Line& l) {
  const std::string_view s = t.substr(l.begin, l.end - l.begin);
  return s.starts_with("-----END ") && mentions_private_key(s);
}

// Key bodies that a cut output or a filter left without their BEGIN line (`tail -n 3`,
// `grep -v PRIVATE`), base64 of a key file, and the private lines of a PuTTY key file: a run of
// base64 lines is masked when it ends at a private key's END line, holds two full lines of a key
// body, follows `Private-Lines:`, or opens with "-----BEGIN " of a private key in base64. A word
// of base64 that opens so is masked wherever it stands (`tls.key: LS0tLS1CRUdJTi...`).
std::string mask_key_bodies(std::string_view t) {
  Rewrite r(t);
  std::size_t i = 0;
  bool after_private_lines = false;
  while (i < t.size()) {
    const Line first = line_at(t, i);
    if (!base64_line(t, first)) {
      const std::string_view s = t.substr(first.begin, first.end - first.begin);
      after_private_lines = s.starts_with("Private-Lines: ") && s.size() > 15 &&
                            std::all_of(s.begin() + 15, s.end(), [](char c) { return is_digit(c); });
      // A base64 word of a key file inside a line.
      for (std::size_t k = s.find(kBase64Begin); k != npos; k = s.find(kBase64Begin, k + 1)) {
        if (k > 0 && is_base64(s[k - 1])) continue;  // inside another word
        std::size_t e = k;
        while (e < s.size() && is_base64(s[e])) ++e;
        step(e - k);
        const std::string decoded = base64_prefix_decoded(s.substr(k, e - k), 64);
        if (decoded.find("CERTIFICATE") == npos && decoded.find("PUBLIC KEY") == npos) {
          r.replace(first.begin + k, first.begin + e, kRedacted);
        }
        k = e;
        if (k >= s.size()) break;
      }
      i = first.next;
      continue;
    }
    // A run of base64 lines from `first`.
    std::size_t full = 0;
    Line last = first;
    Line l = first;
    for (;;) {
      if (full_key_line(t, l)) ++full;
      last = l;
      if (l.next >= t.size()) break;
      const Line n = line_at(t, l.next);
      if (!base64_line(t, n)) break;
      l = n;
    }
    const bool before_end = last.next < t.size() && end_of_private_key(t, line_at(t, last.next));
    const std::string opening = base64_prefix_decoded(t.substr(first.begin, first.end - first.begin), 64);
    const bool key_file = t.substr(first.begin).starts_with(kBase64Begin) && opening.find("CERTIFICATE") == npos &&
                          opening.find("PUBLIC KEY") == npos;
    if (before_end || full >= 2 || after_private_lines || key_file) {
      if (t.substr(first.begin, last.end - first.begin) != kRedacted) r.replace(first.begin, last.end, kRedacted);
    }
    after_private_lines = false;
    i = last.next;
  }
  return r.finish();
}

// ---- password hashes ---------------------------------------------------------------------------

re2::RE2::Options byte_options(bool case_sensitive = true) {
  re2::RE2::Options o;
  o.set_encoding(re2::RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  o.set_case_sensitive(case_sensitive);
  return o;
}

// The scheme's prefix stays, so the text still shows which kind of hash stood there.
const re2::RE2& crypt_hash() {
  static const re2::RE2 re(
      R"((\$(?:1|2[abxy]|5|6|7|y|gy|apr1|md5|sha1|argon2(?:id|i|d)|pbkdf2(?:-sha(?:1|256|512))?)\$)[A-Za-z0-9./+=,$-]{8,})",
      byte_options());
  return re;
}
const re2::RE2& ldap_hash() {
  static const re2::RE2 re(
      R"((\{(?:s?sha(?:1|224|256|384|512)?|s?md5|crypt|pbkdf2(?:-sha(?:1|256|512))?|argon2|blf-crypt|sha(?:256|512)-crypt)\})[A-Za-z0-9./+=,$-]{4,})",
      byte_options(false));
  return re;
}

// Each match of `re` becomes its first group followed by the mask. RE2 matches in time linear in
// the text and without recursion.
std::string mask_matches(std::string_view t, const re2::RE2& re) {
  Rewrite r(t);
  std::array<re2::StringPiece, 2> m;
  std::size_t pos = 0;
  while (pos < t.size() && re.Match(t, pos, t.size(), re2::RE2::UNANCHORED, m.data(), 2)) {
    const auto begin = static_cast<std::size_t>(m[0].data() - t.data());
    const std::string with = std::string(m[1].data(), m[1].size()) + std::string(kRedacted);
    r.replace(begin, begin + m[0].size(), with);
    pos = begin + m[0].size();
  }
  return r.finish();
}

// ---- credentials in URLs -----------------------------------------------------------------------

std::string mask_url_credentials(std::string_view t) {
  Rewrite r(t);
  std::size_t pos = 0;
  while ((pos = t.find("://", pos)) != npos) {
    step(3);
    const std::size_t start = pos + 3;
    const bool has_scheme = pos > 0 && std::isalpha(static_cast<unsigned char>(t[pos - 1]));
    std::size_t end = start;
    while (end < t.size() && !is_gap(t[end]) && !is_quote(t[end]) && t[end] != '<' && t[end] != '>' &&
           t[end] != '`' && !is_escaped_break(t, end)) {
      step();
      ++end;
    }
    std::string_view word = t.substr(start, end - start);
    // The user information runs to the last `@` of the word: a password may hold an unencoded `@`.
    const auto at_sign = word.rfind('@');
    if (has_scheme && at_sign != npos) {
      const auto colon = word.find(':');
      if (colon < at_sign && word.substr(0, colon).find('/') == npos &&
          word.substr(colon + 1, at_sign - colon - 1) != kRedacted) {
        r.replace(start + colon + 1, start + at_sign, kRedacted);
      }
    }
    pos = std::max(end, start);
  }
  return r.finish();
}

// ---- options -----------------------------------------------------------------------------------

// The programs named in a text whose short options take a password.
struct Programs {
  bool mysql = false;    // -p<pw>
  bool redis = false;    // -a <pw>, -a<pw>
  bool sshpass = false;  // -p <pw>, -p<pw>
  bool mycli = false;    // -p <pw>, -p<pw>
  void note(std::string_view s) {
    step(s.size());
    mysql = mysql || s.find("mysql") != npos || s.find("mariadb") != npos;
    redis = redis || s.find("redis-cli") != npos;
    sshpass = sshpass || s.find("sshpass") != npos;
    mycli = mycli || s.find("mycli") != npos;
  }
};

bool in_list(std::string_view word, std::initializer_list<std::string_view> list) {
  step(word.size());
  const std::string w = text::ascii_lower(word);
  return std::find(list.begin(), list.end(), w) != list.end();
}

// What an option word takes as its next word.
enum class Takes { Nothing, Secret, UserPassword };
Takes option_takes(std::string_view word, const Programs& on) {
  const bool plain_name = std::all_of(word.begin(), word.end(), is_name_char);
  step(word.size());
  if (word.starts_with("--") && plain_name && is_secret_name(word)) return Takes::Secret;  // --password x
  if (word == "-u" || word == "--user") return Takes::UserPassword;                       // curl -u user:pw
  if (word == "-a" && on.redis) return Takes::Secret;                                      // redis-cli -a pw
  if (word == "-p" && (on.sshpass || on.mycli)) return Takes::Secret;                      // sshpass -p pw
  return Takes::Nothing;
}

// The password of `user:pw` that starts at `from` (ends at most at `end`): [begin, end) of it, or
// begin == npos. A quoted `'user:pw'` keeps its quotes.
std::pair<std::size_t, std::size_t> user_password(std::string_view t, Quotes& quotes, std::size_t from, std::size_t end) {
  if (from >= end) return {npos, npos};
  if (opens_quote(t, from)) {
    const std::size_t past = quotes.past_close(from);
    const std::size_t q = t[from] == '\\' ? 2 : 1;
    if (past == npos) return {npos, npos};
    const std::size_t close = past - q;
    const auto colon = t.substr(from + q, close - from - q).find(':');
    step(close - from);
    if (colon == npos) return {npos, npos};
    return {from + q + colon + 1, close};
  }
  std::size_t k = from;
  while (k < end && !is_gap(t[k]) && t[k] != ':' && !is_quote(t[k]) && t[k] != '=' && t[k] != '\\') {
    step();
    ++k;
  }
  if (k == from || k >= end || t[k] != ':') return {npos, npos};  // a user, then its password
  return {k + 1, value_end(t, quotes, k + 1, end, false)};
}

// What a run of hexadecimal digits, or a URL-encoded text, decodes to (at most `most` bytes).
std::string hex_decoded(std::string_view s, std::size_t most) {
  std::string out;
  for (std::size_t i = 0; i + 1 < s.size() && out.size() < most; i += 2) {
    step();
    out += static_cast<char>(hex_digit(s[i]) * 16 + hex_digit(s[i + 1]));
  }
  return out;
}
std::string url_decoded(std::string_view s, std::size_t most = npos) {
  std::string out;
  for (std::size_t i = 0; i < s.size() && out.size() < most; ++i) {
    step();
    if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

// ---- assignments -------------------------------------------------------------------------------

// The schemes of an Authorization header's value: the scheme stays, the credentials go.
bool is_auth_scheme(std::string_view word) {
  return in_list(word, {"basic", "bearer", "digest", "token", "negotiate", "ntlm", "hoba", "mutual", "aws4-hmac-sha256"});
}

// A word up to the next blank or line break; never empty when it starts at a byte that is neither.
// An option's word is read as a shell reads it, so that the quoted blanks of a value glued to it
// belong to it (`-p'a b'`); other words may open a quoted text that runs on over several words (a
// command inside JSON) and end at their blank.
std::size_t word_end(std::string_view t, Quotes& quotes, std::size_t i, std::size_t eol) {
  if (i < eol && t[i] == '-') return std::max(value_end(t, quotes, i, eol, false), i + 1);
  while (i < eol && !is_gap(t[i])) {
    step();
    ++i;
  }
  return i;
}

bool is_block_indicator(std::string_view v);

// Masks the value of `name <sep> value` from `begin`, the first byte after the separator's blanks;
// returns where the scan goes on.
std::size_t mask_assigned_value(Rewrite& r, std::string_view t, std::size_t begin, std::size_t eol, std::string_view name,
                                std::string_view enclosing) {
  if (begin >= eol) return begin;
  {
    // A YAML block's indicator (`password: |`) is no value: the block's lines below are (mask_yaml).
    std::size_t k = begin;
    while (k < eol && k < begin + 3 && !is_gap(t[k])) ++k;
    if (is_block_indicator(t.substr(begin, k - begin))) {
      std::size_t after = k;
      while (after < eol && is_blank(t[after])) ++after;
      if (after >= eol || at_line_end(t, after) || t[after] == '#') return k;
    }
  }
  const bool header = text::ascii_lower(name).ends_with("authorization");
  // A scheme (`Basic`, `Bearer`, `AWS4-HMAC-SHA256`) is a word of letters, digits and `-`: only a
  // word of those bytes is read to its end, so that a long word of other bytes (`"pass:$` over and
  // over) is not read again for each value that starts inside it.
  std::size_t first = begin;
  while (first < eol && t[begin] != '-' && (is_alnum(t[first]) || t[first] == '-')) {
    step();
    ++first;
  }
  if (!is_quote(t[begin]) && first > begin && (first >= eol || is_gap(t[first]))) {
    std::size_t next = first;
    while (next < eol && is_blank(t[next])) ++next;
    const std::string_view scheme = t.substr(begin, first - begin);
    const bool alphabetic = std::all_of(scheme.begin(), scheme.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; });
    if (next < eol && !at_line_end(t, next) && in_list(scheme, {"basic", "bearer", "token"})) {
      return r.mask(next, value_end(t, r.quotes, next, eol, false, enclosing));  // one token
    }
    if (next < eol && !at_line_end(t, next) && (is_auth_scheme(scheme) || (header && alphabetic && !scheme.empty()))) {
      // The credentials: to the end of the line, or of the quoted text the header stands in.
      std::size_t end = eol;
      if (!enclosing.empty()) {
        const std::size_t k = t.substr(0, eol).find(enclosing, next);
        step((k == npos ? eol : k) - next);
        if (k != npos) end = k;
      }
      while (end > next && is_blank(t[end - 1])) --end;
      if (end > next && t.substr(next, end - next) != kRedacted) r.replace(next, end, kRedacted);
      return std::max(end, next);
    }
  }
  const std::size_t end = value_end(t, r.quotes, begin, eol, false, enclosing);
  return r.mask(begin, end);
}

// A value that stands on the line after its name (`password:` then an indented `  x` in YAML,
// `password=` then a line break and the value): where it starts, or npos. The next line is not
// taken when it is an assignment, a section or a comment of its own.
std::size_t value_on_next_line(std::string_view t, std::size_t eol, char separator) {
  if (eol >= t.size() || !is_break(t[eol])) return npos;
  std::size_t v = eol + 1;
  if (t[eol] == '\r' && v < t.size() && t[v] == '\n') ++v;
  const std::size_t line = v;
  while (v < t.size() && is_blank(t[v])) {
    step();
    ++v;
  }
  if (v >= t.size() || is_break(t[v]) || t[v] == '#' || t[v] == '[' || t[v] == ';' || t[v] == '-') return npos;
  if (separator == ':' && v == line) return npos;  // YAML: the value is indented under its name
  std::size_t e = v;
  while (e < t.size() && !is_gap(t[e])) {
    step();
    if (t[e] == '=' || t[e] == ':') return npos;
    ++e;
  }
  return v;
}

// The values that stand on the line after their names (value_on_next_line). Looked for after the
// other rules, so that what they masked inside such a value is seen as it stays.
std::string mask_next_line_values(std::string_view t) {
  Rewrite r(t);
  std::size_t i = 0;
  while (i < t.size()) {
    step();
    const char c = t[i];
    std::size_t v = i + 1;
    if ((c != '=' && c != ':') || (v < t.size() && !is_break(t[v]) && t.substr(v, 1) != ">" && t[v] != '=')) {
      ++i;
      continue;
    }
    if (c == ':' && v < t.size() && t[v] == '=') ++v;  // :=
    if (c == '=' && v < t.size() && t[v] == '>') ++v;  // =>
    while (v < t.size() && is_blank(t[v])) ++v;
    std::size_t j = i;
    while (j > r.copied && is_blank(t[j - 1])) --j;
    if (j > r.copied && is_quote(t[j - 1])) --j;
    const std::size_t name_end = j;
    while (j > r.copied && is_name_char(t[j - 1])) {
      step();
      --j;
    }
    if (v >= t.size() || !is_break(t[v]) || j == name_end || !is_secret_name(t.substr(j, name_end - j))) {
      i = v > i ? v : i + 1;
      continue;
    }
    const std::size_t n = value_on_next_line(t, v, c);
    if (n == npos) {
      i = v;
      continue;
    }
    const std::size_t e = value_end(t, r.quotes, n, line_end(t, n), false);
    i = std::max(r.mask(n, e), v + 1);
  }
  return r.finish();
}

std::string mask_assignments(std::string_view t) {
  Rewrite r(t);
  std::size_t i = 0;
  std::size_t eol = npos;
  while (i < t.size()) {
    step();
    const char c = t[i];
    if (c != '=' && c != ':') {
      ++i;
      continue;
    }
    // The name on the left: blanks, then at most one closing quote, then the name's characters.
    // Its start never reaches back past the previous separator, so the scans stay linear.
    std::size_t j = i;
    while (j > r.copied && is_blank(t[j - 1])) {
      step();
      --j;
    }
    std::string_view quote;
    if (j > r.copied && is_quote(t[j - 1])) {
      --j;
      quote = t.substr(j, 1);
      if (j > r.copied && t[j - 1] == '\\') quote = t.substr(--j, 2);  // \"password\": inside a JSON text
    }
    const std::size_t name_end = j;
    // A name's characters, and the %XX of a URL-encoded one (`pass%77ord=`, `db%5Fpassword=`).
    bool encoded = false;
    for (;;) {
      while (j > r.copied && is_name_char(t[j - 1])) {
        step();
        --j;
      }
      // The two hexadecimal digits after a `%` are name characters already.
      if (j <= r.copied || t[j - 1] != '%' || j + 1 >= name_end || hex_digit(t[j]) < 0 || hex_digit(t[j + 1]) < 0) break;
      --j;
      encoded = true;
    }
    const std::string_view name = t.substr(j, name_end - j);
    const bool url_user = j >= 3 && t.substr(j - 3, 3) == "://";
    std::size_t v = i + 1;
    if (c == ':' && v < t.size() && t[v] == '=') ++v;        // :=
    if (c == '=' && v < t.size() && t[v] == '>') ++v;        // =>
    if (name.empty() || url_user || !is_secret_name(encoded ? url_decoded(name) : std::string(name))) {
      // Not a secret's name: its value is read on, for an assignment inside it (`OPTS=--password=x`).
      // A URL's scheme (`https://`) is such a name; a secret's name before `://` is no scheme, and
      // its value is masked whole like any other.
      i = v;
      continue;
    }
    while (v < t.size() && is_blank(t[v])) ++v;
    // The text the assignment stands in, when its name opens one: `"DB_PASSWORD=x"`, `\"k=x\"`.
    std::string_view enclosing;
    if (quote.empty() && j > 0 && is_quote(t[j - 1])) {
      enclosing = (j > 1 && t[j - 2] == '\\') ? t.substr(j - 2, 2) : t.substr(j - 1, 1);
    }
    // The line's end is looked for once a line, so that a line of many assignments stays linear.
    if (eol == npos || v > eol) eol = line_end(t, v);
    if (v >= eol) {
      i = v + 1;  // a value on the next line, perhaps: masked once the words are (mask_next_line_values)
      continue;
    }
    i = std::max(mask_assigned_value(r, t, v, eol, name, enclosing), v);
  }
  return r.finish();
}

// PHP's constants: define('DB_PASSWORD', 'x').
std::string mask_defines(std::string_view t) {
  Rewrite r(t);
  std::size_t pos = 0;
  while ((pos = t.find("define(", pos)) != npos) {
    step(7);
    std::size_t k = pos + 7;
    pos = k;
    while (k < t.size() && is_gap(t[k])) ++k;
    if (k >= t.size() || !is_quote(t[k])) continue;
    const std::size_t past = r.quotes.past_close(k);
    if (past == npos || !is_secret_name(t.substr(k + 1, past - k - 2))) continue;
    k = past;
    while (k < t.size() && is_gap(t[k])) ++k;
    if (k >= t.size() || t[k] != ',') continue;
    ++k;
    while (k < t.size() && is_gap(t[k])) ++k;
    std::size_t e = value_end(t, r.quotes, k, line_end(t, k), true);
    if (e > k && !is_quote(t[k]) && t[e - 1] == ')') --e;  // define('X', $value)
    pos = std::max(r.mask(k, e), pos);
  }
  return r.finish();
}

// ---- words: directives, `name value` lines, command-line options, Bearer tokens -----------------

// The name at the end of a word: `fastcgi_param` of `["nginx","fastcgi_param`.
std::string_view trailing_name(std::string_view word) {
  std::size_t k = word.size();
  while (k > 0 && is_name_char(word[k - 1]) && word[k - 1] != '[') --k;
  step(word.size() - k);
  return word.substr(k);
}

// The name a line's first word is, also when it opens a quoted text (`"requirepass` of a
// configuration inside JSON); empty when the word is no such name.
std::string_view leading_name(std::string_view word) {
  const std::string_view name = trailing_name(word);
  const std::string_view before = word.substr(0, word.size() - name.size());
  const bool opening = before.size() <= 2 && !before.empty() && is_quote(before.back()) &&
                       (before.size() == 1 || std::string_view("\\[{").find(before.front()) != npos);
  return before.empty() || opening ? name : std::string_view{};
}

bool is_directive(std::string_view word) {
  return in_list(word, {"fastcgi_param", "uwsgi_param", "scgi_param", "proxy_set_header", "setenv", "env", "set",
                        "export", "passenv", "environment", "add_header", "grpc_set_header"});
}

// Settings whose names speak of a pass without holding one.
bool is_pass_directive(std::string_view name) {
  return in_list(name, {"proxy_pass", "fastcgi_pass", "uwsgi_pass", "scgi_pass", "grpc_pass", "memcached_pass",
                        "sshpass", "passwd"}) ||
         text::ascii_lower(name).starts_with("passenger");
}

bool is_plain_setting(std::string_view value) {
  return in_list(value, {"yes", "no", "true", "false", "on", "off", "none", "null", "0", "1"});
}

// The value glued to a short option at `k` (`-pX` on a MySQL, sshpass or mycli line, `-aX` on
// redis-cli's, the password of `-uuser:pw` and `--user=user:pw`): its span, or begin == npos.
std::pair<std::size_t, std::size_t> glued_value(std::string_view t, Quotes& quotes, std::size_t k, std::size_t end,
                                                const Programs& on) {
  if (k + 2 >= end || t[k] != '-') return {npos, npos};
  const char o = t[k + 1];
  if ((o == 'p' && (on.mysql || on.sshpass || on.mycli)) || (o == 'a' && on.redis)) {
    std::size_t e = value_end(t, quotes, k + 2, end, false);
    // A quote after the value that closes nothing closes the text the option stands in
    // (`echo "mysql -pX" done`): the value ends before it, and the quote and what follows stay.
    // A value that opens with a quote is that quoted text.
    for (std::size_t j = k + 2; j < e; ++j) {
      step();
      if (!is_quote(t[j])) continue;
      if (j > k + 2 && quotes.past_close(j) == npos && (j + 1 >= t.size() || is_gap(t[j + 1]) || is_separator(t[j + 1]))) {
        e = j;
      }
      break;
    }
    return {k + 2, e};
  }
  if (o == 'u') return user_password(t, quotes, k + 2, end);
  if (t.substr(k, 7) == "--user=") return user_password(t, quotes, k + 7, end);
  return {npos, npos};
}

// `on`: the programs named in the whole text (see mask_text).
std::string mask_words(std::string_view t, const Programs& on) {
  Rewrite r(t);
  Quotes& quotes = r.quotes;
  std::size_t i = 0;
  while (i < t.size()) {
    const std::size_t eol = line_end(t, i);
    auto skip_blanks = [&](std::size_t v) {
      while (v < eol && is_blank(t[v])) {
        step();
        ++v;
      }
      return v;
    };
    // The value after the word that ends at `after`: its span, empty when there is none.
    auto value_after = [&](std::size_t after, bool at_semicolon) {
      const std::size_t v = skip_blanks(after);
      return std::pair{v, v < eol ? value_end(t, quotes, v, eol, at_semicolon) : v};
    };
    std::string_view previous;  // the word before this one on the line
    bool first = true;
    bool netrc = false;  // the line is a .netrc entry: `machine h login u password x`
    while ((i = skip_blanks(i)) < eol) {
      // t[i] is neither a blank (skipped) nor a line break (eol is the first), so the word holds
      // at least that byte: every step below moves on.
      const std::size_t end = std::max(word_end(t, quotes, i, eol), i + 1);
      const std::string_view word = t.substr(i, end - i);
      const bool plain_name = std::all_of(word.begin(), word.end(), is_name_char);
      std::size_t next = end;
      const Takes takes = option_takes(word, on);
      if (const auto g = glued_value(t, quotes, i, end, on); g.first != npos && (word[1] != '-' || word.starts_with("--user="))) {
        r.mask(g.first, g.second);  // -pX, -uuser:pw
      } else if (is_directive(trailing_name(previous)) && plain_name && is_secret_name(word)) {
        auto [v, ve] = value_after(end, true);  // fastcgi_param DB_PASSWORD "x";  set $db_pass x;
        next = r.mask(v, ve);
      } else if (const auto lead = leading_name(word); first && !lead.empty() && lead.front() != '-' &&
                                                       is_secret_name(lead) && !is_pass_directive(lead)) {
        // A `name value` line (requirepass x), and nothing after the value but a comment: paths,
        // assignments and plain switches are not secrets.
        const auto span = value_after(end, false);
        const std::size_t v = span.first;
        std::size_t ve = span.second;
        auto blanks_from = [&](std::size_t k) {
          while (k < t.size() && is_blank(t[k])) ++k;
          return k;
        };
        auto rest_after = [&](std::size_t& value_end) {
          if (value_end > v + 1 && t[value_end - 1] == ';') --value_end;  // requirepass x;
          std::size_t k = blanks_from(value_end);
          if (k < t.size() && t[k] == ';') k = blanks_from(k + 1);
          return k;
        };
        std::size_t rest = rest_after(ve);
        // A quoted value that runs on over lines and has more after it is no value alone; read to its
        // line's end, its quote is one left open. Were the line let be, whether it is masked would
        // hang on the quotes of the lines below, which their own masking takes away: one line more
        // would be masked at each masking.
        if (ve > eol && !(at_line_end(t, rest) || t[rest] == '#')) {
          ve = eol;
          rest = rest_after(ve);
        }
        const std::string_view value = t.substr(v, ve - v);
        const bool alone = at_line_end(t, rest) || t[rest] == '#';
        const bool not_secret = value.empty() || value.front() == '/' || value.front() == '=' || value.front() == ':' ||
                                value.front() == '-' || is_plain_setting(value) || value.find("://") != npos;
        // A name made of more than a bare word (`requirepass`, `db_password`) is a setting's, and its
        // value is masked with words after it too (`requirepass x more`); after a bare word
        // (`password required for ...`) only a value alone is.
        if ((alone || !is_bare_secret_word(lead)) && !not_secret) {
          next = r.mask(v, ve);
        } else if (alone) {
          next = ve;  // a path, a switch or an address: none of the rules below looks into it either
        }
      } else if (netrc && text::ascii_lower(word) == "password") {
        auto [v, ve] = value_after(end, false);  // machine h login u password x
        if (ve > v) next = r.mask(v, ve);
      } else if (takes == Takes::Secret) {
        auto [v, ve] = value_after(end, false);  // --password x, --token x, -a x
        if (ve > v && (t[v] != '-' || word.size() == 2)) next = r.mask(v, ve);
      } else if (takes == Takes::UserPassword) {
        auto [v, ve] = value_after(end, false);  // curl -u user:pw
        const auto pw = user_password(t, quotes, v, std::max(ve, v));
        if (pw.first != npos && pw.second > pw.first) next = std::max(r.mask(pw.first, pw.second), ve);
      } else if (text::ascii_lower(word).ends_with("bearer") && (word.size() == 6 || !is_alnum(word[word.size() - 7]))) {
        auto [v, ve] = value_after(end, false);
        next = std::max(r.mask(v, ve), end);
      } else {
        // Options glued to their value after `=` or a quote inside a word (`OPTS=-pX`).
        for (std::size_t k = i + 1; k + 2 < end; ++k) {
          step();
          if (t[k - 1] != '=' && !is_quote(t[k - 1])) continue;
          const auto g = glued_value(t, quotes, k, end, on);
          if (g.first == npos || (t[k + 1] == '-' && t.substr(k, 7) != "--user=")) continue;
          const std::size_t m = r.mask(g.first, g.second);
          k = std::max(m, k);
          next = std::max(next, m);
        }
      }
      previous = word;
      if (next > end && next <= eol) {
        // A value read after the word stands before the next word (`-a x uwsgi_param NAME v`).
        std::size_t b = next;
        while (b > end && !is_gap(t[b - 1])) {
          step();
          --b;
        }
        previous = t.substr(b, next - b);
      }
      if (first) {
        const std::string lower = text::ascii_lower(word);
        netrc = lower == "machine" || lower == "default";
      }
      first = false;
      i = std::max(next, end);
    }
    // A quoted value may have run on past the line's end: the scan goes on from where it stopped.
    if (i == eol) i = next_line(t, eol);
  }
  return r.finish();
}

// ---- further forms: encoded key blocks, YAML blocks and env lists, SQL, .pgpass, XML ----------

// A key block written as hexadecimal (`2d2d2d2d2d424547494e20...`: "-----BEGIN " in hex) or
// URL-encoded (`-----BEGIN%20PRIVATE%20KEY-----%0A...`): the whole run is masked when what it
// decodes to is a private key's block.
const re2::RE2& encoded_key_block() {
  static const re2::RE2 re(
      R"((?i)(2d2d2d2d2d424547494e20[0-9a-f]*)|((?:-----|%2d%2d%2d%2d%2d)BEGIN(?:%20|\+)[A-Za-z0-9%+._~/=-]*))",
      byte_options());
  return re;
}

std::string mask_encoded_key_blocks(std::string_view t) {
  Rewrite r(t);
  std::array<re2::StringPiece, 3> m;
  std::size_t pos = 0;
  while (pos < t.size() && encoded_key_block().Match(t, pos, t.size(), re2::RE2::UNANCHORED, m.data(), 3)) {
    const auto begin = static_cast<std::size_t>(m[0].data() - t.data());
    const std::string_view run(m[0].data(), m[0].size());
    // The label stands within the first hundred bytes of the block.
    const std::string head = m[1].data() != nullptr ? hex_decoded(run, 100) : url_decoded(run, 100);
    if (mentions_private_key(head.substr(0, head.find("-----", 11)))) r.replace(begin, begin + run.size(), kRedacted);
    pos = begin + std::max<std::size_t>(run.size(), 1);
  }
  return r.finish();
}

// Each match of `re` with its group `value` masked and the rest of the match kept; with `name`,
// only where that group is a secret's name.
std::string mask_group(std::string_view t, const re2::RE2& re, int value, int name = 0) {
  Rewrite r(t);
  const int groups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> m(static_cast<std::size_t>(groups));
  std::size_t pos = 0;
  while (pos < t.size() && re.Match(t, pos, t.size(), re2::RE2::UNANCHORED, m.data(), groups)) {
    const auto end = static_cast<std::size_t>(m[0].data() - t.data()) + m[0].size();
    const std::string_view v(m[value].data(), m[value].size());
    if (!v.empty() && v != kRedacted && (name == 0 || is_secret_name(std::string_view(m[name].data(), m[name].size())))) {
      const auto begin = static_cast<std::size_t>(v.data() - t.data());
      r.replace(begin, begin + v.size(), kRedacted);
    }
    pos = std::max(end, pos + 1);
  }
  return r.finish();
}

// SQL's `IDENTIFIED BY 'x'` (also `IDENTIFIED WITH plugin BY 'x'` and `BY PASSWORD 'x'`), as the
// MySQL process list and logs show a user's creation.
const re2::RE2& sql_identified_by() {
  static const re2::RE2 re(
      R"re((?i)\bidentified\s+(?:with\s+[A-Za-z0-9_]+\s+)?(?:by|as)\s+(?:password\s+)?(?:'((?:[^'\\\n]|\\.)*)'|"((?:[^"\\\n]|\\.)*)"))re",
      byte_options());
  return re;
}

// A line of a .pgpass file: host:port:database:user:password, the port a number or `*`.
const re2::RE2& pgpass_line() {
  static const re2::RE2 re(R"((?m)^[^:\s#][^:\s]*:(?:[0-9]+|\*):[^:\s]+:[^:\s]+:(\S+)\r?$)", byte_options());
  return re;
}

// .NET and other XML settings: `<add key="DbPassword" value="x"/>`, `<setting name="ApiToken"
// value="x">`: the value of an element whose key or name is a secret's name.
const re2::RE2& xml_setting() {
  static const re2::RE2 re(
      R"re(<[A-Za-z][A-Za-z0-9_:.-]*\s[^<>]*\b(?:key|name)\s*=\s*["']([^"'<>]*)["'][^<>]*\bvalue\s*=\s*["']([^"'<>]*)["'])re",
      byte_options());
  return re;
}

std::string mask_sql_and_settings(std::string_view t) {
  std::string out = mask_group(t, sql_identified_by(), 1);
  out = mask_group(out, sql_identified_by(), 2);
  out = mask_group(out, pgpass_line(), 1);
  return mask_group(out, xml_setting(), 2, 1);
}

// A YAML block scalar's indicator: `|` or `>`, then at most a sign and a digit.
bool is_block_indicator(std::string_view v) {
  if (v.empty() || (v[0] != '|' && v[0] != '>')) return false;
  v.remove_prefix(1);
  if (v.size() > 2) return false;
  return std::all_of(v.begin(), v.end(), [](char c) { return c == '+' || c == '-' || (c >= '1' && c <= '9'); });
}

struct YamlLine {
  std::size_t begin = 0, end = 0;  // the line without its break (a CR before LF is left out too)
  std::size_t indent = 0;          // blanks before its content
  bool blank = true;
};
YamlLine yaml_line(std::string_view t, std::size_t begin) {
  YamlLine l;
  l.begin = begin;
  l.end = line_end(t, begin);
  while (l.end > begin && t[l.end - 1] == '\r') --l.end;
  std::size_t i = begin;
  while (i < l.end && is_blank(t[i])) {
    step();
    ++i;
  }
  l.indent = i - begin;
  l.blank = i == l.end;
  return l;
}
// Where the line after the one at `begin` starts (a CR LF is one break).
std::size_t after_line(std::string_view t, std::size_t begin) {
  const std::size_t eol = line_end(t, begin);
  if (eol >= t.size()) return t.size();
  if (t[eol] == '\r' && eol + 1 < t.size() && t[eol + 1] == '\n') return eol + 2;
  return next_line(t, eol);
}

// The key of `key: rest` at `i` (after a list item's `- `), quoted or not, and where `rest` starts;
// an empty key when the line is no such pair.
std::pair<std::string_view, std::size_t> yaml_pair(std::string_view t, std::size_t i, std::size_t end) {
  if (i + 1 < end && t[i] == '-' && is_blank(t[i + 1])) {
    i += 2;
    while (i < end && is_blank(t[i])) ++i;
  }
  std::size_t k = i;
  const bool quoted = k < end && is_quote(t[k]);
  if (quoted) ++k;
  const std::size_t name = k;
  while (k < end && is_name_char(t[k])) {
    step();
    ++k;
  }
  const std::string_view key = t.substr(name, k - name);
  if (quoted && k < end && t[k] == t[i]) ++k;
  while (k < end && is_blank(t[k])) ++k;
  if (key.empty() || k >= end || t[k] != ':') return {{}, end};
  ++k;
  while (k < end && is_blank(t[k])) ++k;
  return {key, k};
}

// YAML's secrets that stand on lines of their own: the lines of a block scalar under a secret's
// name (`password: |` then the indented lines), and the value of a name-value list whose name is a
// secret's (`- name: DB_PASSWORD` then `  value: x`, as Kubernetes and compose files list an
// environment).
std::string mask_yaml(std::string_view t) {
  Rewrite r(t);
  std::size_t at = 0;
  while (at < t.size()) {
    const YamlLine line = yaml_line(t, at);
    at = after_line(t, at);
    if (line.blank) continue;
    const auto [key, rest] = yaml_pair(t, line.begin + line.indent, line.end);
    if (key.empty()) continue;
    std::size_t stop = line.end;
    const std::size_t comment = t.substr(rest, line.end - rest).find(" #");
    step(line.end - rest);
    if (comment != npos) stop = rest + comment;
    while (stop > rest && is_blank(t[stop - 1])) --stop;
    const std::string_view value = t.substr(rest, stop - rest);
    if (is_block_indicator(value) && is_secret_name(key)) {
      // The block's lines are indented as its first line (more indented than the name's) or more,
      // blank lines among them too; a line indented less ends it, as YAML reads it.
      std::size_t block_indent = npos;
      while (at < t.size()) {
        const YamlLine inner = yaml_line(t, at);
        if (!inner.blank) {
          if (inner.indent <= line.indent || (block_indent != npos && inner.indent < block_indent)) break;
          if (block_indent == npos) block_indent = inner.indent;
        }
        at = after_line(t, at);
        if (!inner.blank) r.mask(inner.begin + inner.indent, inner.end);
      }
      continue;
    }
    if (text::ascii_lower(key) != "name" || value.empty()) continue;
    std::string_view listed = value;
    if (listed.size() >= 2 && is_quote(listed.front()) && listed.back() == listed.front()) {
      listed = listed.substr(1, listed.size() - 2);
    }
    if (!is_secret_name(listed)) continue;
    // The next line of the same entry: `value:` beside `name:`.
    const std::size_t name_column = static_cast<std::size_t>(key.data() - t.data()) - line.begin;
    const YamlLine next = yaml_line(t, at);
    if (next.blank || next.indent != name_column) continue;
    const auto [next_key, next_rest] = yaml_pair(t, next.begin + next.indent, next.end);
    if (next_key != "value" || next_rest >= next.end) continue;
    std::size_t e = next.end;
    while (e > next_rest && is_blank(t[e - 1])) --e;
    r.mask(next_rest, e);
  }
  return r.finish();
}

// ---- the plain rules ---------------------------------------------------------------------------

std::string mask_plain(std::string_view text, const Programs& on) {
  std::string t = mask_key_blocks(text);
  t = mask_key_bodies(t);
  t = mask_encoded_key_blocks(t);
  t = mask_matches(t, crypt_hash());
  t = mask_matches(t, ldap_hash());
  t = mask_url_credentials(t);
  t = mask_defines(t);
  t = mask_sql_and_settings(t);
  t = mask_assignments(t);
  t = mask_words(t, on);
  t = mask_yaml(t);
  return mask_next_line_values(t);
}

// ---- JSON texts --------------------------------------------------------------------------------

bool json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the JSON string that opens at `i` (past its closing quote), or npos when none is
// there: a raw control byte or a bad escape ends the search where it stands (`stop`).
std::size_t json_string_end(std::string_view t, std::size_t i, std::size_t& stop) {
  std::size_t k = i + 1;
  while (k < t.size()) {
    step();
    const auto c = static_cast<unsigned char>(t[k]);
    if (c == '"') return k + 1;
    if (c < 0x20) break;
    if (c == '\\') {
      if (k + 1 >= t.size()) break;
      const char e = t[k + 1];
      if (e == 'u') {
        if (k + 6 > t.size() || !std::all_of(t.begin() + k + 2, t.begin() + k + 6, [](char h) { return std::isxdigit(static_cast<unsigned char>(h)) != 0; })) break;
        k += 6;
        continue;
      }
      if (std::string_view("\"\\/bfnrt").find(e) == npos) break;
      k += 2;
      continue;
    }
    ++k;
  }
  stop = k;
  return npos;
}

std::size_t json_number_end(std::string_view t, std::size_t i) {
  std::size_t k = i;
  if (k < t.size() && t[k] == '-') ++k;
  if (k >= t.size() || !is_digit(t[k])) return npos;
  if (t[k] == '0') {
    ++k;
  } else {
    while (k < t.size() && is_digit(t[k])) ++k;
  }
  if (k < t.size() && t[k] == '.') {
    ++k;
    if (k >= t.size() || !is_digit(t[k])) return npos;
    while (k < t.size() && is_digit(t[k])) ++k;
  }
  if (k < t.size() && (t[k] == 'e' || t[k] == 'E')) {
    ++k;
    if (k < t.size() && (t[k] == '+' || t[k] == '-')) ++k;
    if (k >= t.size() || !is_digit(t[k])) return npos;
    while (k < t.size() && is_digit(t[k])) ++k;
  }
  step(k - i);
  return k;
}

// The JSON object or array that opens at `p`: ok with its end, or where the reading stopped.
struct JsonScan {
  bool ok = false;
  std::size_t end = 0;
  bool strings = false;  // it holds a string, so masking may change it
};
JsonScan scan_json(std::string_view t, std::size_t p) {
  std::vector<char> open;  // the containers still open; a vector, so that no depth is too deep
  enum class Want { Value, KeyOrClose, Key, Colon, CommaOrClose, ValueOrClose } want = Want::Value;
  std::size_t k = p;
  bool strings = false;
  auto fail = [&](std::size_t at) { return JsonScan{false, std::max(at, p + 1), false}; };
  // Past the string at k; false with k where its reading stopped.
  auto take_string = [&] {
    std::size_t stop = k;
    const std::size_t e = json_string_end(t, k, stop);
    k = e == npos ? stop : e;
    strings = true;
    return e != npos;
  };
  while (k < t.size()) {
    step();
    const char c = t[k];
    if (json_blank(c)) {
      ++k;
      continue;
    }
    auto after_value = [&] {
      if (open.empty()) return true;
      want = Want::CommaOrClose;
      return false;
    };
    switch (want) {
      case Want::Value:
      case Want::ValueOrClose:
        if (c == '{') {
          open.push_back('}');
          want = Want::KeyOrClose;
          ++k;
        } else if (c == '[') {
          open.push_back(']');
          want = Want::ValueOrClose;
          ++k;
        } else if (want == Want::ValueOrClose && c == ']') {
          open.pop_back();
          ++k;
          if (after_value()) return {true, k, strings};
        } else if (c == '"') {
          if (!take_string()) return fail(k);
          if (after_value()) return {true, k, strings};
        } else if (c == '-' || is_digit(c)) {
          const std::size_t e = json_number_end(t, k);
          if (e == npos) return fail(k);
          k = e;
          if (after_value()) return {true, k, strings};
        } else {
          std::size_t e = npos;
          for (std::string_view word : {"true", "false", "null"}) {
            if (t.substr(k, word.size()) == word) e = k + word.size();
          }
          if (e == npos) return fail(k);
          k = e;
          if (after_value()) return {true, k, strings};
        }
        break;
      case Want::KeyOrClose:
      case Want::Key:
        if (want == Want::KeyOrClose && c == '}') {
          open.pop_back();
          ++k;
          if (after_value()) return {true, k, strings};
        } else if (c == '"') {
          if (!take_string()) return fail(k);
          want = Want::Colon;
        } else {
          return fail(k);
        }
        break;
      case Want::Colon:
        if (c != ':') return fail(k);
        ++k;
        want = Want::Value;
        break;
      case Want::CommaOrClose:
        if (c == ',') {
          want = open.back() == '}' ? Want::Key : Want::Value;
          ++k;
        } else if (c == open.back()) {
          open.pop_back();
          ++k;
          if (after_value()) return {true, k, strings};
        } else {
          return fail(k);
        }
        break;
    }
  }
  return fail(k);
}

// The value of a JSON string token (checked by scan_json). A lone surrogate is kept as its three
// bytes, which json_encoded writes back as the same escape.
std::string json_decoded(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  auto hex4 = [&](std::size_t at) {
    unsigned v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const char h = token[k];
      v = v * 16 + static_cast<unsigned>(is_digit(h) ? h - '0' : (std::tolower(static_cast<unsigned char>(h)) - 'a' + 10));
    }
    return v;
  };
  for (std::size_t k = 1; k + 1 < token.size(); ++k) {
    step();
    const char c = token[k];
    if (c != '\\') {
      out += c;
      continue;
    }
    const char e = token[++k];
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        unsigned cp = hex4(k + 1);
        k += 4;
        if (cp >= 0xd800 && cp < 0xdc00 && k + 6 < token.size() && token[k + 1] == '\\' && token[k + 2] == 'u') {
          const unsigned low = hex4(k + 3);
          if (low >= 0xdc00 && low < 0xe000) {
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
            k += 6;
          }
        }
        utf8::append(out, cp);
        break;
      }
      default: out += e;  // " \ /
    }
  }
  return out;
}

std::string json_encoded(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t k = 0; k < s.size(); ++k) {
    step();
    const auto c = static_cast<unsigned char>(s[k]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else if (c == 0xed && k + 2 < s.size() && (static_cast<unsigned char>(s[k + 1]) & 0xe0) == 0xa0) {
          // A lone surrogate, as json_decoded kept it.
          const unsigned cp = 0xd000 | ((static_cast<unsigned>(s[k + 1]) & 0x3f) << 6) | (static_cast<unsigned>(s[k + 2]) & 0x3f);
          out += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xf];
          k += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// How deep texts inside JSON strings inside texts are read as JSON again: each level escapes the
// quotes of the one inside it, and the work stays linear.
constexpr int kMaxJsonDepth = 4;

std::string mask_text(std::string_view t, int depth);

// A JSON text (checked by scan_json) masked by its values: each string decoded, masked as a text,
// and encoded again when it changed; the bytes between the strings are kept as they are.
std::string mask_json(std::string_view t, int depth) {
  struct Frame {
    bool object;
    bool want_key = true;     // in an object: the next string is a member's name
    bool secret_key = false;  // the member's name speaks of a secret
    Takes takes = Takes::Nothing;  // in an array: what the element before takes as the next one
    Programs on;              // in an array: the programs among its strings
  };
  std::vector<Frame> frames;
  std::string out;
  out.reserve(t.size());
  std::size_t k = 0;
  while (k < t.size()) {
    step();
    const char c = t[k];
    Frame* f = frames.empty() ? nullptr : &frames.back();
    if (c == '{' || c == '[') {
      frames.push_back(Frame{c == '{'});
      out += c;
      ++k;
    } else if (c == '}' || c == ']') {
      frames.pop_back();
      out += c;
      ++k;
    } else if (c == ',') {
      if (f && f->object) {
        f->want_key = true;
        f->secret_key = false;
      }
      out += c;
      ++k;
    } else if (c == '"') {
      std::size_t stop = k;
      const std::size_t e = json_string_end(t, k, stop);  // it is there: the text was read before
      const std::string_view token = t.substr(k, e - k);
      const std::string value = json_decoded(token);
      std::string with;
      if (f && f->object && f->want_key) {
        f->want_key = false;
        f->secret_key = is_secret_name(value);
        out += token;
        k = e;
        continue;
      }
      if (f && ((f->object && f->secret_key) || (!f->object && f->takes == Takes::Secret))) {
        with = value == kRedacted ? value : std::string(kRedacted);
      } else if (f && !f->object && f->takes == Takes::UserPassword) {
        const auto colon = value.find(':');
        with = value;
        if (colon != npos && value.substr(colon + 1) != kRedacted && colon + 1 < value.size()) {
          with = value.substr(0, colon + 1) + std::string(kRedacted);
        }
      } else {
        with = mask_text(value, depth + 1);
      }
      out += with == value ? std::string(token) : json_encoded(with);
      if (f && !f->object) {
        f->on.note(value);
        f->takes = option_takes(value, f->on);
      }
      k = e;
    } else if (c == '-' || is_digit(c) || c == 't' || c == 'f' || c == 'n') {
      std::size_t e = k;
      while (e < t.size() && !json_blank(t[e]) && t[e] != ',' && t[e] != '}' && t[e] != ']') {
        step();
        ++e;
      }
      const bool number = c == '-' || is_digit(c);
      if (f && number && ((f->object && f->secret_key) || (!f->object && f->takes == Takes::Secret))) {
        out += json_encoded(kRedacted);  // a password of digits
      } else {
        out += t.substr(k, e - k);
      }
      if (f && !f->object) f->takes = Takes::Nothing;
      k = e;
    } else {
      out += c;  // blanks and colons
      ++k;
    }
  }
  return out;
}

// Whether a JSON value may start at `p` of a text: where a word starts (a document, one within a
// prompt or a message), after `=` (`DATA={...}`), or after a quote (`-d '{...}'`).
bool may_open_json(std::string_view t, std::size_t p) {
  return p == 0 || is_gap(t[p - 1]) || t[p - 1] == '=' || is_quote(t[p - 1]) || (p >= 2 && is_escaped_break(t, p - 2));
}

// Whether the JSON value at [p, e) stands as a whole where it may open: not glued to what follows
// (`[1]@host`), and closed by the quote that opened it.
bool stands_alone(std::string_view t, std::size_t p, std::size_t e) {
  if (p > 0 && is_quote(t[p - 1])) return e < t.size() && t[e] == t[p - 1];
  return e >= t.size() || is_gap(t[e]) || std::string_view(",;").find(t[e]) != npos || is_escaped_break(t, e);
}

// Whether the text before `p` names a secret whose value starts at `p`: an assignment's name
// (`password=`) or an option that takes one (`--token `).
bool secret_before(std::string_view t, std::size_t p, const Programs& on) {
  std::size_t j = p;
  while (j > 0 && is_blank(t[j - 1])) --j;
  if (j > 0 && (t[j - 1] == '=' || t[j - 1] == ':')) {
    --j;
    while (j > 0 && is_blank(t[j - 1])) --j;
    if (j > 0 && is_quote(t[j - 1])) --j;
    const std::size_t name_end = j;
    while (j > 0 && is_name_char(t[j - 1]) && name_end - j < 256) --j;
    return j < name_end && is_secret_name(t.substr(j, name_end - j));
  }
  if (j == p) return false;
  const std::size_t word_end = j;
  while (j > 0 && !is_gap(t[j - 1]) && word_end - j < 256) --j;
  return option_takes(t.substr(j, word_end - j), on) != Takes::Nothing;
}

// Whether `t` holds the BEGIN line of a private key that no END line follows.
bool opens_key_block(std::string_view t) {
  step(t.size());
  const std::size_t begin = t.rfind("-----BEGIN ");
  if (begin == npos) return false;
  const std::size_t eol = std::min(t.find('\n', begin), t.size());
  return mentions_private_key(t.substr(begin, eol - begin)) && t.find("-----END ", begin) == npos;
}

// A text with the JSON values in it masked by their values and the rest by the plain rules. A
// JSON value is looked for at each `{` and `[`; where one is not, its reading stopped, and the
// next is looked for past that point, so that each byte is read once.
std::string mask_text(std::string_view t, int depth) {
  const Lines lines(t);
  // The programs that give short options a password, named anywhere in the text: not on a line or
  // in one command, nor only in the text between two JSON values. Masking a value may join lines,
  // unpair quotes or take a JSON value away, and so make a masking after it read other commands
  // from the same words. Masking only takes text away, so a program named here is named in every
  // masking after, and what one masking masks by it the next finds masked already.
  Programs on;
  on.note(t);
  if (depth >= kMaxJsonDepth) return mask_plain(t, on);
  // A text that is one JSON string: masked by its value.
  std::size_t first = 0;
  while (first < t.size() && json_blank(t[first])) ++first;
  if (first < t.size() && t[first] == '"') {
    std::size_t stop = first;
    std::size_t e = json_string_end(t, first, stop);
    const std::size_t end = e;
    while (e != npos && e < t.size() && json_blank(t[e])) ++e;
    if (e == t.size()) {
      return std::string(t.substr(0, first)) + mask_json(t.substr(first, end - first), depth) + std::string(t.substr(end));
    }
  }
  std::string out;
  std::size_t plain = 0;
  std::size_t i = 0;
  while (i < t.size()) {
    const std::size_t p = t.find_first_of("{[", i);
    step((p == npos ? t.size() : p) - i + 1);
    if (p == npos) break;
    if (!may_open_json(t, p)) {
      i = p + 1;
      continue;
    }
    const JsonScan s = scan_json(t, p);
    if (!s.ok) {
      i = std::max(s.end, p + 1);
      continue;
    }
    if (!s.strings || !stands_alone(t, p, s.end)) {
      i = s.end;
      continue;
    }
    // A key block that opens before the JSON value and does not end before it runs on over it.
    if (opens_key_block(t.substr(plain, p - plain))) break;
    const std::string_view before = t.substr(plain, p - plain);
    std::string masked_before = mask_plain(before, on);
    if (masked_before.ends_with(kRedacted) && !before.ends_with(kRedacted)) {
      // The value masked last ran on to the JSON value, as a header's credentials run to the end
      // of their line: masked, it glues to the value, which the next masking reads as plain text
      // and masks with it. So the line is plain text to its end, here already.
      const std::size_t eol = std::max(line_end(t, p), p + 1);
      if (opens_key_block(t.substr(plain, eol - plain))) break;  // it runs on past the line
      out += mask_plain(t.substr(plain, eol - plain), on);
      plain = i = eol;
      continue;
    }
    out += masked_before;
    if (secret_before(t, p, on)) {
      out += kRedacted;
    } else {
      out += mask_json(t.substr(p, s.end - p), depth);
    }
    plain = i = s.end;
  }
  if (plain == 0) return mask_plain(t, on);
  out += mask_plain(t.substr(plain), on);
  return out;
}

}  // namespace

// The rules are applied until they change nothing more: a rule may find its form only once another
// one has masked a value inside it (a quoted value over several lines, masked, joins them into one
// command line). Each round is linear, and there are a bounded number of rounds.
constexpr int kMaxRounds = 4;

namespace {

// The fall-back of a JSON text whose masking did not settle: its strings masked each on its own
// (a string that does not settle in turn goes out as the mask), the values of members whose names
// speak of secrets masked whole, and the text written again, so that it stays JSON and its other
// members stay. Nothing when `text` is no JSON object or array, or when masking the result would
// still change it.
std::optional<std::string> settled_json(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(text, ec);
  if (ec || !(value.is_object() || value.is_array())) return std::nullopt;
  mask_strings(value);
  std::vector<boost::json::value*> pending{&value};
  while (!pending.empty()) {
    boost::json::value* v = pending.back();
    pending.pop_back();
    if (auto* a = v->if_array()) {
      for (auto& item : *a) pending.push_back(&item);
    } else if (auto* o = v->if_object()) {
      for (auto& member : *o) {
        if (is_secret_name(member.key()) && !member.value().is_null()) {
          member.value() = kRedacted;
        } else {
          pending.push_back(&member.value());
        }
      }
    }
  }
  std::string out = boost::json::serialize(value);
  if (mask_text(out, 0) != out) return std::nullopt;
  return out;
}

}  // namespace

std::string mask_secrets(std::string_view text) {
  std::string out = mask_text(text, 0);
  for (int round = 1; round <= kMaxRounds; ++round) {
    std::string again = mask_text(out, 0);
    if (again == out) return out;
    out = std::move(again);
  }
  // Masking the masked text still changes it: a chain of values, each of which is found only once
  // the one before it is masked (quotes paired over lines that masking joins), longer than the
  // rounds go. What of it is a secret is not known, and a further masking would tell otherwise;
  // none of it goes out, so that masking stays idempotent and linear: a JSON text keeps its shape
  // with the strings that did not settle masked, any other text goes out as one mask.
  if (auto json = settled_json(text)) return std::move(*json);
  return std::string(kRedacted);
}

std::string mask_secrets(std::string_view text, std::size_t& steps) {
  const std::size_t before = t_steps;
  std::string out = mask_secrets(text);
  steps += t_steps - before;
  return out;
}

void mask_strings(boost::json::value& value) {
  // Iteratively: a value from outside may nest as deep as its reader allowed.
  std::vector<boost::json::value*> pending{&value};
  while (!pending.empty()) {
    boost::json::value* v = pending.back();
    pending.pop_back();
    if (auto* s = v->if_string()) {
      std::string masked_text = mask_secrets(std::string_view(*s));
      if (masked_text != std::string_view(*s)) *s = masked_text;
    } else if (auto* a = v->if_array()) {
      for (auto& item : *a) pending.push_back(&item);
    } else if (auto* o = v->if_object()) {
      for (auto& member : *o) pending.push_back(&member.value());
    }
  }
}

}  // namespace quorindale::llm
