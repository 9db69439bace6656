#pragma once
// A client's text in a log line: escaped as text::log_safe escapes it, and cut, so that a client
// sending a megabyte of name, path or host cannot write a megabyte of log. (Defined in text.cpp,
// beside the escaping.)
//
//   log->info("Login failed: unknown username '{}'", text::log_client(name));
#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/text.hpp"

namespace quorindale::text {

// The most bytes of a client's text that one log line holds, counted after escaping.
inline constexpr std::size_t kClientLogTextLimit = 256;

// escape_controls of `s`, cut to `limit` bytes when longer (never inside an escape or a UTF-8
// sequence) and then followed by its whole length: "aaaa... (1048576 bytes)".
std::string bounded_for_log(std::string_view s, std::size_t limit = kClientLogTextLimit);

// A client's text to log: formats as bounded_for_log of the text it refers to (which must outlive it).
struct LogClient {
  std::string_view text;
};
inline LogClient log_client(std::string_view s) { return LogClient{s}; }

}  // namespace quorindale::text

template <>
struct fmt::formatter<quorindale::text::LogClient> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const quorindale::text::LogClient& v, Context& ctx) const {
    if (v.text.size() <= quorindale::text::kClientLogTextLimit && !quorindale::text::has_controls(v.text)) {
      return fmt::formatter<std::string_view>::format(v.text, ctx);
    }
    const std::string bounded = quorindale::text::bounded_for_log(v.text);
    return fmt::formatter<std::string_view>::format(bounded, ctx);
  }
};
