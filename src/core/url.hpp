#pragma once
// Percent-encoding of a value placed in a URL path segment or a query parameter, and the removal
// of credentials written into a URL.
#include <string>
#include <string_view>

namespace quorindale::url {

// The unreserved characters of RFC 3986 (letters, digits, "-", ".", "_", "~") as they are, every
// other byte as "%" and two upper-case hexadecimal digits: a space is %20, a slash %2F.
std::string percent_encode(std::string_view value);

// The URL without a user name and password in its authority ("https://u:p@host/x" becomes
// "https://host/x"); a URL without "scheme://" or without user information comes back unchanged.
std::string without_userinfo(std::string_view url);

}  // namespace quorindale::url
