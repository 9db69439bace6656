// The cscli runner: a child process on this host (no shell, a time limit, bounded output) or a
// command on the CrowdSec host through the SSH bridge.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/blocking.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "crowdsec/crowdsec.hpp"

extern char** environ;

namespace asio = boost::asio;

namespace quorindale::crowdsec {

namespace {

CscliError not_found(std::string text) { return CscliError{CscliError::Kind::NotFound, std::move(text), 0, {}}; }
CscliError argument_refused(std::string text) { return CscliError{CscliError::Kind::Argument, std::move(text), 0, {}}; }

struct LocalRun {
  std::string stdout_bytes;
  std::string stderr_bytes;
  int exit = 0;
};

std::string os_error(int err) { return std::strerror(err); }

// Spawns the program in its own process group (so a time-out ends whatever it started too), reads
// both pipes until they close, and waits. Runs on the blocking pool.
tl::expected<LocalRun, CscliError> run_local_blocking(const std::string& program, const std::vector<std::string>& args,
                                                      std::chrono::milliseconds limit, std::size_t max_bytes) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return tl::unexpected(not_found(os_error(errno)));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return tl::unexpected(not_found(os_error(e)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return tl::unexpected(not_found(os_error(rc)));
  }

  LocalRun run;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.stdout_bytes, &run.stderr_bytes};
  std::optional<CscliError> failure;
  int open = 2;
  char buf[65536];
  while (open > 0 && !failure) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failure = CscliError{CscliError::Kind::Timeout, {}, 0, std::chrono::duration_cast<std::chrono::seconds>(limit)};
      break;
    }
    int ready = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      failure = not_found("stdout: " + os_error(errno));
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) {
        failure = not_found(std::string(i == 0 ? "stdout: " : "stderr: ") + os_error(errno));
        break;
      }
      if (n == 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      sinks[i]->append(buf, static_cast<std::size_t>(n));
      if (sinks[i]->size() > max_bytes) {
        failure = not_found(std::string(i == 0 ? "stdout: " : "stderr: ") + "output larger than " +
                            std::to_string(max_bytes) + " bytes");
        break;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  // A program that outlived its time or flooded its output is ended, with what it started.
  if (failure) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      if (!failure) failure = not_found("wait: " + os_error(errno));
      break;
    }
  }
  if (failure) return tl::unexpected(std::move(*failure));
  run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

template <class T>
tl::expected<std::vector<T>, CscliError> parsed(tl::expected<std::vector<T>, std::string> list) {
  if (!list) return tl::unexpected(CscliError{CscliError::Kind::Parse, std::move(list.error()), 0, {}});
  return std::move(*list);
}

}  // namespace

std::string CscliError::display() const {
  switch (kind) {
    case Kind::NotFound: return "cscli not found or not executable: " + text;
    case Kind::Timeout: return "cscli timed out after " + std::to_string(timeout.count()) + "s";
    case Kind::Exit: return "cscli exited " + std::to_string(exit) + ": " + text;
    case Kind::Parse: return "could not parse cscli JSON output: " + text;
    case Kind::SshBridge: return "ssh bridge: " + text;
    case Kind::Argument: return "cscli argument refused: " + text;
  }
  return text;
}

bool valid_cscli_path(std::string_view path) {
  if (path.empty() || path.size() > 4096) return false;
  for (char c : path) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-' || c == '+' || c == '/';
    if (!ok) return false;
  }
  if (path.find('/') == std::string_view::npos) return path.front() != '-';  // a program name, found in PATH
  return path.front() == '/';
}

std::optional<std::string> cscli_argument_problem(std::string_view arg, bool names_object) {
  if (arg.find('\0') != std::string_view::npos) return std::string("an argument must not contain a NUL character");
  if (names_object && arg.empty()) return std::string("the name must not be empty");
  if (names_object && arg.front() == '-') return std::string("the name must not begin with \"-\"");
  return std::nullopt;
}

