#pragma once
// Blocking work (libssh2, curl, Argon2, child programs) runs on its own pool of at most 512 threads,
// so the I/O threads never stall on it. `co_await run_blocking(fn)` runs fn there and resumes the
// awaiting coroutine on its own executor with fn's result (or its exception).
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace quorindale {

// Threads are started as work arrives (up to 512) and leave after a while without work.
void post_blocking(std::function<void()> job);

// The awaiting coroutine's context counts the job as outstanding work from its start until the
// pool thread has returned from posting the completion: a context whose run() has returned (and
// which its owner may then destroy) is one no pool thread is still posting into.
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn>> run_blocking(Fn fn) {
  using R = std::invoke_result_t<Fn>;
  auto ex = co_await boost::asio::this_coro::executor;
  std::exception_ptr error;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [&](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        post_blocking([&, shared, ex, work = boost::asio::make_work_guard(ex)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
            } else {
              result.emplace(fn());
            }
          } catch (...) {
            error = std::current_exception();
          }
          boost::asio::post(ex, [shared = std::move(shared)] { (*shared)(); });
          work.reset();
        });
      },
      boost::asio::use_awaitable);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace quorindale
