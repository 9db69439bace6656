#pragma once
// Strict UTF-8 validation (no overlong forms, no surrogates, nothing above U+10FFFF).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorindale::utf8 {

struct Utf8Error {
  std::size_t valid_up_to = 0;           // bytes before the bad sequence
  std::optional<std::size_t> error_len;  // length of the bad sequence; absent: the text ends inside one
};

std::optional<Utf8Error> validate(std::string_view text);

// "invalid utf-8 sequence of {} bytes from index {}" or "incomplete utf-8 byte sequence from index {}".
std::string describe(const Utf8Error& e);

}  // namespace quorindale::utf8
