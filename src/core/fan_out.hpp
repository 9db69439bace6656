#pragma once
// Work of one engine cycle run side by side: every task starts at once on the caller's executor,
// and the cycle waits for all of them. The first failure ends the wait, cancels the tasks still
// running and is returned; the others' results are then not waited for.
//
//   std::vector<core::Task> tasks;
//   for (const auto& table : kTables)
//     tasks.push_back([db, table]() -> asio::awaitable<Result<void>> { ... });
//   auto r = co_await core::run_side_by_side(std::move(tasks));
//
// A task owns what it uses (captured by value): a cancelled task may still be finishing when the
// cycle has returned.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"

namespace quorindale::core {

using Task = std::function<boost::asio::awaitable<Result<void>>()>;

boost::asio::awaitable<Result<void>> run_side_by_side(std::vector<Task> tasks);

// Work of an engine cycle over many items (servers, host names): every job is started at once on
// the caller's executor, at most `limit` of them work at a time (the others wait for a place in
// the order they were started), and the call returns when every job has ended. A job that throws
// ends alone: `on_failure` gets its index and a description ("task 3 panicked: ..."), and the
// others go on. Jobs own what they use (captured by value).
using Job = std::function<boost::asio::awaitable<void>()>;
using JobFailure = std::function<void(std::size_t index, const std::string& description)>;

boost::asio::awaitable<void> run_each_bounded(std::vector<Job> jobs, std::size_t limit, JobFailure on_failure);

// Runs `cycle` at once and then on the schedule start + k * period, never returning. A cycle that
// overruns is followed at once by one cycle per tick it missed, until the schedule is caught up;
// a cycle never starts before the previous one has ended.
boost::asio::awaitable<void> run_on_schedule(std::chrono::seconds period, std::function<boost::asio::awaitable<void>()> cycle);

}  // namespace quorindale::core
