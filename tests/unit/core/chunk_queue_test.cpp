// The queue between a blocking producer (an SSH read loop, a curl body callback) and the coroutine
// that passes its chunks on to a client, as a property over generated consumers and bursts: however
// the consumer goes (reading to the end, slow, stopped in the middle of a burst and then closing,
// dropping its end without closing it, a cancelled wait, the context's own end), the producer's
// blocked push wakes and the producer ends; what the consumer got is the burst's beginning, in
// order; and the queue never holds more than its capacity.
#include "core/chunk_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace quorindale;
namespace asio = boost::asio;

namespace chunk_queue_test {

constexpr std::size_t kCapacity = 64;
constexpr std::size_t kChunkBytes = 4096;
// A burst of 200 MB in chunks of the stream's size.
constexpr std::size_t kHugeBurst = 200u * 1024 * 1024 / kChunkBytes;

enum class Consumer { reading, slow, stopped_then_closes, drops_its_end, cancelled, context_ends };
const char* name(Consumer c) {
  switch (c) {
    case Consumer::reading: return "reading";
    case Consumer::slow: return "slow";
    case Consumer::stopped_then_closes: return "stopped, then closes";
    case Consumer::drops_its_end: return "drops its end";
    case Consumer::cancelled: return "cancelled";
    case Consumer::context_ends: return "context ends";
  }
  return "?";
}

// Chunk i carries its number, padded to the stream's chunk size for the huge bursts.
std::string chunk(std::size_t i, bool full) {
  std::string s = std::to_string(i);
  if (full) s.resize(kChunkBytes, '.');
  return s;
}

struct Outcome {
  std::vector<std::size_t> received;
  bool saw_end = false;
  bool ordered = true;
  std::size_t most_queued = 0;
  bool producer_blocked_when_stopped = true;
  bool idle = false;  // the consumer has left its last pop for good
};

struct Case {
  Consumer consumer;
  std::size_t burst;
  std::size_t read_before_leaving;  // chunks the consumer takes before it leaves
};

// Runs one case: false when the producer was still running some seconds after the consumer left
// (it is then let go by ending the process, since nothing else would wake it).
bool run_case(const Case& c, Outcome& out, std::size_t& pushed) {
  constexpr auto kEndWait = std::chrono::seconds(5);
  const bool full = c.burst > 10000;
  std::optional<asio::io_context> io(std::in_place);
  auto queue = make_chunk_queue(kCapacity);
  std::atomic<std::size_t> accepted{0};
  std::promise<void> producer_done;
  auto done = producer_done.get_future();
  std::thread producer([sender = std::move(queue.first), &accepted, &c, full, p = std::move(producer_done)]() mutable {
    for (std::size_t i = 0; i < c.burst; ++i) {
      if (!sender.push(chunk(i, full))) break;
      ++accepted;
    }
    sender.finish();
    p.set_value();
  });
  asio::cancellation_signal cancel;
  auto consume = [&c, &out, &cancel](ChunkReceiver r) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    std::size_t taken = 0;
    const bool leaves = c.consumer != Consumer::reading && c.consumer != Consumer::slow;
    for (;;) {
      if (leaves && taken == c.read_before_leaving) break;
      out.most_queued = std::max(out.most_queued, r.queued());
      auto got = co_await r.pop();
      if (!got) {
        out.saw_end = true;
        break;
      }
      const std::size_t n = std::stoul(*got);
      if (n != out.received.size()) out.ordered = false;
      out.received.push_back(n);
      ++taken;
      if (c.consumer == Consumer::slow && taken % 97 == 0) {
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
    if (!leaves || out.saw_end) co_return;
    // Stopped: the producer fills the queue and waits in its push. It is given up to 5 s to get
    // there (a sanitizer slows it), so that the end below meets a producer that waits.
    const bool fills = c.burst >= c.read_before_leaving + kCapacity + 1;
    for (int waited = 0; waited < 250 && (waited < 2 || (fills && r.queued() < kCapacity)); ++waited) {
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (fills) out.producer_blocked_when_stopped = r.queued() == kCapacity;
    switch (c.consumer) {
      case Consumer::stopped_then_closes:
        r.close();
        break;
      case Consumer::cancelled: {
        // Reading again in a task of its own, which is cancelled as an abandoned request's is,
        // holding the last copy of the end.
        auto waiting = std::move(r);
        asio::co_spawn(
            ex,
            [waiting, &out]() -> asio::awaitable<void> {
              while (auto got = co_await waiting.pop()) out.received.push_back(std::stoul(*got));
            },
            asio::bind_cancellation_slot(cancel.slot(), asio::detached));
        break;
      }
      case Consumer::context_ends:
        // Waits, never reading again, until the context itself ends.
        out.idle = true;
        timer.expires_after(std::chrono::hours(1));
        co_await timer.async_wait(asio::use_awaitable);
        break;
      default:
        break;  // drops its end: the last copy goes with this frame
    }
  };
  asio::co_spawn(*io, consume(std::move(queue.second)), asio::detached);
  if (c.consumer == Consumer::reading || c.consumer == Consumer::slow) {
    io->run();
  } else if (c.consumer == Consumer::context_ends) {
    // The context ends as the server's do: with no pop of it under way, since a push may wake a
    // pop only into a context that is still there.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!out.idle && std::chrono::steady_clock::now() < deadline) io->run_one_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(out.idle);
  } else {
    io->run_for(std::chrono::milliseconds(100));
    if (c.consumer == Consumer::cancelled) cancel.emit(asio::cancellation_type::terminal);
    io->run();
  }
  io.reset();  // the server's own stop: the suspended frames, and the ends they hold, go with it
  if (done.wait_for(kEndWait) != std::future_status::ready) {
    ADD_FAILURE() << "the producer still waits in its push";
    std::quick_exit(1);
  }
  producer.join();
  pushed = accepted.load();
  return true;
}

TEST(ChunkQueue, EveryConsumerEndsItsProducer) {
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  const Consumer kinds[] = {Consumer::reading, Consumer::slow, Consumer::stopped_then_closes,
                            Consumer::drops_its_end, Consumer::cancelled, Consumer::context_ends};
  const std::size_t edges[] = {0, 1, kCapacity - 1, kCapacity, kCapacity + 1, 2 * kCapacity + 1};
  std::vector<Case> cases;
  for (auto kind : kinds) {
    for (auto burst : edges) cases.push_back({kind, burst, 0});
    for (int i = 0; i < 12; ++i) {
      const std::size_t burst = std::uniform_int_distribution<std::size_t>(0, 5000)(rng);
      cases.push_back({kind, burst, std::uniform_int_distribution<std::size_t>(0, burst)(rng)});
    }
    const bool reads_it_all = kind == Consumer::reading || kind == Consumer::slow;
    // The huge burst is read whole by the readers only once each; the others stop early in it.
    cases.push_back({kind, kHugeBurst, reads_it_all ? 0 : std::uniform_int_distribution<std::size_t>(0, 300)(rng)});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << ", " << name(c.consumer) << ", burst " << c.burst
                                    << ", leaving after " << c.read_before_leaving);
    Outcome out;
    std::size_t pushed = 0;
    ASSERT_TRUE(run_case(c, out, pushed));
    EXPECT_TRUE(out.ordered);
    EXPECT_LE(out.most_queued, kCapacity);
    const bool reads_it_all = c.consumer == Consumer::reading || c.consumer == Consumer::slow;
    if (reads_it_all) {
      EXPECT_TRUE(out.saw_end);
      EXPECT_EQ(out.received.size(), c.burst);
      EXPECT_EQ(pushed, c.burst);
    } else if (c.consumer == Consumer::cancelled) {
      EXPECT_GE(out.received.size(), std::min(c.read_before_leaving, c.burst));
      EXPECT_LE(pushed, out.received.size() + kCapacity);
    } else {
      EXPECT_EQ(out.received.size(), std::min(c.read_before_leaving, c.burst));
      // What was accepted and never taken is at most what the queue holds.
      EXPECT_LE(pushed, out.received.size() + kCapacity);
      EXPECT_TRUE(out.producer_blocked_when_stopped);
    }
  }
}

// A pop waits for the next chunk and wakes for the producer's end; a push after the receiving end
// closed is refused at once, and what was queued is dropped with it.
TEST(ChunkQueue, EndsOfEitherSide) {
  asio::io_context io;
  auto [sender, receiver] = make_chunk_queue(2);
  std::vector<std::optional<std::string>> got;
  asio::co_spawn(
      io,
      [&, r = receiver]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) got.push_back(co_await r.pop());
      },
      asio::detached);
  io.poll();
  EXPECT_TRUE(got.empty());  // nothing yet: the pop waits
  EXPECT_TRUE(sender.push("a"));
  io.restart();
  io.poll();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "a");
  EXPECT_TRUE(sender.push("b"));
  sender.finish();
  io.restart();
  io.run();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], "b");
  EXPECT_EQ(got[2], std::nullopt);

  // A pop waiting on an empty queue that is cancelled gives nullopt; once the cancelled task has
  // dropped the last copy of the end, the producer's next push is refused.
  {
    auto [s3, r3] = make_chunk_queue(2);
    asio::cancellation_signal cancel;
    std::optional<std::optional<std::string>> result;
    asio::co_spawn(
        io, [&, r = std::move(r3)]() -> asio::awaitable<void> { result = co_await r.pop(); },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    io.restart();
    io.poll();
    EXPECT_FALSE(result);
    cancel.emit(asio::cancellation_type::terminal);
    io.restart();
    io.run();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, std::nullopt);
    EXPECT_FALSE(s3.push("late"));
  }

  auto [s2, r2] = make_chunk_queue(2);
  EXPECT_TRUE(s2.push("x"));
  EXPECT_TRUE(s2.push("y"));
  EXPECT_EQ(r2.queued(), 2u);
  EXPECT_FALSE(s2.receiver_closed());
  r2.close();
  EXPECT_TRUE(s2.receiver_closed());
  EXPECT_EQ(r2.queued(), 0u);
  EXPECT_FALSE(s2.push("z"));
}

}  // namespace chunk_queue_test
