#pragma once
// A real CrowdSec for tests: Debian's crowdsec package run as a local API only (no agent), with a
// configuration of the test's own in a temporary folder: the local API on a free loopback port, its
// sqlite database in that folder, the online API off. The watcher that the server logs in with is
// registered with `cscli machines add`; bouncers and decisions are added with `cscli` too.
//
//   auto cs = test::CrowdSec::start();
//   cs->cscli({"bouncers", "add", "fw-1"});
//   // a crowdsec_servers row: lapi_url = cs->lapi_url(), machine_id / machine_password = cs->machine_id()
//   // and cs->password(), cscli_path = cs->cscli_path()
//
// A failure to start throws, failing the test: a missing crowdsec never passes as a skip.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <atomic>
#include <thread>

#include <boost/json/value.hpp>

namespace quorindale::test {

class ChildProcess;

class CrowdSec {
 public:
  // The watcher's bearer token and the port, for posting alerts as an agent does.
  struct Watcher {
    std::uint16_t port = 0;
    std::string token;
  };
  static std::unique_ptr<CrowdSec> start();
  ~CrowdSec();
  CrowdSec(const CrowdSec&) = delete;
  CrowdSec& operator=(const CrowdSec&) = delete;

  // "http://127.0.0.1:{port}".
  const std::string& lapi_url() const { return lapi_url_; }
  const std::string& machine_id() const { return machine_id_; }
  const std::string& password() const { return password_; }
  // An executable script that runs cscli on this installation; one word, fit for a server row's
  // cscli_path in local mode and over the test sshd (same host, same user).
  std::string cscli_path() const { return dir_ + "/cscli"; }
  const std::string& dir() const { return dir_; }

  // Makes `count` alerts as cscli does, each a 4-hour ban of its own address (10.200.x.y) with the
  // reason "test/many", started `spacing` apart (a second unless given; 0: all at one time), the
  // last now; throws when the local API refuses them.
  void add_alerts(std::size_t count, std::chrono::milliseconds spacing = std::chrono::seconds(1)) const;
  // Stores `count` alerts straight into the local API's database, in about a second where the
  // local API takes minutes for that many: each a 4-hour ban of its own address (10.100.x.y) with
  // the reason "test/bulk", started (and created) `spacing` apart, the last `newest_ago` before now.
  // With `created_apart`, created that far apart instead (a bulk post stores its alerts tens of
  // microseconds apart, however far apart they started), the last at the same time.
  void seed_alerts(std::size_t count, std::chrono::milliseconds spacing,
                   std::chrono::seconds newest_ago = std::chrono::seconds(0),
                   std::optional<std::chrono::microseconds> created_apart = std::nullopt) const;
  // "{scope}:{value}:{type}" of every decision of the alerts that hold an active one, sorted: what
  // `cscli decisions list -a -l 0` lists, read from the local API's database (cscli itself reads the
  // whole list in one request, which takes the local API half a minute at 20,000 alerts).
  std::vector<std::string> active_decisions() const;
  // While it lives, posts `per_second` new alerts a second through the local API, one request each
  // as an agent sends them, each a 4-hour ban of its own address (10.210.x.y).
  class AlertStream;
  std::unique_ptr<AlertStream> stream_alerts(int per_second) const;
  // The CPU time the local API's process has used so far, in seconds: a request that it pages on for
  // ever after the client gave up shows as time spent while nothing asks.
  double cpu_seconds() const;
  // Runs cscli with the arguments and returns its standard output; throws when it exits non-zero.
  std::string cscli(const std::vector<std::string>& args) const;
  // The JSON that `cscli {args} -o json` prints; CrowdSec's null for "none" is given as [].
  boost::json::value cscli_json(std::vector<std::string> args) const;
  // "{scope}:{value}:{type}" of every active decision that `cscli decisions list -a` shows, sorted.
  std::vector<std::string> decisions() const;
  // The names of the machines and of the bouncers that cscli lists, sorted.
  std::vector<std::string> machines() const;
  std::vector<std::string> bouncers() const;

 private:
  CrowdSec() = default;
  Watcher watcher() const;
  std::string dir_, lapi_url_, machine_id_ = "quorindale", password_;
  std::unique_ptr<ChildProcess> process_;
};

class CrowdSec::AlertStream {
 public:
  AlertStream(Watcher watcher, int per_second);
  ~AlertStream();
  AlertStream(const AlertStream&) = delete;
  AlertStream& operator=(const AlertStream&) = delete;
  // Alerts the local API took so far, and the refusals (a refused post throws nothing: it counts).
  std::size_t posted() const { return posted_; }
  std::size_t refused() const { return refused_; }

 private:
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> posted_{0}, refused_{0};
  std::thread thread_;
};

}  // namespace quorindale::test
