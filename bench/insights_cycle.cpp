// One insights cycle over a seeded fleet: N servers (default 1000), each with seven days of one
// report a minute (10,080 rows; 10,080,000 for the default fleet) and one file system. Prints the
// seeding time, the cycle's duration, the findings written and the process's peak resident memory
// before and after the cycle.
//   insights_cycle --database URL [--servers N] [--skip-seed]
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "db/entity.hpp"
#include "db/pool.hpp"
#include "insights/analysis.hpp"
#include "insights/engine.hpp"

using namespace quorindale;
namespace asio = boost::asio;

namespace {

// The peak only ever rises during the life of the process, so a reading taken after the cycle also
// covers seeding. If the cycle needs less memory than an earlier step did, both printed figures
// are equal. Linux gives the value in KiB.
long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// The returned int becomes the process's exit status: 1 when connecting, seeding or the cycle
// itself fails, 0 otherwise, even if single analyses failed. The parameters are taken by value so
// that they live in the coroutine's frame across its suspensions.
asio::awaitable<int> bench(std::string url, int servers, bool seed) {
  auto db = co_await db::connect_database(url, 10);
  if (!db) {
    std::fprintf(stderr, "database: %s\n", db.error().message.c_str());
    co_return 1;
  }
  using clock = std::chrono::steady_clock;
  if (seed) {
    auto t0 = clock::now();
    const std::string n = std::to_string(servers);
    // Order matters: servers refer to the organization, and both metric inserts select from
    // servers. The empty slots are filled below, once the SQL that depends on the server count is
    // built. ANALYZE comes last so that the planner's statistics include the new rows.
    const char* statements[] = {
        "INSERT INTO organizations (id, name) VALUES ('22222222-2222-4222-8222-222222222222', 'bench') "
        "ON CONFLICT DO NOTHING",
        nullptr,
        nullptr,
        nullptr,
        "ANALYZE metrics",
    };
    std::string servers_sql =
        "INSERT INTO servers (id, hostname, api_key, organization_id) SELECT gen_random_uuid(), 'bench-' || s, "
        "'bench-key-' || s, '22222222-2222-4222-8222-222222222222' FROM generate_series(1, " + n + ") AS s";
    // A week of one report a minute, with a slow memory rise and a daily CPU wave.
    std::string metrics_sql =
        "INSERT INTO metrics (id, time, server_id, cpu_percent, load_avg1, memory_percent, swap_total, swap_used) "
        "SELECT gen_random_uuid(), date_trunc('minute', now()) - make_interval(mins => 10079 - i), s.id, "
        "30 + 20 * sin(i / 229.0), 1 + (i % 60) / 60.0, 40 + 30 * i / 10079.0, 1073741824, 104857600 "
        "FROM servers s CROSS JOIN generate_series(0, 10079) AS i";
    // Covers the same minutes as the metrics: i = 0 lies 10,079 minutes back and i = 10079 is the
    // current minute, with usage climbing from 50 to 60 percent. The CPU wave above repeats after
    // 2π × 229, about 1,439 minutes, hence daily.
    std::string disks_sql =
        "INSERT INTO disk_metrics (id, time, server_id, mount_point, usage_percent) "
        "SELECT gen_random_uuid(), date_trunc('minute', now()) - make_interval(mins => 10079 - i), s.id, '/', "
        "50 + 10 * i / 10079.0 FROM servers s CROSS JOIN generate_series(0, 10079) AS i";
    // These pointers borrow from the three strings, which must stay alive and unchanged until the
    // loop has run.
    statements[1] = servers_sql.c_str();
    statements[2] = metrics_sql.c_str();
    statements[3] = disks_sql.c_str();
    for (const char* s : statements) {
      auto r = co_await db::execute(*db, s);
      if (!r) {
        std::fprintf(stderr, "seeding: %s\n", r.error().message.c_str());
        co_return 1;
      }
    }
    std::printf("seeded %d servers in %.1f s\n", servers,
                std::chrono::duration<double>(clock::now() - t0).count());
  }
  const long before = peak_rss_kib();
  auto t0 = clock::now();
  // The real analysis, counting the servers whose analysis failed (the engine only logs them).
  auto failures = std::make_shared<std::atomic<int>>(0);
  // Shared pointers, because the analyzer captures them by copy and its copies must report to one
  // place. Four threads run the io_context, hence the atomic counter and the mutex around the
  // text.
  auto first_error = std::make_shared<std::string>();
  auto mutex = std::make_shared<std::mutex>();
  insights::Analyzer counted = [=](const db::Db& d, const entity::Server& s,
                                   std::uint64_t min) -> asio::awaitable<Result<void>> {
    auto result = co_await insights::analyze_server_insights(d, s, min);
    if (!result) {
      ++*failures;
      std::lock_guard lock(*mutex);
      if (first_error->empty()) *first_error = result.error().message;
    }
    // The result is passed on unchanged, so the cycle sees the same failures as with the plain
    // analyzer.
    co_return result;
  };
  auto r = co_await insights::run_insights_cycle(*db, 100, counted);
  const double secs = std::chrono::duration<double>(clock::now() - t0).count();
  if (!r) {
    std::fprintf(stderr, "cycle: %s\n", r.error().message.c_str());
    co_return 1;
  }
  const db::Params none;
  // Counts the whole table, so findings left by earlier runs are included. A failed count is
  // printed as -1.
  auto findings = co_await db::fetch_one<std::int64_t>(*db, "SELECT count(*) FROM server_insights", none);
  std::printf("insights cycle: %.1f s; findings stored: %lld; peak RSS %ld MiB before the cycle, %ld MiB after\n",
              secs, findings ? static_cast<long long>(*findings) : -1LL, before / 1024, peak_rss_kib() / 1024);
  if (*failures > 0) std::printf("%d analyses failed, the first with: %s\n", failures->load(), first_error->c_str());
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string url;
  int servers = 1000;
  bool seed = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--database" && i + 1 < argc) url = argv[++i];
    else if (a == "--servers" && i + 1 < argc) servers = std::atoi(argv[++i]);
    else if (a == "--skip-seed") seed = false;
  }
  if (url.empty()) {
    std::fprintf(stderr, "usage: insights_cycle --database URL [--servers N] [--skip-seed]\n");
    return 2;
  }
  asio::io_context io(4);
  // Spawned before any thread calls run(), which would return at once without work. The future
  // carries the exit status, or rethrows an exception from bench in get().
  auto done = asio::co_spawn(io, bench(url, servers, seed), asio::use_future);
  std::vector<std::thread> threads;
  // Three threads and the main one make the four announced to the io_context.
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  return done.get();
}
