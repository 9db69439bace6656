// Rule readings (swap, disk, network, Kubernetes), baselines, the anomaly threshold and operators.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cmath>

#include "alerting/rules.hpp"

using namespace quorindale;
using namespace quorindale::alerting;

namespace {
// Value-initialises the record, so that fields not named here hold zero or nothing and not
// leftover memory.
entity::DiskMetric disk(std::string mount, std::optional<float> usage) {
  entity::DiskMetric d{};
  d.mount_point = std::move(mount);
  d.usage_percent = usage;
  return d;
}
entity::NetworkMetric nic(std::string name, std::optional<std::int64_t> rx, std::optional<std::int64_t> tx) {
  entity::NetworkMetric n{};
  n.interface = std::move(name);
  n.rx_errors = rx;
  n.tx_errors = tx;
  return n;
}
}  // namespace

TEST(RuleReadings, SwapDiskNetworkAndKubernetes) {
  entity::Metric m{};
  EXPECT_FALSE(swap_usage_percent(nullptr));
  m.swap_used = 1073741824;
  // Usage without a total gives no reading. With a total, 1073741824 of 4294967296 bytes is 25%,
  // and a total of 0 reads as 0% instead of dividing by zero.
  EXPECT_FALSE(swap_usage_percent(&m));
  m.swap_total = 4294967296;
  EXPECT_EQ(*swap_usage_percent(&m), 25.0f);
  m.swap_total = 0;
  EXPECT_EQ(*swap_usage_percent(&m), 0.0f);

  std::vector<entity::DiskMetric> disks{disk("/", 40.0f), disk("/var", 91.5f), disk("/tmp", std::nullopt)};
  // Without a mount point the fullest disk counts, and /tmp, which has no usage, is passed over.
  // With one, the name must match exactly: "/var/" does not find "/var".
  EXPECT_EQ(*disk_usage_reading(disks, std::nullopt), 91.5f);
  EXPECT_EQ(*disk_usage_reading(disks, std::string("/")), 40.0f);
  EXPECT_FALSE(disk_usage_reading(disks, std::string("/var/")));
  EXPECT_FALSE(disk_usage_reading(disks, std::string("/tmp")));
  EXPECT_FALSE(disk_usage_reading({}, std::nullopt));
  // NaN stands first on purpose: a plain running maximum that started from it would never be
  // replaced, because comparisons with NaN are false.
  std::vector<entity::DiskMetric> with_nan{disk("/a", std::nanf("")), disk("/b", 10.0f)};
  EXPECT_EQ(*disk_usage_reading(with_nan, std::nullopt), 10.0f);

  std::vector<entity::NetworkMetric> nics{nic("eth0", 3, 2), nic("lo", std::nullopt, std::nullopt)};
  // Receive and transmit errors add up: 3 + 2 = 5. Missing counters count as 0, so "lo" reads 0,
  // whereas an interface that is not in the list gives no reading.
  EXPECT_EQ(*network_error_reading(nics, std::nullopt), 5.0f);
  EXPECT_EQ(*network_error_reading(nics, std::string("lo")), 0.0f);
  EXPECT_FALSE(network_error_reading(nics, std::string("eth1")));
  EXPECT_FALSE(network_error_reading({}, std::nullopt));

  entity::K3sMetric k{};
  k.cpu_requests_millicores = 1500;
  k.nodes_total = 3;
  k.nodes_ready = 1;
  // The record has CPU requests but no allocatable CPU, and the pressure then reads 0. The other
  // readings are 3 - 1 = 2 nodes not ready and 50 of 200 bytes = 25%.
  EXPECT_EQ(*k3s_reading("k3s_cpu_pressure", k), 0.0f);
  EXPECT_EQ(*k3s_reading("k3s_node_not_ready", k), 2.0f);
  k.memory_allocatable_bytes = 200;
  k.memory_requests_bytes = 50;
  EXPECT_EQ(*k3s_reading("k3s_memory_pressure", k), 25.0f);
  // A metric type that is not a k3s one gives no reading rather than 0.
  EXPECT_FALSE(k3s_reading("reboot", k));
}

TEST(RuleReadings, BaselinesAndThresholds) {
  std::optional<boost::json::value> meta = boost::json::parse(R"({"mean":40,"stddev":5.5,"sample_count":120})");
  EXPECT_EQ(*read_baseline_mean(meta), 40.0);
  EXPECT_EQ(*read_baseline_stddev(meta), 5.5);
  EXPECT_EQ(*read_baseline_sample_count(meta), 120);
  std::optional<boost::json::value> fractional = boost::json::parse(R"({"sample_count":120.0})");
  // A count written as 120.0 is a floating-point number in JSON and is not accepted as a sample
  // count, while the mean above may be written as the integer 40.
  EXPECT_FALSE(read_baseline_sample_count(fractional));
  std::optional<boost::json::value> array = boost::json::parse("[1,2]");
  EXPECT_FALSE(read_baseline_mean(array));

  entity::AlertRule rule{};
  rule.operator_ = ">";
  rule.threshold = 90.0f;
  rule.use_anomaly_detection = true;
  std::optional<boost::json::value> good = boost::json::parse(R"({"mean":40.0,"stddev":5.0,"sample_count":150})");
  // The arguments after the baseline are the minimum sample count and the default sigma. The
  // threshold becomes 40 + 3 * 5 = 55, so 60 triggers although the rule's own fixed threshold is
  // 90.
  auto c = test_rule(rule, 60.0f, &good, 100, 3.0f);
  ASSERT_TRUE(c.baseline);
  EXPECT_EQ(c.threshold, 55.0f);
  EXPECT_TRUE(c.triggered);
  // A sigma set on the rule wins over the default passed in: 40 + 5 * 5 = 65.
  rule.anomaly_sigma = 5.0f;
  EXPECT_EQ(test_rule(rule, 60.0f, &good, 100, 3.0f).threshold, 65.0f);

  std::optional<boost::json::value> few = boost::json::parse(R"({"mean":40.0,"stddev":5.0,"sample_count":99})");
  std::optional<boost::json::value> flat = boost::json::parse(R"({"mean":40.0,"stddev":0,"sample_count":500})");
  // One sample short of the minimum, or a deviation of zero, makes the baseline unusable. The rule
  // then falls back to its fixed threshold of 90, which 60 does not exceed.
  for (auto* m : {&few, &flat}) {
    auto fallback = test_rule(rule, 60.0f, m, 100, 3.0f);
    EXPECT_FALSE(fallback.baseline);
    EXPECT_EQ(fallback.threshold, 90.0f);
    EXPECT_FALSE(fallback.triggered);
  }
  EXPECT_FALSE(test_rule(rule, 60.0f, nullptr, 100, 3.0f).baseline);
}

// Equality is exact, with no tolerance. An unknown operator such as "=>" never holds, and neither
// does a comparison with NaN.
TEST(RuleReadings, Operators) {
  EXPECT_TRUE(operator_holds("==", 50.0f, 50.0f));
  EXPECT_FALSE(operator_holds("==", 50.01f, 50.0f));
  EXPECT_TRUE(operator_holds(">=", 1.0f, 1.0f));
  EXPECT_TRUE(operator_holds("<", 0.0f, 1.0f));
  EXPECT_TRUE(operator_holds("<=", 1.0f, 1.0f));
  EXPECT_FALSE(operator_holds(">", 1.0f, 1.0f));
  EXPECT_FALSE(operator_holds("=>", 2.0f, 1.0f));
  EXPECT_FALSE(operator_holds(">", std::nanf(""), 1.0f));
}
