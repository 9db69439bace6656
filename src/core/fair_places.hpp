#pragma once
// Places that tasks wait for in the scheduler of shared places (core/fair_queue.hpp): a queue per
// principal, served in turn within the caps and classes of its limits, every wait ended by its
// deadline. `co_await places.acquire(principal, deadline)` waits, holding no thread, and yields a
// Permit that gives the place back when it is destroyed, however its holder ends; a null Permit
// when the deadline came first (the waiter left its queue then, at once). A waiter whose operation
// is cancelled (its request abandoned) leaves its queue at once, takes no place, and acquire()
// throws boost::system::system_error with operation_aborted. Safe to use from any thread.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/fair_queue.hpp"

namespace quorindale {

class FairPlaces {
 public:
  using Clock = std::chrono::steady_clock;
  struct State;

  // A place held, given back by its destructor; a null Permit holds none.
  struct Grant {
    std::shared_ptr<State> state;
    std::string principal;
    ~Grant();
  };
  using Permit = std::unique_ptr<Grant>;

  explicit FairPlaces(FairLimits limits);

  // `ahead`: before the principal's other waiting tasks (see FairQueue::enqueue).
  boost::asio::awaitable<Permit> acquire(std::string principal,
                                         Clock::time_point deadline = FairQueue<int>::kNoDeadline, bool ahead = false);

  const FairLimits& limits() const;
  std::size_t places() const { return limits().capacity; }
  std::size_t in_use() const;
  std::size_t waiting() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorindale
