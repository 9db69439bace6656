#pragma once
// The clone routes that prepare and start a clone: preflight checks, the fix command, the SSH trust
// set-up, the creation of a job with its analysis task, and the job list and detail.
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "state/app_state.hpp"
#include "clone/job.hpp"
#include "http/message.hpp"
#include "ssh/client.hpp"

namespace quorindale::clone {

boost::asio::awaitable<http::Response> clone_preflight(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> run_clone_fix(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> setup_clone_connectivity(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> create_clone_job(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> list_clone_jobs(http::Request& req, AppState& st);
boost::asio::awaitable<http::Response> get_clone_job(http::Request& req, AppState& st);

// The analysis of a new job's source, started detached by the creation route: connects, analyses,
// and writes the manifest and "awaiting_approval", or "failed" with the reason, unless the job
// finished (was cancelled) meanwhile.
boost::asio::awaitable<void> run_clone_analysis(Uuid job_id, db::Db db, ssh::Target source,
                                                std::uint64_t timeout_secs);

}  // namespace quorindale::clone
