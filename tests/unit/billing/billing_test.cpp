// Billing settings as stored and updated, and the summary arithmetic against hand-computed totals.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "billing/handlers.hpp"

namespace quorindale::billing {
namespace {

namespace bj = boost::json;

TEST(BillingSettingsStored, ReadsOnlyAFullValueElseTheDefaults) {
  struct Case {
    const char* stored;  // nullptr: no row
    bool enabled;
    double rate;
    const char* currency;
  } cases[] = {
      {nullptr, false, 20.0, "EUR"},
      {R"({"enabled":true,"default_vat_rate":7,"currency":"CHF"})", true, 7.0, "CHF"},
      {R"({"enabled":true,"default_vat_rate":5.5,"currency":"USD","extra":1})", true, 5.5, "USD"},
      // Anything missing or mistyped gives every default: nothing of the stored value is merged.
      {R"({"enabled":true,"currency":"CHF"})", false, 20.0, "EUR"},
      {R"({"enabled":true,"default_vat_rate":7,"currency":null})", false, 20.0, "EUR"},
      {R"({"enabled":"yes","default_vat_rate":7,"currency":"CHF"})", false, 20.0, "EUR"},
      {R"([true,7,"CHF"])", false, 20.0, "EUR"},
      {R"("billing")", false, 20.0, "EUR"},
  };
  for (const auto& c : cases) {
    std::optional<bj::value> stored;
    if (c.stored) stored = bj::parse(c.stored);
    auto s = settings_from_stored(stored);
    EXPECT_EQ(s.enabled, c.enabled) << (c.stored ? c.stored : "none");
    EXPECT_EQ(s.default_vat_rate, c.rate) << (c.stored ? c.stored : "none");
    EXPECT_EQ(s.currency, c.currency) << (c.stored ? c.stored : "none");
  }
  EXPECT_EQ(json::write(BillingSettings{}), R"({"enabled":false,"default_vat_rate":20.0,"currency":"EUR"})");
}

TEST(BillingSettingsUpdate, ChecksGivenFieldsOnlyAndKeepsTheCurrencyAsSent) {
  BillingSettings base{true, 10.0, "GBP"};
  struct Case {
    const char* body;
    const char* result;  // JSON of the merged settings, or the refusal text
  } cases[] = {
      {"{}", R"({"enabled":true,"default_vat_rate":10.0,"currency":"GBP"})"},
      {R"({"enabled":null,"default_vat_rate":null,"currency":null})",
       R"({"enabled":true,"default_vat_rate":10.0,"currency":"GBP"})"},
      {R"({"enabled":false,"default_vat_rate":0})", R"({"enabled":false,"default_vat_rate":0.0,"currency":"GBP"})"},
      {R"({"default_vat_rate":100})", R"({"enabled":true,"default_vat_rate":100.0,"currency":"GBP"})"},
      {R"({"currency":" eur "})", R"({"enabled":true,"default_vat_rate":10.0,"currency":" eur "})"},
      {R"({"default_vat_rate":100.5})", "default_vat_rate must be 0-100"},
      {R"({"default_vat_rate":-0.5})", "default_vat_rate must be 0-100"},
      {R"({"currency":"   "})", "currency cannot be empty"},
      {R"({"currency":"\u00a0\u3000"})", "currency cannot be empty"},
      {R"({"default_vat_rate":150,"currency":""})", "default_vat_rate must be 0-100"},
  };
  for (const auto& c : cases) {
    auto update = json::read<UpdateBillingSettings>(c.body);
    ASSERT_TRUE(update) << c.body;
    auto merged = apply_settings_update(base, *update);
    EXPECT_EQ(merged ? json::write(*merged) : merged.error(), c.result) << c.body;
  }
}

entity::Server server(const char* id, const char* host, std::optional<Uuid> group, std::optional<double> cost,
                      std::optional<double> revenue) {
  entity::Server s{};
  s.id = *Uuid::parse(id);
  s.hostname = host;
  s.group_id = group;
  s.billing_cost_server_ttc = cost;
  s.billing_revenue_ttc = revenue;
  s.billing_vat_applicable = true;
  return s;
}

entity::BillingOverhead item(const char* name, double amount) {
  entity::BillingOverhead o{};
  o.id = Uuid::random();
  o.name = name;
  o.amount_ttc = amount;
  return o;
}

const Uuid kGroupLow = *Uuid::parse("10000000-0000-4000-8000-000000000001");
const Uuid kGroupHigh = *Uuid::parse("20000000-0000-4000-8000-000000000002");
const Uuid kGroupGone = *Uuid::parse("30000000-0000-4000-8000-000000000003");

TEST(BillingSummary, SumsServersGroupsAndOverheadAsComputedByHand) {
  auto a = server("00000000-0000-4000-8000-0000000000a1", "a", kGroupHigh, 40, 100);
  a.billing_cost_maintenance_ttc = 10;
  a.billing_cost_extra_ttc = -5;  // negative amounts are summed as stored
  auto b = server("00000000-0000-4000-8000-0000000000b1", "b", std::nullopt, std::nullopt, std::nullopt);
  auto c = server("00000000-0000-4000-8000-0000000000c1", "c", kGroupLow, 80, 50);
  c.billing_vat_applicable = false;
  auto d = server("00000000-0000-4000-8000-0000000000d1", "d", kGroupGone, 1, 3);
  auto e = server("00000000-0000-4000-8000-0000000000e1", "e", std::nullopt, 0, std::nullopt);  // 0 is configured
  std::vector<entity::ServerGroup> groups{
      {kGroupLow, Uuid::random(), "low", "#111", std::nullopt, {}},
      {kGroupHigh, Uuid::random(), "high", "#222", std::nullopt, {}},
      {Uuid::random(), Uuid::random(), "unused", "#333", std::nullopt, {}},
  };
  auto summary = build_billing_summary(BillingSettings{false, 8.5, "CHF"}, {a, b, c, d, e}, groups,
                                       {item("x", 5), item("big", 120), item("y", 5)});

  EXPECT_EQ(summary.vat_rate, 8.5);
  EXPECT_EQ(summary.currency, "CHF");
  EXPECT_EQ(summary.server_count, 5u);
  EXPECT_EQ(summary.configured_count, 4u);

  // Rows: a = 40 + 10 - 5 = 45 against 100; c = 80 against 50; d = 1 against 3.
  ASSERT_EQ(summary.servers.size(), 5u);
  EXPECT_EQ(summary.servers[0].cost_total_ttc, 45);
  EXPECT_EQ(summary.servers[0].margin_ttc, 55);
  EXPECT_EQ(summary.servers[0].margin_percent, 55.0 / 100.0 * 100);  // no rounding of the quotient
  EXPECT_EQ(summary.servers[0].group_name, "high");
  EXPECT_EQ(summary.servers[1].cost_total_ttc, 0);
  EXPECT_EQ(summary.servers[1].margin_percent, std::nullopt);
  EXPECT_EQ(summary.servers[1].cost_server_ttc, std::nullopt);
  EXPECT_EQ(summary.servers[2].margin_percent, -30.0 / 50.0 * 100);
  EXPECT_FALSE(summary.servers[2].vat_applicable);
  EXPECT_EQ(summary.servers[3].group_name, std::nullopt);  // its group does not exist
  EXPECT_EQ(summary.servers[3].margin_percent, 2.0 / 3.0 * 100);  // 66.66666666666666, not ...67
  EXPECT_EQ(json::write(summary.servers[3].margin_percent), "66.66666666666666");

  // Totals: costs 40+80+1+0 = 121, maintenance 10, extra -5 -> 126; revenue 153.
  const auto& st = summary.server_totals;
  EXPECT_EQ(st.cost_server_ttc, 121);
  EXPECT_EQ(st.cost_maintenance_ttc, 10);
  EXPECT_EQ(st.cost_extra_ttc, -5);
  EXPECT_EQ(st.cost_total_ttc, 126);
  EXPECT_EQ(st.revenue_ttc, 153);
  EXPECT_EQ(st.margin_ttc, 27);
  EXPECT_EQ(st.margin_percent, 27.0 / 153.0 * 100);
  EXPECT_EQ(summary.overhead_total_ttc, 130);
  EXPECT_EQ(summary.totals.cost_server_ttc, 121);
  EXPECT_EQ(summary.totals.cost_total_ttc, 256);
  EXPECT_EQ(summary.totals.margin_ttc, -103);
  EXPECT_EQ(summary.totals.margin_percent, -103.0 / 153.0 * 100);

  // Groups by total cost, largest first: low 80, high 45, gone 1, none 0.
  ASSERT_EQ(summary.by_group.size(), 4u);
  EXPECT_EQ(summary.by_group[0].group_id, kGroupLow);
  EXPECT_EQ(summary.by_group[0].group_color, "#111");
  EXPECT_EQ(summary.by_group[1].group_id, kGroupHigh);
  EXPECT_EQ(summary.by_group[2].group_id, kGroupGone);
  EXPECT_EQ(summary.by_group[2].group_name, std::nullopt);
  EXPECT_EQ(summary.by_group[2].group_color, std::nullopt);
  EXPECT_EQ(summary.by_group[3].group_id, std::nullopt);
  EXPECT_EQ(summary.by_group[3].server_count, 2u);
  EXPECT_EQ(summary.by_group[3].totals.margin_percent, std::nullopt);

  ASSERT_EQ(summary.overhead.size(), 3u);
  EXPECT_EQ(summary.overhead[0].name, "big");
  EXPECT_EQ(summary.overhead[1].name, "x");
  EXPECT_EQ(summary.overhead[2].name, "y");
}

TEST(BillingSummary, EqualGroupCostsPutTheUngroupedFirstThenSmallerIds) {
  auto h = server("00000000-0000-4000-8000-000000000001", "h", kGroupHigh, 10, std::nullopt);
  auto l = server("00000000-0000-4000-8000-000000000002", "l", kGroupLow, 10, std::nullopt);
  auto n = server("00000000-0000-4000-8000-000000000003", "n", std::nullopt, 10, std::nullopt);
  auto summary = build_billing_summary(BillingSettings{}, {h, l, n}, {}, {});
  ASSERT_EQ(summary.by_group.size(), 3u);
  EXPECT_EQ(summary.by_group[0].group_id, std::nullopt);
  EXPECT_EQ(summary.by_group[1].group_id, kGroupLow);
  EXPECT_EQ(summary.by_group[2].group_id, kGroupHigh);
}

TEST(BillingSummary, NoVisibleServerLeavesOnlyTheOverhead) {
  auto summary = build_billing_summary(BillingSettings{}, {}, {}, {item("rent", 30)});
  EXPECT_EQ(json::write(summary.server_totals),
            R"({"cost_server_ttc":0.0,"cost_maintenance_ttc":0.0,"cost_extra_ttc":0.0,"cost_total_ttc":0.0,)"
            R"("revenue_ttc":0.0,"margin_ttc":0.0,"margin_percent":null})");
  EXPECT_EQ(summary.totals.cost_total_ttc, 30);
  EXPECT_EQ(summary.totals.margin_ttc, -30);
  EXPECT_EQ(summary.totals.margin_percent, std::nullopt);
  EXPECT_TRUE(summary.by_group.empty());
  EXPECT_EQ(summary.server_count, 0u);
}

}  // namespace
}  // namespace quorindale::billing
