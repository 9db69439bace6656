#include "support/sshd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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

// Run inside a private mount namespace before sshd: the sessions get an /etc, a /var and a /usr of
// their own (overlays over the machine's, written to a tmpfs of the namespace; /usr because links
// such as /etc/os-release lead there) and empty /root, /home, /run and /var/log. What the remote
// commands write there never reaches this machine, and tests that run at the same time never see
// each other's files. The folders that the actions, the trust set-up, the log streams and the
// firewall apply write start out absent, as on a fresh server.
// $1: the run's folder, $2: sshd's configuration.
constexpr const char* kNamespaceSetUp = R"SH(set -e
ns=$1/ns
mount -t tmpfs -o mode=0755 quorindale-test "$ns"
for top in etc var usr; do
  mkdir "$ns/$top" "$ns/$top.work"
  mount -t overlay quorindale-test -o "lowerdir=/$top,upperdir=$ns/$top,workdir=$ns/$top.work" "/$top"
done
rm -rf /etc/nginx /etc/php /etc/mysql /etc/crowdsec /etc/letsencrypt /etc/quorindale-agent /etc/nftables.conf /var/www
for d in /root /home /run /var/log; do
  mount -t tmpfs -o mode=0755 quorindale-test "$d"
done
chmod 700 /root
mkdir -m 755 /run/sshd
exec /usr/sbin/sshd -D -e -f "$2"
)SH";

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
  ::mkdir((s->dir_ + "/ns").c_str(), 0755);
  if (::geteuid() != 0) throw std::runtime_error("the test sshd runs as root, in a mount namespace of its own");
  const passwd* pw = ::getpwuid(::geteuid());
  if (!pw) throw std::runtime_error("no user name for the current user");
  s->user_ = pw->pw_name;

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
        // A home of its own: the login shell reads no start-up files of the real user (slow, and
        // they may reorder PATH).
        << " HOME=" << s->dir_ << "\n";
    write_file(s->dir_ + "/sshd_config", cfg.str());
    auto p = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                 kNamespaceSetUp, "sh", s->dir_, s->dir_ + "/sshd_config"},
        std::vector<std::string>{}, std::string{}, true);
    // A busy machine can take many seconds to set the namespace up: wait as long as sshd lives.
    // It ends at once when its port was taken, and then the next try takes another.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline && p->running()) {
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
  // The namespace's mounts went with sshd: what is left is this machine's view of the folder.
  std::string cmd = "rm -rf '" + dir_ + "'";
  (void)std::system(cmd.c_str());
}

std::string Sshd::proc_dir() const { return "/proc/" + std::to_string(process_ ? process_->pid() : 0); }

std::string Sshd::root_dir() const { return proc_dir() + "/root"; }

std::vector<std::string> Sshd::programs_running() const {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto ours = fs::read_symlink(proc_dir() + "/ns/mnt", ec);
  std::vector<std::string> names;
  if (ec) return names;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code gone;
    if (fs::read_symlink(entry.path() / "ns" / "mnt", gone) != ours || gone) continue;
    auto comm = read_text(entry.path().string() + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (!comm.empty()) names.push_back(comm);
  }
  return names;
}

void Sshd::add_program(const std::string& name, const std::string& body) const {
  std::string path = bin_dir() + "/" + name;
  write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

}  // namespace quorindale::test
