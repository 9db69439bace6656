// The chat's event stream: wire form, order, the keep-alive comment, the end after the queued
// events, and sends that fail once the body is gone.
#include "chat/events.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

using namespace quorindale;
using namespace quorindale::chat;
namespace asio = boost::asio;

namespace {

asio::awaitable<std::vector<std::string>> drain(http::BodySource body) {
  std::vector<std::string> out;
  while (auto piece = co_await body()) out.push_back(*piece);
  co_return out;
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    result = std::move(value);
  });
  io.run();
  return std::move(*result);
}

}  // namespace

TEST(ChatEvents, WireFormWithEscapes) {
  boost::json::object data{{"message", "a \"quoted\"\nline"}};
  EXPECT_EQ(chat_event("error", data), "event: error\ndata: {\"message\":\"a \\\"quoted\\\"\\nline\"}\n\n");
  EXPECT_EQ(chat_event("done", boost::json::object()), "event: done\ndata: {}\n\n");
}

TEST(ChatEvents, QueuedEventsThenTheEnd) {
  asio::io_context io;
  auto stream = open_event_stream(io.get_executor(), 4);
  auto produce = [](EventSender sender) -> asio::awaitable<void> {
    // More events than the queue holds: the producer waits for the reader.
    for (int i = 0; i < 10; ++i) {
      std::string event = "e" + std::to_string(i);
      bool sent = co_await sender.send(std::move(event));
      EXPECT_TRUE(sent);
    }
    co_await sender.finish();
  };
  asio::co_spawn(io, produce(std::move(stream.sender)), asio::detached);
  auto got = run(io, drain(std::move(stream.body)));
  ASSERT_EQ(got.size(), 10U);
  EXPECT_EQ(got.front(), "e0");
  EXPECT_EQ(got.back(), "e9");
}

TEST(ChatEvents, KeepAliveWhileSilent) {
  asio::io_context io;
  auto stream = open_event_stream(io.get_executor(), 4, std::chrono::milliseconds(20));
  auto produce = [](EventSender sender) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer pause(ex, std::chrono::milliseconds(120));
    co_await pause.async_wait(asio::use_awaitable);
    std::string event = "late";
    co_await sender.send(std::move(event));
  };  // dropped without finish(): the body still ends after "late"
  asio::co_spawn(io, produce(std::move(stream.sender)), asio::detached);
  auto got = run(io, drain(std::move(stream.body)));
  ASSERT_GE(got.size(), 2U);
  EXPECT_EQ(got.front(), ":\n\n");
  EXPECT_EQ(got.back(), "late");
}

TEST(ChatEvents, SendsFailOnceTheBodyIsGone) {
  asio::io_context io;
  auto stream = open_event_stream(io.get_executor(), 2);
  stream.body = nullptr;  // the browser left
  auto produce = [](EventSender sender) -> asio::awaitable<bool> {
    bool any = false;
    for (int i = 0; i < 5; ++i) {
      std::string event = "x";
      bool sent = co_await sender.send(std::move(event));
      any = any || sent;
    }
    co_return any;
  };
  EXPECT_FALSE(run(io, produce(std::move(stream.sender))));
}

// A browser that leaves while the producer waits on the full queue ends that wait: the send fails,
// and the producer goes on to its end.
TEST(ChatEvents, ASendWaitingOnAFullQueueEndsWhenTheBodyIsGone) {
  asio::io_context io;
  auto stream = open_event_stream(io.get_executor(), 1);
  auto body = std::make_shared<http::BodySource>(std::move(stream.body));
  auto produce = [](EventSender sender) -> asio::awaitable<std::vector<bool>> {
    std::vector<bool> sent;
    for (int i = 0; i < 4; ++i) {
      std::string event = "x";
      sent.push_back(co_await sender.send(std::move(event)));
    }
    co_return sent;
  };
  asio::steady_timer leave(io, std::chrono::milliseconds(50));
  leave.async_wait([&](boost::system::error_code) { body.reset(); });  // the browser left, never reading
  const auto sent = run(io, produce(std::move(stream.sender)));
  ASSERT_EQ(sent.size(), 4U);
  EXPECT_TRUE(sent[0]);
  EXPECT_FALSE(sent[1]);  // waited on the full queue until the body went
  EXPECT_FALSE(sent[3]);
}
