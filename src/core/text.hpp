#pragma once
// Small text helpers every module shares: UTF-8 checking, ASCII case, blanks, hexadecimal digits,
// environment variables, operating-system error texts, and text that goes into one line of output.
//
// Text that goes into one line of output. Values a client or an agent sent (a login name, a host
// name, a path) are logged through log_safe, so that a line feed or an escape sequence inside them
// can neither start a forged log line nor drive the terminal that shows the log.
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quorindale::text {

// True when `s` holds a character escape_controls escapes: C0 and C1 controls, DEL, a backslash,
// a bidirectional control (U+202A to U+202E, U+2066 to U+2069) or U+FEFF.
bool has_controls(std::string_view s);

// `s` with each character of has_controls escaped: \n, \r, \t, \\ (so no text reads as an escape),
// the others as \u{1b} or \u{202e}. Everything else is kept as it is.
std::string escape_controls(std::string_view s);

// A value to log: formats as escape_controls of the text it refers to (which must outlive it).
struct LogSafe {
  std::string_view text;
};
inline LogSafe log_safe(std::string_view s) { return LogSafe{s}; }

// Text the server itself writes into the database or the log (its own error messages, a remote
// command's output): NUL bytes dropped, since PostgreSQL text cannot hold them, and every byte
// outside a valid UTF-8 sequence replaced by U+FFFD. Valid text without NUL is returned unchanged.
std::string storable(std::string_view s);

// `s` on one line: each line break (CR, LF), together with the blanks around it, becomes one
// space, and line breaks at either end are dropped.
std::string one_line(std::string_view s);

// `s` when it has at most `max_bytes` bytes; otherwise its first `max_bytes` bytes, cut back to the
// start of a UTF-8 character, followed by `mark`. For texts taken from another program's output
// (an error's standard error, a remote command's output), which can be of any size.
std::string bounded(std::string_view s, std::size_t max_bytes, std::string_view mark);
std::string bounded(std::string_view s, std::size_t max_bytes);  // mark " (truncated)"

// ---- checks, case, blanks, hex, environment, OS errors -----------------------------------------

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF, nothing cut short.
bool is_valid_utf8(std::string_view s);

// The variable's value when it is set and holds valid UTF-8 (the empty text included); otherwise
// nothing, as if it were unset.
std::optional<std::string> env_utf8(const char* name);

// ASCII letters lower-cased; every other byte kept.
char ascii_lower(char c);
std::string ascii_lower(std::string_view s);
// Equal when lower-cased as ASCII, as header names and media types compare.
bool ascii_iequals(std::string_view a, std::string_view b);

// Without the leading and trailing bytes found in `blanks`.
std::string_view trim(std::string_view s, std::string_view blanks);
std::string_view trim_end(std::string_view s, std::string_view blanks);
// The C locale's white space: blank, \t, \n, \v, \f, \r.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

inline constexpr char kHexDigits[] = "0123456789abcdef";
// The value of one hexadecimal digit (either case), or -1.
int hex_value(char c);

// The operating system's text for an errno value, as "{text} (os error {n})".
std::string os_error_text(int err);

}  // namespace quorindale::text

template <>
struct fmt::formatter<quorindale::text::LogSafe> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const quorindale::text::LogSafe& v, Context& ctx) const {
    if (!quorindale::text::has_controls(v.text)) return fmt::formatter<std::string_view>::format(v.text, ctx);
    const std::string escaped = quorindale::text::escape_controls(v.text);
    return fmt::formatter<std::string_view>::format(escaped, ctx);
  }
};
