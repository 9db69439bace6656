/*
 * Runs a private crowdsec process and gives tests several ways to fill and inspect its alert list.
 * start() prepares a folder, registers the watcher and retries on new ports until the local API
 * listens; everything else relies on the folder, URL and password it leaves behind. Alerts go in
 * either over HTTP with a watcher's token, in one batch or as a steady stream from a thread, or as
 * rows written by sqlite3. Decisions are read back through cscli or from the database, and both
 * ways give the same sorted text form so that a test can compare them.
 */
#include "support/crowdsec.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/time.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

namespace quorindale::test {

namespace {

constexpr const char* kCrowdSec = "/usr/bin/crowdsec";
constexpr const char* kCscli = "/usr/bin/cscli";
constexpr const char* kSqlite = "/usr/bin/sqlite3";

// The parts that a local API without agent, hub or online API reads. The log goes to a file in the
// folder (a pipe nobody reads would stop crowdsec once full); WAL lets cscli write the database
// while crowdsec holds it open.
std::string config_yaml(const std::string& dir, unsigned short port) {
  return "common:\n"
         "  daemonize: false\n"
         "  log_media: file\n"
         "  log_dir: " + dir + "/\n"
         "  log_level: info\n"
         "config_paths:\n"
         "  config_dir: " + dir + "/\n"
         "  data_dir: " + dir + "/data/\n"
         "  simulation_path: " + dir + "/simulation.yaml\n"
         "  hub_dir: " + dir + "/hub/\n"
         "  index_path: " + dir + "/hub/.index.json\n"
         "  notification_dir: " + dir + "/notifications/\n"
         "  plugin_dir: /usr/lib/crowdsec/plugins/\n"
         "crowdsec_service:\n"
         "  acquisition_path: " + dir + "/acquis.yaml\n"
         "  parser_routines: 1\n"
         "cscli:\n"
         "  output: human\n"
         "db_config:\n"
         "  log_level: info\n"
         "  type: sqlite\n"
         "  use_wal: true\n"
         "  db_path: " + dir + "/data/crowdsec.db\n"
         "api:\n"
         "  client:\n"
         "    credentials_path: " + dir + "/local_api_credentials.yaml\n"
         "  server:\n"
         "    log_level: info\n"
         "    listen_uri: 127.0.0.1:" + std::to_string(port) + "\n"
         "    profiles_path: " + dir + "/profiles.yaml\n"
         "prometheus:\n"
         "  enabled: false\n";
}

constexpr const char* kProfiles =
    "name: default_ip_remediation\n"
    "filters:\n"
    " - Alert.Remediation == true && Alert.GetScope() == \"Ip\"\n"
    "decisions:\n"
    " - type: ban\n"
    "   duration: 4h\n"
    "on_success: break\n";

// Takes its list by value so that callers can move theirs in; a fixed order lets tests compare
// whole lists.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A missing key and a value that is not a string both give "", so one odd entry does not throw
// here.
std::string text_at(const boost::json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace

std::unique_ptr<CrowdSec> CrowdSec::start() {
  for (const char* program : {kCrowdSec, kCscli}) {
    if (::access(program, X_OK) != 0) {
      throw std::runtime_error(std::string(program) + " is missing: scripts/setup installs the crowdsec package");
    }
  }
  // The constructor is private, which make_unique cannot reach. From here on a throw destroys
  // `cs`, and its destructor removes the folder.
  std::unique_ptr<CrowdSec> cs(new CrowdSec());
  cs->dir_ = temp_dir();
  for (const char* sub : {"/data", "/hub", "/notifications"}) ::mkdir((cs->dir_ + sub).c_str(), 0755);
  write_file(cs->dir_ + "/profiles.yaml", kProfiles);
  write_file(cs->dir_ + "/simulation.yaml", "simulation: off\n");
  write_file(cs->dir_ + "/acquis.yaml", "");
  // "$@" passes each argument on unsplit, and exec lets cscli replace the shell, so its exit
  // status is what the caller sees.
  write_file(cs->cscli_path(), "#!/bin/sh\nexec " + std::string(kCscli) + " -c '" + cs->dir_ + "/config.yaml' \"$@\"\n");
  ::chmod(cs->cscli_path().c_str(), 0755);
  cs->password_ = "pw-" + std::to_string(::getpid()) + "-" + std::to_string(free_port());

  // Another process may take the port between the probe and crowdsec's bind: a few tries.
  std::error_code ignored;
  // A set process_ is the sign of success and ends the loop. The folder and database carry over
  // between attempts; the port, and the files that name it, change.
  for (int attempt = 0; attempt < 5 && !cs->process_; ++attempt) {
    const auto port = free_port();
    write_file(cs->dir_ + "/config.yaml", config_yaml(cs->dir_, port));
    // Registration is done once, since the machine then stands in the database that later attempts
    // reuse; after that, rewriting the credentials with the new port is enough. config.yaml must
    // be written before this, because the cscli script passes it.
    if (attempt == 0) {
      // The watcher of the server under test; its credentials file lets cscli read the local API.
      cs->cscli({"machines", "add", cs->machine_id_, "--password", cs->password_, "-f",
                 cs->dir_ + "/local_api_credentials.yaml"});
    } else {
      write_file(cs->dir_ + "/local_api_credentials.yaml", "url: http://127.0.0.1:" + std::to_string(port) +
                                                              "\nlogin: " + cs->machine_id_ +
                                                              "\npassword: " + cs->password_ + "\n");
    }
    auto p = std::make_unique<ChildProcess>(
        std::vector<std::string>{kCrowdSec, "-c", cs->dir_ + "/config.yaml", "-no-cs"}, std::vector<std::string>{},
        cs->dir_, true);
    const auto log_path = cs->dir_ + "/crowdsec.log";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string log;
    // Waits for whichever comes first: the line saying that the API listens, a fatal error, or 20
    // seconds. The process's own output is searched too, as a fatal error may be printed there and
    // not in the log file.
    while (std::chrono::steady_clock::now() < deadline) {
      log = read_file(log_path);
      if (log.find("CrowdSec Local API listening") != std::string::npos) break;
      if ((log + p->out() + p->err()).find("level=fatal") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The log decides, not the way the wait ended: a fatal error or a timeout leaves lapi_url_ and
    // process_ unset, and this attempt's process is dropped at the end of the pass.
    if (log.find("CrowdSec Local API listening") != std::string::npos) {
      cs->lapi_url_ = "http://127.0.0.1:" + std::to_string(port);
      cs->process_ = std::move(p);
    } else if (attempt == 4) {
      // Attempt 4 is the fifth and last, so its output goes into the error.
      throw std::runtime_error("crowdsec did not start: " + log + p->out() + p->err());
    } else {
      // A fatal line left in the log would end the next attempt's wait at once.
      std::filesystem::remove(log_path, ignored);
    }
  }
  return cs;
}

// The process is let go before its folder is removed. The error_code overload reports a failed
// removal without throwing, which a destructor must not do.
CrowdSec::~CrowdSec() {
  process_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

namespace {

const std::vector<std::pair<std::string, std::string>> kJson{{"Content-Type", "application/json"},
                                                            // The local API refuses a watcher whose
                                                            // User-Agent is not "name/version".
                                                            {"User-Agent", "quorindale-test/1"}};

// One alert as cscli makes it: a 4-hour ban of `ip` with the reason "test/many".
boost::json::object ban_alert(const std::string& ip, const std::string& start) {
  boost::json::object decision{{"duration", "4h"}, {"origin", "cscli"}, {"scenario", "test/many"},
                               {"scope", "Ip"},    {"type", "ban"},     {"value", ip}};
  return boost::json::object{
      {"scenario", "test/many"}, {"scenario_hash", ""}, {"scenario_version", ""}, {"message", "test/many"},
      {"events_count", 1}, {"events", boost::json::array{}}, {"capacity", 0}, {"leakspeed", "0"},
      {"simulated", false}, {"remediation", true}, {"start_at", start}, {"stop_at", start},
      {"source", boost::json::object{{"scope", "Ip"}, {"value", ip}, {"ip", ip}}},
      {"decisions", boost::json::array{std::move(decision)}}};
}

// Returns the reply whatever its status; add_alerts throws on a refusal, while the stream counts
// it.
HttpReply post_alerts(const CrowdSec::Watcher& w, const boost::json::array& alerts) {
  auto headers = kJson;
  headers.emplace_back("Authorization", "Bearer " + w.token);
  return http_request(w.port, HttpCall{"POST", "/v1/alerts", headers, boost::json::serialize(alerts)});
}

std::string sqlite(const std::string& db, const std::string& statements) {
  if (::access(kSqlite, X_OK) != 0) throw std::runtime_error("sqlite3 is missing: scripts/setup installs it");
  // crowdsec has the same database open, so sqlite3 waits up to 30 seconds for a lock. The 60
  // seconds allowed below are longer, so that sqlite3 can give up by itself and leave its error
  // text.
  ChildProcess p({kSqlite, "-cmd", ".timeout 30000", db, statements});
  auto status = p.wait(std::chrono::seconds(60));
  if (!status || *status != 0) throw std::runtime_error("sqlite3 failed: " + p.err());
  return p.out();
}

}  // namespace

double CrowdSec::cpu_seconds() const {
  // Fields 14 and 15 of /proc/PID/stat, after the command's name in parentheses.
  const auto stat = read_file("/proc/" + std::to_string(process_->pid()) + "/stat");
  // The command's name may itself hold spaces or parentheses, so the split starts after the last
  // ')'. Skipping that and the space makes the first word read field 3, which is why the count
  // below starts there.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  // The two fields, user and system time, are in clock ticks: 250 ticks at 100 a second make 2.5
  // seconds.
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Logs in anew on each call, with the machine that start() registered, and takes the port from
// behind the last colon of lapi_url_.
CrowdSec::Watcher CrowdSec::watcher() const {
  const auto port = static_cast<std::uint16_t>(std::stoi(lapi_url_.substr(lapi_url_.rfind(':') + 1)));
  const boost::json::object login{{"machine_id", machine_id_}, {"password", password_}};
  auto logged_in = http_request(port, HttpCall{"POST", "/v1/watchers/login", kJson, boost::json::serialize(login)});
  if (logged_in.status != 200) throw std::runtime_error("watcher login refused: " + logged_in.body);
  return Watcher{port, std::string(boost::json::parse(logged_in.body).at("token").as_string())};
}

void CrowdSec::add_alerts(std::size_t count, std::chrono::milliseconds spacing) const {
  // Each manual ban is an alert of its own, as `cscli decisions add` makes it, but all of them sent
  // by the watcher in one request: a cscli run per ban took minutes on a loaded machine.
  const auto w = watcher();
  // `spacing` apart, the last now.
  const Timestamp now = now_utc();
  boost::json::array alerts;
  for (std::size_t i = 0; i < count; ++i) {
    // Oldest first: with 3 alerts a second apart, i = 0 starts 2 seconds ago, i = 1 one second ago
    // and i = 2 now.
    const std::string start = format_rfc3339(now - spacing * static_cast<std::int64_t>(count - 1 - i));
    // i = 300 gives 10.200.1.44. The two last octets hold 65,536 addresses, so `count` must not
    // exceed that.
    alerts.push_back(ban_alert("10.200." + std::to_string(i / 256) + "." + std::to_string(i % 256), start));
  }
  auto sent = post_alerts(w, alerts);
  if (sent.status != 201) throw std::runtime_error("alerts refused (" + std::to_string(sent.status) + "): " + sent.body);
}

void CrowdSec::seed_alerts(std::size_t count, std::chrono::milliseconds spacing, std::chrono::seconds newest_ago,
                           std::optional<std::chrono::microseconds> created_apart) const {
  // The recursive query below starts from a row with i = 0 whatever the count, so zero alerts must
  // be turned away here.
  if (count == 0) return;
  // The rows as the local API stores a ban: times in its text form, the address also as the
  // numbers its range lookups use (the address less 2^63 - 1; the suffix of an IPv4 address 0).
  const auto now = std::chrono::duration<double>((now_utc() - newest_ago).time_since_epoch()).count();
  const auto n = std::to_string(count), gap = std::to_string(spacing.count() / 1000.0), at = std::to_string(now);
  // Left unclosed on purpose: each use adds its own ending, so that the ban's end can add 14400
  // seconds (4 hours) before the closing ", 'unixepoch')". With n = 3 and a gap of 2, the rows lie
  // 4, 2 and 0 seconds before `at`.
  const std::string when = "strftime('%Y-%m-%d %H:%M:%f', " + at + " - (" + n + " - 1 - i) * " + gap;
  // sqlite's strftime keeps milliseconds: a finer creation is written with its microseconds.
  const auto made_gap = created_apart ? std::to_string(created_apart->count() / 1e6) : gap;
  // Whole seconds come from strftime and the fraction is appended by printf: a time ending in .25
  // seconds gives 250000 after the modulo, hence ".250000". Without created_apart the creation has
  // the same text as the start.
  const std::string made = created_apart ? "strftime('%Y-%m-%d %H:%M:%S', " + at + " - (" + n + " - 1 - i) * " + made_gap +
                                               ", 'unixepoch') || '.' || printf('%06d', CAST(((" + at + " - (" + n +
                                               " - 1 - i) * " + made_gap + ") * 1000000) AS INTEGER) % 1000000) || '+00:00'"
                                         : when + ", 'unixepoch') || '+00:00'";
  sqlite(dir_ + "/data/crowdsec.db",
         "BEGIN;"
         "CREATE TEMP TABLE seed AS WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " + n +
             ") SELECT i, '10.' || (100 + i / 65536) || '.' || (i / 256 % 256) || '.' || (i % 256) AS ip, "
             "167772160 + (100 + i / 65536) * 65536 + (i / 256 % 256) * 256 + i % 256 AS ipint, " +
             when + ", 'unixepoch') || '+00:00' AS at, " + made + " AS made, " + when +
             " + 14400, 'unixepoch') || '+00:00' AS until FROM n;"
         "INSERT INTO alerts (created_at, updated_at, scenario, bucket_id, message, events_count, started_at, "
         "stopped_at, source_ip, source_range, source_as_number, source_as_name, source_country, source_latitude, "
         "source_longitude, source_scope, source_value, capacity, leak_speed, scenario_version, scenario_hash, "
         "simulated, machine_alerts) SELECT made, made, 'test/bulk', '', 'test/bulk', 1, at, at, ip, '', '', '', '', 0, "
         "0, 'Ip', ip, 0, '0', '', '', 0, (SELECT id FROM machines WHERE machine_id = '" + machine_id_ +
             "') FROM seed ORDER BY i;"
         "CREATE INDEX temp.seed_ip ON seed (ip);"
         "INSERT INTO decisions (created_at, updated_at, until, scenario, type, start_ip, end_ip, start_suffix, "
         "end_suffix, ip_size, scope, value, origin, simulated, alert_decisions) SELECT s.at, s.at, s.until, "
         "'test/bulk', 'ban', s.ipint - 9223372036854775807, s.ipint - 9223372036854775807, -9223372036854775807, "
         "-9223372036854775807, 4, 'Ip', s.ip, 'cscli', 0, a.id FROM alerts a JOIN seed s ON s.ip = a.source_value "
         "WHERE a.scenario = 'test/bulk';"
         "COMMIT;");
}

// The inner query finds alerts with at least one unexpired decision and the outer one lists all
// decisions of those alerts, so an expired decision also appears when another of its alert is
// still active.
std::vector<std::string> CrowdSec::active_decisions() const {
  // The local API compares its times as text in this form.
  auto out = sqlite(dir_ + "/data/crowdsec.db",
                    "SELECT scope || ':' || value || ':' || type FROM decisions WHERE alert_decisions IN "
                    "(SELECT alert_decisions FROM decisions WHERE until >= strftime('%Y-%m-%d %H:%M:%f', 'now') || "
                    "'+00:00');");
  std::vector<std::string> lines;
  // Splits the output into lines: a last line without a newline still counts, and empty ones are
  // dropped.
  for (std::size_t at = 0; at < out.size();) {
    auto end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    if (end > at) lines.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  return sorted(std::move(lines));
}

std::unique_ptr<CrowdSec::AlertStream> CrowdSec::stream_alerts(int per_second) const {
  // The login happens here, on the caller's thread, so a refusal throws to the test and not inside
  // the stream's thread.
  return std::make_unique<AlertStream>(watcher(), per_second);
}

CrowdSec::AlertStream::AlertStream(Watcher watcher, int per_second)
    : thread_([this, watcher = std::move(watcher), per_second] {
        // per_second is a divisor and must be at least 1; 4 gives a period of 250 ms.
        const auto period = std::chrono::microseconds(1000000 / per_second);
        auto next = std::chrono::steady_clock::now();
        for (std::size_t i = 0; !stopping_; ++i) {
          // The addresses repeat after 65,536 posts.
          const auto ip = "10.210." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
          try {
            const auto sent = post_alerts(watcher, boost::json::array{ban_alert(ip, format_rfc3339(now_utc()))});
            ++(sent.status == 201 ? posted_ : refused_);
          } catch (const std::exception&) {
            // An exception leaving a thread's function would end the whole test program, so a
            // failed request counts as a refusal.
            ++refused_;
          }
          // The next moment is counted from the planned one, not from the present: after a slow
          // post the following ones go out without a pause until the schedule is met again.
          next += period;
          std::this_thread::sleep_until(next);
        }
      }) {}

CrowdSec::AlertStream::~AlertStream() {
  // Must be set before the join, or the thread would never return. It is looked at once per round,
  // so the join can last for a post and the sleep after it.
  stopping_ = true;
  thread_.join();
}

std::string CrowdSec::cscli(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{cscli_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess p(argv);
  auto status = p.wait(std::chrono::seconds(30));
  // No status within the 30 seconds is treated like a failing one; the error names the arguments
  // and what cscli wrote to its error output.
  if (!status || *status != 0) {
    std::string line;
    for (const auto& a : args) line += " " + a;
    throw std::runtime_error("cscli" + line + " failed: " + p.err());
  }
  return p.out();
}

boost::json::value CrowdSec::cscli_json(std::vector<std::string> args) const {
  // Appended here, so callers give just the subcommand. Output that is not JSON makes the parse
  // throw.
  args.insert(args.end(), {"-o", "json"});
  auto value = boost::json::parse(cscli(args));
  if (value.is_null()) return boost::json::array{};
  return value;
}

std::vector<std::string> CrowdSec::decisions() const {
  std::vector<std::string> out;
  // Kept in a local: a range over a member of a temporary would outlive the temporary.
  const auto alerts = cscli_json({"decisions", "list", "-a"});
  for (const auto& alert : alerts.as_array()) {
    auto* list = alert.as_object().if_contains("decisions");
    // An alert without a list of decisions adds nothing.
    if (!list || !list->is_array()) continue;
    for (const auto& d : list->as_array()) {
      const auto& o = d.as_object();
      out.push_back(text_at(o, "scope") + ":" + text_at(o, "value") + ":" + text_at(o, "type"));
    }
  }
  return sorted(std::move(out));
}

// The watcher that start() registered is among these, so a test should expect "quorindale" beside
// the machines it adds.
std::vector<std::string> CrowdSec::machines() const {
  std::vector<std::string> out;
  const auto machines = cscli_json({"machines", "list"});
  for (const auto& m : machines.as_array()) out.push_back(text_at(m.as_object(), "machineId"));
  return sorted(std::move(out));
}

std::vector<std::string> CrowdSec::bouncers() const {
  std::vector<std::string> out;
  const auto bouncers = cscli_json({"bouncers", "list"});
  for (const auto& b : bouncers.as_array()) out.push_back(text_at(b.as_object(), "name"));
  return sorted(std::move(out));
}

}  // namespace quorindale::test
