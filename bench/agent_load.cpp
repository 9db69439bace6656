// Agent load generator: many agents, each with its own API key and its own kept-alive connection,
// post real-sized current-form reports (system figures, watched processes and a Docker section) to
// a running server as fast as it answers. Prints reports/s and the latency percentiles. With a poll
// interval every agent also polls its command queue (GET /api/v1/commands) on a second kept-alive
// connection at that fixed interval, as real agents do, and the poll's figures are printed apart.
//
//   agent_load server --port P [--agents 200] [--seconds 15] [--threads 4] [--containers 25]
//                     [--rate R] [--poll-interval SECONDS]
//   agent_load ceiling --database URL [--agents 200] [--seconds 15] [--connections 32] [--containers 25]
//                      [--round-trips 1|4] [--outcome none|txid|receipt]
//
// `ceiling` stores the same rows of the same reports straight into PostgreSQL with plain libpq
// (one transaction per report, every statement pipelined in one round trip, no HTTP, no JSON):
// what the database alone can take, the bound the server's figure is compared with. It uses the
// servers that a `server` run registered (host names bench-agent-*). `--outcome` adds what the
// report's transaction carries to settle a lost COMMIT (1 round trip only): `txid` a savepoint and
// `SELECT txid_current()`, as the build before receipts did; `receipt` a savepoint, the body's
// SHA-256 (timed) and the receipt's insert, as the endpoint does now. bench/receipt_cost.sh runs
// the two side by side.
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/json/value.hpp>

#include "auth/guards.hpp"
#include "core/crypto.hpp"
#include "metrics/store.hpp"
#include "metrics/payload.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "metrics/rows.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace quorindale;
using SteadyClock = std::chrono::steady_clock;

namespace {

struct Options {
  std::string mode;
  std::string host = "127.0.0.1";
  int port = 0;
  std::string database;
  int agents = 200;
  int seconds = 15;
  int threads = 4;
  int connections = 32;
  int containers = 25;
  // Ceiling only: 1 sends BEGIN, the server-row update, the rows and COMMIT in one round trip; 4
  // sends them as the endpoint does (BEGIN, update, rows, COMMIT: four round trips).
  int round_trips = 1;
  std::string outcome = "none";
  // Server only: total reports per second offered by all agents together, each agent posting on
  // its own fixed schedule as real agents do; 0 posts back to back (closed loop).
  double rate = 0;
  // Server only: seconds between two command polls of one agent; 0 polls never.
  double poll_interval = 0;
};

[[noreturn]] void usage() {
  std::cerr << "usage: agent_load server --port P [--agents N] [--seconds S] [--threads T] [--containers C] "
               "[--rate R] [--poll-interval S]\n"
               "       agent_load ceiling --database URL [--agents N] [--seconds S] [--connections K] "
               "[--containers C]\n";
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  if (argc < 2) usage();
  Options o;
  o.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--port") o.port = std::stoi(v);
    else if (k == "--host") o.host = v;
    else if (k == "--database") o.database = v;
    else if (k == "--agents") o.agents = std::stoi(v);
    else if (k == "--seconds") o.seconds = std::stoi(v);
    else if (k == "--threads") o.threads = std::stoi(v);
    else if (k == "--connections") o.connections = std::stoi(v);
    else if (k == "--containers") o.containers = std::stoi(v);
    else if (k == "--round-trips") o.round_trips = std::stoi(v);
    else if (k == "--outcome") o.outcome = v;
    else if (k == "--rate") o.rate = std::stod(v);
    else if (k == "--poll-interval") o.poll_interval = std::stod(v);
    else usage();
  }
  if (o.mode == "server" && o.port == 0) usage();
  if (o.mode == "ceiling" && o.database.empty()) usage();
  if (o.mode != "server" && o.mode != "ceiling") usage();
  if (o.outcome != "none" && o.outcome != "txid" && o.outcome != "receipt") usage();
  if (o.outcome != "none" && o.round_trips != 1) usage();
  return o;
}

