#include "support/private_postgres.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "core/process.hpp"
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

void run_program(const std::string& program, const std::vector<std::string>& args, std::chrono::seconds limit) {
  const bool root = ::geteuid() == 0;
  auto argv = as_owner(program, args);
  const std::string runner = root ? "runuser" : argv.front();
  if (!root) argv.erase(argv.begin());
  auto r = process::run_local(runner, argv, std::nullopt, limit, 1 << 20);
  if (!r) throw std::runtime_error(program + ": " + r.error().text);
  if (r->exit != 0) {
    throw std::runtime_error(fmt::format("{} exited with {}: {}{}", program, r->exit, r->stdout_bytes, r->stderr_bytes));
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
      std::chrono::seconds(120));
  start();
  sql(fmt::format("postgres://postgres@127.0.0.1:{}/postgres", port_), "CREATE DATABASE quorindale");
  auto migrated = run([](std::string u) -> boost::asio::awaitable<Result<void>> {
    auto db = co_await db::connect_database(u, 2);
    if (!db) co_return fail(db.error());
    co_return co_await migration::run_migrations(*db, migration::all_migrations());
  }(url()));
  if (!migrated) throw std::runtime_error("migrating the private database failed: " + migrated.error().message);
}

PrivatePostgres::~PrivatePostgres() {
  try {
    pg_ctl({"stop", "-m", "immediate", "-w"});
  } catch (...) {
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string PrivatePostgres::url() const { return fmt::format("postgres://postgres@127.0.0.1:{}/quorindale", port_); }

void PrivatePostgres::pg_ctl(const std::vector<std::string>& args) {
  std::vector<std::string> all{"-D", dir_ + "/data"};
  all.insert(all.end(), args.begin(), args.end());
  run_program(bin_ + "/pg_ctl", all, std::chrono::seconds(120));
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
