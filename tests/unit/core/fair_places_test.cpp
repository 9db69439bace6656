// Places waited for in the scheduler of shared places, on a real executor: a waiter is served in
// its principal's turn, leaves at its deadline with an empty permit, leaves at once when it is
// cancelled, and every place comes back.
#include "core/fair_places.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

using namespace quorindale;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

FairLimits two_places() {
  FairLimits l;
  l.capacity = 2;
  l.principal_cap = 2;
  l.engines_cap = 2;
  l.addresses_cap = 2;
  return l;
}

}  // namespace

TEST(FairPlaces, WaitersAreServedInTurnLeaveAtTheirDeadlineOrWhenCancelled) {
  asio::io_context io;
  FairPlaces places(two_places());
  std::vector<FairPlaces::Permit> held;
  std::vector<std::string> order;
  std::optional<bool> late_granted;
  bool cancelled = false;
  asio::cancellation_signal cancel;
  const std::string flood = "address 10.0.0.1", user = "user 1", late = "user 2", gone = "user 3";
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        held.push_back(co_await places.acquire(flood));
        held.push_back(co_await places.acquire(flood));
      },
      asio::detached);
  io.run();
  ASSERT_EQ(places.in_use(), 2u);
  auto wait_for = [&](std::string who) {
    asio::co_spawn(
        io,
        [&, who]() -> asio::awaitable<void> {
          auto p = co_await places.acquire(who, FairPlaces::Clock::now() + 10s);
          if (p) order.push_back(who);
          held.push_back(std::move(p));
        },
        asio::detached);
  };
  for (int i = 0; i < 3; ++i) wait_for(flood);
  wait_for(user);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto p = co_await places.acquire(late, FairPlaces::Clock::now() + 20ms);
        late_granted = static_cast<bool>(p);
      },
      asio::detached);
  asio::co_spawn(io, places.acquire(gone, FairPlaces::Clock::now() + 10s),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, FairPlaces::Permit) {
                   try {
                     if (e) std::rethrow_exception(e);
                   } catch (const boost::system::system_error& err) {
                     cancelled = err.code() == asio::error::operation_aborted;
                   }
                 }));
  io.restart();
  io.poll();
  EXPECT_EQ(places.waiting(), 6u);
  cancel.emit(asio::cancellation_type::terminal);
  io.restart();
  io.poll();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(places.waiting(), 5u);
  // The deadline of the late one comes while every place is held: it leaves with nothing.
  io.restart();
  io.run_for(200ms);
  ASSERT_TRUE(late_granted.has_value());
  EXPECT_FALSE(*late_granted);
  EXPECT_EQ(places.waiting(), 4u);
  // Two places freed: the flood's turn, then the user's, before the flood's next.
  held.erase(held.begin(), held.begin() + 2);
  io.restart();
  io.poll();
  EXPECT_EQ(order, (std::vector<std::string>{flood, user}));
  held.clear();
  io.restart();
  io.poll();
  held.clear();
  io.restart();
  io.poll();
  held.clear();
  EXPECT_EQ(places.in_use(), 0u);
  EXPECT_EQ(places.waiting(), 0u);
}