// One report as a mid-sized host sends it: 6 file systems, 4 interfaces, 12 watched processes,
// `containers` Docker containers, 16 cores.
std::string make_report(int agent, int containers, Timestamp when) {
  std::string host = "bench-agent-" + std::to_string(agent);
  std::string s;
  s.reserve(16384);
  s += R"({"agent":{"hostname":")" + host +
       R"x(","agent_version":"2.4.1","os_name":"Debian GNU/Linux 12 (bookworm)","kernel_version":"6.1.0-18-amd64",)x"
       R"("detected_services":{"nginx":true,"docker":true,"redis":false,"crowdsec":true}},"timestamp":")";
  s += format_rfc3339(when);
  s += R"(","system":{"cpu":{"percent":23.4,"per_core":[)";
  for (int c = 0; c < 16; ++c) s += (c ? "," : "") + std::to_string(10 + c) + ".5";
  s += R"(],"load_avg":{"one":1.25,"five":0.98,"fifteen":0.75}},)";
  s += R"("memory":{"total":67108864000,"used":21474836480,"available":45634027520,"usage_percent":32.0,)"
       R"("swap_total":8589934592,"swap_used":104857600},"disks":[)";
  const char* mounts[] = {"/", "/boot", "/var", "/var/lib/docker", "/home", "/srv/backup"};
  for (int d = 0; d < 6; ++d) {
    if (d) s += ",";
    s += R"({"mount_point":")" + std::string(mounts[d]) + R"(","device":"/dev/nvme0n1p)" + std::to_string(d + 1) +
         R"(","fs_type":"ext4","total":512110190592,"used":)" + std::to_string(100000000000ll + d * 12345678) +
         R"(,"available":412110190592,"usage_percent":19.5,"read_bytes":123456789012,"write_bytes":98765432109,)"
         R"("read_ops":1234567,"write_ops":7654321})";
  }
  s += R"(],"networks":[)";
  const char* ifaces[] = {"lo", "eth0", "docker0", "wg0"};
  for (int n = 0; n < 4; ++n) {
    if (n) s += ",";
    s += R"({"interface":")" + std::string(ifaces[n]) + R"(","mac_address":"02:42:ac:11:00:0)" + std::to_string(n) +
         R"(","ip_addresses":[)" +
         (n == 0 ? std::string(R"("127.0.0.1","::1")")
                 : R"("10.)" + std::to_string(n) + "." + std::to_string(agent % 250) + R"(.7","fe80::42:acff:fe11:)" +
                       std::to_string(n) + "\"") +
         R"(],"rx_bytes":987654321098,"tx_bytes":123456789098,"rx_packets":987654321,"tx_packets":123456789,)"
         R"("rx_errors":0,"tx_errors":3,"is_up":true})";
  }
  s += R"x(],"system":{"uptime_seconds":8640000,"processes_count":412,"os_name":"Debian GNU/Linux 12 (bookworm)",)x"
       R"("kernel_version":"6.1.0-18-amd64"},"processes":[)";
  const char* procs[] = {"nginx", "sshd", "cron", "dockerd", "containerd", "crowdsec", "postfix", "rsyslogd",
                         "systemd-journald", "node_exporter", "fail2ban-server", "chronyd"};
  for (int p = 0; p < 12; ++p) {
    if (p) s += ",";
    s += R"({"name":")" + std::string(procs[p]) + R"(","running":)" + (p % 5 == 4 ? "false" : "true") +
         R"(,"check_method":"pgrep")" + (p % 5 == 4 ? std::string() : R"(,"pid":)" + std::to_string(1000 + p * 37)) +
         "}";
  }
  s += R"(]},"plugins":{"docker":{"container_count":)" + std::to_string(containers) +
       R"(,"running_count":)" + std::to_string(containers) +
       R"(,"total_memory_used":8589934592,"total_cpu_percent":41.5,"containers":[)";
  for (int c = 0; c < containers; ++c) {
    if (c) s += ",";
    s += R"({"id":"4f1c2d3e4b5a)" + std::to_string(100000 + c) + R"(","name":"service-)" + std::to_string(c) +
         R"(","image":"registry.example.com/team/service-)" + std::to_string(c) +
         R"x(:1.27.3","state":"running","status":"Up 3 days (healthy)","cpu_percent":1.75,"memory_used":268435456,)x"
         R"("memory_limit":1073741824,"memory_percent":25.0,"network_rx":123456789,"network_tx":98765432,)"
         R"("block_read":4567890,"block_write":9876543,"pids":)" + std::to_string(5 + c % 20) + "}";
  }
  s += "]}}}";
  return s;
}

struct Stats {
  std::mutex mutex;
  std::vector<double> latencies_ms;
  std::vector<double> first_ms;  // each connection's first request (an agent's first report)
  std::uint64_t ok = 0;
  std::uint64_t failed = 0;
  std::map<int, std::uint64_t> statuses;

  void add(const std::vector<double>& l, std::uint64_t good, std::uint64_t bad, const std::map<int, std::uint64_t>& st) {
    std::lock_guard lock(mutex);
    latencies_ms.insert(latencies_ms.end(), l.begin(), l.end());
    if (!l.empty()) first_ms.push_back(l.front());
    ok += good;
    failed += bad;
    for (auto [k, v] : st) statuses[k] += v;
  }
};

void print(const char* what, Stats& s, double seconds, std::size_t report_bytes, const char* unit = "reports") {
  auto& l = s.latencies_ms;
  std::sort(l.begin(), l.end());
  auto pct = [&](double p) { return l.empty() ? 0.0 : l[std::min(l.size() - 1, static_cast<std::size_t>(p * l.size()))]; };
  std::printf("%s: %llu %s in %.1f s = %.0f %s/s; latency p50 %.2f ms, p99 %.2f ms, max %.2f ms; "
              "%llu failed; request %zu bytes\n",
              what, static_cast<unsigned long long>(s.ok), unit, seconds, s.ok / seconds, unit, pct(0.50), pct(0.99),
              l.empty() ? 0.0 : l.back(), static_cast<unsigned long long>(s.failed), report_bytes);
  for (auto [status, n] : s.statuses) {
    if (status != 200) std::printf("  status %d: %llu\n", status, static_cast<unsigned long long>(n));
  }
  // The first request of a connection is an agent's first report since the server started: its key
  // is not in the server's cache yet, so its lookup goes to the database first.
  auto& f = s.first_ms;
  if (f.size() > 1) {
    std::sort(f.begin(), f.end());
    auto first_pct = [&](double p) { return f[std::min(f.size() - 1, static_cast<std::size_t>(p * f.size()))]; };
    std::printf("  the first of each connection (%zu): p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", f.size(), first_pct(0.50),
                first_pct(0.99), f.back());
  }
}

// ---- HTTP side ----------------------------------------------------------------------------

// Sends one request and reads the answer on a kept-alive connection; returns the status.
asio::awaitable<int> exchange(tcp::socket& sock, std::string& buffer, const std::string& request) {
  co_await asio::async_write(sock, asio::buffer(request), asio::use_awaitable);
  std::size_t head_end;
  for (;;) {
    head_end = buffer.find("\r\n\r\n");
    if (head_end != std::string::npos) break;
    char chunk[4096];
    std::size_t n = co_await sock.async_read_some(asio::buffer(chunk), asio::use_awaitable);
    buffer.append(chunk, n);
  }
  int status = std::atoi(buffer.c_str() + 9);
  std::size_t length = 0;
  std::string head = buffer.substr(0, head_end);
  for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (auto p = head.find("content-length:"); p != std::string::npos) length = std::strtoull(head.c_str() + p + 15, nullptr, 10);
  std::size_t total = head_end + 4 + length;
  while (buffer.size() < total) {
    char chunk[4096];
    std::size_t n = co_await sock.async_read_some(asio::buffer(chunk), asio::use_awaitable);
    buffer.append(chunk, n);
  }
  buffer.erase(0, total);
  co_return status;
}

std::string post(const std::string& target, const std::string& body, const std::string& key) {
  std::string r = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  if (!key.empty()) r += "X-API-Key: " + key + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return r;
}

std::string get(const std::string& target, const std::string& key) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: " + key + "\r\n\r\n";
}

