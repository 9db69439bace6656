// The server item, the metric row records and the update record of the servers API: pure logic,
// no database.
#include "servers/item.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <optional>
#include <vector>

#include <boost/json/parse.hpp>

#include "monitoring/metric_json.hpp"
#include "servers/handlers.hpp"
#include "http/extract.hpp"

using namespace quorindale;
using namespace std::chrono_literals;

namespace {

Timestamp at(std::int64_t micros) { return Timestamp(std::chrono::microseconds(micros)); }

const Uuid kServerId = *Uuid::parse("11111111-2222-4333-8444-555555555555");
const Uuid kOrgId = *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
const Uuid kGroupId = *Uuid::parse("99999999-8888-4777-8666-555555555555");

entity::Server bare_server() {
  entity::Server s{};
  s.id = kServerId;
  s.hostname = "web-1";
  s.api_key = "secret-agent-key";
  s.organization_id = kOrgId;
  s.billing_vat_applicable = true;
  s.created_at = at(1'700'000'000'000'000);
  return s;
}

std::optional<api::DetectedServices> services(const char* text) {
  auto r = api::detected_services_from_json(boost::json::parse(text));
  if (!r) return std::nullopt;
  return *r;
}

}  // namespace

TEST(ServerStatus, BoundaryAtOneHundredTwentyWholeSeconds) {
  const Timestamp now = at(1'700'000'000'000'000);
  EXPECT_EQ(api::server_status(std::nullopt, now), api::ServerStatus::unknown);
  EXPECT_EQ(api::server_status(now - 119'999'999us, now), api::ServerStatus::online);
  EXPECT_EQ(api::server_status(now - 120s, now), api::ServerStatus::offline);
  EXPECT_EQ(api::server_status(now + 1h, now), api::ServerStatus::online);
  EXPECT_EQ(api::server_status(now, now), api::ServerStatus::online);
}

TEST(ServerItem, DetectedServicesForms) {
  api::DetectedServices nginx_only;
  nginx_only.nginx = true;
  EXPECT_EQ(services(R"({"nginx":true})"), nginx_only);
  EXPECT_EQ(services(R"({"nginx":true,"apache":"yes"})"), nginx_only);  // other names are ignored
  EXPECT_EQ(services(R"({"nginx":"true"})"), std::nullopt);
  EXPECT_EQ(services(R"({"nginx":null})"), std::nullopt);

  api::DetectedServices positional;
  positional.nginx = true;
  positional.postgresql = true;
  EXPECT_EQ(services("[true,false,true]"), positional);
  EXPECT_EQ(services("[]"), api::DetectedServices{});
  EXPECT_EQ(services("[true,true,true,true,true,true,true,true,true,true,true,true]"), std::nullopt);
  EXPECT_EQ(services("[true,1]"), std::nullopt);
  EXPECT_EQ(services("true"), std::nullopt);
  EXPECT_EQ(services("null"), std::nullopt);
}

TEST(ServerItem, IpAddressesDecodeOnlyFromArraysOfText) {
  struct Case {
    const char* stored;
    std::optional<std::vector<std::string>> expected;
  };
  const Case cases[] = {
      {R"(["10.0.0.1","fe80::1"])", std::vector<std::string>{"10.0.0.1", "fe80::1"}},
      {"[]", std::vector<std::string>{}},
      {R"(["10.0.0.1",5])", std::nullopt},
      {R"({"a":"10.0.0.1"})", std::nullopt},
      {R"("10.0.0.1")", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = bare_server();
    s.ip_addresses = boost::json::parse(c.stored);
    auto item = api::build_server_item(s, std::nullopt, {});
    EXPECT_EQ(item.ip_addresses, c.expected) << c.stored;
  }
}

TEST(ServerItem, WrittenWithEveryKeyInOrderAndThreeOmittedWhenAbsent) {
  auto s = bare_server();
  s.group_id = kGroupId;  // no group summary given: `group` is null all the same
  s.ssh_port = -1;
  s.last_seen = at(1'700'000'000'000'000);
  s.detected_services = boost::json::parse(R"({"docker":true})");
  auto item = api::build_server_item(s, std::nullopt, {}, [] { return at(1'700'000'030'500'000); });
  EXPECT_EQ(json::write(item),
            R"({"id":"11111111-2222-4333-8444-555555555555","hostname":"web-1",)"
            R"("organization_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","group_id":"99999999-8888-4777-8666-555555555555",)"
            R"("group":null,"tags":[],"os_name":null,"kernel_version":null,"agent_version":null,"ip_addresses":null,)"
            R"("detected_services":{"nginx":false,"mysql":false,"postgresql":false,"redis":false,"docker":true,)"
            R"("php_fpm":false,"bacula":false,"proxmox":false,"kopia":false,"crowdsec":false,"k3s":false},)"
            R"("ssh_port":65535,"ssh_host":null,"ssh_key_id":null,"ssh_username":null,"kopia_hostname":null,)"
            R"("backup_enabled":null,"firewall_plan_id":null,"firewall_status":null,"firewall_last_applied_at":null,)"
            R"("last_seen":"2023-11-14T22:13:20Z","status":"online"})");

  // The agent key never appears in an item.
  EXPECT_EQ(json::write(item).find("secret-agent-key"), std::string::npos);

  item.firewall_last_error = "";
  item.cpu_percent = std::numeric_limits<float>::quiet_NaN();
  item.memory_percent = 0.1f;
  item.group = api::GroupSummary{kGroupId, "prod", "#ff0000"};
  item.tags = {api::TagSummary{kOrgId, "db", "#00ff00"}};
  auto text = json::write(item);
  EXPECT_NE(text.find(R"("group":{"id":"99999999-8888-4777-8666-555555555555","name":"prod","color":"#ff0000"})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("tags":[{"id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","name":"db","color":"#00ff00"}])"),
            std::string::npos);
  EXPECT_NE(text.find(R"("firewall_last_error":"","last_seen")"), std::string::npos);
  EXPECT_NE(text.find(R"("status":"online","cpu_percent":null,"memory_percent":0.1})"), std::string::npos);
}

TEST(ServerItem, PortsAndUnseenServers) {
  auto s = bare_server();
  s.ssh_port = 22;
  bool clock_read = false;
  auto item = api::build_server_item(s, std::nullopt, {}, [&] {
    clock_read = true;
    return at(0);
  });
  EXPECT_EQ(item.ssh_port, 22);
  EXPECT_EQ(item.status, api::ServerStatus::unknown);
  EXPECT_FALSE(clock_read);
  s.ssh_port = static_cast<std::int16_t>(-15514);
  EXPECT_EQ(api::build_server_item(s, std::nullopt, {}).ssh_port, 50022);
}

TEST(MetricRows, MetricRecordRenamesLoadAveragesAndKeepsEveryKey) {
  entity::Metric m{};
  m.id = kServerId;
  m.time = at(1'700'000'000'123'000);
  m.server_id = kOrgId;
  std::string out;
  json::Writer w(out);
  api::serialize_metric_point(m, w);
  EXPECT_EQ(out,
            R"({"id":"11111111-2222-4333-8444-555555555555","time":"2023-11-14T22:13:20.123Z",)"
            R"("server_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","cpu_percent":null,"load_avg_1":null,)"
            R"("load_avg_5":null,"load_avg_15":null,"memory_total":null,"memory_used":null,"memory_percent":null,)"
            R"("swap_total":null,"swap_used":null,"processes_count":null,"uptime_seconds":null})");

  m.cpu_percent = std::nanf("");
  m.load_avg1 = 0.1f;
  m.memory_total = -5;
  out.clear();
  api::serialize_metric_point(m, w);
  EXPECT_NE(out.find(R"("cpu_percent":null,"load_avg_1":0.1,)"), std::string::npos);
  EXPECT_NE(out.find(R"("memory_total":-5,)"), std::string::npos);
}

TEST(MetricRows, NetworkAndProcessRecords) {
  entity::NetworkMetric n{};
  n.id = kServerId;
  n.time = at(0);
  n.server_id = kOrgId;
  n.interface = "eth\"0";
  n.rx_bytes = 10;
  std::string out;
  json::Writer w(out);
  api::serialize_network_metric(n, w);
  EXPECT_EQ(out,
            R"({"id":"11111111-2222-4333-8444-555555555555","time":"1970-01-01T00:00:00Z",)"
            R"("server_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","interface":"eth\"0","rx_bytes":10,"tx_bytes":null,)"
            R"("rx_packets":null,"tx_packets":null,"rx_errors":null,"tx_errors":null,"is_up":null})");

  entity::ProcessMetric p{};
  p.id = kServerId;
  p.time = at(0);
  p.server_id = kOrgId;
  p.name = "nginx";
  p.running = false;
  out = "{\"a\":1";
  api::serialize_processes_field({}, w);
  EXPECT_EQ(out, R"({"a":1,"processes":[])");
  out.clear();
  api::serialize_processes_field({p, p}, w);
  const std::string record = R"({"id":"11111111-2222-4333-8444-555555555555","time":"1970-01-01T00:00:00Z",)"
                             R"("server_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","name":"nginx","running":false,)"
                             R"("check_method":null,"pid":null})";
  EXPECT_EQ(out, ",\"processes\":[" + record + "," + record + "]");
}

TEST(MetricRows, PostgresPointHasNoIdsAndTimeLast) {
  entity::PostgresMetric row{};
  row.id = kServerId;
  row.server_id = kOrgId;
  row.time = at(1'500'000);
  row.cache_hit_ratio = 0.1234567890123;
  row.is_replica = false;
  std::string out;
  json::Writer w(out);
  api::serialize_postgres_metric_point(api::postgres_metric_point(row), w);
  EXPECT_EQ(out.find("\"id\""), std::string::npos);
  EXPECT_EQ(out.find("server_id"), std::string::npos);
  EXPECT_TRUE(out.ends_with(R"(,"uptime_seconds":null,"time":"1970-01-01T00:00:01.500Z"})")) << out;
  EXPECT_NE(out.find(R"("cache_hit_ratio":0.1234567890123,)"), std::string::npos);
  EXPECT_NE(out.find(R"("is_replica":false,)"), std::string::npos);
  EXPECT_EQ(out.substr(0, 15), R"({"numbackends":)");
}

namespace {

api::ServerChange change_from(const std::string& body, entity::Server stored = bare_server()) {
  auto update = http::json_body<api::UpdateServer>("application/json", body);
  EXPECT_TRUE(update) << body << ": " << update.error().text;
  return api::server_change(std::move(stored), *update);
}

bool touches(const api::ServerChange& c, auto member) { return c.columns.has(db::column_position(member)); }

}  // namespace

TEST(ServerUpdate, AbsentNullAndValueAreThreeDifferentChanges) {
  auto stored = bare_server();
  stored.ssh_host = "old.example";
  stored.firewall_status = "applied";

  auto none = change_from("{}", stored);
  EXPECT_TRUE(none.columns.empty());
  EXPECT_EQ(none.row.ssh_host, "old.example");

  auto cleared = change_from(R"({"ssh_host":null,"hostname":null})", stored);
  EXPECT_TRUE(touches(cleared, &entity::Server::ssh_host));
  EXPECT_EQ(cleared.row.ssh_host, std::nullopt);
  EXPECT_FALSE(touches(cleared, &entity::Server::hostname));  // a null host name leaves it
  EXPECT_EQ(cleared.row.hostname, "web-1");

  auto set = change_from(R"({"ssh_host":"","hostname":"","backup_enabled":false,"ssh_port":65535})", stored);
  EXPECT_EQ(set.row.ssh_host, "");  // the empty text is a value, not NULL
  EXPECT_EQ(set.row.hostname, "");
  EXPECT_EQ(set.row.backup_enabled, false);
  EXPECT_EQ(set.row.ssh_port, std::int16_t{-1});
  EXPECT_FALSE(touches(set, &entity::Server::firewall_status));
  EXPECT_EQ(set.row.firewall_status, "applied");

  // Naming the plan, with or without one, always asks for a new application.
  for (const char* body : {R"({"firewall_plan_id":null})", R"({"firewall_plan_id":"99999999-8888-4777-8666-555555555555"})"}) {
    auto plan = change_from(body, stored);
    EXPECT_TRUE(touches(plan, &entity::Server::firewall_plan_id)) << body;
    EXPECT_EQ(plan.row.firewall_status, "pending") << body;
    EXPECT_FALSE(touches(plan, &entity::Server::firewall_last_applied_at));
  }
}

TEST(ServerUpdate, BodyRejections) {
  struct Case {
    const char* body;
    int status;
    const char* text;
  };
  const Case cases[] = {
      {R"({"ssh_port":70000})", 422,
       "Failed to deserialize the JSON body into the target type: ssh_port: invalid value: integer `70000`, "
       "expected u16 at line 1 column 17"},
      {R"({"ssh_port":-1})", 422,
       "Failed to deserialize the JSON body into the target type: ssh_port: invalid value: integer `-1`, "
       "expected u16 at line 1 column 14"},
      {R"({"hostname":"a","hostname":"b"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `hostname` at line 1 column 26"},
      {R"(["h",null,22,null,null,null,true,null,1])", 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 39"},
      {"", 400, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto r = http::json_body<api::UpdateServer>("application/json", c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().status, c.status) << c.body;
    EXPECT_EQ(r.error().text, c.text) << c.body;
  }
  // Seven of the eight values do not fit, even though the eighth is optional.
  auto seven = http::json_body<api::UpdateServer>("application/json", R"(["h",null,22,null,null,null,true])");
  ASSERT_FALSE(seven);
  EXPECT_EQ(seven.error().status, 422);
  EXPECT_EQ(seven.error().text,
            "Failed to deserialize the JSON body into the target type: invalid length 7, expected struct "
            "UpdateServer with 8 elements at line 1 column 33");
  auto positional = http::json_body<api::UpdateServer>("application/json", R"(["h",null,22,null,null,null,true,null])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(*positional->hostname, "h");
  EXPECT_TRUE(positional->group_id.is_null());
  EXPECT_TRUE(positional->firewall_plan_id.is_null());
}

TEST(ServerRegistration, BodyForms) {
  auto full = http::json_body<api::RegisterServer>("application/json",
                                                   R"(["h","k","aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"])");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->organization_id, kOrgId);
  // The organisation may be null in the array form, not left out.
  auto null_org = http::json_body<api::RegisterServer>("application/json", R"(["h","k",null])");
  ASSERT_TRUE(null_org);
  EXPECT_FALSE(null_org->organization_id);
  auto two = http::json_body<api::RegisterServer>("application/json", R"(["h","k"])");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().status, 422);
  auto short_array = http::json_body<api::RegisterServer>("application/json", R"(["h"])");
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().text,
            "Failed to deserialize the JSON body into the target type: invalid length 1, expected struct "
            "RegisterServer with 3 elements at line 1 column 5");
  auto missing = http::json_body<api::RegisterServer>("application/json", R"({"hostname":"h","extra":[1,{}]})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 422);
  EXPECT_EQ(missing.error().text,
            "Failed to deserialize the JSON body into the target type: missing field `api_key` at line 1 column 31");
  auto bad_org = http::json_body<api::RegisterServer>("application/json",
                                                      R"({"hostname":"h","api_key":"k","organization_id":"x"})");
  ASSERT_FALSE(bad_org);
  EXPECT_EQ(bad_org.error().status, 422);
  EXPECT_NE(bad_org.error().text.find("organization_id: UUID parsing failed: "), std::string::npos)
      << bad_org.error().text;
}
