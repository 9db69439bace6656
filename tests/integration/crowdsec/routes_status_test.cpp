// The CrowdSec status of managed servers: the matching of machines to servers (by address, newest
// heartbeat, else by host name), the answer of one server, and the fleet answer held 10 seconds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "crowdsec/handlers_status.hpp"
#include "routes_world.hpp"

namespace quorindale::test::crowdsec_routes {
namespace crowdsec_routes_status_test {

using crowdsec::ServerProcessRow;
using crowdsec::StatusMachineRow;

// The ids are random, so a match can come only from the host name or the addresses. Addresses are
// given as JSON text, which lets a case pass null, an object or a mixed list as well as a proper
// array.
ServerProcessRow server_row(std::string hostname, const std::string& addresses) {
  ServerProcessRow s;
  s.server_id = Uuid::random();
  s.hostname = std::move(hostname);
  s.organization_id = Uuid::random();
  s.ip_addresses = boost::json::parse(addresses);
  return s;
}

// Heartbeats are seconds after one fixed base, so only their order matters: 5 is four seconds
// newer than 1. Without a value last_heartbeat stays empty, which is not the same as 0.
StatusMachineRow machine(std::string id, std::optional<std::string> ip, std::optional<int> heartbeat_second) {
  StatusMachineRow m;
  m.machine_id = std::move(id);
  m.ip_address = std::move(ip);
  if (heartbeat_second) m.last_heartbeat = Timestamp{std::chrono::seconds(1'770'000'000 + *heartbeat_second)};
  return m;
}

TEST(CrowdSecStatusMatch, AddressesBeforeHostNameNewestHeartbeatEarlierAddressOnTies) {
  // "old" and "none" share an address with "new" and stand before it, so taking the first match
  // would fail. The machines without an address have heartbeat 99, so they would win if heartbeats
  // were compared across both ways of matching.
  const std::vector<StatusMachineRow> machines = {
      machine("old", "10.0.0.1", 1),        machine("none", "10.0.0.1", std::nullopt),
      machine("new", "10.0.0.1", 5),        machine("second-address", "10.0.0.2", 5),
      machine("newer-elsewhere", "10.0.0.3", 9), machine("web-1", std::nullopt, 99),
      machine("WEB-2", std::nullopt, 99),   machine("web-2", std::nullopt, 3),
  };
  // An empty machine means that the server is not registered. An empty matched_ip means that no
  // address matched, which is also so for a match by host name.
  struct Case {
    std::string hostname, addresses, machine, matched_ip;
  };
  // For "web-2" the machine "WEB-2" has the newer heartbeat, 99 against 3, and comes first in the
  // list, so ignoring case would pick the wrong one. Addresses that are null, an object or a list
  // with a number count as no addresses, and the host name decides.
  for (const auto& c : std::vector<Case>{
           {"h", R"(["10.0.0.1"])", "new", "10.0.0.1"},
           {"h", R"(["10.0.0.1","10.0.0.2"])", "new", "10.0.0.1"},  // equal heartbeat: the earlier address stays
           {"h", R"(["10.0.0.2","10.0.0.3"])", "newer-elsewhere", "10.0.0.3"},
           {"h", R"(["10.0.0.2","10.0.0.2"])", "second-address", "10.0.0.2"},
           {"web-1", R"(["10.0.0.2"])", "second-address", "10.0.0.2"},  // an address wins over the host name
           {"web-1", R"(["192.0.2.9"])", "web-1", ""},
           {"web-2", R"(["192.0.2.9"])", "web-2", ""},  // case-sensitive
           {"web-1", R"(null)", "web-1", ""},
           {"web-1", R"({"a":"10.0.0.1"})", "web-1", ""},
           {"web-1", R"(["10.0.0.1", 7])", "web-1", ""},  // one element that is no text spoils the list
           {"nobody", R"(["192.0.2.9"])", "", ""},
       }) {
    // Each case passes a single server and expects a single result, even when nothing matches.
    auto out = crowdsec::match_server_crowdsec_status({server_row(c.hostname, c.addresses)}, machines);
    ASSERT_EQ(out.size(), 1u);
    const auto& st = out[0].status;
    EXPECT_EQ(st.registered, !c.machine.empty()) << c.hostname << " " << c.addresses;
    EXPECT_EQ(st.machine ? st.machine->machine_id : "", c.machine) << c.hostname << " " << c.addresses;
    EXPECT_EQ(st.matched_ip.value_or(""), c.matched_ip) << c.hostname << " " << c.addresses;
  }
}

TEST(CrowdSecStatusRoutes, OneServerAndTheFleetAnswerHeldTenSeconds) {
  // The clock is a number the test sets, so no real waiting is needed. Shared ownership keeps it
  // alive for the callbacks that hold a copy.
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);
  TestServerOptions options;
  options.adjust_state = [now](AppState& st) {
    st.crowdsec_status_cache = crowdsec::build_crowdsec_status_cache(
        [now] { return std::chrono::steady_clock::time_point(std::chrono::seconds(now->load())); });
  };
  // The options must be complete before this line, because the world is built from them, including
  // the cache that runs on the test's clock.
  World w(test_config(), options);
  auto cs = w.add_crowdsec("main");
  w.exec("INSERT INTO crowdsec_machines (server_id, machine_id, status, last_heartbeat, ip_address, version, "
         "auth_type, is_validated, fetched_at) VALUES ('" + cs +
         "', 'm-a', 'validated', '2026-03-01 12:00:05.5+00', '10.0.0.1', 'v1.6', 'password', NULL, now())");
  // The newest row named crowdsec decides: running at 12:00 is overruled by not running at 12:01.
  // The nginx row at 12:02 is newer still but must change neither the flag nor the time of the
  // last check.
  w.exec(std::string("INSERT INTO process_metrics (id, server_id, time, pid, name, running) VALUES ") +
         "(gen_random_uuid(), '" + kWebA + "', '2026-03-01 12:00:00+00', 1, 'crowdsec', true), " +
         "(gen_random_uuid(), '" + kWebA + "', '2026-03-01 12:01:00+00', 1, 'crowdsec', false), " +
         "(gen_random_uuid(), '" + kWebA + "', '2026-03-01 12:02:00+00', 1, 'nginx', true)");

  // A half second is written as ".500Z" and a whole second without a fraction. An unknown
  // is_validated stays null and is not turned into false.
  const std::string web_a =
      R"({"registered":true,"machine":{"machine_id":"m-a","status":"validated",)"
      R"("last_heartbeat":"2026-03-01T12:00:05.500Z","ip_address":"10.0.0.1","version":"v1.6",)"
      R"("auth_type":"password","is_validated":null},"matched_ip":"10.0.0.1","process_running":false,)"
      R"("process_last_check":"2026-03-01T12:01:00Z"})";
  EXPECT_EQ(w.call("GET", std::string("/api/v1/servers/") + kWebA + "/crowdsec", w.viewer).body, web_a);

  // This call fills the cache at second 0, so it has to come before the new server is inserted.
  auto fleet = w.admin_call("GET", "/api/v1/servers/crowdsec-status");
  auto members = boost::json::parse(fleet.body).as_object();
  ASSERT_EQ(members.size(), 2u) << fleet.body;
  // Boost.JSON keeps members in their order when parsing, so writing this one out again gives text
  // that can be compared exactly.
  EXPECT_EQ(boost::json::serialize(members.at(kWebA)), web_a);

  // Within 10 seconds the held answer stands, a new server included or not.
  w.exec(std::string("INSERT INTO servers (id, hostname, api_key, organization_id) VALUES ('") + kMissing +
         "', 'late', 'kl', '" + kOrgA + "')");
  // At second 9 the answer still has two servers, although the table now holds a third.
  now->store(9);
  EXPECT_EQ(boost::json::parse(w.admin_call("GET", "/api/v1/servers/crowdsec-status").body).as_object().size(), 2u);
  // The held answer is filtered per caller: the viewer of organisation A sees only its server.
  EXPECT_EQ(w.call("GET", "/api/v1/servers/crowdsec-status", w.viewer).body,
            std::string(R"({")") + kWebA + R"(":)" + web_a + "}");
  // An age of exactly 10 is already too old. The calls at second 9 did not extend the hold either,
  // as the time counts from the fill at second 0.
  now->store(10);
  EXPECT_EQ(boost::json::parse(w.admin_call("GET", "/api/v1/servers/crowdsec-status").body).as_object().size(), 3u);
}

}  // namespace crowdsec_routes_status_test
}  // namespace quorindale::test::crowdsec_routes
