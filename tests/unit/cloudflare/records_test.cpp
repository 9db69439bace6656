// The analytics date forms and the rules that match a zone's address records to servers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "cloudflare/records.hpp"

namespace quorindale::cloudflare {
namespace {

using namespace std::chrono;

TEST(AnalyticsDates, RelativeCountsAndDatesResolveAgainstToday) {
  const Date today = sys_days{2026y / March / 1};
  // Works out to 2026-01-30, a date no accepted row produces, so wherever the table expects it the
  // text was refused.
  const Date fallback = today - days{30};
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"today", "2026-03-01"},      {"now", "2026-03-01"},        {"Today", "2026-01-30"},
      {"7d", "2026-02-22"},         {"-7d", "2026-02-22"},        {"--7d", "2026-02-22"},
      {"+7d", "2026-02-22"},        {"48h", "2026-02-27"},        {"47h", "2026-02-28"},
      {"23h", "2026-03-01"},        {"2025-12-24", "2025-12-24"}, {"2026-02-30", "2026-01-30"},
      {"d", "2026-01-30"},          {"-", "2026-01-30"},          {"x7d", "2026-01-30"},
      {"7 d", "2026-01-30"},        {"", "2026-01-30"},           {"2026-1-5", "2026-1-5"},
      {"2026-01-5", "2026-01-5"},   {"26-1-5", "26-1-5"},         {"2026-2-29", "2026-01-30"},
      {"2026-001-05", "2026-01-30"}, {"2026-1-5x", "2026-01-30"}, {"20261-1-5", "2026-01-30"},
      {"2026-1-", "2026-01-30"},
      {"9223372036854775807d", "2026-01-30"},  // before the calendar's first day: the fallback
      {"99999999999999999999d", "2026-01-30"},
  };
  // Counts go back from today in whole days: 48h is two days, 47h one and 23h none. A valid date
  // comes back exactly as written, so 2026-1-5 is not padded, while 2026-2-29 is refused because
  // 2026 is no leap year.
  for (const auto& c : cases) EXPECT_EQ(resolve_analytics_date(c.text, today, fallback), c.expected) << c.text;
}

TEST(AnalyticsQuery, IsTheFixedEighteenLineText) {
  EXPECT_EQ(kAnalyticsQuery.size(), 586u);
  EXPECT_EQ(std::count(kAnalyticsQuery.begin(), kAnalyticsQuery.end(), '\n'), 17);
  EXPECT_EQ(kAnalyticsQuery.back(), '}');
}

// Null addresses leave ip_addresses at its default; other text is parsed as JSON, so a test can
// pass an object or mixed element types.
entity::Server server(const char* addresses, std::optional<std::string> ssh_host) {
  entity::Server s;
  s.hostname = "web";
  if (addresses) s.ip_addresses = boost::json::parse(addresses);
  s.ssh_host = std::move(ssh_host);
  return s;
}

TEST(ZoneMatching, AddressesAndSshHostMatchByteForByte) {
  // Record 4 is a CNAME and record 5 has a lower-case type, so neither of their addresses counts
  // for the zone.
  std::vector<CfDnsRecord> records = {
      {"1", "A", "a", "10.0.0.1", false, {}},       {"2", "A", "b", "10.0.0.1", false, {}},
      {"3", "AAAA", "c", "2001:db8::1", true, {}}, {"4", "CNAME", "d", "10.0.0.9", false, {}},
      {"5", "a", "e", "10.0.0.8", false, {}},
  };
  EXPECT_EQ(address_contents(records), (std::vector<std::string>{"10.0.0.1", "10.0.0.1", "2001:db8::1"}));
  const auto zone = distinct_addresses(records);
  EXPECT_EQ(zone, (std::vector<std::string>{"10.0.0.1", "2001:db8::1"}));

  EXPECT_TRUE(server_matches_ips(zone, server(R"(["10.0.0.1"])", std::nullopt)));
  // One element that is not a string voids the whole list, even the address before it; ssh_host is
  // tested separately and can still match.
  EXPECT_FALSE(server_matches_ips(zone, server(R"(["10.0.0.1", 5])", std::nullopt)));
  EXPECT_TRUE(server_matches_ips(zone, server(R"(["10.0.0.1", 5])", "2001:db8::1")));
  EXPECT_FALSE(server_matches_ips(zone, server(R"(["2001:DB8::1", " 10.0.0.1"])", "10.0.0.9")));
  EXPECT_FALSE(server_matches_ips(zone, server(R"({"ip":"10.0.0.1"})", std::nullopt)));

  auto both = match_candidate(zone, server(R"(["10.0.0.1", "10.0.0.7"])", "10.0.0.1"));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->matching_ips, (std::vector<std::string>{"10.0.0.1", "10.0.0.1 (ssh_host)"}));
  EXPECT_FALSE(match_candidate(zone, server(nullptr, "db.example")));
}

TEST(ZoneMatching, VerdictNamesTheZonesSituation) {
  MatchCandidate one{Uuid{}, "web1", {}, std::nullopt, {"10.0.0.1"}};
  // The checks rank: a missing permission hides the two links, links hide the candidates, and only
  // then does the number of candidates decide.
  EXPECT_EQ(match_reason(true, 2, {one}), "Cannot check — DNS read permission missing on API token");
  EXPECT_EQ(match_reason(false, 2, {one}), "Linked to 2 server(s)");
  EXPECT_EQ(match_reason(false, 0, {one}), "Would auto-link to web1 on next sync");
  EXPECT_EQ(match_reason(false, 0, {one, one, one}), "3 servers match — ambiguous, manual link required");
  EXPECT_EQ(match_reason(false, 0, {}), "No server has an IP matching the zone's DNS A/AAAA records");
}

}  // namespace
}  // namespace quorindale::cloudflare
