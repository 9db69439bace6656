#pragma once
// Masks secrets by what a text holds, whatever file or command it came from. Every text that
// leaves for the model vendor passes here (llm/client.hpp does it for the whole request), and so
// does every view of a clone source that its viewer may only read.
//
// What is masked, each replaced by "[REDACTED]" while the rest of the text keeps its shape:
// - private key blocks (PEM, OpenSSH, PGP): the body between the BEGIN line and its END line, or
//   up to the end of the text when the END line is missing (a cut output); a key body without its
//   BEGIN line (lines of base64 before an END line, or a run of full base64 lines), base64 of a key
//   file, and the private lines of a PuTTY key file;
// - password hashes: crypt forms ($1$, $2a$/$2b$/$2y$, $5$, $6$, $y$, $apr1$, $argon2...) and
//   LDAP forms ({SHA}, {SSHA}, {CRYPT}, ...);
// - the password of credentials in a URL (`scheme://user:pw@host`), up to the last `@` of the word,
//   so an unencoded `@`, `/` or `;` inside the password is masked with it;
// - the value of an assignment whose name speaks of a secret (password, passwd, pass, pwd, secret,
//   token, credential, auth, a word ending in "key"), with `=`, `:` or `=>`, also when it stands
//   inside the value of another assignment (`OPTS=--password=x`, `env: DB_PASSWORD=x`), or on the
//   next line when nothing follows the name on its own (`password:` then `  x`); the value is one
//   word as a shell reads it, its quoted parts (also over several lines) and escapes included;
//   PHP's `define('DB_PASSWORD', 'x')`;
// - the same names after a directive (`fastcgi_param`, `set`, `SetEnv`, `proxy_set_header`, ...),
//   at the start of a line of a `name value` file (`requirepass x`), and as command-line options
//   (`--password x`, `--token x`); `-p<pw>` on a MySQL client's line, `-a <pw>` on redis-cli's,
//   `-p <pw>` on sshpass's and mycli's, the password of `-u user:pw` / `--user user:pw`;
// - `Authorization:` header values (the scheme stays) and Bearer tokens;
// - the lines of a YAML block scalar under a secret's name (`password: |`, `|-`, `>`, `>-`, then
//   the indented lines), and the `value:` beside a `name:` that is a secret's in a name-value list
//   (`- name: DB_PASSWORD` / `  value: x`);
// - the value of an XML setting whose key or name is a secret's (`<add key="DbPassword"
//   value="x"/>`), the password of a .netrc line (`machine h login u password x`) and of a .pgpass
//   line (`host:5432:db:user:x`), SQL's `IDENTIFIED BY 'x'`; a setting's value with words after it
//   (`requirepass x more`) when the name is more than a bare word;
// - key blocks written in hexadecimal or URL-encoded, and names URL-encoded (`pass%77ord=x`);
// - inside a JSON text (an object or an array, alone or within other text): each string by its
//   decoded value, masked as a text of its own and encoded again, the value of a member whose name
//   speaks of a secret, and the element after an option that takes a secret (`"--requirepass","x"`).
//
// Invariants, each checked over generated texts (tests/support/mask_properties.hpp):
// - it ends, in steps linear in the text's length, whatever byte separates the words: a blank is a
//   space or a tab and a line break is LF or CR, for every step, and every scan advances at every
//   step (a word starts at a byte that is neither, so no word is empty). Nothing is looked for again
//   from each value: a line's end comes from a list of the text's breaks made once a pass, a
//   quote's close is remembered for every quote that opens before it, and a value's first word is
//   read only as far as a scheme can go; so many values on one long line cost no more than one
//   (tests/fuzz/mask_time checks the steps on inputs of up to 1 MiB, bench/mask_time.sh the time);
// - no secret of these forms survives, wherever it stands in the text;
// - masking a masked text changes nothing (mask(mask(x)) = mask(x)): the rules are applied again
//   until they change nothing, in a bounded number of rounds;
// - only a secret is replaced: the text around it is kept byte for byte, and a JSON text stays
//   valid JSON.
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace quorindale::llm {

// What stands where a secret was.
inline constexpr std::string_view kRedacted = "[REDACTED]";

std::string mask_secrets(std::string_view text);
// The same, adding to `steps` the steps its scans took (each looks at one byte or a bounded few),
// so that a check can bound the work by the text's length.
std::string mask_secrets(std::string_view text, std::size_t& steps);

// Every string of `value` masked in place (object keys are the program's own and stay).
void mask_strings(boost::json::value& value);

}  // namespace quorindale::llm
