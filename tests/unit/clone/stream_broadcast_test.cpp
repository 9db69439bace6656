#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "clone/broadcast.hpp"

namespace quorindale::clone {
namespace {

CloneProgressEvent ev(std::string line) { return {"target", "s", "", "status", std::move(line)}; }

std::string line_of(std::optional<ProgressItem> item) {
  if (!item) return "<none>";
  switch (item->kind) {
    case ProgressItem::Kind::Event: return item->event.line;
    case ProgressItem::Kind::Skipped: return "skipped " + std::to_string(item->skipped);
    case ProgressItem::Kind::Closed: return "<closed>";
  }
  return "";
}

TEST(CloneProgress, ViewersSeeOnlyWhatIsSentWhileTheyWatch) {
  const Uuid job = Uuid::random();
  EXPECT_FALSE(subscribe_clone_progress(job));  // before the execution starts
  {
    auto tx = register_clone_progress(job);
    EXPECT_EQ(tx.send(ev("lost")), 0u);  // nobody watches: dropped
    auto a = subscribe_clone_progress(job);
    ASSERT_TRUE(a);
    EXPECT_EQ(tx.send(ev("one")), 1u);
    auto b = subscribe_clone_progress(job);  // joins in the middle
    EXPECT_EQ(tx.send(ev("two")), 2u);
    EXPECT_EQ(line_of(a->try_next()), "one");
    EXPECT_EQ(line_of(a->try_next()), "two");
    EXPECT_EQ(line_of(a->try_next()), "<none>");
    EXPECT_EQ(line_of(b->try_next()), "two");

    unregister_clone_progress(job);
    unregister_clone_progress(job);  // nothing left to remove
    EXPECT_FALSE(subscribe_clone_progress(job));
    // The executor's own handle still sends; the channel ends when it is gone.
    tx.send(ev("last"));
    EXPECT_EQ(line_of(b->try_next()), "last");
    EXPECT_EQ(line_of(b->try_next()), "<none>");
    tx = ProgressSender{};
    EXPECT_EQ(line_of(b->try_next()), "<closed>");
    EXPECT_EQ(line_of(a->try_next()), "last");  // what is held is read before the end
    EXPECT_EQ(line_of(a->try_next()), "<closed>");
  }
}

TEST(CloneProgress, ARegistrationReplacesTheEntryButOldViewersKeepTheirChannel) {
  const Uuid job = Uuid::random();
  auto first = register_clone_progress(job);
  auto old_viewer = subscribe_clone_progress(job);
  auto second = register_clone_progress(job);
  auto new_viewer = subscribe_clone_progress(job);
  first.send(ev("from first"));
  second.send(ev("from second"));
  EXPECT_EQ(line_of(old_viewer->try_next()), "from first");
  EXPECT_EQ(line_of(old_viewer->try_next()), "<none>");
  EXPECT_EQ(line_of(new_viewer->try_next()), "from second");
  unregister_clone_progress(job);  // removes the current entry, the second one
  EXPECT_FALSE(subscribe_clone_progress(job));
  first = ProgressSender{};
  EXPECT_EQ(line_of(old_viewer->try_next()), "<closed>");
}

TEST(CloneProgress, ASlowViewerLearnsHowManyEventsItLost) {
  const Uuid job = Uuid::random();
  auto tx = register_clone_progress(job);
  auto rx = subscribe_clone_progress(job);
  for (std::size_t i = 0; i < kProgressCapacity + 5; ++i) tx.send(ev(std::to_string(i)));
  EXPECT_EQ(line_of(rx->try_next()), "skipped 5");
  EXPECT_EQ(line_of(rx->try_next()), "5");  // the oldest still held
  unregister_clone_progress(job);
}

TEST(CloneProgress, AWaitingViewerWakesForEventsFromOtherThreadsAndForTheEnd) {
  // The contexts first: a viewer's wake-up signal lives on the context it waited on, so the viewers
  // must be gone before their contexts are.
  boost::asio::io_context io;
  boost::asio::io_context io2;
  const Uuid job = Uuid::random();
  auto tx = register_clone_progress(job);
  auto rx = subscribe_clone_progress(job);
  std::vector<std::string> seen;
  auto work = boost::asio::make_work_guard(io);  // the wait itself may not count as work
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (;;) {
          auto item = co_await rx->next();
          seen.push_back(line_of(item));
          if (item.kind == ProgressItem::Kind::Closed) break;
        }
        work.reset();
      },
      boost::asio::detached);
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    tx.send(ev("a"));
    tx.send(ev("b"));
    unregister_clone_progress(job);
    tx = ProgressSender{};
  });
  io.run();
  sender.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "<closed>"}));

  // stop() ends a pending wait of a viewer whose channel is still open.
  auto tx2 = register_clone_progress(job);
  auto rx2 = subscribe_clone_progress(job);
  bool ended = false;
  auto work2 = boost::asio::make_work_guard(io2);
  boost::asio::co_spawn(
      io2,
      [&]() -> boost::asio::awaitable<void> {
        auto item = co_await rx2->next();
        ended = item.kind == ProgressItem::Kind::Closed;
        work2.reset();
      },
      boost::asio::detached);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rx2->stop();
  });
  io2.run();
  stopper.join();
  EXPECT_TRUE(ended);
  unregister_clone_progress(job);
}

}  // namespace
}  // namespace quorindale::clone
