/*
 * Runs coroutines that compete for the places of an AsyncSemaphore on an io_context polled by the
 * test's own thread, so the order of service can be compared exactly. Where a place must outlast
 * the coroutine that took it, the permit is moved into a variable of the test, which later
 * releases or destroys it. After each such step the test calls settle, so that waiters given a
 * place can run, and then reads the recorded events and the counters.
 */
#include "core/semaphore.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <stdexcept>
#include <vector>


using namespace quorindale;
namespace asio = boost::asio;

namespace {

// Runs what is ready now; waiters of the semaphore keep the context from running out of work.
void settle(asio::io_context& io) {
  // A context that ran out of work is stopped, and poll would then return without running anything
  // until it is restarted.
  io.restart();
  // Unlike run, poll does not block, so it returns while waiters are still queued.
  io.poll();
}

}  // namespace

TEST(AsyncSemaphore, BoundsTheHoldersAndServesWaitersInOrder) {
  asio::io_context io;
  AsyncSemaphore sem(2);
  std::vector<int> order;
  std::vector<AsyncSemaphore::Permit> held;
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto permit = co_await sem.acquire();
          order.push_back(i);
          // Left in the coroutine, the permit would die at its end and the place would pass on, so
          // all five would be served by one settle.
          held.push_back(std::move(permit));
        },
        asio::detached);
  }
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  EXPECT_EQ(sem.in_use(), 2u);
  EXPECT_EQ(sem.waiting(), 3u);

  held[0].release();
  held[0].release();  // a second release gives nothing back twice
  settle(io);
  // Had the second release counted, 3 would have been served here too.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(sem.in_use(), 2u);

  held.clear();  // destroying permits gives their places back
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(sem.waiting(), 0u);
  held.clear();
  EXPECT_EQ(sem.in_use(), 0u);
}

TEST(AsyncSemaphore, AWaiterThatComesFirstIsServedAheadOfTheLine) {
  asio::io_context io;
  AsyncSemaphore sem(1);
  std::vector<int> order;
  std::vector<AsyncSemaphore::Permit> held;
  for (int i = 0; i < 4; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto permit = co_await sem.acquire(i == 3);
          order.push_back(i);
          held.push_back(std::move(permit));
        },
        asio::detached);
  }
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{0}));
  // The last permit in the vector belongs to whoever was served last: releasing 0's lets 3 in, 3's
  // lets 1 in, and 1's lets 2 in.
  for (int served = 1; served < 4; ++served) {
    held.back().release();
    settle(io);
  }
  // The one that came first, though it came last, had the next place; the others kept their order.
  EXPECT_EQ(order, (std::vector<int>{0, 3, 1, 2}));
  held.clear();
}

TEST(AsyncSemaphore, TryAcquireTakesOnlyAFreePlaceThatNobodyWaitsFor) {
  asio::io_context io;
  AsyncSemaphore sem(1);
  auto first = sem.try_acquire();
  ASSERT_TRUE(first);
  EXPECT_FALSE(sem.try_acquire());  // every place held
  EXPECT_EQ(sem.in_use(), 1u);

  bool waiter_served = false;
  AsyncSemaphore::Permit waiter_permit;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        waiter_permit = co_await sem.acquire();
        waiter_served = true;
      },
      asio::detached);
  settle(io);
  ASSERT_EQ(sem.waiting(), 1u);
  first.release();
  // The freed place went to the waiter, not to whoever asks next without waiting.
  EXPECT_FALSE(sem.try_acquire());
  settle(io);
  EXPECT_TRUE(waiter_served);
  waiter_permit.release();
  auto again = sem.try_acquire();
  EXPECT_TRUE(again);
  again.release();
  EXPECT_EQ(sem.in_use(), 0u);
}

TEST(AsyncSemaphore, ACancelledWaiterLeavesTheQueueAndTakesNoPlace) {
  asio::io_context io;
  AsyncSemaphore sem(1);
  std::vector<AsyncSemaphore::Permit> held;
  std::vector<std::string> events;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { held.push_back(co_await sem.acquire()); }, asio::detached);
  settle(io);

  asio::cancellation_signal gone;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto permit = co_await sem.acquire();
        events.push_back("cancelled waiter got a place");
      },
      asio::bind_cancellation_slot(gone.slot(), [&](std::exception_ptr e) {
        try {
          if (e) std::rethrow_exception(e);
        } catch (const boost::system::system_error& err) {
          if (err.code() == asio::error::operation_aborted) events.push_back("aborted");
        }
      }));
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto permit = co_await sem.acquire();
        events.push_back("second waiter");
      },
      asio::detached);
  settle(io);
  EXPECT_EQ(sem.waiting(), 2u);

  // Coroutines started by co_spawn react by default to terminal cancellation only.
  gone.emit(asio::cancellation_type::terminal);
  settle(io);
  EXPECT_EQ(events, (std::vector<std::string>{"aborted"}));
  EXPECT_EQ(sem.waiting(), 1u);

  held.clear();
  settle(io);
  EXPECT_EQ(events, (std::vector<std::string>{"aborted", "second waiter"}));
  // The second waiter kept its permit as a local, so its place came back when the coroutine ended.
  EXPECT_EQ(sem.in_use(), 0u);
  EXPECT_EQ(sem.waiting(), 0u);
}

TEST(AsyncSemaphore, AHolderThatThrowsGivesItsPlaceBack) {
  asio::io_context io;
  AsyncSemaphore sem(1);
  bool caught = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Unwinding destroys this local permit, which is what returns the place.
        auto permit = co_await sem.acquire();
        throw std::runtime_error("boom");
      },
      [&](std::exception_ptr e) { caught = e != nullptr; });
  settle(io);
  EXPECT_TRUE(caught);
  EXPECT_EQ(sem.in_use(), 0u);
}
