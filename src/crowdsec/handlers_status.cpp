/*
 * Joins the managed servers with the machines of the active CrowdSec server and answers for one
 * server or for the whole fleet. Both routes find the active server, read the rows and hand them
 * to one matching function that does no input or output. The fleet route keeps the full,
 * unfiltered result in a shared cache and applies the caller's access rights afterwards, on each
 * request. The single-server route bypasses that cache and reads the database each time.
 */
#include "crowdsec/handlers_status.hpp"

#include <unordered_map>

#include "api/kit.hpp"
#include "core/json.hpp"
#include "crowdsec/handlers.hpp"
#include "crowdsec/handlers_kit.hpp"
#include "crowdsec/route_queries.hpp"

namespace quorindale::crowdsec {

namespace asio = boost::asio;

namespace {

// An agent stores its addresses as a JSON array of texts; anything else gives no address.
std::vector<std::string> address_list(const std::optional<boost::json::value>& v) {
  std::vector<std::string> out;
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->get_array()) {
    // One element that is not a text discards the whole list, including addresses already
    // collected, so a server is never matched on part of a malformed value.
    if (!e.is_string()) return {};
    out.emplace_back(e.get_string());
  }
  return out;
}

// No heartbeat is older than any heartbeat.
bool newer(const StatusMachineRow& a, const StatusMachineRow& b) { return a.last_heartbeat > b.last_heartbeat; }

}  // namespace

ServerCrowdSecStatusList match_server_crowdsec_status(const std::vector<ServerProcessRow>& servers,
                                                      const std::vector<StatusMachineRow>& machines) {
  // The index holds pointers into machines, which must stay unchanged while it is in use. Several
  // machines can share an address, hence a list for each one.
  std::unordered_map<std::string, std::vector<const StatusMachineRow*>> by_address;
  for (const auto& m : machines) {
    if (m.ip_address) by_address[*m.ip_address].push_back(&m);
  }

  ServerCrowdSecStatusList out;
  out.reserve(servers.size());
  for (const auto& s : servers) {
    const StatusMachineRow* chosen = nullptr;
    std::optional<std::string> matched_ip;
    if (!by_address.empty()) {
      for (const auto& address : address_list(s.ip_addresses)) {
        auto it = by_address.find(address);
        if (it == by_address.end()) continue;
        for (const auto* m : it->second) {
          // The comparison is strict, so the first machine found keeps its place on a tie. With
          // addresses A and B whose machines last reported at 10:00 and 10:05, B's machine wins
          // and matched_ip becomes B; at equal times it stays A.
          if (!chosen || newer(*m, *chosen)) {
            chosen = m;
            matched_ip = address;
          }
        }
      }
    }
    // The host name counts only when no address matched, even if a machine of that name has a
    // newer heartbeat. matched_ip stays empty on this path, which tells the two kinds of match
    // apart.
    if (!chosen) {
      for (const auto& m : machines) {
        if (m.machine_id == s.hostname && (!chosen || newer(m, *chosen))) chosen = &m;
      }
    }

    ServerCrowdSecStatus status;
    status.registered = chosen != nullptr;
    // Copies the machine, because chosen points into rows that do not outlive the request while
    // the list may go into the cache.
    if (chosen) status.machine = *chosen;
    status.matched_ip = std::move(matched_ip);
    status.process_running = s.process_running;
    status.process_last_check = s.process_last_check;
    out.push_back(ServerCrowdSecStatusEntry{s.server_id, s.organization_id, s.group_id, std::move(status)});
  }
  return out;
}

asio::awaitable<Result<ServerCrowdSecStatusList>> build_server_crowdsec_status(const db::Db& db,
                                                                              std::optional<Uuid> crowdsec_server_id,
                                                                              std::optional<Uuid> server_id) {
  auto servers = co_await server_process_rows(db, server_id);
  if (!servers) co_return fail(servers.error());
  std::vector<StatusMachineRow> machines;
  // Without an active server machines stays empty, so each server is still listed, with registered
  // false and its process state filled in.
  if (crowdsec_server_id) {
    auto rows = co_await status_machine_rows(db, *crowdsec_server_id);
    if (!rows) co_return fail(rows.error());
    machines = std::move(*rows);
  }
  co_return match_server_crowdsec_status(*servers, machines);
}

std::shared_ptr<CrowdSecStatusCache> build_crowdsec_status_cache(CrowdSecStatusCache::Now now) {
  // The capacity of one fits the single fixed key that the fleet route uses.
  return std::make_shared<CrowdSecStatusCache>(1, kCrowdSecStatusTtl, std::move(now));
}

namespace {

// The id of the active CrowdSec server, or none: here no active server is no error.
asio::awaitable<Answer<std::optional<Uuid>>> active_crowdsec_server_id(const AppState& st) {
  auto row = co_await crowdsec::find_crowdsec_server(st.db);
  if (!row) co_return tl::unexpected(crowdsec_internal_error(row.error()));
  if (!*row) co_return std::optional<Uuid>{};
  co_return std::optional<Uuid>((*row)->id);
}

bool may_see(const api::AuthContext& ctx, const ServerCrowdSecStatusEntry& e) {
  return api::can_access_server(ctx, e.organization_id, e.server_id, e.group_id);
}

constexpr int kFleetKey = 0;

}  // namespace

asio::awaitable<http::Response> get_server_crowdsec_status(http::Request& req, AppState& st) {
  auto caller = api::caller_and_id(req);
  if (!caller) co_return api::rejection(caller.error());
  auto active = co_await active_crowdsec_server_id(st);
  if (!active) co_return std::move(active.error());
  auto list = co_await build_server_crowdsec_status(st.db, *active, caller->id);
  if (!list) co_return crowdsec_internal_error(list.error());
  // A server the caller may not see is answered like one that does not exist.
  if (list->empty() || !may_see(caller->ctx, list->front())) co_return api::not_found("server not found");
  co_return json_answer(list->front().status);
}

asio::awaitable<http::Response> get_fleet_crowdsec_status(http::Request& req, AppState& st) {
  auto ctx = api::auth_context_from_request_parts(req);
  if (!ctx) co_return api::rejection(ctx.error());

  // The caller is authenticated before this lookup, so a cached answer is not given to a request
  // without a valid context.
  auto list = st.crowdsec_status_cache->lookup(kFleetKey);
  if (!list) {
    auto active = co_await active_crowdsec_server_id(st);
    if (!active) co_return std::move(active.error());
    auto built = co_await build_server_crowdsec_status(st.db, *active, std::nullopt);
    if (!built) co_return crowdsec_internal_error(built.error());
    list = std::make_shared<const ServerCrowdSecStatusList>(std::move(*built));
    // Only a complete result is stored. The failures above return first, so the next request tries
    // again.
    st.crowdsec_status_cache->insert(kFleetKey, *list);
  }

  // The cached answer covers every server; each caller sees the members of the servers it may see.
  std::string out = "{";
  for (const auto& entry : **list) {
    if (!may_see(*ctx, entry)) continue;
    // The opening brace makes the length 1, so a longer text means that a member was already
    // written. Counting loop steps would go wrong here, because entries the caller may not see are
    // skipped.
    if (out.size() > 1) out += ',';
    out += '"';
    out += entry.server_id.to_string();
    out += "\":";
    json::write(out, entry.status);
  }
  out += '}';
  co_return http::json(200, out);
}

}  // namespace quorindale::crowdsec