// One agent's requests of one kind on their own kept-alive connection. With a period, agent i
// sends every `period`, its first request spread over one period, and latency counts from the
// scheduled time, so a server that falls behind shows it; without one, back to back.
template <class MakeRequest>
asio::awaitable<void> traffic(const Options& o, int index, SteadyClock::duration period,
                              SteadyClock::time_point deadline, Stats& stats, MakeRequest make_request) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  tcp::endpoint ep(asio::ip::make_address(o.host), static_cast<unsigned short>(o.port));
  co_await sock.async_connect(ep, asio::use_awaitable);
  sock.set_option(tcp::no_delay(true));
  std::string buffer;
  std::vector<double> lat;
  std::map<int, std::uint64_t> statuses;
  std::uint64_t ok = 0, bad = 0;
  const bool paced = period > SteadyClock::duration::zero();
  auto scheduled = SteadyClock::now() + period * index / std::max(1, o.agents);
  asio::steady_timer timer(ex);
  while (SteadyClock::now() < deadline) {
    if (paced) {
      if (scheduled >= deadline) break;  // no wait past the end: the run's length stays its own
      timer.expires_at(scheduled);
      co_await timer.async_wait(asio::use_awaitable);
    }
    auto request = make_request();
    auto start = paced ? scheduled : SteadyClock::now();
    scheduled += period;
    int status = co_await exchange(sock, buffer, request);
    lat.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
    ++statuses[status];
    (status == 200 ? ok : bad)++;
  }
  stats.add(lat, ok, bad, statuses);
}

SteadyClock::duration seconds_period(double seconds) {
  return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

// Reports: with a rate, each agent every agents/rate seconds.
asio::awaitable<void> agent(const Options& o, int index, std::string key, SteadyClock::time_point deadline, Stats& stats) {
  const auto period = o.rate > 0 ? seconds_period(o.agents / o.rate) : SteadyClock::duration::zero();
  co_await traffic(o, index, period, deadline, stats,
                   [&] { return post("/api/v1/metrics", make_report(index, o.containers, now_utc()), key); });
}

// Command polls, each agent every `poll_interval` seconds.
asio::awaitable<void> poller(const Options& o, int index, std::string key, SteadyClock::time_point deadline,
                             Stats& stats) {
  const std::string request = get("/api/v1/commands", key);
  co_await traffic(o, index, seconds_period(o.poll_interval), deadline, stats, [&] { return request; });
}

void report_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::cerr << "agent failed: " << ex.what() << "\n";
  }
}

int run_server_mode(const Options& o) {
  // Registration through the agent route, one key per agent.
  std::vector<std::string> keys;
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          const tcp::endpoint server(asio::ip::make_address(o.host), static_cast<unsigned short>(o.port));
          tcp::socket sock(io);
          std::string buffer;
          // Host names are unique per organisation: each run registers its own set.
          const std::string run = Uuid::random().to_string().substr(0, 8);
          for (int i = 0; i < o.agents; ++i) {
            // The server takes kRegistrationsPerAddress registrations per client address in its
            // window: each block of agents registers from a loopback address of its own
            // (127.1.0.1, 127.1.0.2, ...), as a fleet's machines would from theirs.
            if (i % api::kRegistrationsPerAddress == 0) {
              if (sock.is_open()) sock.close();
              const auto block = i / api::kRegistrationsPerAddress;
              sock.open(tcp::v4());
              if (server.address().is_loopback()) {
                const auto source = asio::ip::make_address_v4("127.1." + std::to_string(block / 250) + "." +
                                                              std::to_string(1 + block % 250));
                sock.bind(tcp::endpoint(source, 0));
              }
              co_await sock.async_connect(server, asio::use_awaitable);
              buffer.clear();
            }
            std::string key = "bench-key-" + Uuid::random().to_string();
            std::string body = R"({"hostname":"bench-agent-)" + std::to_string(i) + "-" + run + R"(","api_key":")" +
                               key + "\"}";
            int status = co_await exchange(sock, buffer, post("/api/v1/register", body, ""));
            if (status != 200) throw std::runtime_error("registration answered " + std::to_string(status));
            keys.push_back(key);
          }
        },
        asio::detached);
    io.run();
  }
  if (static_cast<int>(keys.size()) != o.agents) {
    std::cerr << "registration failed\n";
    return 1;
  }
  std::size_t bytes = make_report(0, o.containers, now_utc()).size();

  Stats stats, polls;
  asio::io_context io(o.threads);
  auto start = SteadyClock::now();
  auto deadline = start + std::chrono::seconds(o.seconds);
  for (int i = 0; i < o.agents; ++i) {
    asio::co_spawn(io, agent(o, i, keys[i], deadline, stats), report_failure);
    if (o.poll_interval > 0) asio::co_spawn(io, poller(o, i, keys[i], deadline, polls), report_failure);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < o.threads; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(SteadyClock::now() - start).count();
  char what[160];
  if (o.rate > 0) {
    std::snprintf(what, sizeof what, "server, %d agents at %.0f reports/s offered, %d client threads", o.agents,
                  o.rate, o.threads);
  } else {
    std::snprintf(what, sizeof what, "server, %d agents back to back, %d client threads", o.agents, o.threads);
  }
  print(what, stats, secs, bytes);
  if (o.poll_interval > 0) {
    std::snprintf(what, sizeof what, "  command poll, each agent every %.1f s", o.poll_interval);
    print(what, polls, secs, get("/api/v1/commands", keys[0]).size(), "polls");
  }
  return stats.failed == 0 && polls.failed == 0 ? 0 : 1;
}

