#include "core/fair_places.hpp"

#include <functional>
#include <mutex>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace quorindale {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Completes a waiter's operation on the waiter's own executor, never inside the call that
// completes it: true when it was given a place, false when its deadline came first.
using Completion = std::function<void(error_code, bool)>;

struct Waiter {
  Completion complete;
  FairQueue<std::shared_ptr<Waiter>>::Id id = 0;
  // On a strand of the waiter's executor, where it is waited on and cancelled.
  std::unique_ptr<asio::steady_timer> timer;
};

void finish(const std::shared_ptr<Waiter>& w, error_code ec, bool granted) {
  Completion complete = std::move(w->complete);
  asio::post(w->timer->get_executor(), [w] { w->timer->cancel(); });
  complete(ec, granted);
}

}  // namespace

struct FairPlaces::State {
  explicit State(FairLimits limits) : queue(limits) {}
  mutable std::mutex mutex;
  FairQueue<std::shared_ptr<Waiter>> queue;

  // The waiters whose deadline has come leave; the free places go to the others in turn. Called
  // with `mutex` held.
  void dispatch() {
    queue.expire(Clock::now(), [](std::shared_ptr<Waiter> w, const std::string&) { finish(w, {}, false); });
    std::shared_ptr<Waiter> w;
    std::string principal;
    while (queue.serve_next(w, principal)) finish(w, {}, true);
  }
  void give_back(const std::string& principal) {
    std::lock_guard lock(mutex);
    queue.give_back(principal);
    dispatch();
  }
};

FairPlaces::Grant::~Grant() {
  if (state) state->give_back(principal);
}

namespace {
// The place charged to `principal`, held from here on.
FairPlaces::Permit grant(std::shared_ptr<FairPlaces::State> state, std::string principal) {
  auto held = std::make_unique<FairPlaces::Grant>();
  held->principal = std::move(principal);
  held->state = std::move(state);
  return held;
}
}  // namespace

FairPlaces::FairPlaces(FairLimits limits) : state_(std::make_shared<State>(limits)) {}

const FairLimits& FairPlaces::limits() const { return state_->queue.limits(); }

std::size_t FairPlaces::in_use() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.in_use();
}

std::size_t FairPlaces::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.waiting();
}

asio::awaitable<FairPlaces::Permit> FairPlaces::acquire(std::string principal, Clock::time_point deadline,
                                                        bool ahead) {
  auto state = state_;
  {
    std::lock_guard lock(state->mutex);
    if (state->queue.try_take(principal)) co_return grant(state, std::move(principal));
  }
  if (deadline <= Clock::now()) co_return nullptr;
  auto ex = co_await asio::this_coro::executor;
  auto initiate = [state, ex, &principal, deadline, ahead](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    auto w = std::make_shared<Waiter>();
    w->complete = [shared, ex](error_code ec, bool granted) {
      asio::post(ex, [shared, ec, granted] { (*shared)(ec, granted); });
    };
    w->timer = std::make_unique<asio::steady_timer>(asio::make_strand(ex), deadline);
    std::weak_ptr<State> weak = state;
    // The handler keeps the waiter (and so the timer) alive until it has run.
    w->timer->async_wait([weak, w](error_code ec) {
      if (ec) return;
      if (auto s = weak.lock()) {
        std::lock_guard lock(s->mutex);
        s->dispatch();
      }
    });
    std::lock_guard lock(state->mutex);
    w->id = state->queue.enqueue(principal, w, deadline, Clock::now(), ahead);
    if (slot.is_connected()) {
      slot.assign([weak, waiter = std::weak_ptr<Waiter>(w)](asio::cancellation_type) {
        auto s = weak.lock();
        auto w = waiter.lock();
        if (!s || !w) return;
        std::lock_guard inner(s->mutex);
        // Already given a place or sent away: the Permit, or nothing, settles it.
        if (!s->queue.unqueue(w->id)) return;
        finish(w, asio::error::operation_aborted, false);
      });
    }
    state->dispatch();
  };
  // The place is counted for this waiter from the moment it is served.
  const bool granted =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(error_code, bool)>(initiate, asio::use_awaitable);
  if (!granted) co_return nullptr;
  co_return grant(state, std::move(principal));
}

}  // namespace quorindale
