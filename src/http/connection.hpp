#pragma once
// Internal to the server: what one connection task shares with the server and its protocol code.
#include "http/counts.hpp"
#include "http/message.hpp"
#include "http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace quorindale::http::detail {

// All members are used on the connection's own thread only: each connection lives on one
// single-threaded io_context of the server's.
struct Conn : std::enable_shared_from_this<Conn> {
  using Clock = std::chrono::steady_clock;

  std::shared_ptr<boost::asio::ip::tcp::socket> socket;
  std::shared_ptr<const Handler> app;      // the handler of `served`
  std::shared_ptr<const App> served;       // for its body rules
  std::shared_ptr<const BodyRule> default_body;  // routes without a rule of their own
  std::shared_ptr<const ServerOptions> options;
  std::shared_ptr<ConnectionCounts> counts;  // the server's, shared by its connections
  std::string remote;
  std::string source;       // the remote address without its port
  // The connection's place among its source's connections reading a request. Declared after
  // `counts`, so it is given back before the counts can go, and given back whenever the
  // connection ends, however it ends.
  SourceCounts::Place reading;
  bool stopping = false;    // the server stops: finish what is in progress, take nothing new
  bool long_lived = false;  // an event stream or an upgraded connection runs
  bool idle = false;        // waiting for the next request, nothing in progress
  bool timed_out = false;   // the deadline passed (and cancelled the socket's operations)
  boost::asio::steady_timer closed;  // cancelled when the connection is closed by force
  // One deadline for whatever phase the connection is in. Moving it is a store; the timer is
  // scheduled again only when the deadline moves before its next expiry, or when it expires
  // before the deadline (then at the deadline, at most `step` ahead, so that the usual move to a
  // later deadline never needs the timer touched).
  Clock::time_point deadline_at = Clock::time_point::max();
  Clock::time_point timer_at = Clock::time_point::max();
  std::chrono::milliseconds step{std::chrono::seconds(1)};
  boost::asio::steady_timer timer;
  std::function<void()> on_graceful;  // the protocol's reaction to `stopping`

  explicit Conn(boost::asio::any_io_executor ex)
      : closed(ex, boost::asio::steady_timer::time_point::max()), timer(ex) {}

  // From now on the phase ends at `at`: past it, `timed_out` is set and the socket's pending
  // operations are cancelled. Replaces the deadline set before; `disarm` drops it.
  void set_deadline(Clock::time_point at) {
    timed_out = false;
    deadline_at = at;
    if (at < timer_at) schedule(at);
  }
  void arm(std::chrono::milliseconds limit) { set_deadline(Clock::now() + limit); }
  void disarm() { deadline_at = Clock::time_point::max(); }

  // Counts the connection as reading a request from its source; false when the source's cap is
  // reached (it is then not counted). `stop_reading` ends the count before the connection ends.
  bool start_reading() {
    if (!reading) reading = counts->reading.take(source);
    return static_cast<bool>(reading);
  }
  void stop_reading() { reading.reset(); }

  // Closes the socket and wakes whatever waits on `closed`.
  void close();
  void begin_stop(bool force);

 private:
  void schedule(Clock::time_point at);
  void expired();
};

// The executor for a task that serves `req` alone, on `current`'s io_context: it carries a
// principal of its own (its client's address until authentication says who sent it) to the pool.
boost::asio::any_io_executor request_executor(const boost::asio::any_io_executor& current, const Request& req);

// Runs a handler with the edge's safety net: an exception becomes a 500 answer. Called in a task
// that works for the request's principal: the stream's own over HTTP/2 (on request_executor), the
// connection's, restarted for the request, over HTTP/1.1.
boost::asio::awaitable<Response> call_app(const Handler& app, Request& req);

// The answer to a request that found the server overloaded (no shared place by its deadline).
Response overload_answer();

// The body rule of a request head: its route's, else the server's default.
const BodyRule& body_rule_for(const Conn& c, const Request& head);

// The answer a body rule gives from the head alone: its check's, or too large for a declared
// length above the limit. Nothing when the body is to be read.
std::optional<Response> answer_from_head(const BodyRule& rule, const Request& head,
                                         std::optional<std::uint64_t> declared_length);

// Writes the buffers in full; false when the connection failed.
template <class... Buffers>
boost::asio::awaitable<bool> write_all(Conn& c, Buffers... buffers) {
  std::array<boost::asio::const_buffer, sizeof...(Buffers)> seq{boost::asio::const_buffer(buffers)...};
  auto [ec, n] = co_await boost::asio::async_write(*c.socket, seq, boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !ec;
}

// Completes when the connection is closed by force.
inline boost::asio::awaitable<void> wait_closed(Conn& c) {
  co_await c.closed.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// Tells a streamed body that the server is done with it, however that came about.
struct EndGuard {
  std::shared_ptr<BodyStream> stream;
  explicit EndGuard(std::shared_ptr<BodyStream> s) : stream(std::move(s)) {}
  EndGuard(const EndGuard&) = delete;
  EndGuard& operator=(const EndGuard&) = delete;
  ~EndGuard() {
    if (stream && stream->on_end) {
      try {
        stream->on_end();
      } catch (...) {
      }
    }
  }
};

// "date" header value for now, cached per second.
const std::string& current_date();

// Serves an HTTP/2 connection whose first `initial` bytes (the preface, maybe more) are read.
boost::asio::awaitable<void> serve_h2(std::shared_ptr<Conn> conn, std::string initial);

}  // namespace quorindale::http::detail
