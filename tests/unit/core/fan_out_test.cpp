/*
 * Runs twelve coroutine jobs through run_each_bounded on an io_context served by four threads. The
 * atomics record how many jobs worked at once and how many ended, and the caller samples the
 * second count when it resumes, so the checks cover the bound, the wait for all jobs and the
 * report of the one that throws.
 */
#include "core/fan_out.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

using namespace quorindale;
namespace asio = boost::asio;

TEST(RunEachBounded, ReturnsAfterEveryJobAndBoundsThoseWorkingOnManyThreads) {
  asio::io_context io(4);
  std::atomic<int> working{0}, most{0}, ended{0};
  std::vector<std::string> failures;
  int ended_at_return = -1;
  std::vector<core::Job> jobs;
  for (int i = 0; i < 12; ++i) {
    jobs.push_back([&, i]() -> asio::awaitable<void> {
      int now = ++working;
      int seen = most.load();
      // A failed exchange reloads seen, so the loop stops once the stored peak is at least now and
      // no thread can lower it.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(5 + i % 3 * 10));
      co_await pause.async_wait(asio::use_awaitable);
      --working;
      ++ended;
      // Thrown after both counters moved, so the failing job still counts among the 12 ended.
      if (i == 4) throw std::runtime_error("exploded");
    });
  }
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await core::run_each_bounded(std::move(jobs), 5, [&](std::size_t, const std::string& what) {
          failures.push_back(what);
        });
        ended_at_return = ended.load();
      },
      asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  EXPECT_EQ(ended_at_return, 12);
  EXPECT_EQ(most.load(), 5);
  EXPECT_EQ(failures, std::vector<std::string>{"task 4 panicked: exploded"});
}
