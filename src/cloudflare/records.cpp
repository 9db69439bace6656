/*
 * Decides which servers a zone's DNS address records point at, and turns analytics requests and
 * answers into dates and totals. On the matching side, the contents of address records are
 * compared as plain text with a server's addresses and SSH host, and the resulting candidates feed
 * a one-line verdict. On the analytics side, a loose date text becomes a calendar date, and the
 * GraphQL answer is checked for errors and shape before its day groups are summed. Nothing here
 * does I/O or keeps state between calls.
 */
#include "cloudflare/records.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "firewall/queries.hpp"

namespace quorindale::cloudflare {

namespace bj = boost::json;

// The initialiser is positional, so its order must follow the fields of ZoneWithServers. Several
// neighbours share a type, and swapping two of them would still compile.
ZoneWithServers zone_with_servers(const entity::CloudflareZone& row, std::vector<LinkedServer> servers) {
  return ZoneWithServers{row.id,   row.zone_id,          row.name,          row.status,     row.paused,
                         row.development_mode, row.plan, std::move(servers), row.created_at, row.updated_at};
}

namespace {

bool is_address_record(const CfDnsRecord& r) { return r.type_ == "A" || r.type_ == "AAAA"; }

// Plain text equality, with no address normalisation: "2001:DB8::1" does not match "2001:db8::1".
bool contains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace

std::vector<std::string> address_contents(const std::vector<CfDnsRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) {
    if (is_address_record(r)) out.push_back(r.content);
  }
  return out;
}

std::vector<std::string> distinct_addresses(const std::vector<CfDnsRecord>& records) {
  std::vector<std::string> out;
  // The list being walked is a temporary that lives until the loop ends, so its texts can be moved
  // out. The move comes after the lookup, which still needs the text.
  for (auto& address : address_contents(records)) {
    if (!contains(out, address)) out.push_back(std::move(address));
  }
  return out;
}

std::vector<std::string> server_ips(const entity::Server& server) { return firewall::server_addresses(server); }

// Gives true exactly when match_candidate would return a candidate, but stops at the first hit. A
// change to the matching rule has to be made in both.
bool server_matches_ips(const std::vector<std::string>& zone_addresses, const entity::Server& server) {
  for (const auto& ip : server_ips(server)) {
    if (contains(zone_addresses, ip)) return true;
  }
  return server.ssh_host && contains(zone_addresses, *server.ssh_host);
}

std::optional<MatchCandidate> match_candidate(const std::vector<std::string>& zone_addresses,
                                              const entity::Server& server) {
  MatchCandidate c{server.id, server.hostname, server_ips(server), server.ssh_host, {}};
  for (const auto& ip : c.server_ips) {
    if (contains(zone_addresses, ip)) c.matching_ips.push_back(ip);
  }
  if (server.ssh_host && contains(zone_addresses, *server.ssh_host)) c.matching_ips.push_back(*server.ssh_host + " (ssh_host)");
  if (c.matching_ips.empty()) return std::nullopt;
  return c;
}

// The order of the tests sets the precedence: a DNS failure hides everything else, and existing
// links hide the candidates. With no links, one candidate is named, while two give "2 servers
// match" and call for a manual link.
std::string match_reason(bool dns_failed, std::size_t linked, const std::vector<MatchCandidate>& candidates) {
  if (dns_failed) return "Cannot check — DNS read permission missing on API token";
  if (linked > 0) return "Linked to " + std::to_string(linked) + " server(s)";
  if (candidates.size() == 1) return "Would auto-link to " + candidates.front().hostname + " on next sync";
  if (candidates.size() > 1) return std::to_string(candidates.size()) + " servers match — ambiguous, manual link required";
  return "No server has an IP matching the zone's DNS A/AAAA records";
}

// ---- Analytics ----------------------------------------------------------------------------------

namespace {

// An optional "+" and decimal digits that fit a signed 64-bit number.
std::optional<std::int64_t> count_of(std::string_view s) {
  // std::from_chars takes no leading plus, so one is removed here; a second one fails the digit
  // test below. That test also refuses a minus, so a result is never negative.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Digits alone may still be too large: 9223372036854775808 is one past the signed maximum and
  // gives no value.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// The date `days` before today, when the calendar holds it (year -32767 and later).
std::optional<Date> days_before(Date today, std::int64_t days) {
  constexpr Date kFirst{std::chrono::year::min() / std::chrono::January / 1};
  const std::int64_t kEarliest = kFirst.time_since_epoch().count();
  const std::int64_t now = today.time_since_epoch().count();
  // Compared before subtracting, so a huge count cannot overflow the subtraction below. This
  // relies on `days` not being negative, which count_of ensures.
  if (days > now - kEarliest) return std::nullopt;
  return Date{std::chrono::days{now - days}};
}

// Year, month and day as "%Y-%m-%d" reads them: 1 to 4, 1 to 2 and 1 to 2 digits (padded or not)
// joined by hyphens, nothing after, forming a date of the calendar.
bool reads_as_date(std::string_view text) {
  int parts[3] = {0, 0, 0};
  const std::size_t widths[3] = {4, 2, 2};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (text.empty() || text.front() != '-') return false;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    // The width stops each part early, so in "2024-001-05" the month takes "00" and the next
    // character is not a hyphen, which refuses the text.
    while (digits < text.size() && digits < widths[i] && text[digits] >= '0' && text[digits] <= '9') {
      parts[i] = parts[i] * 10 + (text[digits] - '0');
      ++digits;
    }
    if (digits == 0) return false;
    text.remove_prefix(digits);
  }
  if (!text.empty()) return false;
  using namespace std::chrono;
  // Digits in the right places are not enough: 2024-02-29 passes, 2023-02-29 does not.
  return year_month_day{year{parts[0]}, month{static_cast<unsigned>(parts[1])}, day{static_cast<unsigned>(parts[2])}}.ok();
}

std::uint64_t unsigned_of(const bj::value* v) {
  if (!v) return 0;
  // Boost.JSON holds a parsed integer as signed when it fits and as unsigned only above that, so
  // both kinds must be read.
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return 0;
}

// Passes a null through, so lookups can be nested and a missing step anywhere yields null.
const bj::value* member(const bj::value* v, std::string_view key) {
  if (!v || !v->is_object()) return nullptr;
  return v->get_object().if_contains(key);
}

}  // namespace

std::string resolve_analytics_date(std::string_view text, Date today, Date fallback) {
  if (text == "today" || text == "now") return format_date(today);
  if (reads_as_date(text)) return std::string(text);
  std::string_view rest = text;
  while (!rest.empty() && rest.front() == '-') rest.remove_prefix(1);
  // Empty text and text of hyphens alone end here, before back() is called on an empty view.
  if (rest.empty()) return format_date(fallback);
  const char unit = rest.back();
  if (unit == 'd' || unit == 'h') {
    if (auto n = count_of(rest.substr(0, rest.size() - 1))) {
      // Hours count as whole days, rounded down: "-36h" goes back one day and "23h" stays on
      // today. With today at 2024-03-05, "-7d" gives 2024-02-27.
      if (auto d = days_before(today, unit == 'd' ? *n : *n / 24)) return format_date(*d);
    }
  }
  return format_date(fallback);
}

// The field names must agree with those looked up in sum_day_groups and read_analytics_answer; a
// mismatch there would count as 0 or as no data.
const std::string_view kAnalyticsQuery =
    "query ($zoneTag: string!, $since: string!, $until: string!) {\n"
    "          viewer {\n"
    "            zones(filter: {zoneTag: $zoneTag}) {\n"
    "              httpRequests1dGroups(limit: 1000, filter: {date_geq: $since, date_leq: $until}) {\n"
    "                sum {\n"
    "                  requests\n"
    "                  cachedRequests\n"
    "                  bytes\n"
    "                  cachedBytes\n"
    "                  threats\n"
    "                  pageViews\n"
    "                  responseStatusMap { edgeResponseStatus requests }\n"
    "                }\n"
    "                uniq { uniques }\n"
    "              }\n"
    "            }\n"
    "          }\n"
    "        }";

AnalyticsTotals sum_day_groups(const bj::array& groups) {
  AnalyticsTotals t;
  for (const auto& group : groups) {
    const bj::value* sum = member(&group, "sum");
    t.requests += unsigned_of(member(sum, "requests"));
    t.cached_requests += unsigned_of(member(sum, "cachedRequests"));
    t.bytes += unsigned_of(member(sum, "bytes"));
    t.cached_bytes += unsigned_of(member(sum, "cachedBytes"));
    t.threats += unsigned_of(member(sum, "threats"));
    t.page_views += unsigned_of(member(sum, "pageViews"));
    if (const bj::value* statuses = member(sum, "responseStatusMap"); statuses && statuses->is_array()) {
      for (const auto& entry : statuses->get_array()) {
        // An entry without a usable status is counted under the key "0".
        auto key = std::to_string(unsigned_of(member(&entry, "edgeResponseStatus")));
        t.status_map[key] += unsigned_of(member(&entry, "requests"));
      }
    }
    // Daily figures are added up, so a visitor seen on two days counts twice.
    t.unique_visitors += unsigned_of(member(member(&group, "uniq"), "uniques"));
  }
  return t;
}

Outcome<AnalyticsTotals> read_analytics_answer(const bj::value& answer) {
  // Errors are tested first, so an answer carrying both errors and data is refused.
  if (const bj::value* errors = member(&answer, "errors"); errors && errors->is_array() && !errors->get_array().empty())
    return tl::unexpected("Cloudflare GraphQL error: " + join_messages(collect_graphql_error_messages(errors->get_array())));
  const bj::value* zones = member(member(member(&answer, "data"), "viewer"), "zones");
  // The emptiness test guards front() below, and only the first zone is read. An empty list of day
  // groups is still a success, with all totals 0.
  if (!zones || !zones->is_array() || zones->get_array().empty()) return tl::unexpected(std::string("No analytics data"));
  const bj::value* groups = member(&zones->get_array().front(), "httpRequests1dGroups");
  if (!groups || !groups->is_array()) return tl::unexpected(std::string("No analytics data"));
  return sum_day_groups(groups->get_array());
}

}  // namespace quorindale::cloudflare
