// Views of the CrowdSec host itself, read over the SSH bridge: the hub items, the scenarios and
// the main configuration files. Each answer is held 300 seconds under a key naming the CrowdSec
// server it came from.
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "api/kit.hpp"
#include "core/json.hpp"
#include "core/json_keys.hpp"
#include "crowdsec/handlers.hpp"
#include "crowdsec/handlers_kit.hpp"

namespace quorindale::crowdsec {

namespace asio = boost::asio;

namespace {

// The stored bytes of a fresh answer, or the command's output (stored when it can be written).
asio::awaitable<tl::expected<boost::json::value, SshBridgeError>> cached_bridge_json(const AppState& st,
                                                                                    const BridgeTarget& bridge,
                                                                                    std::string_view view,
                                                                                    std::string command) {
  auto& cache = bridge_response_cache();
  auto key = bridge_cache_key(view, bridge.server_id);
  auto cached = co_await crowdsec_cache_get(cache, key, kBridgeCacheTtl);
  if (cached) {
    boost::system::error_code ec;
    auto value = boost::json::parse(*cached, ec);
    if (!ec) co_return value;  // stored sorted; an entry that no longer parses is replaced below
  }
  auto value = co_await ssh_bridge_exec(st.db, std::move(command), bridge.target, st.config->ssh);
  if (!value) co_return tl::unexpected(std::move(value.error()));
  // Objects are answered with their keys in ascending order, whatever order cscli printed.
  auto sorted = json::with_sorted_keys(*value);
  co_await crowdsec_cache_put(cache, std::move(key), boost::json::serialize(sorted));
  co_return sorted;
}

asio::awaitable<http::Response> bridge_view(const AppState& st, std::string_view view, std::string command) {
  auto bridge = co_await active_ssh_bridge_target(st);
  if (!bridge) co_return std::move(bridge.error());
  auto value = co_await cached_bridge_json(st, *bridge, view, std::move(command));
  if (!value) co_return ssh_bridge_error_into_response(value.error());
  std::string out;
  json::Writer(out).json(*value);
  co_return http::json(200, out);
}

}  // namespace

asio::awaitable<http::Response> get_crowdsec_hub(http::Request&, AppState& st) {
  co_return co_await bridge_view(st, "hub", "cscli hub list -o json");
}

asio::awaitable<http::Response> get_crowdsec_scenarios(http::Request&, AppState& st) {
  co_return co_await bridge_view(st, "scenarios", "cscli scenarios list -o json");
}

// The configuration files may hold credentials of the installation: global administrators only.
asio::awaitable<http::Response> get_crowdsec_config_files(http::Request& req, AppState& st) {
  auto ctx = api::auth_context_from_request_parts(req);
  if (!ctx) co_return api::rejection(ctx.error());
  if (auto refused = require_global_admin(*ctx)) co_return std::move(*refused);
  auto bridge = co_await active_ssh_bridge_target(st);
  if (!bridge) co_return std::move(bridge.error());

  auto& cache = bridge_response_cache();
  auto key = bridge_cache_key("config", bridge->server_id);
  if (auto cached = co_await crowdsec_cache_get(cache, key, kBridgeCacheTtl)) {
    if (auto files = json::parse<std::vector<ConfigFile>>(*cached)) co_return json_answer(*files);
  }
  auto files = co_await read_crowdsec_config_files(st.db, bridge->target, st.config->ssh);
  if (!files) co_return ssh_bridge_error_into_response(files.error());
  auto text = json::write(*files);
  co_await crowdsec_cache_put(cache, std::move(key), text);
  co_return http::json(200, std::move(text));
}

}  // namespace quorindale::crowdsec
