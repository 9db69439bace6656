#include "core/semaphore.hpp"

#include <functional>
#include <list>
#include <mutex>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace quorindale {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Completes a waiter's operation on the waiter's own executor, never inside the call that
// completes it.
using Completion = std::function<void(error_code)>;

struct Waiter {
  Completion complete;
  bool queued = true;
};

}  // namespace

struct AsyncSemaphore::State {
  explicit State(std::size_t n) : places(n), available(n) {}
  const std::size_t places;
  mutable std::mutex mutex;
  std::size_t available;
  std::list<std::shared_ptr<Waiter>> queue;

  // The place goes to the first waiter, or back to the free ones.
  void release() {
    std::unique_lock lock(mutex);
    if (queue.empty()) {
      ++available;
      return;
    }
    auto w = std::move(queue.front());
    queue.pop_front();
    w->queued = false;
    Completion complete = std::move(w->complete);
    lock.unlock();
    complete({});
  }
};

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncSemaphore::Permit::~Permit() { release(); }

void AsyncSemaphore::Permit::release() {
  if (auto state = std::move(state_)) state->release();
}

AsyncSemaphore::AsyncSemaphore(std::size_t places) : state_(std::make_shared<State>(places == 0 ? 1 : places)) {}

AsyncSemaphore::Permit AsyncSemaphore::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (state_->available == 0 || !state_->queue.empty()) return {};
  --state_->available;
  return Permit(state_);
}

asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire(bool first) {
  if (auto permit = try_acquire()) co_return permit;
  auto state = state_;
  auto ex = co_await asio::this_coro::executor;
  auto initiate = [state, ex, first](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    Completion complete = [shared, ex](error_code ec) { asio::post(ex, [shared, ec] { (*shared)(ec); }); };
    std::unique_lock lock(state->mutex);
    // A place freed between the first look and now is taken at once.
    if (state->available > 0 && state->queue.empty()) {
      --state->available;
      lock.unlock();
      complete({});
      return;
    }
    auto w = std::make_shared<Waiter>();
    w->complete = std::move(complete);
    auto it = state->queue.insert(first ? state->queue.begin() : state->queue.end(), w);
    if (slot.is_connected()) {
      slot.assign([state, w, it](asio::cancellation_type) {
        std::unique_lock inner(state->mutex);
        if (!w->queued) return;  // already given a place: the Permit gives it back
        w->queued = false;
        state->queue.erase(it);
        Completion cancelled = std::move(w->complete);
        inner.unlock();
        cancelled(asio::error::operation_aborted);
      });
    }
  };
  // The place is counted for this waiter from the moment its handler is completed without error.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(error_code)>(initiate, asio::use_awaitable);
  co_return Permit(state_);
}

std::size_t AsyncSemaphore::places() const { return state_->places; }

std::size_t AsyncSemaphore::in_use() const {
  std::lock_guard lock(state_->mutex);
  return state_->places - state_->available;
}

std::size_t AsyncSemaphore::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

}  // namespace quorindale
