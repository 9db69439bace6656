#pragma once
// Percent-encoding of a value placed in a URL path segment or a query parameter.
#include <string>
#include <string_view>

namespace quorindale::url {

// The unreserved characters of RFC 3986 (letters, digits, "-", ".", "_", "~") as they are, every
// other byte as "%" and two upper-case hexadecimal digits: a space is %20, a slash %2F.
std::string percent_encode(std::string_view value);

}  // namespace quorindale::url
