#include "chat/events.hpp"

#include <atomic>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>

#include "http/sse.hpp"

namespace quorindale::chat {

namespace asio = boost::asio;

// An event, or the end of the stream (nullopt).
using EventChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<std::string>)>;

struct EventPipe {
  EventPipe(asio::any_io_executor ex, std::size_t capacity) : channel(std::move(ex), capacity) {}
  EventChannel channel;
  // Set when the sender is dropped: a body that finds the queue empty then ends, even when the end
  // marker found no room.
  std::atomic<bool> sender_gone{false};
};

namespace {

// Owned by the response body: dropping the body closes the channel, so every later send fails,
// and ends a send that waits on the full queue (a channel's close alone leaves such a send waiting
// for ever; its cancel completes it).
struct Receiver {
  std::shared_ptr<EventPipe> pipe;
  explicit Receiver(std::shared_ptr<EventPipe> p) : pipe(std::move(p)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    pipe->channel.cancel();
    pipe->channel.close();
  }
};

constexpr std::string_view kKeepAlive = ":\n\n";

}  // namespace

std::string chat_event(std::string_view name, const boost::json::value& data) {
  return http::sse_event(boost::json::serialize(data), name);
}

EventSender::~EventSender() {
  if (!pipe_) return;
  pipe_->sender_gone = true;
  pipe_->channel.try_send(boost::system::error_code{}, std::optional<std::string>{});
}

asio::awaitable<bool> EventSender::send(std::string event) {
  if (!pipe_ || !pipe_->channel.is_open()) co_return false;
  std::optional<std::string> item(std::move(event));
  auto [ec] = co_await pipe_->channel.async_send(boost::system::error_code{}, std::move(item),
                                                 asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

asio::awaitable<void> EventSender::finish() {
  if (!pipe_) co_return;
  auto pipe = std::move(pipe_);
  if (pipe->channel.is_open()) {
    std::optional<std::string> end;
    co_await pipe->channel.async_send(boost::system::error_code{}, std::move(end), asio::as_tuple(asio::use_awaitable));
  }
  pipe->sender_gone = true;
}

EventStream open_event_stream(asio::any_io_executor ex, std::size_t capacity, std::chrono::milliseconds keep_alive) {
  auto pipe = std::make_shared<EventPipe>(ex, capacity);
  auto receiver = std::make_shared<Receiver>(pipe);
  http::BodySource body = [receiver, keep_alive]() -> asio::awaitable<http::BodyChunk> {
    auto& pipe = *receiver->pipe;
    auto ex = co_await asio::this_coro::executor;
    if (pipe.sender_gone && !pipe.channel.ready()) co_return std::nullopt;
    asio::steady_timer timer(ex, keep_alive);
    // Both results come back, so an event that arrives as the timer fires is never lost.
    auto group = asio::experimental::make_parallel_group(pipe.channel.async_receive(asio::deferred),
                                                         timer.async_wait(asio::deferred));
    auto [order, receive_ec, item, timer_ec] =
        co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)timer_ec;
    if (!receive_ec) {
      if (!item) co_return std::nullopt;
      co_return std::move(*item);
    }
    if (receive_ec != asio::experimental::error::channel_cancelled) co_return std::nullopt;  // closed
    if (pipe.sender_gone && !pipe.channel.ready()) co_return std::nullopt;
    co_return std::string(kKeepAlive);
  };
  return EventStream{EventSender(std::move(pipe)), std::move(body)};
}

}  // namespace quorindale::chat
