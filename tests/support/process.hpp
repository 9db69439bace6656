#pragma once
// Runs the server binary (or any program) as a child process for tests that need the whole process:
// exit statuses, the "Error: " line, signals.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quorindale::test {

class ChildProcess {
 public:
  // Starts `argv[0]` with the arguments, in `cwd` when given, with `env` added to the environment.
  // `die_with_parent`: the child gets SIGTERM when the test process ends, also by a crash (a
  // service such as sshd is then not left behind).
  // `on_terminal`: the child runs in a session of its own whose controlling terminal, and its
  // standard input, is a new pseudo-terminal (as from an interactive shell); its output still
  // reaches out() and err().
  ChildProcess(std::vector<std::string> argv, std::vector<std::string> env = {}, std::string cwd = {},
               bool die_with_parent = false, bool on_terminal = false);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void signal(int sig);
  // Waits for the exit; returns the exit status, or nullopt when it did not end in time (it is then killed).
  std::optional<int> wait(std::chrono::milliseconds limit);
  // Whether the process has not ended yet (an ended one is reaped, its status kept for `wait`).
  bool running();
  // Everything the process wrote so far.
  std::string out();
  std::string err();
  // Waits until standard output or error contains `text`.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit);
  pid_t pid() const { return pid_; }

 private:
  void drain();
  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  int terminal_fd_ = -1;  // the pseudo-terminal's master side, kept open while the child runs
  std::string out_, err_;
  std::optional<int> status_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
unsigned short free_port();
// A new empty directory under the system's temporary folder.
std::string temp_dir();
void write_file(const std::string& path, const std::string& content);
// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::string& path);

}  // namespace quorindale::test
