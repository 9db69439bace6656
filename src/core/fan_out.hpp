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
#include <functional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"

namespace quorindale::core {

using Task = std::function<boost::asio::awaitable<Result<void>>()>;

boost::asio::awaitable<Result<void>> run_side_by_side(std::vector<Task> tasks);

}  // namespace quorindale::core
