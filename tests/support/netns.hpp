#pragma once
// Private network namespaces for tests that load firewall rules, where nft sees an empty ruleset
// of its own and nothing reaches the machine's firewall.
//
// run_in_netns: the script runs under /bin/sh in a new user, mount and network namespace
// (`unshare -rmn`) with an empty /run of its own, so the firewall apply's run folder
// (/run/quorindale_fw) is never shared with another test. Works as root and, where user namespaces
// are allowed, as an ordinary user. A namespace that cannot be made fails the test (status 127 or
// unshare's own).
//
// NetNamespace: a network namespace held open by a sleeping process (root only), entered by one
// command after another: `nft_program()` is the body of an `nft` for the test sshd's PATH that runs
// the real nft inside it, so an apply over SSH changes this namespace's ruleset.
#include <chrono>
#include <memory>
#include <string>

namespace quorindale::test {

class ChildProcess;

struct ShellRun {
  int status = -1;  // exit status; -1 when it did not end within the limit (it is then killed)
  std::string out;
  std::string err;
};

// /usr/sbin and /sbin are put first on PATH, so `nft` is found.
ShellRun run_in_netns(const std::string& script, std::chrono::seconds limit = std::chrono::seconds(90));

class NetNamespace {
 public:
  NetNamespace();  // throws when the namespace cannot be made
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  // Runs the script under /bin/sh inside the namespace (nft found on PATH).
  ShellRun run(const std::string& script, std::chrono::seconds limit = std::chrono::seconds(30)) const;
  // A shell-script body that runs the real nft inside the namespace with its arguments.
  std::string nft_program() const;

 private:
  std::string enter_option() const;  // nsenter's option that names the namespace
  std::unique_ptr<ChildProcess> holder_;
};

}  // namespace quorindale::test
