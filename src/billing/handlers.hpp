#pragma once
// Billing: the global billing settings, the overhead items, each server's tax-inclusive costs and
// revenue, and the margin summary over the servers a caller may see. Amounts are stored and summed
// as they are: nothing here rounds, converts a currency or applies VAT. Every database failure is
// answered 500 with the database error's own text, and nothing is logged.
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>

#include "state/app_state.hpp"
#include "api/context.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"
#include "entity/billing_overhead.hpp"
#include "entity/server.hpp"
#include "entity/server_group.hpp"
#include "http/message.hpp"

namespace quorindale::billing {

// ---- settings ------------------------------------------------------------------------------------

// Stored as one JSON object under the "billing" key of app_settings; every key must be there for the
// stored value to count, or the defaults stand.
struct BillingSettings {
  bool enabled = false;
  double default_vat_rate = 20.0;  // percent
  std::string currency = "EUR";
};
BOOST_DESCRIBE_STRUCT(BillingSettings, (), (enabled, default_vat_rate, currency))

// Absent or null leaves the setting as it is.
struct UpdateBillingSettings {
  std::optional<bool> enabled;
  std::optional<double> default_vat_rate;
  std::optional<std::string> currency;
};
BOOST_DESCRIBE_STRUCT(UpdateBillingSettings, (), (enabled, default_vat_rate, currency))

// The stored value of app_settings "billing" as settings: the defaults when the row is absent or its
// value does not read as all three settings.
BillingSettings settings_from_stored(const std::optional<boost::json::value>& stored);

// The settings after an update, or the refusal text (status 400). The rate is checked before the
// currency; the currency is kept exactly as sent once it holds something other than white space.
tl::expected<BillingSettings, std::string> apply_settings_update(BillingSettings current,
                                                                 const UpdateBillingSettings& update);

// ---- overhead items ------------------------------------------------------------------------------

struct CreateOverheadItem {
  std::string name;
  double amount_ttc = 0;
  std::optional<std::string> notes;
};
BOOST_DESCRIBE_STRUCT(CreateOverheadItem, (), (name, amount_ttc, notes))

struct UpdateOverheadItem {
  std::optional<std::string> name;
  std::optional<double> amount_ttc;
  std::optional<std::string> notes;  // a blank text clears the notes; null leaves them
};
BOOST_DESCRIBE_STRUCT(UpdateOverheadItem, (), (name, amount_ttc, notes))

// Largest amount first; equal amounts keep their order.
void sort_overhead(std::vector<entity::BillingOverhead>& items);

// ---- per-server figures --------------------------------------------------------------------------

// Every PUT replaces the four amounts and the note (absent or null clears them); the VAT flag
// changes only when it is given as true or false.
struct UpdateServerBilling {
  std::optional<double> cost_server_ttc;
  std::optional<double> cost_maintenance_ttc;
  std::optional<double> cost_extra_ttc;
  std::optional<double> revenue_ttc;
  std::optional<std::string> notes;
  std::optional<bool> vat_applicable;
};
BOOST_DESCRIBE_STRUCT(UpdateServerBilling, (),
                      (cost_server_ttc, cost_maintenance_ttc, cost_extra_ttc, revenue_ttc, notes, vat_applicable))

struct ServerBillingResponse {
  Uuid server_id;
  std::optional<double> cost_server_ttc;
  std::optional<double> cost_maintenance_ttc;
  std::optional<double> cost_extra_ttc;
  std::optional<double> revenue_ttc;
  std::optional<std::string> notes;
  bool vat_applicable = true;
};
BOOST_DESCRIBE_STRUCT(ServerBillingResponse, (),
                      (server_id, cost_server_ttc, cost_maintenance_ttc, cost_extra_ttc, revenue_ttc, notes,
                       vat_applicable))

ServerBillingResponse server_billing_response(const entity::Server& s);

// ---- summary -------------------------------------------------------------------------------------

struct BillingTotals {
  double cost_server_ttc = 0;
  double cost_maintenance_ttc = 0;
  double cost_extra_ttc = 0;
  double cost_total_ttc = 0;
  double revenue_ttc = 0;
  double margin_ttc = 0;
  std::optional<double> margin_percent;  // only when the revenue is above 0
};
BOOST_DESCRIBE_STRUCT(BillingTotals, (),
                      (cost_server_ttc, cost_maintenance_ttc, cost_extra_ttc, cost_total_ttc, revenue_ttc,
                       margin_ttc, margin_percent))

struct GroupBillingSummary {
  std::optional<Uuid> group_id;
  std::optional<std::string> group_name;
  std::optional<std::string> group_color;
  std::uint64_t server_count = 0;
  BillingTotals totals;
};
BOOST_DESCRIBE_STRUCT(GroupBillingSummary, (), (group_id, group_name, group_color, server_count, totals))

struct ServerBillingRow {
  Uuid server_id;
  std::string hostname;
  std::optional<Uuid> group_id;
  std::optional<std::string> group_name;
  std::optional<double> cost_server_ttc;
  std::optional<double> cost_maintenance_ttc;
  std::optional<double> cost_extra_ttc;
  std::optional<double> revenue_ttc;
  double cost_total_ttc = 0;
  double margin_ttc = 0;
  std::optional<double> margin_percent;
  bool vat_applicable = true;
};
BOOST_DESCRIBE_STRUCT(ServerBillingRow, (),
                      (server_id, hostname, group_id, group_name, cost_server_ttc, cost_maintenance_ttc,
                       cost_extra_ttc, revenue_ttc, cost_total_ttc, margin_ttc, margin_percent, vat_applicable))

struct BillingSummary {
  double vat_rate = 0;
  std::string currency;
  std::uint64_t server_count = 0;
  std::uint64_t configured_count = 0;
  BillingTotals server_totals;
  double overhead_total_ttc = 0;
  BillingTotals totals;
  std::vector<GroupBillingSummary> by_group;
  std::vector<ServerBillingRow> servers;
  std::vector<entity::BillingOverhead> overhead;
};
BOOST_DESCRIBE_STRUCT(BillingSummary, (),
                      (vat_rate, currency, server_count, configured_count, server_totals, overhead_total_ttc,
                       totals, by_group, servers, overhead))

// Sums of the rows' amounts (null counts as 0), their total cost, margin and margin percentage.
BillingTotals sum_billing_totals(const std::vector<ServerBillingRow>& rows);

// The summary of the given (already visible) servers, in their order, with every group of every
// organisation available for names and colours, and every overhead item.
BillingSummary build_billing_summary(const BillingSettings& settings, const std::vector<entity::Server>& servers,
                                     const std::vector<entity::ServerGroup>& groups,
                                     std::vector<entity::BillingOverhead> overhead);

// ---- routes (user router) ------------------------------------------------------------------------

// GET and PUT /api/v1/settings/billing
boost::asio::awaitable<http::Response> get_billing_settings(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> update_billing_settings(http::Request& req, AppState& st);
// GET and PUT /api/v1/servers/:id/billing
boost::asio::awaitable<http::Response> get_server_billing(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> update_server_billing(http::Request& req, AppState& st);
// GET /api/v1/billing/summary
boost::asio::awaitable<http::Response> get_billing_summary(http::Request& req, AppState& st);
// GET and POST /api/v1/billing/overhead, PUT and DELETE /api/v1/billing/overhead/:id
boost::asio::awaitable<http::Response> list_overhead_items(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> create_overhead_item(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> update_overhead_item(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> delete_overhead_item(http::Request& req, AppState& st);

}  // namespace quorindale::billing
