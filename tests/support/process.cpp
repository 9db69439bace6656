/*
 * Starts a program with fork and execve, gathers what it writes and turns its end into one status
 * number. The constructor leaves the read ends of two non-blocking pipes with the parent, and
 * `drain` moves whatever has arrived from them into `out_` and `err_`. `wait`, `running` and
 * `wait_for_output` each poll the child, and the first to reap it stores the result in `status_`,
 * which the others and the destructor then go by. The small helpers at the end hand tests a port,
 * a folder and file contents.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorindale::test {

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> env, std::string cwd,
                           bool die_with_parent, bool on_terminal) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the pipes out of programs that other threads start. The copies that dup2
  // makes on 1 and 2 below lack the flag, so the child's output survives its execve.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::string terminal_name;
  if (on_terminal) {
    terminal_fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal_fd_ < 0 || grantpt(terminal_fd_) != 0 || unlockpt(terminal_fd_) != 0) throw std::runtime_error("no pseudo-terminal");
    terminal_name = ptsname(terminal_fd_);
  }
  // The child of a threaded process may only make async-signal-safe calls until it execs: another
  // thread can hold the allocator's lock at the fork (under AddressSanitizer a child that
  // allocated waited on it for ever), so the arguments and the environment are laid out here.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // Ours, with `env`'s entries in place of those of the same name (an entry without '=' removes it).
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // With `env` {"TZ=UTC", "HOME"}, the inherited TZ and HOME are both skipped here, and only
    // TZ=UTC is appended below.
    const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& x) { return name_of(x) == name_of(entry); });
    if (!replaced) envp.push_back(*e);
  }
  for (auto& e : env) {
    if (e.find('=') != std::string::npos) envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Set in the child, because a fork clears this setting, while an ordinary execve keeps it.
    if (die_with_parent) prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (on_terminal) {
      // A new session takes the first terminal it opens as its controlling terminal.
      setsid();
      int tty = open(terminal_name.c_str(), O_RDWR);
      if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) _exit(126);
      dup2(tty, 0);
      if (tty != 0) close(tty);
    }
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    // No PATH search is made: `argv[0]` must be a path, and a relative one is resolved after the
    // chdir to `cwd`.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // With a copy of the write ends kept here, the pipes would never reach end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  fcntl(err_fd_, F_SETFL, O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
  // A stored status means the child was already reaped, and its pid may by now belong to another
  // process.
  if (!status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  close(out_fd_);
  close(err_fd_);
  if (terminal_fd_ >= 0) close(terminal_fd_);
}

void ChildProcess::drain() {
  char buf[4096];
  for (auto [fd, dst] : {std::pair{out_fd_, &out_}, std::pair{err_fd_, &err_}}) {
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      // Zero is end of file and a negative result usually means nothing to read yet; either ends
      // this pipe's turn.
      if (n <= 0) break;
      dst->append(buf, static_cast<std::size_t>(n));
    }
  }
}

void ChildProcess::signal(int sig) { kill(pid_, sig); }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A death by signal follows the shell's convention: SIGTERM (15) gives 143, SIGKILL (9)
      // gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    // Emptying the pipes while waiting matters: a child blocked on a full pipe would never exit.
    drain();
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      // The child is reaped, so a later `wait` returns this -1 at once instead of nullopt.
      status_ = -1;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  drain();
  return status_;
}

bool ChildProcess::running() {
  if (status_) return false;
  int st = 0;
  if (waitpid(pid_, &st, WNOHANG) == pid_) {
    // A child can be reaped only once, so its status must be kept here for a later `wait`.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  drain();
  return true;
}

std::string ChildProcess::out() {
  drain();
  return out_;
}
std::string ChildProcess::err() {
  drain();
  return err_;
}

bool ChildProcess::wait_for_output(const std::string& text, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    drain();
    // The search covers everything gathered so far, so text split between two reads is found, and
    // so is text that came before this call.
    if (out_.find(text) != std::string::npos || err_.find(text) != std::string::npos) return true;
    int st = 0;
    if (!status_ && waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    if (status_) {
      // The child may have written its last output after the drain above and before it ended.
      drain();
      return out_.find(text) != std::string::npos || err_.find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

unsigned short free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then tells which. Nothing reserves the port once
  // the socket is closed.
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

std::string temp_dir() {
  // mkdtemp overwrites the six X's in place, so it needs a writable string.
  std::string tmpl = "/tmp/quorindale-test.XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary);
  f << content;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace quorindale::test
