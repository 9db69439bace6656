#pragma once
// Small text helpers every module shares: UTF-8 checking, ASCII case, blanks, hexadecimal digits,
// environment variables and operating-system error texts.
#include <optional>
#include <string>
#include <string_view>

namespace quorindale::text {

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
