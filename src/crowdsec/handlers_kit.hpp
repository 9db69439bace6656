#pragma once
// What the CrowdSec handlers share: the refusal of callers who are not global administrators, the
// reply to a database failure, the lookup of the active CrowdSec server, and the JSON answer.
// Internal to the CrowdSec routes.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "state/app_state.hpp"
#include "api/context.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/uuid.hpp"
#include "crowdsec/crowdsec.hpp"
#include "entity/crowdsec_server.hpp"
#include "http/message.hpp"

namespace quorindale::crowdsec {

template <class T>
using Answer = tl::expected<T, http::Response>;

// 403 "Global admin required" for a caller without the flag.
std::optional<http::Response> require_global_admin(const api::AuthContext& ctx);

// The handler kit's answer to values the database refused (400, 404 or 409 with the refusal's
// text); any other database error is 500 "Database error", after the ERROR line "Database error: {}".
http::Response crowdsec_internal_error(const Error& e);

// The active CrowdSec server (enabled, updated last): 503 "No CrowdSec server configured" when
// there is none, the internal-error reply on a database failure.
boost::asio::awaitable<Answer<entity::CrowdsecServer>> load_active_crowdsec_row(const AppState& st);
// Its id alone.
boost::asio::awaitable<Answer<Uuid>> load_active_crowdsec_server(const AppState& st);

// The engine's error replies as answers.
http::Response error_reply(ErrorReply reply);
// NotConfigured 503; Ssh and RemoteFailed 502; Parse 502 after a WARN line.
http::Response ssh_bridge_error_into_response(const SshBridgeError& e);
// NotFound 503 with advice on the record's cscli settings; Timeout 504; Argument 400; the others 502.
http::Response cscli_error_into_response(const CscliError& e);

// The SSH-bridge target of the active CrowdSec server and that server's id: the lookup's replies
// (a database failure answered 500 with its text, not logged), or 503 when the row has no ssh_host.
struct BridgeTarget {
  CrowdSecSshTarget target;
  Uuid server_id;
};
boost::asio::awaitable<Answer<BridgeTarget>> active_ssh_bridge_target(const AppState& st);
// How cscli is reached for the active CrowdSec server: the lookup's replies, or 503 with the
// runner's text when the row cannot be reached that way.
boost::asio::awaitable<Answer<CscliTarget>> active_cscli_target(const AppState& st);

// Wakes the synchronisation when it runs (it is off by configuration otherwise).
void wake_sync(const AppState& st);

// 200 with the value written as JSON.
template <class T>
http::Response json_answer(const T& value) {
  return http::json(200, json::write(value));
}

}  // namespace quorindale::crowdsec
