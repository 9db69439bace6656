#include "support/crowdsec.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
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

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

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
  std::unique_ptr<CrowdSec> cs(new CrowdSec());
  cs->dir_ = temp_dir();
  for (const char* sub : {"/data", "/hub", "/notifications"}) ::mkdir((cs->dir_ + sub).c_str(), 0755);
  write_file(cs->dir_ + "/profiles.yaml", kProfiles);
  write_file(cs->dir_ + "/simulation.yaml", "simulation: off\n");
  write_file(cs->dir_ + "/acquis.yaml", "");
  write_file(cs->cscli_path(), "#!/bin/sh\nexec " + std::string(kCscli) + " -c '" + cs->dir_ + "/config.yaml' \"$@\"\n");
  ::chmod(cs->cscli_path().c_str(), 0755);
  cs->password_ = "pw-" + std::to_string(::getpid()) + "-" + std::to_string(free_port());

  // Another process may take the port between the probe and crowdsec's bind: a few tries.
  std::error_code ignored;
  for (int attempt = 0; attempt < 5 && !cs->process_; ++attempt) {
    const auto port = free_port();
    write_file(cs->dir_ + "/config.yaml", config_yaml(cs->dir_, port));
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
    while (std::chrono::steady_clock::now() < deadline) {
      log = read_file(log_path);
      if (log.find("CrowdSec Local API listening") != std::string::npos) break;
      if ((log + p->out() + p->err()).find("level=fatal") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (log.find("CrowdSec Local API listening") != std::string::npos) {
      cs->lapi_url_ = "http://127.0.0.1:" + std::to_string(port);
      cs->process_ = std::move(p);
    } else if (attempt == 4) {
      throw std::runtime_error("crowdsec did not start: " + log + p->out() + p->err());
    } else {
      std::filesystem::remove(log_path, ignored);
    }
  }
  return cs;
}

CrowdSec::~CrowdSec() {
  process_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void CrowdSec::add_alerts(std::size_t count, std::chrono::milliseconds spacing) const {
  // Each manual ban is an alert of its own, as `cscli decisions add` makes it, but all of them sent
  // by the watcher in one request: a cscli run per ban took minutes on a loaded machine.
  const auto port = static_cast<std::uint16_t>(std::stoi(lapi_url_.substr(lapi_url_.rfind(':') + 1)));
  // The local API refuses a watcher whose User-Agent is not "name/version".
  const std::vector<std::pair<std::string, std::string>> json{{"Content-Type", "application/json"},
                                                              {"User-Agent", "quorindale-test/1"}};
  const boost::json::object login{{"machine_id", machine_id_}, {"password", password_}};
  auto logged_in = http_request(port, HttpCall{"POST", "/v1/watchers/login", json, boost::json::serialize(login)});
  if (logged_in.status != 200) throw std::runtime_error("watcher login refused: " + logged_in.body);
  const std::string token(boost::json::parse(logged_in.body).at("token").as_string());
  // `spacing` apart, the last now.
  const Timestamp now = now_utc();
  boost::json::array alerts;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string start = format_rfc3339(now - spacing * static_cast<std::int64_t>(count - 1 - i));
    const auto ip = "10.200." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    boost::json::object decision{{"duration", "4h"}, {"origin", "cscli"}, {"scenario", "test/many"},
                                 {"scope", "Ip"},    {"type", "ban"},     {"value", ip}};
    alerts.push_back(boost::json::object{
        {"scenario", "test/many"}, {"scenario_hash", ""}, {"scenario_version", ""}, {"message", "test/many"},
        {"events_count", 1}, {"events", boost::json::array{}}, {"capacity", 0}, {"leakspeed", "0"},
        {"simulated", false}, {"remediation", true}, {"start_at", start}, {"stop_at", start},
        {"source", boost::json::object{{"scope", "Ip"}, {"value", ip}, {"ip", ip}}},
        {"decisions", boost::json::array{std::move(decision)}}});
  }
  auto headers = json;
  headers.emplace_back("Authorization", "Bearer " + token);
  auto sent = http_request(port, HttpCall{"POST", "/v1/alerts", headers, boost::json::serialize(alerts)});
  if (sent.status != 201) throw std::runtime_error("alerts refused (" + std::to_string(sent.status) + "): " + sent.body);
}

std::string CrowdSec::cscli(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{cscli_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess p(argv);
  auto status = p.wait(std::chrono::seconds(30));
  if (!status || *status != 0) {
    std::string line;
    for (const auto& a : args) line += " " + a;
    throw std::runtime_error("cscli" + line + " failed: " + p.err());
  }
  return p.out();
}

boost::json::value CrowdSec::cscli_json(std::vector<std::string> args) const {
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
    if (!list || !list->is_array()) continue;
    for (const auto& d : list->as_array()) {
      const auto& o = d.as_object();
      out.push_back(text_at(o, "scope") + ":" + text_at(o, "value") + ":" + text_at(o, "type"));
    }
  }
  return sorted(std::move(out));
}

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
