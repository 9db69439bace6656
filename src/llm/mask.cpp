#include "llm/mask.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <vector>

#include <boost/json/value.hpp>
#include <re2/re2.h>

#include "core/text.hpp"

namespace quorindale::llm {

namespace {

// Byte-wise throughout: a configuration file or an output need not be valid UTF-8.
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_space(char c) { return is_blank(c) || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool is_quote(char c) { return c == '"' || c == '\''; }
// The characters of a name on the left of an assignment (`env[APP_SECRET]`, `$db_pass`, `--password`).
bool is_name_char(char c) { return is_alnum(c) || c == '_' || c == '.' || c == '-' || c == '[' || c == ']' || c == '$'; }

// A name that speaks of a secret: one of the words below anywhere in it, or one of its words that
// is "key" or ends in "key" or "keys" ("api_key", "APIKEY", "secret-key"; not "keyboard" or
// "monkey_bars"), or "auth" anywhere but in an author.
bool is_secret_name(std::string_view name) {
  const std::string n = text::ascii_lower(name);
  for (std::string_view word : {"password", "passwd", "pwd", "pass", "secret", "token", "credential"}) {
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
    if (part.size() >= 3 && (part.ends_with("key") || part.ends_with("keys"))) return true;
  }
  return false;
}

// Texts often arrive inside other texts: a manifest's JSON inside a prompt, a configuration inside
// a JSON string. There a line break is written `\n` and a quote `\"`, so both spellings count.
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

// The end of the quoted text that opens at `i` (past its closing quote), or `end` when it is not
// closed before it. Inside double quotes a backslash escapes the next byte. An escaped quote
// (`\"`) opens a text that the same escaped quote closes.
std::size_t quoted_end(std::string_view t, std::size_t i, std::size_t end) {
  if (is_escaped_quote(t, i)) {
    const std::string_view q = t.substr(i, 2);
    const auto k = t.substr(0, end).find(q, i + 2);
    return k == std::string_view::npos ? end : k + 2;
  }
  const char q = t[i];
  std::size_t k = i + 1;
  while (k < end && t[k] != q) k += (q == '"' && t[k] == '\\') ? 2 : 1;
  return k >= end ? end : k + 1;
}

// The end of the value that starts at `i` and ends at most at `end`: one word as a shell reads it
// (quoted parts and escapes belong to it), up to the next blank or line break. A value that is one
// quoted text ends with its closing quote when a blank or a separator (`,;)}]:`) follows it. An
// unquoted one ends at the quote that closes the text it stands in (`enclosing`, when it stands in
// one: `"DB_PASSWORD=x",`). With `at_semicolon` an unquoted `;` ends it too (an nginx statement).
std::size_t value_end(std::string_view t, std::size_t i, std::size_t end, bool at_semicolon, char enclosing = 0) {
  end = std::min(end, t.size());
  // A quoted part ends at its closing quote or at the real line break: an escaped one (`\r`)
  // inside quotes is a byte of the secret.
  // (Looked for at most 4 KiB past `end`, so that the scans stay linear.)
  std::size_t hard_end = std::string_view::npos;
  auto quoted_to = [&](std::size_t at) {
    if (hard_end == std::string_view::npos) {
      hard_end = end;
      while (hard_end < t.size() && hard_end < end + 4096 && t[hard_end] != '\n' && t[hard_end] != '\r') ++hard_end;
    }
    return quoted_end(t, at, hard_end);
  };
  std::size_t j = i;
  if (j < end && (is_quote(t[j]) || is_escaped_quote(t, j)) && t[j] != enclosing) {
    j = quoted_to(j);
    if (j >= hard_end || is_space(t[j]) || is_separator(t[j]) || t[j] == '\\') return j;
    end = std::max(end, j);
  }
  while (j < end && !is_space(t[j])) {
    const char c = t[j];
    if (at_semicolon && c == ';') break;
    if (c == enclosing) break;
    if (is_quote(c)) {
      j = quoted_to(j);
      end = std::max(end, j);
    } else if (c == '\\') {
      if (is_escaped_break(t, j) || (j + 1 < end && t[j + 1] == 't') || is_escaped_quote(t, j)) break;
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
std::string masked(std::string_view value) {
  if (is_masked(value)) return std::string(value);
  if (value.size() >= 2 && (is_quote(value.front()) || is_escaped_quote(value, 0)) &&
      quoted_end(value, 0, value.size()) == value.size()) {
    const std::string_view q = value.substr(0, value.front() == '\\' ? 2 : 1);
    if (value.size() >= 2 * q.size()) return std::string(q) + std::string(kRedacted) + std::string(q);
  }
  return std::string(kRedacted);
}

// The end of the line that `i` is on: its line break, written or escaped.
std::size_t line_end(std::string_view t, std::size_t i) {
  for (; i < t.size(); ++i) {
    if (t[i] == '\n' || t[i] == '\r' || is_escaped_break(t, i)) return i;
  }
  return t.size();
}
// Where the next line starts after the break at `eol`.
std::size_t next_line(std::string_view t, std::size_t eol) { return eol < t.size() && t[eol] == '\\' ? eol + 2 : eol + 1; }

// Builds the masked copy of a text: the spans between replacements are copied as they are.
struct Rewrite {
  std::string_view in;
  std::string out;
  std::size_t copied = 0;
  explicit Rewrite(std::string_view t) : in(t) { out.reserve(t.size()); }
  void replace(std::size_t begin, std::size_t end, std::string_view with) {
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
    const std::string with = masked(value);
    replace(begin, end, with);
    return end;
  }
  std::string finish() {
    out.append(in.substr(std::min(copied, in.size())));
    return std::move(out);
  }
};

// ---- private key blocks ------------------------------------------------------------------------

std::string mask_key_blocks(std::string_view t) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEnd = "-----END ";
  Rewrite r(t);
  std::size_t pos = 0;
  while ((pos = t.find(kBegin, pos)) != std::string_view::npos) {
    const std::size_t label = pos + kBegin.size();
    const std::size_t close = t.find("-----", label);
    if (close == std::string_view::npos) break;
    // The label stays on its own line, as PEM writes it.
    if (t.substr(label, close - label).find('\n') != std::string_view::npos ||
        t.substr(label, close - label).find("PRIVATE KEY") == std::string_view::npos) {
      pos = label;
      continue;
    }
    const std::size_t body = close + 5;
    const std::size_t end = std::min(t.find(kEnd, body), t.size());
    std::string_view inside = t.substr(body, end - body);
    while (!inside.empty() && is_space(inside.front())) inside.remove_prefix(1);
    while (!inside.empty() && is_space(inside.back())) inside.remove_suffix(1);
    if (inside != kRedacted) {
      const std::string with = end < t.size() ? "\n" + std::string(kRedacted) + "\n" : "\n" + std::string(kRedacted);
      r.replace(body, end, with);
    }
    pos = end;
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
  while ((pos = t.find("://", pos)) != std::string_view::npos) {
    const std::size_t start = pos + 3;
    const bool has_scheme = pos > 0 && std::isalpha(static_cast<unsigned char>(t[pos - 1]));
    std::size_t end = start;
    while (end < t.size() && !is_space(t[end]) && !is_quote(t[end]) && t[end] != '<' && t[end] != '>' &&
           t[end] != '`' && !is_escaped_break(t, end)) {
      ++end;
    }
    std::string_view word = t.substr(start, end - start);
    // The user information runs to the last `@` of the word: a password may hold an unencoded `@`.
    const auto at = word.rfind('@');
    if (has_scheme && at != std::string_view::npos) {
      const auto colon = word.find(':');
      if (colon < at && word.substr(0, colon).find('/') == std::string_view::npos &&
          word.substr(colon + 1, at - colon - 1) != kRedacted) {
        r.replace(start + colon + 1, start + at, kRedacted);
      }
    }
    pos = std::max(end, start);
  }
  return r.finish();
}

// ---- assignments -------------------------------------------------------------------------------

// The schemes of an Authorization header's value: the scheme stays, the credentials go.
bool is_auth_scheme(std::string_view word) {
  const std::string w = text::ascii_lower(word);
  for (std::string_view s : {"basic", "bearer", "digest", "token", "negotiate", "ntlm", "hoba", "mutual", "aws4-hmac-sha256"}) {
    if (w == s) return true;
  }
  return false;
}

// A word up to the next blank. An option's word is read as a shell reads it, so that the quoted
// blanks of a value glued to it belong to it (`-p'a b'`); other words may open a quoted text
// that runs on over several words (a command inside JSON) and end at their blank.
std::size_t word_end(std::string_view t, std::size_t i, std::size_t end) {
  if (i < end && t[i] == '-') return std::min(std::max(value_end(t, i, end, false), i + 1), end);
  while (i < end && !is_space(t[i])) ++i;
  return i;
}

// Masks the value of `name <sep> value` from `begin`, the first byte after the separator's blanks;
// returns where the scan goes on.
std::size_t mask_assigned_value(Rewrite& r, std::string_view t, std::size_t begin, std::size_t eol, std::string_view name,
                                char opening_quote) {
  if (begin >= eol) return begin;
  const bool header = text::ascii_lower(name).ends_with("authorization");
  if (!is_quote(t[begin])) {
    const std::size_t first = word_end(t, begin, eol);
    std::size_t next = first;
    while (next < eol && is_blank(t[next])) ++next;
    const std::string_view scheme = t.substr(begin, first - begin);
    const bool alphabetic = std::all_of(scheme.begin(), scheme.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; });
    if (next < eol && (is_auth_scheme(scheme) || (header && alphabetic && !scheme.empty()))) {
      // The credentials: to the end of the line, or of the quoted text the header stands in.
      std::size_t end = opening_quote ? std::min(t.find(opening_quote, next), eol) : eol;
      if (opening_quote && end < eol && end > next && t[end - 1] == '\\') --end;  // an escaped quote
      while (end > next && is_blank(t[end - 1])) --end;
      if (t.substr(next, end - next) != kRedacted) r.replace(next, end, kRedacted);
      return end;
    }
  }
  const std::size_t end = value_end(t, begin, eol, false, opening_quote);
  return r.mask(begin, end);
}

std::string mask_assignments(std::string_view t) {
  Rewrite r(t);
  std::size_t i = 0;
  std::size_t eol = std::string_view::npos;
  while (i < t.size()) {
    const char c = t[i];
    if (c != '=' && c != ':') {
      ++i;
      continue;
    }
    // The name on the left: blanks, then at most one closing quote, then the name's characters.
    // Its start never reaches back past the previous separator, so the scans stay linear.
    std::size_t j = i;
    while (j > r.copied && is_blank(t[j - 1])) --j;
    char quote = 0;
    if (j > r.copied && is_quote(t[j - 1])) {
      quote = t[--j];
      if (j > r.copied && t[j - 1] == '\\') --j;  // \"password\": inside a JSON text
    }
    const std::size_t name_end = j;
    while (j > r.copied && is_name_char(t[j - 1])) --j;
    const std::string_view name = t.substr(j, name_end - j);
    const bool url_user = j >= 3 && t.substr(j - 3, 3) == "://";
    std::size_t v = i + 1;
    if (c == ':' && v < t.size() && t[v] == '=') ++v;        // :=
    if (c == '=' && v < t.size() && t[v] == '>') ++v;        // =>
    if (c == ':' && t.substr(v, 2) == "//") {                // a URL, not an assignment
      i = v;
      continue;
    }
    if (name.empty() || url_user || !is_secret_name(name)) {
      // Not a secret's name: its value is read on, for an assignment inside it (`OPTS=--password=x`).
      i = v;
      continue;
    }
    while (v < t.size() && is_blank(t[v])) ++v;
    const char opening = (quote == 0 && j > 0 && is_quote(t[j - 1])) ? t[j - 1] : 0;
    // The line's end is looked for once a line, so that a line of many assignments stays linear.
    if (eol == std::string_view::npos || v > eol) eol = line_end(t, v);
    i = std::max(mask_assigned_value(r, t, v, eol, name, opening), v);
  }
  return r.finish();
}

// ---- words: directives, `name value` lines, command-line options, Bearer tokens -----------------

bool in_list(std::string_view word, std::initializer_list<std::string_view> list) {
  const std::string w = text::ascii_lower(word);
  return std::find(list.begin(), list.end(), w) != list.end();
}

// The name at the end of a word: `fastcgi_param` of `["nginx","fastcgi_param`.
std::string_view trailing_name(std::string_view word) {
  std::size_t k = word.size();
  while (k > 0 && is_name_char(word[k - 1]) && word[k - 1] != '[') --k;
  return word.substr(k);
}

// The name a line's first word is, also when it opens a quoted text (`"requirepass` of a
// configuration inside JSON); empty when the word is no such name.
std::string_view leading_name(std::string_view word) {
  const std::string_view name = trailing_name(word);
  const std::string_view before = word.substr(0, word.size() - name.size());
  return before.empty() || is_quote(before.back()) ? name : std::string_view{};
}

bool is_directive(std::string_view word) {
  return in_list(word, {"fastcgi_param", "uwsgi_param", "scgi_param", "proxy_set_header", "setenv", "env", "set",
                        "export", "passenv", "environment", "add_header", "grpc_set_header"});
}

// Settings whose names speak of a pass without holding one.
bool is_pass_directive(std::string_view name) {
  return in_list(name, {"proxy_pass", "fastcgi_pass", "uwsgi_pass", "scgi_pass", "grpc_pass", "memcached_pass"}) ||
         text::ascii_lower(name).starts_with("passenger");
}

bool is_plain_setting(std::string_view value) {
  return in_list(value, {"yes", "no", "true", "false", "on", "off", "none", "null", "0", "1"});
}

// The value glued to a short option at `k` (`-pX` on a MySQL client's line, `-aX` on redis-cli's,
// the password of `-uuser:pw` and `--user=user:pw`): where it starts, or npos.
std::size_t glued_value(std::string_view t, std::size_t k, std::size_t end, bool mysql, bool redis) {
  if (k + 2 >= end || t[k] != '-') return std::string_view::npos;
  const char o = t[k + 1];
  if (o == 'p' && mysql) return k + 2;
  if (o == 'a' && redis) return k + 2;
  std::size_t from = std::string_view::npos;
  if (o == 'u') from = k + 2;
  if (t.substr(k, 7) == "--user=") from = k + 7;
  if (from == std::string_view::npos || from >= end) return std::string_view::npos;
  const auto colon = t.substr(from, value_end(t, from, end, false) - from).find(':');
  return colon == std::string_view::npos ? std::string_view::npos : from + colon + 1;
}

std::string mask_words(std::string_view t) {
  Rewrite r(t);
  std::size_t pos = 0;
  while (pos < t.size()) {
    const std::size_t eol = line_end(t, pos);
    const std::string_view line = t.substr(pos, eol - pos);
    const bool mysql = line.find("mysql") != std::string_view::npos || line.find("mariadb") != std::string_view::npos;
    const bool redis = line.find("redis-cli") != std::string_view::npos;
    auto skip_blanks = [&](std::size_t v) {
      while (v < eol && is_blank(t[v])) ++v;
      return v;
    };
    // The value after the word that ends at `after`: its span, empty when there is none.
    auto value_after = [&](std::size_t after, bool at_semicolon) {
      const std::size_t v = skip_blanks(after);
      return std::pair{v, v < eol ? value_end(t, v, eol, at_semicolon) : v};
    };
    std::size_t i = pos;
    std::string_view previous;  // the word before this one on the line
    bool first = true;
    while ((i = skip_blanks(i)) < eol) {
      const std::size_t end = word_end(t, i, eol);
      const std::string_view word = t.substr(i, end - i);
      const bool plain_name = std::all_of(word.begin(), word.end(), is_name_char);
      std::size_t next = end;
      if (const auto g = glued_value(t, i, end, mysql, redis); g != std::string_view::npos && (word[1] != '-' || word.starts_with("--user="))) {
        r.mask(g, value_end(t, g, end, false));  // -pX, -uuser:pw
      } else if (is_directive(trailing_name(previous)) && plain_name && is_secret_name(word)) {
        auto [v, ve] = value_after(end, true);  // fastcgi_param DB_PASSWORD "x";  set $db_pass x;
        next = r.mask(v, ve);
      } else if (const auto lead = leading_name(word); first && !lead.empty() && lead.front() != '-' &&
                                                       is_secret_name(lead) && !is_pass_directive(lead)) {
        // A `name value` line (requirepass x), and nothing after the value but a comment: paths,
        // assignments and plain switches are not secrets.
        auto [v, ve] = value_after(end, true);
        std::size_t rest = skip_blanks(ve);
        if (rest < eol && t[rest] == ';') rest = skip_blanks(rest + 1);
        const std::string_view value = t.substr(v, ve - v);
        if (!value.empty() && (rest == eol || t[rest] == '#') && value.front() != '/' && value.front() != '=' &&
            value.front() != ':' && !is_plain_setting(value) && value.find("://") == std::string_view::npos) {
          next = r.mask(v, ve);
        }
      } else if (word.starts_with("--") && plain_name && is_secret_name(word)) {
        auto [v, ve] = value_after(end, false);  // --password x, --token x
        if (ve > v && t[v] != '-') next = r.mask(v, ve);
      } else if (word == "-u" || word == "--user" || (redis && word == "-a")) {
        auto [v, ve] = value_after(end, false);  // curl -u user:pw, redis-cli -a pw
        std::size_t from = v;
        if (word != "-a") {
          const auto colon = t.substr(v, ve - v).find(':');
          from = colon == std::string_view::npos ? ve : v + colon + 1;
        }
        if (ve > from) next = r.mask(from, ve);
      } else if (text::ascii_lower(word).ends_with("bearer") && (word.size() == 6 || !is_alnum(word[word.size() - 7]))) {
        auto [v, ve] = value_after(end, false);
        next = std::max(r.mask(v, ve), end);
      } else {
        // Options glued to their value after `=` or a quote inside a word (`OPTS=-pX`).
        for (std::size_t k = i + 1; k + 2 < end; ++k) {
          if (t[k - 1] != '=' && !is_quote(t[k - 1])) continue;
          const auto g = glued_value(t, k, end, mysql, redis);
          if (g == std::string_view::npos || (t[k + 1] == '-' && t.substr(k, 7) != "--user=")) continue;
          k = std::max(r.mask(g, value_end(t, g, end, false)), k);
        }
      }
      previous = word;
      first = false;
      i = std::max(next, end);
    }
    pos = next_line(t, eol);
  }
  return r.finish();
}

}  // namespace

std::string mask_secrets(std::string_view text) {
  std::string t = mask_key_blocks(text);
  t = mask_matches(t, crypt_hash());
  t = mask_matches(t, ldap_hash());
  t = mask_url_credentials(t);
  t = mask_assignments(t);
  return mask_words(t);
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
