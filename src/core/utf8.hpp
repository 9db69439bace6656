#pragma once
// Strict UTF-8 validation (no overlong forms, no surrogates, nothing above U+10FFFF).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <cstdint>

namespace quorindale::utf8 {

struct Utf8Error {
  std::size_t valid_up_to = 0;           // bytes before the bad sequence
  std::optional<std::size_t> error_len;  // length of the bad sequence; absent: the text ends inside one
};

std::optional<Utf8Error> validate(std::string_view text);

// "invalid utf-8 sequence of {} bytes from index {}" or "incomplete utf-8 byte sequence from index {}".
std::string describe(const Utf8Error& e);

// The text with each byte that does not belong to a valid UTF-8 sequence replaced by U+FFFD.
std::string lossy(std::string_view text);

// Appends the UTF-8 form of one code point.
void append(std::string& out, std::uint32_t code_point);

// Without leading and trailing Unicode white space (White_Space property: ASCII blanks and
// controls \t-\r, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim(std::string_view text);

// Unicode lower case of valid UTF-8 text (full mapping for U+0130, final sigma in word-final
// position; the rest by the C library's UTF-8 case table). Invalid bytes are kept as they are.
std::string to_lower(std::string_view text);

// Unicode upper case of valid UTF-8 text with the full mapping ("ß" gives "SS", "ﬁ" gives "FI");
// language-specific forms (Turkish, Lithuanian) are not applied. Invalid bytes are kept as they are.
std::string to_upper(std::string_view text);

// How user names are compared and stored: trimmed, then lower-cased.
inline std::string normalize_username(std::string_view name) { return to_lower(trim(name)); }

// Bytes from outside (a remote command's output, a child program's error text) as valid UTF-8:
// each invalid sequence becomes U+FFFD. A sequence cut short at the end of `bytes` is kept in
// `carry` and completed by the next call, so text read in pieces decodes as if read at once;
// `final` replaces such a tail instead. `carry` must come from the previous call (empty at first).
void decode_lossy(std::string_view bytes, std::string& carry, std::string& out, bool final = false);
std::string decode_lossy(std::string_view bytes);

// Length of the valid UTF-8 sequence that starts at s[i], or 0.
std::size_t sequence_length(std::string_view s, std::size_t i);

}  // namespace quorindale::utf8
