#pragma once
// A private network namespace for tests that load firewall rules: the script runs under /bin/sh in
// a new user and network namespace (`unshare -rn`), where nft sees an empty ruleset of its own and
// nothing reaches the machine's firewall. Works as root and, where user namespaces are allowed, as
// an ordinary user. A namespace that cannot be made fails the test (status 127 or unshare's own).
#include <chrono>
#include <string>

namespace quorindale::test {

struct ShellRun {
  int status = -1;  // exit status; -1 when it did not end within the limit (it is then killed)
  std::string out;
  std::string err;
};

// /usr/sbin and /sbin are put first on PATH, so `nft` is found.
ShellRun run_in_netns(const std::string& script, std::chrono::seconds limit = std::chrono::seconds(90));

}  // namespace quorindale::test