tl::expected<CscliMode, CscliError> cscli_target_from_server(const entity::CrowdsecServer& server,
                                                             const config::SshConfig& ssh, const db::Db& db) {
  CscliMode mode;
  mode.cscli_path = server.cscli_path;
  if (server.cscli_mode == entity::CrowdsecServer::kCscliSsh) {
    auto target = ssh_target_from_crowdsec_server(server);
    if (!target) return tl::unexpected(not_found("cscli_mode=ssh but the server row has no ssh_host"));
    mode.kind = CscliMode::Kind::Ssh;
    mode.target = std::move(target);
    mode.ssh = ssh;
    mode.db = db;
  }
  return mode;
}

asio::awaitable<tl::expected<std::string, CscliError>> run_cscli(const CscliMode& mode, std::vector<std::string> args) {
  // Checked here, where every cscli run passes, local or over SSH.
  for (const auto& arg : args) {
    if (auto problem = cscli_argument_problem(arg, false)) co_return tl::unexpected(argument_refused(std::move(*problem)));
  }
  if (split_words(mode.cscli_path).empty()) co_return tl::unexpected(not_found("cscli_path is empty"));
  if (!valid_cscli_path(mode.cscli_path)) {
    co_return tl::unexpected(
        not_found("cscli_path must be an absolute path or a program name, without blanks or shell characters"));
  }
  if (mode.kind == CscliMode::Kind::Ssh) {
    CrowdSecSshTarget target = *mode.target;
    config::SshConfig ssh = mode.ssh;
    std::string path = mode.cscli_path;
    auto out = co_await run_cscli_over_ssh(mode.db, std::move(target), std::move(ssh), std::move(path), std::move(args));
    if (!out) {
      if (out.error().kind == SshBridgeError::Kind::RemoteFailed) {
        co_return tl::unexpected(CscliError{CscliError::Kind::Exit, std::move(out.error().text), out.error().exit, {}});
      }
      co_return tl::unexpected(CscliError{CscliError::Kind::SshBridge, out.error().display(), 0, {}});
    }
    co_return std::move(*out);
  }
  auto job = [program = mode.cscli_path, args = std::move(args), limit = mode.local_timeout] {
    return run_local_blocking(program, args, limit, kCscliMaxOutputBytes);
  };
  auto run = co_await run_blocking(std::move(job));
  if (!run) co_return tl::unexpected(std::move(run.error()));
  if (run->exit != 0) {
    co_return tl::unexpected(CscliError{CscliError::Kind::Exit,
                                        text::bounded(utf8::decode_lossy(run->stderr_bytes), kRemoteErrorTextBytes),
                                        run->exit, {}});
  }
  co_return std::move(run->stdout_bytes);
}

asio::awaitable<tl::expected<std::vector<Machine>, CscliError>> list_machines(const CscliMode& mode) {
  std::vector<std::string> args{"machines", "list", "-o", "json"};
  auto out = co_await run_cscli(mode, std::move(args));
  if (!out) co_return tl::unexpected(std::move(out.error()));
  co_return parsed(read_machine_list(*out));
}

asio::awaitable<tl::expected<std::vector<Bouncer>, CscliError>> list_bouncers(const CscliMode& mode) {
  std::vector<std::string> args{"bouncers", "list", "-o", "json"};
  auto out = co_await run_cscli(mode, std::move(args));
  if (!out) co_return tl::unexpected(std::move(out.error()));
  co_return parsed(read_bouncer_list(*out));
}

namespace {

// Deletes one named machine or bouncer; the name is refused before cscli starts when it could be
// read as anything but that one name.
asio::awaitable<tl::expected<void, CscliError>> delete_named(const CscliMode& mode, const char* what, std::string name) {
  if (auto problem = cscli_argument_problem(name, true)) co_return tl::unexpected(argument_refused(std::move(*problem)));
  std::vector<std::string> args{what, "delete", std::move(name)};
  auto out = co_await run_cscli(mode, std::move(args));
  if (!out) co_return tl::unexpected(std::move(out.error()));
  co_return tl::expected<void, CscliError>{};
}

}  // namespace

asio::awaitable<tl::expected<void, CscliError>> delete_machine(const CscliMode& mode, std::string machine_id) {
  co_return co_await delete_named(mode, "machines", std::move(machine_id));
}

asio::awaitable<tl::expected<void, CscliError>> delete_bouncer(const CscliMode& mode, std::string name) {
  co_return co_await delete_named(mode, "bouncers", std::move(name));
}

}  // namespace quorindale::crowdsec
