#pragma once
// The one way a value enters a command line that a POSIX shell reads (over SSH on a managed server,
// or locally): as one single-quoted word. Inside single quotes the shell gives no character a
// meaning, so a path, a version or a name can neither end the word nor start a substitution.
#include <string>
#include <string_view>

namespace quorindale::shell {

// 'text', with every ' inside written as '\'' (close the quote, an escaped quote, reopen).
std::string quote(std::string_view text);

}  // namespace quorindale::shell
