#include "core/fan_out.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/semaphore.hpp"

namespace quorindale::core {

namespace asio = boost::asio;

namespace {

struct FanOut {
  std::vector<asio::cancellation_signal> cancel;
  std::size_t pending = 0;
  std::optional<Error> error;
  std::unique_ptr<asio::steady_timer> done;
};

}  // namespace

namespace {

// The fan-out's bookkeeping (the count, the first error, the timer) is touched by every task; all of
// them and the waiter run on one strand, so a multi-threaded runtime never races on it.
asio::awaitable<Result<void>> run_on_strand(std::vector<Task> tasks) {
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<FanOut>();
  state->cancel = std::vector<asio::cancellation_signal>(tasks.size());
  state->pending = tasks.size();
  state->done = std::make_unique<asio::steady_timer>(ex, std::chrono::steady_clock::time_point::max());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    asio::co_spawn(
        ex,
        [task = std::move(tasks[i]), state]() -> asio::awaitable<void> {
          // A task that throws counts as failed: the wait must still see it end.
          Result<void> r;
          try {
            r = co_await task();
          } catch (const std::exception& e) {
            r = fail(e.what());
          }
          if (!r && !state->error) state->error = r.error();
          --state->pending;
          if (state->pending == 0 || state->error) state->done->cancel();
        },
        asio::bind_cancellation_slot(state->cancel[i].slot(), [](std::exception_ptr) {}));
  }
  while (state->pending > 0 && !state->error) {
    boost::system::error_code ec;
    co_await state->done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (state->error) {
    for (auto& c : state->cancel) c.emit(asio::cancellation_type::terminal);
    co_return fail(*state->error);
  }
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> run_side_by_side(std::vector<Task> tasks) {
  if (tasks.empty()) co_return Result<void>{};
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  co_return co_await asio::co_spawn(strand, run_on_strand(std::move(tasks)), asio::use_awaitable);
}

asio::awaitable<void> run_each_bounded(std::vector<Job> jobs, std::size_t limit, JobFailure on_failure) {
  if (jobs.empty()) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto places = std::make_shared<AsyncSemaphore>(limit);
  // One place per job, held until the job's frame is gone: taking them all back afterwards is the
  // join. The semaphore is safe from any thread, so jobs may end on any of the runtime's threads.
  auto running = std::make_shared<AsyncSemaphore>(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    auto held = co_await running->acquire();
    asio::co_spawn(
        ex,
        [job = std::move(jobs[i]), places, held = std::move(held), on_failure, i]() -> asio::awaitable<void> {
          auto permit = co_await places->acquire();
          std::string failure;
          try {
            co_await job();
          } catch (const std::exception& e) {
            failure = fmt::format("task {} panicked: {}", i, e.what());
          } catch (...) {
            failure = fmt::format("task {} panicked", i);
          }
          if (!failure.empty() && on_failure) on_failure(i, failure);
        },
        asio::detached);
  }
  // Every place is kept until all are back: a place given back at once would be taken again.
  std::vector<AsyncSemaphore::Permit> ended;
  ended.reserve(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) ended.push_back(co_await running->acquire());
}

asio::awaitable<void> run_on_schedule(std::chrono::seconds period, std::function<asio::awaitable<void>()> cycle) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto due = std::chrono::steady_clock::now();  // the first cycle runs at once
  for (;;) {
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
    // Missed ticks fire at once, so an overrun is caught up with cycles back to back.
    due += period;
    co_await cycle();
  }
}

}  // namespace quorindale::core
