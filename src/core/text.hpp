#pragma once
// Text that goes into one line of output. Values a client or an agent sent (a login name, a host
// name, a path) are logged through log_safe, so that a line feed or an escape sequence inside them
// can neither start a forged log line nor drive the terminal that shows the log.
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quorindale::text {

// True when `s` holds a C0 control character, DEL, or a C1 control character (U+0080 to U+009F
// in UTF-8).
bool has_controls(std::string_view s);

// `s` with every control character of has_controls written as an escape: \n, \r and \t, the others
// as \u{1b}. Everything else, backslashes included, is kept as it is.
std::string escape_controls(std::string_view s);

// A value to log: formats as escape_controls of the text it refers to (which must outlive it).
struct LogSafe {
  std::string_view text;
};
inline LogSafe log_safe(std::string_view s) { return LogSafe{s}; }

// `s` on one line: each line break (CR, LF), together with the blanks around it, becomes one
// space, and line breaks at either end are dropped.
std::string one_line(std::string_view s);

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
