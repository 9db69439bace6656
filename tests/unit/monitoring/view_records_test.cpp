// The monitoring views' range defaults and JSON forms, without a database.
#include <gtest/gtest.h>

#include <string>

#include <boost/json/parse.hpp>

#include "entity/docker_container.hpp"
#include "entity/k3s_event.hpp"
#include "entity/redis_metric.hpp"
#include "monitoring/view_records.hpp"
#include "monitoring/views.hpp"

namespace quorindale::monitoring {
namespace {

Timestamp at(const char* text) { return *parse_rfc3339(text); }

template <class Row>
std::string point_text(const Row& row) {
  std::string out;
  json::Writer w(out);
  serialize_report_point(row, w);
  return out;
}

TEST(ViewRange, DefaultsReadTheClockForEachMissingEndFromFirst) {
  const Timestamp t0 = at("2025-03-01T12:00:00Z");
  int reads = 0;
  // Each read of the clock is one second later, so the order of the reads shows in the result.
  Clock clock = [&] { return t0 + std::chrono::seconds(reads++); };

  auto both = resolve_history_range(std::nullopt, std::nullopt, clock);
  EXPECT_EQ(both.from, t0 - std::chrono::hours(24));
  EXPECT_EQ(both.to, t0 + std::chrono::seconds(1));

  // Only `to`, a week back: `from` still counts back from now, so the range is empty, not moved.
  reads = 0;
  const Timestamp week_ago = t0 - std::chrono::hours(24 * 7);
  auto only_to = resolve_history_range(std::nullopt, week_ago, clock);
  EXPECT_EQ(only_to.from, t0 - std::chrono::hours(24));
  EXPECT_EQ(only_to.to, week_ago);
  EXPECT_EQ(reads, 1);

  reads = 0;
  auto given = resolve_history_range(t0, week_ago, clock);
  EXPECT_EQ(given.from, t0);
  EXPECT_EQ(given.to, week_ago);  // no reordering
  EXPECT_EQ(reads, 0);
}

TEST(ViewRecords, ReportPointDropsTheKeysAndPutsTimeLast) {
  entity::DockerContainer c{};
  c.id = Uuid::random();
  c.server_id = Uuid::random();
  c.time = at("2025-03-01T12:00:00.250Z");
  c.container_id = "c\"1";
  c.container_name = "web";
  c.state = "running";
  c.cpu_percent = 100.0;
  c.memory_limit = 9007199254740993;  // above 2^53: every digit kept
  EXPECT_EQ(point_text(c),
            R"({"container_id":"c\"1","container_name":"web","image":null,"state":"running","status":null,)"
            R"("cpu_percent":100.0,"memory_used":null,"memory_limit":9007199254740993,"memory_percent":null,)"
            R"("network_rx":null,"network_tx":null,"block_read":null,"block_write":null,"pids":null,)"
            R"("time":"2025-03-01T12:00:00.250Z"})");

  // A member named after a keyword keeps its column name as the key; free text stays text.
  entity::K3sEvent e{};
  e.time = at("2025-03-01T12:00:00Z");
  e.namespace_ = "kube-system";
  e.count = 2;
  EXPECT_EQ(point_text(e), R"({"event_type":"","reason":"","message":"","namespace":"kube-system",)"
                           R"("involved_object":"","count":2,"last_timestamp":null,"time":"2025-03-01T12:00:00Z"})");

  // Stored JSON is nested JSON, not a string; SQL NULL is null.
  entity::RedisMetric r{};
  r.time = at("2025-03-01T12:00:00Z");
  r.aof_enabled = false;
  r.keyspace = boost::json::parse(R"([{"db":0,"keys":12,"expires":3}])");
  auto doc = boost::json::parse(point_text(r)).as_object();
  EXPECT_EQ(doc.size(), 39u);
  EXPECT_EQ(doc.at("keyspace"), boost::json::parse(R"([{"db":0,"keys":12,"expires":3}])"));
  EXPECT_EQ(doc.at("aof_enabled"), boost::json::value(false));
  EXPECT_TRUE(doc.at("memory_used_pct").is_null());
  EXPECT_EQ((doc.end() - 1)->key(), "time");
  EXPECT_EQ((doc.end() - 2)->key(), "keyspace");
}

TEST(ViewRecords, ListItemsWriteTheirTimesWithAnOffset) {
  entity::NginxHostname h{7, Uuid::random(), "a.example", at("2025-03-01T12:00:00Z")};
  EXPECT_EQ(json::write(nginx_hostname_item(h)), R"({"hostname":"a.example","last_seen":"2025-03-01T12:00:00+00:00"})");
  h.last_seen = at("2025-03-01T12:00:00.5Z");
  EXPECT_EQ(nginx_hostname_item(h).last_seen, "2025-03-01T12:00:00.500+00:00");
  h.last_seen = at("2025-03-01T12:00:00.123456Z");
  EXPECT_EQ(nginx_hostname_item(h).last_seen, "2025-03-01T12:00:00.123456+00:00");

  entity::SslCertificate failed{};
  failed.id = Uuid::random();
  failed.hostname = "down.example";
  failed.error = "connection refused";
  failed.last_checked = at("2025-06-01T08:30:00Z");
  EXPECT_EQ(json::write(ssl_certificate_response(failed)),
            R"({"id":")" + failed.id.to_string() +
                R"(","hostname":"down.example","expires_at":null,"issuer":null,"subject":null,)"
                R"("days_remaining":null,"is_valid":false,"error":"connection refused",)"
                R"("last_checked":"2025-06-01T08:30:00+00:00"})");
}

}  // namespace
}  // namespace quorindale::monitoring
