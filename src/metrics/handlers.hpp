#pragma once
// The agent's metrics endpoint, POST /api/v1/metrics.
//
// The agent authenticates with its server's API key in the X-API-Key header; the key is looked up
// through the agent-key cache (servers/agent_keys.hpp), so a known key costs no query. The report
// is read by metrics/payload.hpp, turned into rows by metrics/rows.hpp and stored whole or not at
// all by metrics/store.hpp.
#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "state/app_state.hpp"
#include "http/message.hpp"

namespace quorindale::api {

// The largest report body read.
inline constexpr std::size_t kMetricsBodyLimit = 1'048'576;

boost::asio::awaitable<http::Response> ingest_metrics(http::Request& req, AppState& state);

// The report body as the connection reads it: the key header is checked first (no body byte is read
// without it), then at most kMetricsBodyLimit bytes; the failures in the endpoint's own texts.
const http::BodyRule& metrics_body_rule();

}  // namespace quorindale::api
