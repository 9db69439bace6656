#include "support/netns.hpp"

#include <filesystem>

#include "support/process.hpp"

namespace quorindale::test {

ShellRun run_in_netns(const std::string& script, std::chrono::seconds limit) {
  const std::string dir = temp_dir();
  const std::string file = dir + "/script.sh";
  write_file(file, "PATH=/usr/sbin:/sbin:/usr/bin:/bin:$PATH; export PATH\n" + script);
  ShellRun run;
  {
    ChildProcess child({"/usr/bin/unshare", "-rn", "/bin/sh", file});
    auto status = child.wait(limit);
    run.status = status ? *status : -1;
    run.out = child.out();
    run.err = child.err();
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return run;
}

}  // namespace quorindale::test
