#include "core/chunk_queue.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorindale {

namespace asio = boost::asio;

struct ChunkQueueState {
  explicit ChunkQueueState(std::size_t n) : capacity(n == 0 ? 1 : n) {}
  const std::size_t capacity;
  mutable std::mutex mutex;
  std::condition_variable room;
  std::deque<std::string> chunks;
  bool finished = false;  // the sending end is gone
  bool closed = false;    // the receiving end is gone
  // The one pop waiting for a chunk or an end; it resumes on its own executor. `waiter_tag` names
  // the wait it belongs to, so that a cancellation meant for an earlier wait takes nothing.
  std::function<void()> waiter;
  const void* waiter_tag = nullptr;

  // Called with the lock held; the caller runs the result after letting go of the lock.
  std::function<void()> take_waiter() {
    waiter_tag = nullptr;
    return std::exchange(waiter, nullptr);
  }
};

namespace {

void wake(std::function<void()> waiter) {
  if (waiter) waiter();
}

}  // namespace

struct ChunkSender::End {
  explicit End(std::shared_ptr<ChunkQueueState> s) : state(std::move(s)) {}
  End(const End&) = delete;
  End& operator=(const End&) = delete;
  ~End() { finish(); }
  void finish() {
    std::function<void()> waiter;
    {
      std::lock_guard lock(state->mutex);
      if (state->finished) return;
      state->finished = true;
      waiter = state->take_waiter();
    }
    wake(std::move(waiter));
  }
  std::shared_ptr<ChunkQueueState> state;
};

struct ChunkReceiver::End {
  explicit End(std::shared_ptr<ChunkQueueState> s) : state(std::move(s)) {}
  End(const End&) = delete;
  End& operator=(const End&) = delete;
  ~End() { close(); }
  void close() {
    std::function<void()> waiter;
    std::deque<std::string> dropped;  // freed outside the lock
    {
      std::lock_guard lock(state->mutex);
      if (state->closed) return;
      state->closed = true;
      dropped.swap(state->chunks);
      waiter = state->take_waiter();
    }
    state->room.notify_all();
    wake(std::move(waiter));
  }
  std::shared_ptr<ChunkQueueState> state;
};

ChunkSender::ChunkSender(std::shared_ptr<ChunkQueueState> state) : end_(std::make_shared<End>(std::move(state))) {}

bool ChunkSender::push(std::string chunk) const {
  auto& s = *end_->state;
  std::function<void()> waiter;
  {
    std::unique_lock lock(s.mutex);
    s.room.wait(lock, [&] { return s.closed || s.chunks.size() < s.capacity; });
    if (s.closed) return false;
    s.chunks.push_back(std::move(chunk));
    waiter = s.take_waiter();
  }
  wake(std::move(waiter));
  return true;
}

bool ChunkSender::receiver_closed() const {
  std::lock_guard lock(end_->state->mutex);
  return end_->state->closed;
}

void ChunkSender::finish() const { end_->finish(); }

ChunkReceiver::ChunkReceiver(std::shared_ptr<ChunkQueueState> state) : end_(std::make_shared<End>(std::move(state))) {}

void ChunkReceiver::close() const { end_->close(); }

std::size_t ChunkReceiver::queued() const {
  std::lock_guard lock(end_->state->mutex);
  return end_->state->chunks.size();
}

asio::awaitable<std::optional<std::string>> ChunkReceiver::pop() const {
  auto state = end_->state;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    {
      std::unique_lock lock(state->mutex);
      if (state->closed) co_return std::nullopt;
      if (!state->chunks.empty()) {
        std::string chunk = std::move(state->chunks.front());
        state->chunks.pop_front();
        lock.unlock();
        state->room.notify_one();
        co_return chunk;
      }
      if (state->finished) co_return std::nullopt;
    }
    // Set (before the resumption is posted) when the wait was cancelled rather than woken.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          // Resumes the pop once, on its own executor, never inside the call that wakes it. Until
          // then the wait counts as work of the pop's context, as any pending operation does: the
          // context does not run out of work (and end) under a pop that a push will still wake.
          auto once = std::make_shared<std::once_flag>();
          auto tracked = asio::prefer(ex, asio::execution::outstanding_work.tracked);
          auto resume = [shared, once, tracked] {
            std::call_once(*once, [&] { asio::post(tracked, [shared] { (*shared)(); }); });
          };
          std::unique_lock lock(state->mutex);
          if (state->closed || state->finished || !state->chunks.empty()) {
            lock.unlock();
            resume();
            return;
          }
          state->waiter = resume;
          state->waiter_tag = once.get();
          if (slot.is_connected()) {
            // Holds `once`, so that its address names this wait alone while the handler lives.
            slot.assign([state, once, cancelled](asio::cancellation_type) {
              std::function<void()> waiter;
              {
                std::lock_guard g(state->mutex);
                if (state->waiter_tag != once.get()) return;  // woken already, or another wait's
                waiter = state->take_waiter();
              }
              cancelled->store(true);
              waiter();
            });
          }
        },
        asio::use_awaitable);
    if (cancelled->load()) co_return std::nullopt;
  }
}

std::pair<ChunkSender, ChunkReceiver> make_chunk_queue(std::size_t capacity) {
  auto state = std::make_shared<ChunkQueueState>(capacity);
  return {ChunkSender(state), ChunkReceiver(state)};
}

}  // namespace quorindale