// ---- ceiling: the same rows straight into PostgreSQL --------------------------------------

bool finish_pipeline(PGconn* c, std::size_t statements, std::string& error) {
  // One result (then a NULL) per statement, then the sync marker.
  std::size_t seen = 0;
  bool ok = true;
  while (seen < statements) {
    PGresult* r = PQgetResult(c);
    if (!r) {
      ++seen;
      continue;
    }
    auto st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      if (ok) error = PQresultErrorMessage(r);
      ok = false;
    }
    PQclear(r);
  }
  for (;;) {
    PGresult* r = PQgetResult(c);
    if (!r) continue;
    bool sync = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
    PQclear(r);
    if (sync) break;
  }
  return ok;
}

void send_statement(PGconn* c, const std::string& sql, const db::Params& params) {
  std::vector<Oid> types;
  std::vector<const char*> values;
  for (const auto& p : params.values()) {
    types.push_back(p.type);
    values.push_back(p.text ? p.text->c_str() : nullptr);
  }
  PQsendQueryParams(c, sql.c_str(), static_cast<int>(values.size()), types.data(), values.data(), nullptr, nullptr, 0);
}

int run_ceiling_mode(const Options& o) {
  PGconn* setup = PQconnectdb(o.database.c_str());
  if (PQstatus(setup) != CONNECTION_OK) {
    std::cerr << PQerrorMessage(setup);
    return 1;
  }
  PGresult* ids = PQexec(setup, "SELECT id, hostname FROM servers WHERE hostname LIKE 'bench-agent-%' ORDER BY hostname");
  std::vector<std::pair<Uuid, int>> servers;
  for (int i = 0; i < PQntuples(ids); ++i) {
    auto id = Uuid::parse(PQgetvalue(ids, i, 0));
    int n = std::atoi(PQgetvalue(ids, i, 1) + std::strlen("bench-agent-"));
    if (id && n < o.agents) servers.emplace_back(*id, n);
  }
  PQclear(ids);
  PQfinish(setup);
  if (servers.empty()) {
    std::cerr << "no bench-agent-* servers: run the server mode first\n";
    return 1;
  }

  Stats stats;
  std::atomic<std::size_t> next{0};
  auto start = SteadyClock::now();
  auto deadline = start + std::chrono::seconds(o.seconds);
  std::vector<std::thread> workers;
  for (int w = 0; w < o.connections; ++w) {
    workers.emplace_back([&] {
      PGconn* c = PQconnectdb(o.database.c_str());
      if (PQstatus(c) != CONNECTION_OK) {
        std::cerr << PQerrorMessage(c);
        return;
      }
      std::vector<double> lat;
      std::map<int, std::uint64_t> statuses;
      std::uint64_t ok = 0, bad = 0;
      while (SteadyClock::now() < deadline) {
        const auto& [server_id, n] = servers[next++ % servers.size()];
        // The rows are built from the parsed report, exactly as the endpoint builds them; the
        // parsing itself is not timed.
        const std::string body = make_report(n, o.containers, now_utc());
        auto report = api::parse_metrics_report(body);
        if (!report) {
          std::cerr << report.error().message << "\n";
          return;
        }
        auto t0 = SteadyClock::now();
        db::Batch batch;
        Uuid metric_id;
        api::add_report_metrics(batch, server_id, *report, metric_id);
        boost::json::value addresses = api::server_addresses_json(report->networks);
        std::optional<boost::json::value> services;
        if (report->detected_services) services = api::detected_services_to_json(*report->detected_services);
        db::Params update(server_id, report->os_name, report->kernel_version, report->agent_version, addresses,
                          services, now_utc());
        const std::string update_sql =
            "UPDATE servers SET os_name = $2, kernel_version = $3, agent_version = $4, ip_addresses = $5, "
            "detected_services = $6, last_seen = $7 WHERE id = $1";
        std::string error;
        bool good = true;
        PQenterPipelineMode(c);
        if (o.round_trips == 1) {
          send_statement(c, "BEGIN", {});
          send_statement(c, update_sql, update);
          std::size_t extra = 0;
          if (o.outcome == "txid") {
            send_statement(c, "SAVEPOINT report_rows", {});
            send_statement(c, "SELECT txid_current()", {});
            extra = 2;
          } else if (o.outcome == "receipt") {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(body.data());
            const auto sum = crypto::sha256(std::span<const std::uint8_t>(bytes, body.size()));
            const std::vector<std::uint8_t> digest(sum.begin(), sum.end());
            send_statement(c, "SAVEPOINT report_rows", {});
            send_statement(c, "INSERT INTO report_receipts (id, server_id, body_digest) VALUES ($1, $2, $3)",
                           db::Params(Uuid::random(), server_id, digest));
            extra = 2;
          }
          for (const auto& s : batch.statements) send_statement(c, s.sql, s.params);
          send_statement(c, "COMMIT", {});
          PQpipelineSync(c);
          good = finish_pipeline(c, batch.statements.size() + 3 + extra, error);
        } else {
          auto one = [&](const std::string& sql, const db::Params& params) {
            send_statement(c, sql, params);
            PQpipelineSync(c);
            return finish_pipeline(c, 1, error);
          };
          good = one("BEGIN", {}) && one(update_sql, update);
          if (good) {
            for (const auto& s : batch.statements) send_statement(c, s.sql, s.params);
            PQpipelineSync(c);
            good = finish_pipeline(c, batch.statements.size(), error);
          }
          good = one("COMMIT", {}) && good;
        }
        PQexitPipelineMode(c);
        lat.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
        if (good) {
          ++ok;
          ++statuses[200];
        } else {
          ++bad;
          ++statuses[500];
          if (bad == 1) std::cerr << "ceiling: " << error;
          PGresult* r = PQexec(c, "ROLLBACK");
          PQclear(r);
        }
      }
      PQfinish(c);
      stats.add(lat, ok, bad, statuses);
    });
  }
  for (auto& t : workers) t.join();
  double secs = std::chrono::duration<double>(SteadyClock::now() - start).count();
  char what[200];
  std::snprintf(what, sizeof what, "ceiling (libpq, %d round trip%s a report%s%s), %d connections, %zu servers",
                o.round_trips, o.round_trips == 1 ? "" : "s", o.outcome == "none" ? "" : ", outcome by ",
                o.outcome == "none" ? "" : o.outcome.c_str(), o.connections, servers.size());
  print(what, stats, secs, make_report(0, o.containers, now_utc()).size());
  return stats.failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  auto o = parse_options(argc, argv);
  try {
    return o.mode == "server" ? run_server_mode(o) : run_ceiling_mode(o);
  } catch (const std::exception& e) {
    std::cerr << "agent_load: " << e.what() << "\n";
    return 1;
  }
}
