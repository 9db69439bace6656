// Changes to the CrowdSec installation: manual decisions and their removal through the local API,
// and the removal of machines and bouncers through cscli. All are for global administrators; each
// success wakes the synchronisation, which brings the local copies up to date.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "api/kit.hpp"
#include "core/log.hpp"
#include "core/client_text.hpp"
#include "core/text.hpp"
#include "crowdsec/handlers.hpp"
#include "crowdsec/handlers_kit.hpp"
#include "http/extract.hpp"

namespace quorindale::crowdsec {

namespace asio = boost::asio;

struct DecisionDeleteQuery {
  std::optional<std::string> ip, range, scope, value, origin, scenario;
};
BOOST_DESCRIBE_STRUCT(DecisionDeleteQuery, (), (ip, range, scope, value, origin, scenario))

namespace {

http::Response ok_answer() { return http::json(200, R"({"ok":true})"); }

// The local API's filter keys, always in this order whatever the order of the request. Its delete
// knows a scope as "scopes" and matches a scenario whole under "scenario"; it refuses the keys
// "scope" and "scenarios_containing" of its alert reads.
QueryPairs decision_filter_pairs(const DecisionDeleteQuery& q) {
  QueryPairs pairs;
  auto add = [&pairs](const char* key, const std::optional<std::string>& v) {
    if (v) pairs.emplace_back(key, *v);
  };
  add("ip", q.ip);
  add("range", q.range);
  add("scopes", q.scope);
  add("value", q.value);
  add("origin", q.origin);
  add("scenario", q.scenario);
  return pairs;
}

std::string pairs_text(const QueryPairs& pairs) {
  std::string out = "[";
  for (const auto& [k, v] : pairs) {
    if (out.size() > 1) out += ", ";
    out += k + "=" + text::bounded_for_log(v);
  }
  return out + "]";
}

// The caller and the path's text segment, in the frame's order for the cscli deletions.
struct CallerAndName {
  api::AuthContext ctx;
  std::string name;
};
http::Extracted<CallerAndName> caller_and_name(const http::Request& req) {
  auto name = http::path_param<std::string>(req.params, "id");
  if (!name) return tl::unexpected(name.error());
  auto ctx = api::auth_context_from_request_parts(req);
  if (!ctx) return tl::unexpected(ctx.error());
  return CallerAndName{std::move(*ctx), std::move(*name)};
}

}  // namespace

asio::awaitable<http::Response> add_crowdsec_decision(http::Request& req, AppState& st) {
  auto call = api::caller_and_body<AddDecisionRequest>(req);
  if (!call) co_return api::rejection(call.error());
  if (auto refused = require_global_admin(call->ctx)) co_return std::move(*refused);
  auto& body = call->body;
  if (!body.ip && !body.range) co_return http::error(400, "ip or range is required");
  // One decision covers one target: with both, one of them would be silently dropped.
  if (body.ip && body.range) co_return http::error(400, "give either ip or range, not both");

  auto client = co_await crowdsec_registry_get_client(*st.crowdsec_registry);
  if (!client) co_return error_reply(registry_error_into_response(std::move(client.error())));
  std::string target = body.ip ? *body.ip : *body.range;
  std::string duration = body.duration ? text::escape_controls(*body.duration) : std::string("(none given)");
  auto added = co_await lapi_add_decision(**client, std::move(body));
  if (!added) co_return error_reply(lapi_error_into_response(std::move(added.error())));

  logging::logger(kCrowdSecApiLogTarget)
      ->info("crowdsec ban created target={} duration={}", text::log_client(target), duration);
  wake_sync(st);
  co_return ok_answer();
}

asio::awaitable<http::Response> delete_crowdsec_decisions(http::Request& req, AppState& st) {
  auto ctx = api::auth_context_from_request_parts(req);
  if (!ctx) co_return api::rejection(ctx.error());
  auto query = http::query<DecisionDeleteQuery>(req.query);
  if (!query) co_return api::rejection(query.error());
  if (auto refused = require_global_admin(*ctx)) co_return std::move(*refused);

  auto client = co_await crowdsec_registry_get_client(*st.crowdsec_registry);
  if (!client) co_return error_reply(registry_error_into_response(std::move(client.error())));
  auto pairs = decision_filter_pairs(*query);
  if (pairs.empty())
    co_return http::error(400, "at least one filter (ip/range/scope/value/origin/scenario) is required");
  auto deleted = co_await lapi_delete_decisions(**client, pairs);
  if (!deleted) co_return error_reply(lapi_error_into_response(std::move(deleted.error())));

  logging::logger(kCrowdSecApiLogTarget)
      ->info("crowdsec decisions bulk deleted deleted={} query={}", *deleted, pairs_text(pairs));
  wake_sync(st);
  co_return http::json(200, R"({"deleted":)" + std::to_string(*deleted) + "}");
}

asio::awaitable<http::Response> delete_crowdsec_decision(http::Request& req, AppState& st) {
  auto ctx = api::auth_context_from_request_parts(req);
  if (!ctx) co_return api::rejection(ctx.error());
  auto id = http::path_param<std::int64_t>(req.params, "id");
  if (!id) co_return api::rejection(id.error());
  if (auto refused = require_global_admin(*ctx)) co_return std::move(*refused);

  auto client = co_await crowdsec_registry_get_client(*st.crowdsec_registry);
  if (!client) co_return error_reply(registry_error_into_response(std::move(client.error())));
  auto deleted = co_await lapi_delete_decision(**client, *id);
  if (!deleted) co_return error_reply(lapi_error_into_response(std::move(deleted.error())));

  logging::logger(kCrowdSecApiLogTarget)->info("crowdsec decision deleted decision_id={}", *id);
  wake_sync(st);
  co_return ok_answer();
}

namespace {

enum class Registered { Machine, Bouncer };

asio::awaitable<http::Response> delete_registered(http::Request& req, AppState& st, Registered what) {
  auto call = caller_and_name(req);
  if (!call) co_return api::rejection(call.error());
  if (auto refused = require_global_admin(call->ctx)) co_return std::move(*refused);
  auto target = co_await active_cscli_target(st);
  if (!target) co_return std::move(target.error());
  // The name reaches cscli as one argument; one that cscli would misread (a NUL, a leading "-")
  // is refused with 400 before it starts.
  tl::expected<void, CscliError> done;
  if (what == Registered::Machine) {
    done = co_await delete_machine(*target, call->name);
  } else {
    done = co_await delete_bouncer(*target, call->name);
  }
  if (!done) co_return cscli_error_into_response(done.error());
  if (what == Registered::Machine) {
    logging::logger(kCrowdSecApiLogTarget)->info("crowdsec machine deleted machine_id={}", text::log_client(call->name));
  } else {
    logging::logger(kCrowdSecApiLogTarget)->info("crowdsec bouncer deleted bouncer_id={}", text::log_client(call->name));
  }
  wake_sync(st);
  co_return ok_answer();
}

}  // namespace

asio::awaitable<http::Response> delete_crowdsec_machine(http::Request& req, AppState& st) {
  co_return co_await delete_registered(req, st, Registered::Machine);
}

asio::awaitable<http::Response> delete_crowdsec_bouncer(http::Request& req, AppState& st) {
  co_return co_await delete_registered(req, st, Registered::Bouncer);
}

}  // namespace quorindale::crowdsec
