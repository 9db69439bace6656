// The bound on a connection's waits for answers, over generated waits on one connection: each with
// its own bound (sooner or later than the one before, so the connection's one timer is moved sooner
// or goes off early and is set again), answered before it or not at all. The socket is one end of a
// socket pair whose other end stands for the database.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/connection.hpp"
#include "support/time_scale.hpp"

namespace db_answer_timer_test {

namespace {

namespace asio = boost::asio;
using quorindale::db::detail::Clock;
using quorindale::db::detail::Conn;
using quorindale::db::detail::Ready;
using std::chrono::milliseconds;

struct Wait {
  milliseconds bound;
  std::optional<milliseconds> answer;  // when the other end writes, well before the bound; none: never
};

void showValue(const Wait& w, std::ostream& os) {
  os << "bound " << w.bound.count() << " ms, answer " << (w.answer ? std::to_string(w.answer->count()) + " ms" : "none");
}

constexpr auto kLongBound = quorindale::test::scaled(milliseconds(1000));
constexpr auto kLate = quorindale::test::scaled(milliseconds(500));

// Invariant (the timer's): a wait past its bound ends as lost, never before its bound and soon
// after it; a wait answered before its bound ends as read.
RC_GTEST_PROP(DbAnswerTimer, EveryWaitEndsByItsBoundAndAnAnswerBeforeItCounts, ()) {
  // Short bounds that no answer meets, and answers that come within a few milliseconds under a long
  // bound: the timer a long bound leaves set, long after the next short bound, must be moved sooner
  // for that one.
  const auto count = *rc::gen::inRange<std::size_t>(1, 9);
  const auto waits = *rc::gen::container<std::vector<Wait>>(
      count, rc::gen::apply(
                 [](int ms, bool answered) {
                   if (answered) return Wait{milliseconds(ms % 10) + kLongBound, milliseconds(ms % 10)};
                   return Wait{milliseconds(1 + ms), std::nullopt};
                 },
                 rc::gen::inRange(0, 25), rc::gen::arbitrary<bool>()));
  int fds[2];
  RC_ASSERT(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
  asio::io_context io;
  std::vector<std::string> wrong;
  {
    auto conn = std::make_unique<Conn>();
    Conn& c = *conn;
    c.sock = std::make_unique<asio::posix::stream_descriptor>(io, fds[0]);
    auto done = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer writer(io);
          for (std::size_t i = 0; i < waits.size(); ++i) {
            const auto& w = waits[i];
            const auto started = Clock::now();
            c.unanswered = false;
            c.answer_by = started + w.bound;
            if (w.answer) {
              writer.expires_at(started + *w.answer);
              writer.async_wait([&](boost::system::error_code ec) {
                if (!ec) (void)!::write(fds[1], "x", 1);
              });
            }
            const Ready r = co_await quorindale::db::detail::wait_read(c);
            const auto took = Clock::now() - started;
            char byte;
            if (w.answer) {
              if (r != Ready::Read) wrong.push_back("wait " + std::to_string(i) + ": answered, ended lost");
              (void)!::read(fds[0], &byte, 1);
            } else if (r != Ready::Error) {
              wrong.push_back("wait " + std::to_string(i) + ": unanswered, ended read");
            } else if (took < w.bound) {
              wrong.push_back("wait " + std::to_string(i) + ": ended before its bound");
            } else if (took > w.bound + kLate) {
              wrong.push_back("wait " + std::to_string(i) + ": ended long after its bound");
            }
          }
          conn.reset();  // its timer goes with it, so the threads run out of work
        },
        asio::use_future);
    // Two threads, so that the timer's handler and the wait run apart as they do in the server.
    std::thread other([&] { io.run(); });
    io.run();
    other.join();
    done.get();
  }
  ::close(fds[0]);
  ::close(fds[1]);
  RC_ASSERT(wrong == std::vector<std::string>{});
}

}  // namespace

}  // namespace db_answer_timer_test
