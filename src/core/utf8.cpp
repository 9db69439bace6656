#include "core/utf8.hpp"

#include <fmt/format.h>

namespace quorindale::utf8 {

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

}  // namespace quorindale::utf8
