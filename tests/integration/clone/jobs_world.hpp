#pragma once
// The world of the clone tests: an SshWorld whose managed servers all live at the one test sshd,
// with fakes of the programs the clone probes call first on its PATH. The probed /etc and /var/www
// are the sshd's own (root is "/" as its sessions see it), so they hold the files a test writes.
#include <string>
#include <utility>
#include <vector>

#include "support/ssh_world.hpp"

namespace quorindale::test::clone {

struct CloneWorld : SshWorld {
  std::string root = sshd->root_dir();

  explicit CloneWorld(config::Config config = with_ai(test_config()));

  static config::Config with_ai(config::Config c);

  // A file at that path of the sshd's sessions (parents made).
  void file(const std::string& path, const std::string& text) const;
  void dir(const std::string& path) const;
  std::string read(const std::string& path) const;
  // The web root of a source site, and what the fake du and df report.
  void sizes(const std::string& www_mb, const std::string& df_avail) const;
  // The fakes of a typical LAMP source: nginx, php, mysql, crontab, dpkg, systemctl, ufw.
  void web_stack() const;

  // A user with one membership, limited to these servers when any are given.
  std::string member(const std::string& name, const std::string& role, const std::string& org = kSshOrg,
                     const std::vector<std::string>& only_servers = {});
  int post(const std::string& path, const std::string& token, const std::string& body, std::string* reply = nullptr);
};

}  // namespace quorindale::test::clone
