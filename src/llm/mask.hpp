#pragma once
// Masks secrets by what a text holds, whatever file or command it came from. Every text that
// leaves for the model vendor passes here (llm/client.hpp does it for the whole request), and so
// does every view of a clone source that its viewer may only read.
//
// What is masked, each replaced by "[REDACTED]" while the rest of the text keeps its shape:
// - private key blocks (PEM, OpenSSH, PGP): the body between the BEGIN line and its END line, or
//   up to the end of the text when the END line is missing (a cut output);
// - password hashes: crypt forms ($1$, $2a$/$2b$/$2y$, $5$, $6$, $y$, $apr1$, $argon2...) and
//   LDAP forms ({SHA}, {SSHA}, {CRYPT}, ...);
// - the password of credentials in a URL (`scheme://user:pw@host`), up to the last `@` of the word,
//   so an unencoded `@`, `/` or `;` inside the password is masked with it;
// - the value of an assignment whose name speaks of a secret (password, passwd, pass, pwd, secret,
//   token, credential, auth, a word ending in "key"), with `=`, `:` or `=>`, also when it stands
//   inside the value of another assignment (`OPTS=--password=x`, `env: DB_PASSWORD=x`); the value
//   runs to the next blank, quotes and escapes included;
// - the same names after a directive (`fastcgi_param`, `set`, `SetEnv`, `proxy_set_header`, ...),
//   at the start of a line of a `name value` file (`requirepass x`), and as command-line options
//   (`--password x`, `--token x`); `-p<pw>` on a MySQL client's line, `-a <pw>` on redis-cli's,
//   the password of `-u user:pw` / `--user user:pw`;
// - `Authorization:` header values (the scheme stays) and Bearer tokens.
//
// Invariants: no secret of these forms survives, wherever it stands in the text; masking a masked
// text changes nothing; the time is linear in the text's length (no recursion, no backtracking).
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace quorindale::llm {

// What stands where a secret was.
inline constexpr std::string_view kRedacted = "[REDACTED]";

std::string mask_secrets(std::string_view text);

// Every string of `value` masked in place (object keys are the program's own and stay).
void mask_strings(boost::json::value& value);

}  // namespace quorindale::llm
