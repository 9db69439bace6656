#pragma once
// A counting semaphore for coroutines. `co_await sem.acquire()` waits, holding no thread, until one
// of the places is free, and yields a Permit that gives the place back when it is destroyed, however
// its holder ends (return, exception, cancellation). Waiters are served in the order they came. A
// waiter whose operation is cancelled (per-operation cancellation, as when a request is abandoned
// because its client left) leaves the queue at once, takes no place, and acquire() throws
// boost::system::system_error with operation_aborted. Safe to use from any thread.
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace quorindale {

class AsyncSemaphore {
 public:
  struct State;

  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();
    explicit operator bool() const { return state_ != nullptr; }
    // Gives the place back now (nothing when already given back).
    void release();

   private:
    std::shared_ptr<State> state_;
  };

  explicit AsyncSemaphore(std::size_t places);

  // `first`: ahead of those waiting (for the few waits that must not queue behind a flood).
  boost::asio::awaitable<Permit> acquire(bool first = false);
  // A place at once, as acquire() would give it without a wait; an empty permit when every place
  // is held or others are waiting (they come first).
  Permit try_acquire();

  std::size_t places() const;
  std::size_t in_use() const;
  std::size_t waiting() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorindale
