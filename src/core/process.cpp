#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace quorindale::process {

namespace {

std::string os_error(int err) { return std::strerror(err); }

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

LocalError error(LocalError::Kind kind, std::string text) { return LocalError{kind, std::move(text)}; }

}  // namespace

tl::expected<LocalRun, LocalError> run_local(const std::string& program, const std::vector<std::string>& args,
                                             std::optional<std::string_view> input, std::chrono::milliseconds limit,
                                             std::size_t max_bytes, PastBound past) {
  int out_pipe[2], err_pipe[2], in_pair[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return tl::unexpected(error(LocalError::Kind::Spawn, os_error(errno)));
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return tl::unexpected(error(LocalError::Kind::Spawn, os_error(errno)));
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);
  // Standard input is a socket pair rather than a pipe: writing to it with MSG_NOSIGNAL cannot raise
  // SIGPIPE in the server when the program exits without reading it all.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) {
    return tl::unexpected(error(LocalError::Kind::Spawn, os_error(errno)));
  }
  Fd in_write(in_pair[0]), in_read(in_pair[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input) {
    posix_spawn_file_actions_adddup2(&actions, in_read.fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.fd, 2);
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
  out_write.reset();
  err_write.reset();
  in_read.reset();
  if (rc != 0) return tl::unexpected(error(LocalError::Kind::Spawn, os_error(rc)));

  std::string_view pending = input.value_or(std::string_view{});
  if (!input || pending.empty()) {
    in_write.reset();
  } else {
    ::fcntl(in_write.fd, F_SETFL, ::fcntl(in_write.fd, F_GETFL) | O_NONBLOCK);
  }

  LocalRun run;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string* sinks[2] = {&run.stdout_bytes, &run.stderr_bytes};
  const char* names[2] = {"stdout: ", "stderr: "};
  std::optional<LocalError> failure;
  char buf[65536];
  while ((out_read.fd >= 0 || err_read.fd >= 0) && !failure && !run.cut) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failure = error(LocalError::Kind::Timeout, program + " ran past its limit");
      break;
    }
    pollfd fds[3] = {{out_read.fd, POLLIN, 0}, {err_read.fd, POLLIN, 0}, {in_write.fd, POLLOUT, 0}};
    int ready = ::poll(fds, 3, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      failure = error(LocalError::Kind::Io, "poll: " + os_error(errno));
      break;
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      ssize_t n = ::send(in_write.fd, pending.data(), std::min<std::size_t>(pending.size(), 1 << 16), MSG_NOSIGNAL);
      if (n > 0) {
        pending.remove_prefix(static_cast<std::size_t>(n));
        if (pending.empty()) in_write.reset();
      } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
        in_write.reset();  // the program stopped reading (EPIPE): what it wrote still counts
      }
    }
    Fd* reads[2] = {&out_read, &err_read};
    for (int i = 0; i < 2 && !failure; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) {
        failure = error(LocalError::Kind::Io, names[i] + os_error(errno));
      } else if (n == 0) {
        reads[i]->reset();
      } else {
        auto& sink = *sinks[i];
        sink.append(buf, static_cast<std::size_t>(n));
        if (sink.size() <= max_bytes) continue;
        if (past == PastBound::fail) {
          failure = error(LocalError::Kind::TooLarge,
                          names[i] + std::string("output larger than ") + std::to_string(max_bytes) + " bytes");
        } else {
          sink.resize(max_bytes);
          if (i == 0) run.cut = true;
        }
      }
    }
  }
  out_read.reset();
  err_read.reset();
  in_write.reset();
  // A program that outlived its time or flooded its output is ended, with what it started.
  if (failure || run.cut) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      if (!failure) failure = error(LocalError::Kind::Io, "wait: " + os_error(errno));
      break;
    }
  }
  if (failure) return tl::unexpected(std::move(*failure));
  run.exit = WIFEXITED(status) && !run.cut ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace quorindale::process
