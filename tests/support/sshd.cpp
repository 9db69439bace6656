#include "support/sshd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/process.hpp"

namespace quorindale::test {

namespace {

std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void keygen(const std::string& path) {
  ChildProcess p({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "test", "-f", path});
  auto status = p.wait(std::chrono::seconds(30));
  if (!status || *status != 0) throw std::runtime_error("ssh-keygen failed: " + p.err());
}

// A free port below 32768: the servers table keeps SSH ports in a smallint column.
std::uint16_t free_low_port() {
  static std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto port = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(10000, 32000)(random));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return port;
  }
  throw std::runtime_error("no free port below 32768");
}

bool port_open(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::unique_ptr<Sshd> Sshd::start() {
  std::unique_ptr<Sshd> s(new Sshd());
  s->dir_ = temp_dir();
  ::chmod(s->dir_.c_str(), 0755);
  ::mkdir(s->bin_dir().c_str(), 0755);
  ::mkdir(s->root_dir().c_str(), 0755);
  const passwd* pw = ::getpwuid(::geteuid());
  if (!pw) throw std::runtime_error("no user name for the current user");
  s->user_ = pw->pw_name;
  if (::geteuid() == 0) ::mkdir("/run/sshd", 0755);

  keygen(s->dir_ + "/host_key");
  keygen(s->dir_ + "/user_key");
  keygen(s->dir_ + "/stranger_key");
  s->private_key_ = read_text(s->dir_ + "/user_key");
  s->stranger_key_ = read_text(s->dir_ + "/stranger_key");
  write_file(s->dir_ + "/authorized_keys", read_text(s->dir_ + "/user_key.pub"));
  std::istringstream pub(read_text(s->dir_ + "/host_key.pub"));
  std::string type;
  pub >> type >> s->host_key_base64_;

  // Another process may take the port between the probe and sshd's bind: a few tries.
  for (int attempt = 0; attempt < 5 && !s->process_; ++attempt) {
    s->port_ = free_low_port();
    std::ostringstream cfg;
    cfg << "Port " << s->port_ << "\n"
        << "ListenAddress 127.0.0.1\n"
        << "HostKey " << s->dir_ << "/host_key\n"
        << "AuthorizedKeysFile " << s->dir_ << "/authorized_keys\n"
        << "PidFile " << s->dir_ << "/sshd.pid\n"
        << "UsePAM no\nStrictModes no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
        << "PubkeyAuthentication yes\nPermitRootLogin prohibit-password\nAllowTcpForwarding no\n"
        << "MaxStartups 100\nMaxSessions 100\nLogLevel ERROR\n"
        << "SetEnv PATH=" << s->bin_dir() << ":/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"
        << " QUORINDALE_TEST_ROOT=" << s->root_dir()
        // A home of its own: the login shell reads no start-up files of the real user (slow, and
        // they may reorder PATH).
        << " HOME=" << s->dir_ << "\n";
    write_file(s->dir_ + "/sshd_config", cfg.str());
    auto p = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", s->dir_ + "/sshd_config"},
        std::vector<std::string>{}, std::string{}, true);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (port_open(s->port_)) {
        s->process_ = std::move(p);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!s->process_ && attempt == 4) throw std::runtime_error("sshd did not start: " + p->err());
  }
  return s;
}

Sshd::~Sshd() {
  if (process_) {
    process_->signal(SIGTERM);
    process_->wait(std::chrono::seconds(5));
  }
  std::string cmd = "rm -rf '" + dir_ + "'";
  (void)std::system(cmd.c_str());
}

void Sshd::add_program(const std::string& name, const std::string& body) const {
  std::string path = bin_dir() + "/" + name;
  write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

}  // namespace quorindale::test
