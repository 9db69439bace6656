#include "ssh_keys/keygen.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/text.hpp"
#include "core/utf8.hpp"

extern char** environ;

namespace quorindale::ssh_keys {

namespace {

struct TempDir {
  std::string path;
  ~TempDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

tl::expected<std::string, std::string> read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return tl::unexpected(text::os_error_text(errno ? errno : ENOENT));
  std::stringstream s;
  s << f.rdbuf();
  std::string out = s.str();
  if (!text::is_valid_utf8(out)) return tl::unexpected(std::string("stream did not contain valid UTF-8"));
  return out;
}

// Runs ssh-keygen with standard input empty, standard output discarded and standard error captured.
tl::expected<std::string, std::string> run_keygen(const std::string& key_path, int& status) {
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return tl::unexpected(text::os_error_text(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<std::string> args{"ssh-keygen", "-t", "ed25519", "-f", key_path, "-N", "", "-q", "-C",
                                "quorindale-generated"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "ssh-keygen", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(err_pipe[0]);
    return tl::unexpected(text::os_error_text(rc));
  }
  std::string captured;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(err_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    captured.append(buf, static_cast<std::size_t>(n));
  }
  ::close(err_pipe[0]);
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return tl::unexpected(text::os_error_text(errno));
  }
  return captured;
}

}  // namespace

tl::expected<KeyPair, std::string> generate_ed25519_key_pair() {
  std::string base = "/tmp";
  if (const char* t = std::getenv("TMPDIR"); t && *t) base = t;
  std::string tmpl = base + "/.tmpXXXXXX";
  TempDir dir;
  // mkdtemp makes the folder with mode 0700 and retries names itself.
  if (!::mkdtemp(tmpl.data())) return tl::unexpected("tmpdir: " + text::os_error_text(errno));
  dir.path = tmpl;
  std::string key_path = dir.path + "/id_ed25519";
  if (!text::is_valid_utf8(key_path)) return tl::unexpected(std::string("invalid path"));

  int status = 0;
  auto err = run_keygen(key_path, status);
  if (!err) return tl::unexpected("ssh-keygen: " + err.error());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return tl::unexpected("ssh-keygen failed: " + utf8::decode_lossy(*err));

  auto priv = read_text(key_path);
  if (!priv) return tl::unexpected("read private key: " + priv.error());
  auto pub = read_text(key_path + ".pub");
  if (!pub) return tl::unexpected("read public key: " + pub.error());
  return KeyPair{std::move(*priv), std::string(utf8::trim(*pub))};
}

}  // namespace quorindale::ssh_keys
