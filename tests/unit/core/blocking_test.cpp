#include "core/blocking.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <chrono>

using namespace quorindale;
namespace asio = boost::asio;

TEST(RunBlocking, ResultsAndExceptionsComeBackToTheCallerThread) {
  asio::io_context ioc;
  std::thread::id io_thread = std::this_thread::get_id(), ran_on, resumed_on;
  int value = 0;
  bool caught = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        value = co_await run_blocking([&] {
          ran_on = std::this_thread::get_id();
          return 41 + 1;
        });
        resumed_on = std::this_thread::get_id();
        try {
          co_await run_blocking([] { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error&) {
          caught = true;
        }
      },
      asio::detached);
  ioc.run();
  EXPECT_EQ(value, 42);
  EXPECT_NE(ran_on, io_thread);
  EXPECT_EQ(resumed_on, io_thread);
  EXPECT_TRUE(caught);
}

TEST(RunBlocking, ManyBlockingJobsDoNotHoldTheIoThread) {
  asio::io_context ioc;
  int done = 0;
  std::atomic<int> running = 0, most = 0;
  for (int i = 0; i < 64; ++i) {
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          co_await run_blocking([&] {
            int now = ++running;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            --running;
          });
          ++done;
        },
        asio::detached);
  }
  ioc.run();
  EXPECT_EQ(done, 64);
  // The jobs ran side by side on the pool, not one after another on the I/O thread.
  EXPECT_GT(most.load(), 8);
}
