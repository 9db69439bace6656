#include "support/private_postgres.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "migration/runner.hpp"
#include "db/pool.hpp"
#include "support/database.hpp"
#include "support/process.hpp"

namespace quorindale::test {

namespace {

namespace fs = std::filesystem;

// The newest installed server's programs.
std::string server_bin() {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    if (fs::exists(e.path() / "bin" / "pg_ctl")) found.push_back(e.path() / "bin");
  }
  if (found.empty()) throw std::runtime_error("PostgreSQL server programs not found (run scripts/setup)");
  std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
    return std::stoi(a.parent_path().filename().string()) < std::stoi(b.parent_path().filename().string());
  });
  return found.back().string();
}

// initdb and postgres refuse to run as root: as root they run as the postgres system user.
std::vector<std::string> as_owner(const std::string& program, std::vector<std::string> args) {
  if (::geteuid() != 0) {
    args.insert(args.begin(), program);
    return args;
  }
  std::vector<std::string> out{"-u", "postgres", "--", program};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

// Runs the program to its end, its output into `log`. The child keeps no descriptor of this
// process past the standard ones: the server it starts lives on, and with a copy of the test's
// sockets (its proxies', its clients') it would hold their connections open after the test
// closed them.
void run_program(const std::string& program, const std::vector<std::string>& args, const std::string& log) {
  const bool root = ::geteuid() == 0;
  auto argv = as_owner(program, args);
  if (root) argv.insert(argv.begin(), "runuser");
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error(program + ": fork failed");
  if (child == 0) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::close_range(3, ~0U, 0);
    ::execvp(raw[0], raw.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(fmt::format("{} failed ({}): {}", program, status, read_file(log)));
  }
}

}  // namespace

PrivatePostgres::PrivatePostgres() : dir_(temp_dir()), bin_(server_bin()), port_(free_port()) {
  if (::geteuid() == 0) {
    // The postgres user must own the folder and reach it through its parent.
    const passwd* pg = ::getpwnam("postgres");
    if (!pg || ::chown(dir_.c_str(), pg->pw_uid, pg->pw_gid) != 0) throw std::runtime_error("cannot hand " + dir_ + " to postgres");
    ::chmod(dir_.c_str(), 0700);
    ::chmod(fs::path(dir_).parent_path().c_str(), 01777);
  }
  run_program(bin_ + "/initdb", {"-D", dir_ + "/data", "-U", "postgres", "--auth=trust", "-E", "UTF8", "--locale=C.UTF-8"},
              dir_ + "/initdb.log");
  start();
  try {
    sql(fmt::format("postgres://postgres@127.0.0.1:{}/postgres", port_), "CREATE DATABASE quorindale");
    auto migrated = run([](std::string u) -> boost::asio::awaitable<Result<void>> {
      auto db = co_await db::connect_database(u, 2);
      if (!db) co_return fail(db.error());
      co_return co_await migration::run_migrations(*db, migration::all_migrations());
    }(url()));
    if (!migrated) throw std::runtime_error("migrating the private database failed: " + migrated.error().message);
  } catch (...) {
    // No destructor runs for an object whose constructor failed: the server it started goes here.
    stop();
    throw;
  }
}

PrivatePostgres::~PrivatePostgres() { stop(); }

void PrivatePostgres::stop() {
  try {
    pg_ctl({"stop", "-m", "immediate", "-w"});
  } catch (...) {
    // pg_ctl could not stop it: its postmaster ends at once on SIGQUIT, as pg_ctl would ask it to.
    const std::string pid_file = read_file(dir_ + "/data/postmaster.pid");
    const int pid = pid_file.empty() ? 0 : std::atoi(pid_file.c_str());
    if (pid > 0 && ::kill(pid, SIGQUIT) == 0) {
      for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string PrivatePostgres::url() const { return fmt::format("postgres://postgres@127.0.0.1:{}/quorindale", port_); }

void PrivatePostgres::pg_ctl(const std::vector<std::string>& args) {
  std::vector<std::string> all{"-D", dir_ + "/data"};
  all.insert(all.end(), args.begin(), args.end());
  run_program(bin_ + "/pg_ctl", all, dir_ + "/pg_ctl.log");
}

void PrivatePostgres::start() {
  pg_ctl({"-l", dir_ + "/postgres.log", "-w", "-t", "60", "start", "-o",
          fmt::format("-h 127.0.0.1 -p {} -k {} -c max_connections=200 -c fsync=off -c full_page_writes=off "
                      "-c synchronous_commit=on",
                      port_, dir_)});
  ++starts_;
}

void PrivatePostgres::crash_restart() {
  pg_ctl({"stop", "-m", "immediate", "-w"});
  start();
}

}  // namespace quorindale::test
