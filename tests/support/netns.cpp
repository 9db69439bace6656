/*
 * Runs shell scripts in a network namespace apart from the test's own: a fresh one per script, or
 * one a sleeping child holds open. Both ways share a helper that writes the script to a temporary
 * file, appends its path to a command and collects the result. The held namespace is reached
 * through the holder's pid under /proc, so that child must outlive each entry.
 */
#include "support/netns.hpp"

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "support/process.hpp"

namespace quorindale::test {

namespace {

constexpr const char* kPath = "PATH=/usr/sbin:/sbin:/usr/bin:/bin:$PATH; export PATH\n";

ShellRun run_script(std::vector<std::string> argv_before_file, const std::string& script, std::chrono::seconds limit) {
  const std::string dir = temp_dir();
  const std::string file = dir + "/script.sh";
  write_file(file, kPath + script);
  argv_before_file.push_back(file);
  ShellRun run;
  {
    // The inner scope destroys the child before the folder holding its script is removed.
    ChildProcess child(std::move(argv_before_file));
    auto status = child.wait(limit);
    run.status = status ? *status : -1;
    run.out = child.out();
    run.err = child.err();
  }
  std::error_code ignored;
  // The error code keeps a failed clean-up from throwing away the script's result.
  std::filesystem::remove_all(dir, ignored);
  return run;
}

// The link's text identifies the namespace, so equal texts mean the same one; empty when it cannot
// be read.
std::string namespace_link(const std::string& pid) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + pid + "/ns/net", ec);
  return ec ? std::string() : target.string();
}

}  // namespace

// With `sh -c`, the first argument after the command text becomes `$0`, which here is the appended
// script path.
ShellRun run_in_netns(const std::string& script, std::chrono::seconds limit) {
  // The script file stays readable: only /run is covered.
  return run_script({"/usr/bin/unshare", "-rmn", "/bin/sh", "-c",
                     "mount -t tmpfs quorindale-test /run || exit 127; exec /bin/sh \"$0\""},
                    script, limit);
}

NetNamespace::NetNamespace() {
  if (::geteuid() != 0) throw std::runtime_error("a held network namespace needs root");
  holder_ = std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/unshare", "--net", "/bin/sleep", "infinity"},
                                           std::vector<std::string>{}, std::string{}, true);
  // unshare switches namespaces before it runs sleep: wait until the holder is no longer in ours.
  const std::string ours = namespace_link("self");
  const std::string pid = std::to_string(holder_->pid());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const auto link = namespace_link(pid);
    // An unreadable link is no proof of a switch, so the wait goes on.
    if (!link.empty() && link != ours) break;
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("the network namespace was not made: " + holder_->err());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

NetNamespace::~NetNamespace() {
  holder_->signal(SIGKILL);
  holder_->wait(std::chrono::seconds(5));
}

std::string NetNamespace::enter_option() const { return "--net=/proc/" + std::to_string(holder_->pid()) + "/ns/net"; }

ShellRun NetNamespace::run(const std::string& script, std::chrono::seconds limit) const {
  return run_script({"/usr/bin/nsenter", enter_option(), "--", "/bin/sh"}, script, limit);
}

// `exec` puts nft in the shell's place, so its exit status is the script's.
std::string NetNamespace::nft_program() const {
  return "exec /usr/bin/nsenter " + enter_option() + " -- /usr/sbin/nft \"$@\"";
}

}  // namespace quorindale::test
