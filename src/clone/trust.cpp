/*
 * Gives one machine's root user key access to another over SSH. The source's public key is
 * fetched, or made first, then appended to the target's authorized_keys by a shell command built
 * here. The test of a key's form is a separate function that neither step calls, so it has its
 * place between reading and deploying. Each SSH step opens its own session, and failures come back
 * as text, not exceptions.
 */
#include "clone/trust.hpp"

#include "clone/analysis.hpp"

#include "core/shell.hpp"
#include "core/utf8.hpp"

namespace quorindale::clone {

namespace {

constexpr std::string_view kKeyTypes[] = {
    "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
    "sk-ssh-ed25519@openssh.com", "sk-ecdsa-sha2-nistp256@openssh.com"};

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

// The shell's || makes the key pair only when cat fails, so an existing readable key is returned
// unchanged and repeated calls give the same key.
tl::expected<std::string, std::string> read_or_create_source_public_key(const ssh::Target& source,
                                                                        std::uint64_t timeout_secs,
                                                                        const ssh::HostKeyCheck& check) {
  auto session = ssh::connect_with_key(source, timeout_secs, check);
  if (!session) return tl::unexpected(session.error());
  // A source without /root/.ssh gets the folder first: ssh-keygen does not make it.
  auto out = ssh::run_command(**session,
                              "cat /root/.ssh/id_rsa.pub 2>/dev/null || (mkdir -p -m 700 /root/.ssh && "
                              "ssh-keygen -t rsa -b 4096 -f /root/.ssh/id_rsa -N '' -q && cat /root/.ssh/id_rsa.pub)",
                              30, std::nullopt, ssh::whole_output(kCloneShortOutputBytes));
  if (!out) return tl::unexpected(out.error());
  // A command that ran but exited non-zero still counts as a result for run_command, so it needs
  // this test besides the one above.
  if (out->exit_code != 0) return tl::unexpected("Failed to get source public key: " + out->stderr_text);
  // cat's output ends in a line break, which is_single_public_key_line would reject.
  return std::string(utf8::trim(out->stdout_text));
}

// A line that starts with options fails here too, since its first word is then no known type.
bool is_single_public_key_line(std::string_view key) {
  auto sp = key.find(' ');
  if (sp == std::string_view::npos) return false;
  auto type = key.substr(0, sp);
  bool known = false;
  for (auto t : kKeyTypes) known = known || type == t;
  if (!known) return false;
  auto rest = key.substr(sp + 1);
  auto end = rest.find(' ');
  auto blob = rest.substr(0, end);
  // The blob: base64 with at most two "=" of padding, its length a multiple of four.
  std::size_t body = blob.size();
  while (body > 0 && blob[body - 1] == '=' && blob.size() - body < 2) --body;
  // The count stops at two "=", so a third stays in the body and fails the character test below. A
  // 16-character blob ending in "==" has a body of 14. A second blank after the type leaves an
  // empty blob, which is too short.
  if (blob.size() < 16 || blob.size() % 4 != 0) return false;
  for (std::size_t i = 0; i < body; ++i) {
    if (!is_base64_char(blob[i])) return false;
  }
  if (end == std::string_view::npos) return true;
  auto comment = rest.substr(end + 1);
  for (char c : comment) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters;
    // the cast lets UTF-8 comments pass.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;  // no line break or other control character
  }
  return true;
}

// The shell groups && and || from left to right with equal rank: a key already found skips printf,
// and the last chmod runs in both cases. grep takes the key as fixed text (-F), so "+" or "." in
// it is no pattern, and a match anywhere in a line counts.
std::string deploy_key_command(std::string_view public_key) {
  auto word = shell::quote(public_key);
  // printf, not echo: some shells' echo reads backslashes in the comment as escapes.
  return "mkdir -p /root/.ssh && chmod 700 /root/.ssh && grep -qF -- " + word +
         " /root/.ssh/authorized_keys 2>/dev/null || printf '%s\\n' " + word +
         " >> /root/.ssh/authorized_keys && chmod 600 /root/.ssh/authorized_keys";
}

ssh::CommandResult deploy_public_key_to_target(const ssh::Target& target, std::string_view public_key,
                                               std::uint64_t timeout_secs, const ssh::HostKeyCheck& check) {
  auto session = ssh::connect_with_key(target, timeout_secs, check);
  if (!session) return tl::unexpected(session.error());
  // The exit code is not judged here, unlike in the read above; the caller must look at it to know
  // whether the key was written.
  return ssh::run_command(**session, deploy_key_command(public_key), 15, std::nullopt,
                          ssh::whole_output(kCloneShortOutputBytes));
}

}  // namespace quorindale::clone
