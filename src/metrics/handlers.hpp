#pragma once
// The agent's metrics endpoint, POST /api/v1/metrics.
//
// The agent authenticates with its server's API key in the X-API-Key header; the key is looked up
// through the agent-key cache (servers/agent_keys.hpp), so a known key costs no query. The report
// is read by metrics/payload.hpp, turned into rows by metrics/rows.hpp and stored whole or not at
// all by metrics/store.hpp.
#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "http/message.hpp"

namespace quorindale::api {

// The largest report body read.
inline constexpr std::size_t kMetricsBodyLimit = 1'048'576;

boost::asio::awaitable<http::Response> ingest_metrics(http::Request& req, AppState& state);

}  // namespace quorindale::api
