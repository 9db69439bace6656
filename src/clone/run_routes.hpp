#pragma once
// The clone routes that plan, run, cancel and follow a job: POST /clone-jobs/:id/plan, /execute and
// /cancel on the user router, and the progress stream GET /clone-jobs/:id/stream on the public
// router (a WebSocket; the `token` query parameter authenticates).
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "state/app_state.hpp"
#include "http/message.hpp"

namespace quorindale::clone {

inline constexpr std::string_view kCloneRouteLogTarget = "quorindale_server::api::clone";

boost::asio::awaitable<http::Response> plan_clone_job(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> execute_clone_job(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> cancel_clone_job(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> stream_clone_job(http::Request& req, AppState& st);

}  // namespace quorindale::clone
