#include "ssh_keys/keygen.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/process.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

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

// Runs ssh-keygen with standard input empty; its standard error, or why it could not run.
tl::expected<process::LocalRun, std::string> run_keygen(const std::string& key_path) {
  const std::vector<std::string> args{"-t", "ed25519", "-f", key_path, "-N", "", "-q", "-C", "quorindale-generated"};
  auto run = process::run_local("ssh-keygen", args, std::nullopt, std::chrono::seconds(60), 1 << 20);
  if (!run) return tl::unexpected(std::move(run.error().text));
  return std::move(*run);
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

  auto run = run_keygen(key_path);
  if (!run) return tl::unexpected("ssh-keygen: " + run.error());
  if (run->exit != 0) return tl::unexpected("ssh-keygen failed: " + utf8::decode_lossy(run->stderr_bytes));

  auto priv = read_text(key_path);
  if (!priv) return tl::unexpected("read private key: " + priv.error());
  auto pub = read_text(key_path + ".pub");
  if (!pub) return tl::unexpected("read public key: " + pub.error());
  return KeyPair{std::move(*priv), std::string(utf8::trim(*pub))};
}

}  // namespace quorindale::ssh_keys
