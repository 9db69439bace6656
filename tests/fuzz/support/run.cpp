/*
 * Starts a program, feeds it its standard input, collects both of its outputs and its exit status,
 * and makes fresh directories for a target's files. One poll loop in run serves the three pipes
 * and ends once both outputs have reached end of file and the input is closed; only then is the
 * child waited for. A failure to set up aborts, which libFuzzer reports as a crash.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "fuzz.hpp"

extern char** environ;

namespace quorindale::fuzz {

Run run(const std::vector<std::string>& argv, std::string_view input) {
  int in[2], out[2], err[2];
  // Close-on-exec leaves the child only the three dup2 copies. If it inherited the write end of
  // its own standard input, it would never see end of file there.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    std::perror("pipe");
    std::abort();
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0]);
    std::abort();
  }
  // A child that stops reading must not make the write fail the target.
  ::signal(SIGPIPE, SIG_IGN);
  Run r;
  std::size_t written = 0;
  // Without input the pipe closes at once, so a child that reads sees end of file. The -1 makes
  // poll skip the entry.
  if (input.empty()) {
    ::close(in[1]);
    in[1] = -1;
  }
  int open_outputs = 2;
  while (open_outputs > 0 || in[1] >= 0) {
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        (k == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[k].fd);
        (k == 0 ? out[0] : err[0]) = -1;
        --open_outputs;
      }
    }
    if (in[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // A lasting error, such as EPIPE from a child that closed its input, counts as all written;
      // otherwise the loop would never end.
      if (n < 0 && errno != EINTR && errno != EAGAIN) written = input.size();
      if (written == input.size()) {
        ::close(in[1]);
        in[1] = -1;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal gets 128 plus its number, as shells report it: SIGKILL (9) gives
  // 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

std::string temp_dir(std::string_view name) {
  std::string tmpl = "/tmp/quorindale-fuzz-" + std::string(name) + ".XXXXXX";
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

}  // namespace quorindale::fuzz
