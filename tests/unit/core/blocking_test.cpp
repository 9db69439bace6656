#include "core/blocking.hpp"
#include "core/run_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <chrono>
#include <future>

using namespace quorindale;
namespace asio = boost::asio;
using namespace std::chrono_literals;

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

// The owner of a context may destroy it as soon as its run() has returned: by then no pool thread
// is still inside the post of a completion into it. (A sanitizer build sees the race otherwise.)
TEST(RunBlocking, AContextMayGoAsSoonAsItsRunReturns) {
  for (int i = 0; i < 300; ++i) {
    auto ioc = std::make_unique<asio::io_context>();
    int value = 0;
    asio::co_spawn(*ioc, [&]() -> asio::awaitable<void> { value = co_await run_blocking([i] { return i; }); },
                   asio::detached);
    ioc->run();
    ioc.reset();
    ASSERT_EQ(value, i);
  }
}

// A set that ends while blocking work still owes one of its contexts a completion: the contexts
// that ran out of work end, the owed one is kept, and the late completion is queued there and never
// run (a sanitizer build would see a write into a destroyed context otherwise).
TEST(ContextSet, EndingKeepsAContextThatIsStillOwedACompletion) {
  // The job holds its own shares of the promises: it outlives this test's locals.
  auto resumed = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::promise<void>>();
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  auto running = started->get_future();
  {
    ContextSet set(2);
    asio::co_spawn(
        set.executor(0),
        [started, gate, resumed]() -> asio::awaitable<void> {
          auto job = [started, gate] {
            started->set_value();
            gate.wait();
          };
          co_await run_blocking(job);
          *resumed = true;
        },
        asio::detached);
    running.wait();
    set.release();
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(set.finished());  // the owed context still has work
  }
  go.set_value();
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(*resumed);
}

TEST(ContextSet, AReleasedSetFinishesOnceItsWorkIsDone) {
  ContextSet set(3);
  std::atomic<int> ran{0};
  for (std::size_t i = 0; i < 6; ++i) {
    asio::co_spawn(
        set.pick(),
        [&]() -> asio::awaitable<void> {
          co_await run_blocking([] { std::this_thread::sleep_for(20ms); });
          ++ran;
        },
        asio::detached);
  }
  set.release();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!set.finished() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(set.finished());
  EXPECT_EQ(ran.load(), 6);
}
