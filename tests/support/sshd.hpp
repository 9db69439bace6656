#pragma once
// A real OpenSSH server on 127.0.0.1 for tests of everything that acts over SSH: a free port, a host
// key and a user key generated for the run in a temporary folder, its own sshd_config, and the
// current user as the login (UsePAM no, StrictModes no). sshd runs as root in a private mount
// namespace: its sessions see /etc and /var as overlays of this machine's that only they write, and
// empty /root, /home, /run and /var/log of their own, so the remote commands act on the real paths
// (/etc/nginx, /var/log/..., /root/.ssh) without touching this machine or another test's sshd.
// Tests read and write those files through root_dir().
//
//   auto sshd = test::Sshd::start();
//   sshd->add_program("nginx", "echo fake nginx; exit 0");   // first on the remote PATH
//   ssh::Target t{"127.0.0.1", sshd->port(), sshd->user(), sshd->private_key()};
//
// A failure to start throws, failing the test: tests that need sshd never pass by skipping it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorindale::test {

class ChildProcess;

class Sshd {
 public:
  static std::unique_ptr<Sshd> start();
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& user() const { return user_; }
  // The authorised user key (OpenSSH private-key text) and its file.
  const std::string& private_key() const { return private_key_; }
  std::string private_key_path() const { return dir_ + "/user_key"; }
  // A valid key that the server does not accept.
  const std::string& stranger_key() const { return stranger_key_; }
  // The folder of the run (files the remote commands may read and write).
  const std::string& dir() const { return dir_; }
  // "/" as the sessions see it (/proc/<sshd>/root): root_dir() + "/etc/nginx" is their /etc/nginx.
  std::string root_dir() const;
  // The folder that stands first on the remote PATH.
  std::string bin_dir() const { return dir_ + "/bin"; }
  // Writes an executable shell script `name` into bin_dir (a "#!/bin/sh" line is put before `body`).
  void add_program(const std::string& name, const std::string& body) const;
  // The names (comm) of the processes that run in the sshd's mount namespace: sshd itself and what
  // the sessions started and left behind.
  std::vector<std::string> programs_running() const;
  // The host key the server presents, as its base64 blob (the second word of the .pub file).
  const std::string& host_key_base64() const { return host_key_base64_; }

 private:
  Sshd() = default;
  std::string proc_dir() const;  // /proc/<sshd>
  std::uint16_t port_ = 0;
  std::string dir_, user_, private_key_, stranger_key_, host_key_base64_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace quorindale::test
