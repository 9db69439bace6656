#pragma once
// The event stream of one chat answer: a bounded queue between the task that produces the answer
// and the response body that writes it to the browser as server-sent events.
//
//   auto [sender, body] = chat::open_event_stream(ex);
//   co_await sender.send(chat::chat_event("text", data));   // waits while 64 events are queued
//   co_await sender.finish();                                // the body ends after what is queued
//
// When the browser goes away the body is dropped and every later send fails at once; the producer
// goes on to its end regardless.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "http/message.hpp"

namespace quorindale::chat {

inline constexpr std::size_t kChatEventCapacity = 64;
inline constexpr std::chrono::milliseconds kChatKeepAlive{15000};

// One named event in its wire form; `data` is written as compact JSON on one data line.
std::string chat_event(std::string_view name, const boost::json::value& data);

struct EventPipe;

// The one sending end. Dropping it without finish() still ends the body once the queue is drained.
class EventSender {
 public:
  explicit EventSender(std::shared_ptr<EventPipe> pipe) : pipe_(std::move(pipe)) {}
  EventSender(EventSender&&) noexcept = default;
  EventSender& operator=(EventSender&&) noexcept = default;
  EventSender(const EventSender&) = delete;
  EventSender& operator=(const EventSender&) = delete;
  ~EventSender();

  // Queues a finished event, waiting while the queue is full; false when the receiver is gone.
  boost::asio::awaitable<bool> send(std::string event);
  // No more events: the body ends once the queued ones are written.
  boost::asio::awaitable<void> finish();

 private:
  std::shared_ptr<EventPipe> pipe_;
};

struct EventStream {
  EventSender sender;
  // The body of the event-stream response: the queued events in order, and the keep-alive comment
  // ":\n\n" whenever `keep_alive` passes without one.
  http::BodySource body;
};

EventStream open_event_stream(boost::asio::any_io_executor ex, std::size_t capacity = kChatEventCapacity,
                              std::chrono::milliseconds keep_alive = kChatKeepAlive);

}  // namespace quorindale::chat
