#pragma once
// The answers of the Cloudflare routes and the pure rules behind them: which servers a zone's
// address records name, the analytics date forms, and the sums of the analytics day groups.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/value.hpp>

#include "cloudflare/client.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "entity/cloudflare_zone.hpp"
#include "entity/server.hpp"

namespace quorindale::cloudflare {

struct ZoneSyncSummary {
  std::uint64_t total = 0;
  std::uint64_t created = 0;
  std::uint64_t updated = 0;
  std::uint64_t auto_linked = 0;
  std::uint64_t dns_errors = 0;
};
BOOST_DESCRIBE_STRUCT(ZoneSyncSummary, (), (total, created, updated, auto_linked, dns_errors))

struct LinkedServer {
  Uuid id;
  std::string hostname;
};
BOOST_DESCRIBE_STRUCT(LinkedServer, (), (id, hostname))

struct ZoneWithServers {
  Uuid id;
  std::string zone_id;
  std::string name;
  std::string status;
  bool paused = false;
  bool development_mode = false;
  std::string plan;
  std::vector<LinkedServer> servers;
  Timestamp created_at;
  Timestamp updated_at;
};
BOOST_DESCRIBE_STRUCT(ZoneWithServers, (),
                      (id, zone_id, name, status, paused, development_mode, plan, servers, created_at, updated_at))
ZoneWithServers zone_with_servers(const entity::CloudflareZone& row, std::vector<LinkedServer> servers);

struct DnsRecordSummary {
  std::string type_;
  std::string name;
  std::string content;
};
BOOST_DESCRIBE_STRUCT(DnsRecordSummary, (), (type_, name, content))

struct MatchCandidate {
  Uuid server_id;
  std::string hostname;
  std::vector<std::string> server_ips;
  std::optional<std::string> ssh_host;
  std::vector<std::string> matching_ips;
};
BOOST_DESCRIBE_STRUCT(MatchCandidate, (), (server_id, hostname, server_ips, ssh_host, matching_ips))

struct ZoneDetails {
  ZoneWithServers zone;
  std::vector<DnsRecordSummary> dns_records;
  std::optional<std::string> dns_error;
  std::vector<std::string> zone_ips;
  std::vector<MatchCandidate> match_candidates;
  std::string match_reason;
};
BOOST_DESCRIBE_STRUCT(ZoneDetails, (), (zone, dns_records, dns_error, zone_ips, match_candidates, match_reason))

// ---- Matching zones to servers ------------------------------------------------------------------

// The contents of the records typed exactly "A" or "AAAA", in record order, repeats kept.
std::vector<std::string> address_contents(const std::vector<CfDnsRecord>& records);
// The same, each text once, in first-seen order.
std::vector<std::string> distinct_addresses(const std::vector<CfDnsRecord>& records);
// The server's `ip_addresses` when it is an array of texts only; otherwise none.
std::vector<std::string> server_ips(const entity::Server& server);
// An address of the server (its addresses, or its ssh_host), byte for byte among the zone's.
bool server_matches_ips(const std::vector<std::string>& zone_addresses, const entity::Server& server);
// The server as a candidate of a zone with these addresses, when anything matches.
std::optional<MatchCandidate> match_candidate(const std::vector<std::string>& zone_addresses,
                                              const entity::Server& server);
// The one-line verdict on a zone.
std::string match_reason(bool dns_failed, std::size_t linked, const std::vector<MatchCandidate>& candidates);

// ---- Analytics ----------------------------------------------------------------------------------

// "today"/"now", a valid date in the form year-month-day, leading zeros optional (returned
// unchanged), "Nd" or "Nh" back from today (leading
// hyphens ignored, an optional "+"), or the fallback. A count reaching past the calendar's range
// gives the fallback too.
std::string resolve_analytics_date(std::string_view text, Date today, Date fallback);

// The fixed GraphQL query of the per-day request groups.
extern const std::string_view kAnalyticsQuery;

struct AnalyticsTotals {
  std::uint64_t requests = 0;
  std::uint64_t cached_requests = 0;
  std::uint64_t bytes = 0;
  std::uint64_t cached_bytes = 0;
  std::uint64_t threats = 0;
  std::uint64_t unique_visitors = 0;
  std::uint64_t page_views = 0;
  std::map<std::string, std::uint64_t> status_map;  // keys in text order
};
BOOST_DESCRIBE_STRUCT(AnalyticsTotals, (),
                      (requests, cached_requests, bytes, cached_bytes, threats, unique_visitors, page_views,
                       status_map))

struct AnalyticsResponse {
  AnalyticsTotals totals;
};
BOOST_DESCRIBE_STRUCT(AnalyticsResponse, (), (totals))

// The sums over the day groups; a value that is not an unsigned integer counts as 0.
AnalyticsTotals sum_day_groups(const boost::json::array& groups);

// The GraphQL answer judged: "Cloudflare GraphQL error: {}" for a non-empty `errors`, "No analytics
// data" without a usable day-group array, the totals otherwise.
Outcome<AnalyticsTotals> read_analytics_answer(const boost::json::value& answer);

}  // namespace quorindale::cloudflare
