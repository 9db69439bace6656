#include "core/text.hpp"

namespace quorindale::text {

namespace {

// The length of the control character at s[i] (1, or 2 for a C1 character in UTF-8), or 0.
std::size_t control_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x20 || c == 0x7F) return 1;
  if (c == 0xC2 && i + 1 < s.size()) {
    const auto next = static_cast<unsigned char>(s[i + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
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

std::string escape_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const std::size_t n = control_at(s, i);
    if (n == 0) {
      out += s[i];
      continue;
    }
    switch (s[i]) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const unsigned code = n == 2 ? static_cast<unsigned char>(s[i + 1]) : static_cast<unsigned char>(s[i]);
        out += fmt::format("\\u{{{:x}}}", code);
      }
    }
    i += n - 1;
  }
  return out;
}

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
    if (!out.empty() && i < s.size()) out += ' ';
  }
  return out;
}

}  // namespace quorindale::text
