#include "support/answer_waits.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "db/connection.hpp"

namespace quorindale::test::answer_waits {

namespace {

namespace asio = boost::asio;
using quorindale::db::detail::Clock;
using quorindale::db::detail::Conn;
using namespace std::chrono_literals;

bool read_exact(int fd, char* to, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, to, n);
    if (got <= 0) return false;
    to += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(int fd, const char* from, std::size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(fd, from, n);
    if (put <= 0) return false;
    from += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

// The stand-in's socket, one for the process: libpq finds it as a server's in its folder.
struct Listener {
  std::string dir;
  std::string path;
  int fd = -1;
  Listener() {
    char name[] = "/tmp/quorindale-answers.XXXXXX";
    if (!::mkdtemp(name)) throw std::runtime_error("no folder for the stand-in's socket");
    dir = name;
    path = dir + "/.s.PGSQL.5432";
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
      throw std::runtime_error("the stand-in's socket cannot listen");
    }
  }
  ~Listener() {
    ::close(fd);
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
  }
};

// A libpq connection to the stand-in, in non-blocking mode as the pool's are, and the stand-in's
// end of it: the startup is answered "authenticated, ready", and every answer after it is written
// by the test.
struct Fake {
  PGconn* pg = nullptr;
  int server = -1;
};

Fake open_fake() {
  static Listener listener;
  static std::mutex one_at_a_time;
  std::lock_guard lock(one_at_a_time);
  int server = -1;
  std::thread accept([&] {
    pollfd p{listener.fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    const int s = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) return;
    char length[4];
    std::uint32_t n = 0;
    if (read_exact(s, length, 4)) {
      std::memcpy(&n, length, 4);
      n = ntohl(n);
    }
    std::string rest(n >= 8 && n < 10'000 ? n - 4 : 0, '\0');
    static constexpr char kReady[] = {'R', 0, 0, 0, 8, 0, 0, 0, 0, 'Z', 0, 0, 0, 5, 'I'};
    if (rest.empty() || !read_exact(s, rest.data(), rest.size()) || !write_all(s, kReady, sizeof kReady)) {
      ::close(s);
      return;
    }
    server = s;
  });
  const char* keys[] = {"host", "port", "dbname", "user", "sslmode", "gssencmode", "connect_timeout", nullptr};
  const char* values[] = {listener.dir.c_str(), "5432", "answers", "answers", "disable", "disable", "5", nullptr};
  PGconn* pg = PQconnectdbParams(keys, values, 0);
  accept.join();
  if (!pg || PQstatus(pg) != CONNECTION_OK || server < 0 || PQsetnonblocking(pg, 1) != 0) {
    const std::string why = pg ? PQerrorMessage(pg) : "out of memory";
    if (pg) PQfinish(pg);
    if (server >= 0) ::close(server);
    throw std::runtime_error("the stand-in for the database did not connect: " + why);
  }
  return Fake{pg, server};
}

// An answer to the statement sent (empty, then ready for the next).
constexpr char kAnswer[] = {'I', 0, 0, 0, 4, 'Z', 0, 0, 0, 5, 'I'};

// What the handlers of one wait share with it, kept by each of them.
struct Shared {
  int server = -1;
  // 0: not written; 1: being written; 2: written as the wait's answer; 3: written after its end
  // (or by the watchdog), only so that the connection is ready for the next.
  std::atomic<int> answer{0};
  std::atomic<Clock::rep> written_at{0};
  std::atomic<bool> ended{false};
  std::atomic<bool> hung{false};  // the watchdog found it still waiting well past its time
};

void write_answer(Shared& s, int as) {
  int none = 0;
  if (!s.answer.compare_exchange_strong(none, 1)) return;
  write_all(s.server, kAnswer, sizeof kAnswer);
  s.written_at.store(Clock::now().time_since_epoch().count());
  s.answer.store(as);
}

// Reads the answer to the end, so that the next statement may be sent.
bool drain(PGconn* pg) {
  for (;;) {
    if (!PQconsumeInput(pg)) return false;
    while (!PQisBusy(pg)) {
      PGresult* r = PQgetResult(pg);
      if (!r) return true;
      PQclear(r);
    }
    pollfd p{PQsocket(pg), POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
  }
}

bool send_statement(PGconn* pg) {
  if (!PQsendQuery(pg, "SELECT 1")) return false;
  for (;;) {
    const int r = PQflush(pg);
    if (r == 0) return true;
    if (r < 0) return false;
    pollfd p{PQsocket(pg), POLLOUT, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
  }
}

long long micros(Clock::duration d) { return std::chrono::duration_cast<Micros>(d).count(); }

void raise_to(std::atomic<Clock::rep>& at, Clock::time_point t) {
  auto seen = at.load();
  while (seen < t.time_since_epoch().count() && !at.compare_exchange_weak(seen, t.time_since_epoch().count())) {
  }
}

asio::awaitable<void> drive(asio::io_context& io, std::unique_ptr<Conn>& conn, int server, const std::vector<Wait>& waits,
                            const Options& opt, std::vector<std::string>& wrong,
                            std::atomic<Clock::rep>& busy_until) {
  auto strand = co_await asio::this_coro::executor;
  Conn& c = *conn;
  for (std::size_t i = 0; i < waits.size(); ++i) {
    const Wait& w = waits[i];
    const auto say = [&](const std::string& what) {
      wrong.push_back(fmt::format("wait {} ({}): {}", i, describe(w), what));
    };
    if (!send_statement(c.pg)) {
      say("the statement could not be sent");
      break;
    }
    auto sh = std::make_shared<Shared>();
    sh->server = server;
    c.unanswered = false;
    const auto start = Clock::now();
    const auto bound_at = start + w.bound;
    c.answer_by = w.by_silence ? Clock::time_point::max() : bound_at;
    c.silence_limit = w.by_silence ? Clock::duration(std::max(w.bound, Micros(1))) : Clock::duration::zero();
    // The database's turns run on the connection's threads, as the timer's handler does; the
    // abandonment on the waiting task's own (it is emitted where the task runs).
    asio::steady_timer writer(io), busy(io), watchdog(io), abandon(strand);
    asio::cancellation_signal signal;
    std::optional<Clock::time_point> abandoned_at;
    if (w.answer) {
      writer.expires_at(start + *w.answer);
      writer.async_wait([sh](boost::system::error_code ec) {
        if (!ec) write_answer(*sh, 2);
      });
    }
    if (w.busy_at) {
      busy.expires_at(start + *w.busy_at);
      busy.async_wait([&busy_until, d = w.busy_for](boost::system::error_code ec) {
        if (ec) return;
        raise_to(busy_until, Clock::now() + d);
        std::this_thread::sleep_for(d);
      });
    }
    if (w.abandon) {
      abandon.expires_at(start + *w.abandon);
      abandon.async_wait([sh, &signal, &abandoned_at](boost::system::error_code ec) {
        if (ec || sh->ended) return;
        abandoned_at = Clock::now();
        signal.emit(asio::cancellation_type::terminal);
      });
    }
    auto first = bound_at;
    if (w.answer) first = std::min(first, start + *w.answer);
    if (w.abandon) first = std::min(first, start + *w.abandon);
    watchdog.expires_at(std::max(first, Clock::time_point(Clock::duration(busy_until.load()))) + w.busy_for + 4 * opt.late);
    watchdog.async_wait([sh](boost::system::error_code ec) {
      if (ec || sh->ended) return;
      sh->hung = true;
      write_answer(*sh, 3);
    });

    // The answer is read as the server's statements read theirs: each time the socket is
    // readable, libpq is asked whether the answer is whole, and the socket is waited for again if
    // not (asio may report a socket readable once more after a wait ended by cancellation found
    // the answer there).
    std::optional<bool> whole;  // the answer read whole, or the connection given up
    bool left = false;
    std::string threw;
    try {
      std::vector<quorindale::db::detail::PgResult> results;
      auto waiting = asio::co_spawn(strand, quorindale::db::detail::read_results(c, results),
                                    asio::bind_cancellation_slot(signal.slot(), asio::use_awaitable));
      whole = co_await std::move(waiting);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) {
        left = true;
      } else {
        threw = e.what();
      }
    } catch (const std::exception& e) {
      threw = e.what();
    }
    const auto end = Clock::now();
    sh->ended = true;
    writer.cancel();
    busy.cancel();
    watchdog.cancel();
    abandon.cancel();
    while (sh->answer.load() == 1) std::this_thread::yield();
    const int answered = sh->answer.load();
    const auto written = Clock::time_point(Clock::duration(sh->written_at.load()));
    const bool in_time = answered == 2 && written < bound_at;

    if (!threw.empty()) {
      say("threw " + threw);
    } else if (left) {
      if (!abandoned_at) say("ended as abandoned, never abandoned");
    } else if (*whole) {
      if (answered == 0) say("ended answered, no answer came");
    } else {
      if (in_time) say(fmt::format("an answer {} us before its bound did not count", micros(bound_at - written)));
      if (end < bound_at) say(fmt::format("ended lost {} us before its bound", micros(bound_at - end)));
      if (!c.unanswered) say("ended lost with its connection not given up");
    }
    if (sh->hung) say("had not ended well past its bound: the watchdog answered it");
    auto due = bound_at;
    if (answered == 2) due = std::min(due, written);
    if (abandoned_at) due = std::min(due, *abandoned_at);
    due = std::max(due, Clock::time_point(Clock::duration(busy_until.load())));
    if (end > due + opt.late) say(fmt::format("ended {} us after it was due", micros(end - due)));

    // Ready for the next: the answer it did not get is sent and read.
    write_answer(*sh, 3);
    while (sh->answer.load() == 1) std::this_thread::yield();
    if (!drain(c.pg)) {
      say("its answer could not be read after it");
      break;
    }
  }
  c.unanswered = false;
  c.answer_by = Clock::time_point::max();
  c.silence_limit = Clock::duration::zero();

  // After the last wait the timer holds none; set for a bound to come, it goes off finding none
  // and is set for nothing (max), never again for a time.
  if (const auto t = c.answer_timer) {
    Clock::time_point left_for;
    {
      std::lock_guard lock(t->mu);
      if (t->until != Clock::time_point::max() || t->sock) wrong.push_back("after the last wait the timer still holds one");
      left_for = t->set_for;
    }
    // A time soon to come is waited for; one far off (a long bound whose answer came) is watched
    // for a moment.
    const bool soon = left_for != Clock::time_point::max() && left_for <= Clock::now() + opt.late;
    const auto watch_until = soon ? left_for + opt.late : Clock::now() + 5ms;
    asio::steady_timer pause(strand);
    for (;;) {
      Clock::time_point now_for;
      {
        std::lock_guard lock(t->mu);
        now_for = t->set_for;
      }
      if (now_for != left_for && now_for != Clock::time_point::max()) {
        wrong.push_back("after the last wait the timer was set again");
        break;
      }
      if (soon && now_for == Clock::time_point::max()) break;
      if (Clock::now() >= watch_until) {
        if (soon) wrong.push_back("after the last wait the timer's time came and it stayed set");
        break;
      }
      pause.expires_after(500us);
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
  conn.reset();
}

}  // namespace

std::string describe(const Wait& w) {
  std::string s = fmt::format("bound {} us{}", w.bound.count(), w.by_silence ? " of silence" : "");
  s += w.answer ? fmt::format(", answer at {} us", w.answer->count()) : ", no answer";
  if (w.abandon) s += fmt::format(", abandoned at {} us", w.abandon->count());
  if (w.busy_at) s += fmt::format(", busy at {} us for {} us", w.busy_at->count(), w.busy_for.count());
  return s;
}

std::vector<std::string> run(const std::vector<Wait>& waits, const Options& options) {
  const Fake fake = open_fake();
  std::vector<std::string> wrong;
  std::atomic<Clock::rep> busy_until{0};
  {
    asio::io_context io;
    auto conn = std::make_unique<Conn>();
    conn->pg = fake.pg;
    conn->sock = std::make_unique<asio::posix::stream_descriptor>(io, PQsocket(fake.pg));
    auto strand = asio::make_strand(io);
    auto done = asio::co_spawn(strand, drive(io, conn, fake.server, waits, options, wrong, busy_until), asio::use_future);
    std::vector<std::future<void>> threads;
    for (int i = 0; i < std::max(1, options.threads); ++i) {
      threads.push_back(std::async(std::launch::async, [&io] { io.run(); }));
    }
    // Every wait ends by its watchdog at the latest: a run that outlasts all of them has a wait
    // that nothing ends.
    Clock::duration longest = 10s;
    for (const auto& w : waits) longest += w.bound + w.busy_for + 4 * options.late;
    if (done.wait_for(longest) != std::future_status::ready) {
      for (const auto& line : wrong) std::fprintf(stderr, "%s\n", line.c_str());
      std::fprintf(stderr, "a wait on the connection never ended\n");
      std::abort();
    }
    done.get();
    // With the connection gone nothing of it is left to run.
    for (auto& t : threads) {
      if (t.wait_for(options.late + 1s) != std::future_status::ready) {
        wrong.push_back("work was left on the connection's threads after it went");
        io.stop();
      }
    }
    for (auto& t : threads) t.get();
  }
  ::close(fake.server);
  return wrong;
}

}  // namespace quorindale::test::answer_waits
